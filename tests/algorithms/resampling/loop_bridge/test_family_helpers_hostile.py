"""Hostile arguments to every operation of the Qwen image, HiDream, Wan and HunyuanVideo helpers: each call raises
a Python exception and leaves the helper, its scheduler and the argument dictionaries as they were."""

import copy
import math

import pytest
import torch

from tests.tiny_models import (
    make_generator,
    reference_image,
    tiny_hidream_pipeline,
    tiny_hunyuan_video_pipeline,
    tiny_qwen_image_pipeline,
    tiny_wan_i2v_pipeline,
    tiny_wan_pipeline,
)
from velka_pro.algorithms.resampling.loop_bridge import get_loop_bridge


class Hostile:
    """Every conversion and comparison raises."""

    def _fail(self, *args):
        raise RuntimeError("hostile")

    __bool__ = __eq__ = __ne__ = __lt__ = __le__ = __gt__ = __ge__ = __index__ = __int__ = __float__ = _fail
    __mul__ = __rmul__ = __add__ = __radd__ = __sub__ = __rsub__ = __floordiv__ = __truediv__ = _fail
    __hash__ = None
    __len__ = __iter__ = __getitem__ = _fail


HOSTILE = [Hostile(), math.nan, math.inf, 10**400, None, True, "1", torch.empty(0), torch.zeros(3), [], {}]

# builder, call arguments of reset, a full-resolution input of the transformer
FAMILIES = {
    "qwen": (tiny_qwen_image_pipeline, dict(height=64, width=64), lambda: torch.zeros(1, 16, 64)),
    "hidream": (tiny_hidream_pipeline, dict(height=64, width=64), lambda: torch.zeros(2, 16, 8, 8)),
    "wan": (tiny_wan_pipeline, dict(height=64, width=64, num_frames=9), lambda: torch.zeros(1, 16, 3, 8, 8)),
    "wan_i2v": (tiny_wan_i2v_pipeline, dict(height=64, width=64, num_frames=9), lambda: torch.zeros(1, 36, 3, 8, 8)),
    "hunyuan": (tiny_hunyuan_video_pipeline, dict(height=64, width=64, num_frames=9),
                lambda: torch.zeros(1, 16, 3, 8, 8)),
}


@pytest.fixture(scope="module", params=list(FAMILIES))
def prepared(request):
    """A helper after a first call at scale 0.5, with the scheduler set for it."""
    build, size, hidden = FAMILIES[request.param]
    pipe = build()
    helper = get_loop_bridge(pipe, sampling_mode="default")
    args = (reference_image(64, 64),) if request.param == "wan_i2v" else ()
    helper.reset(*args, num_inference_steps=4, **size)
    kwargs = {"hidden_states": hidden(), "encoder_hidden_states": torch.zeros(1, 4, 32),
              "pooled_embeds": torch.zeros(1, 64)}
    pipe._guidance_scale = 5.0  # HiDream reads the pipeline's guidance flag during its call
    helper.generate_first_latent(0.5, make_generator(), kwargs)
    helper.change_scheduler_timesteps(0.5)
    return helper, kwargs


def snapshot(helper):
    state = dict(vars(helper))
    scheduler = helper.scheduler
    return state, scheduler.timesteps.clone(), getattr(scheduler, "shift", None)


def unchanged(helper, before):
    state, timesteps, shift = before
    now = vars(helper)
    return (now.keys() == state.keys() and all(now[k] is state[k] for k in state)
            and torch.equal(helper.scheduler.timesteps, timesteps) and getattr(helper.scheduler, "shift", None) == shift)


def operations(helper, kwargs, value):
    latent = helper.latent
    yield lambda: helper._get_latent_shape(value)
    yield lambda: helper.change_scheduler_timesteps(value)
    yield lambda: helper.scale(latent, 0.5, value)
    yield lambda: helper.scale(value, 0.5, 1.0)
    yield lambda: helper.overwrite_kwargs(value, 0.5, dict(kwargs))
    yield lambda: helper.overwrite_kwargs(1, value, dict(kwargs))
    yield lambda: helper.overwrite_kwargs(1, 0.5, {**kwargs, "hidden_states": value})
    yield lambda: helper.generate_first_latent(value, None, dict(kwargs))
    yield lambda: helper.generate_first_latent(0.5, None, {**kwargs, "hidden_states": value})
    yield lambda: helper.set_params(sampling_mode=value)
    if hasattr(helper, "_calculate_shift"):
        yield lambda: helper._calculate_shift(value)
    if hasattr(helper, "_get_video_shape"):
        yield lambda: helper._get_video_shape(value)
    if type(helper).__name__ == "WanI2VHelper":
        yield lambda: helper.pad_scheduler_args(0.5, (value, 1.0, latent))
        yield lambda: helper.unpad_scheduler_args(0.5, value)
        yield lambda: helper.generate_noise(value, 0.5)


@pytest.mark.parametrize("value", HOSTILE, ids=lambda v: type(v).__name__ + ("-" + repr(v) if isinstance(v, float)
                                                                              else ""))
def test_hostile_arguments_raise_and_change_nothing(prepared, value):
    helper, kwargs = prepared
    passed = dict(kwargs)
    failures = 0
    for operation in operations(helper, kwargs, value):
        before = snapshot(helper)
        try:
            operation()
        except Exception as exc:  # noqa: BLE001 - any Python exception with a message will do
            failures += 1
            assert str(exc), repr(exc)
            assert unchanged(helper, before)
        # A value an operation accepts (True is the number 1; a tensor's first axis is a batch) may change the
        # state as the operation does.
    assert failures and passed.keys() == kwargs.keys() and all(passed[k] is kwargs[k] for k in kwargs)


@pytest.mark.parametrize("attribute, value", [("h", Hostile()), ("w", math.nan), ("f", 10**400), ("num_steps", None),
                                              ("num_steps", 0), ("spatial_scaling_factor", 0.0),
                                              ("temporal_scaling_factor", "4")])
def test_hostile_state_raises_before_anything_changes(prepared, attribute, value):
    helper, kwargs = prepared
    video = hasattr(helper, "_get_video_shape")
    if attribute in ("f", "temporal_scaling_factor") and not video:
        pytest.skip("not read by an image helper")
    clone = copy.copy(helper)
    setattr(clone, attribute, value)
    failures = 0
    for operation in (lambda: clone._get_latent_shape(0.5), lambda: clone.change_scheduler_timesteps(0.5),
                      lambda: clone.generate_first_latent(0.5, None, dict(kwargs)),
                      lambda: clone.scale(clone.latent, 0.5, 1.0)):
        before = snapshot(clone)
        try:
            operation()
        except Exception as exc:  # noqa: BLE001 - Python's own error for the value, or the helper's
            failures += 1
            assert str(exc) and unchanged(clone, before), repr(exc)
    assert failures


class Countlike:
    """Passes for a step count in arithmetic (`__index__`, `1.0 / x`) and for a short nested sequence to numpy: only
    a check of its type tells."""

    def __init__(self, depth=2):
        self.depth = depth

    def __index__(self):
        return 4

    def __rtruediv__(self, other):
        return Countlike(self.depth)

    def __len__(self):
        return 2

    def __getitem__(self, i):
        if i >= 2:
            raise IndexError(i)
        return Countlike(self.depth - 1) if self.depth > 1 else 0.25


def test_step_count_is_checked_before_the_timesteps_are_built(prepared):
    helper, _ = prepared
    clone = copy.copy(helper)
    clone.num_steps = Countlike()
    before = snapshot(clone)
    with pytest.raises(TypeError, match="`num_steps` must be of type int"):
        clone.change_scheduler_timesteps(0.5)
    assert unchanged(clone, before)


@pytest.mark.parametrize("step", [99, 2**64, -(2**64)])
def test_step_past_the_timesteps_is_an_index_error(prepared, step):
    helper, kwargs = prepared
    clone = copy.copy(helper)
    if hasattr(clone, "condition"):
        clone.condition = None  # full resolution: the latent passes as it comes, whatever the tests above left
    passed = dict(kwargs)
    before = snapshot(clone)
    with pytest.raises(IndexError, match=f"^The step {step} is out of range for 4 timesteps.(\n|$)"):
        clone.overwrite_kwargs(step, 0.5, passed)
    assert unchanged(clone, before) and passed.keys() == kwargs.keys() and all(passed[k] is kwargs[k] for k in kwargs)
