"""The deprecated block cacher "legacy_block_memo" and its FluxCacheHelper."""

from __future__ import annotations

import copy
import functools
import inspect
import types
import warnings

import pytest
import torch
from ConfigSpace import OrdinalHyperparameter

from tests.tiny_models import PROMPTS, make_generator, tiny_flux_pipeline, tiny_sd_pipeline
from tests.fakes import Tap, assert_restored as _assert_restored
from velka.algorithms.caching import VelkaCacher
from velka.config.smash_config import SmashConfigPrefixWrapper
from velka_pro import SmashConfig, _toolkit
from velka_pro.algorithms import VELKA_PRO_ALGORITHMS
from velka_pro.algorithms.caching.legacy_block_memo import FluxCacheHelper, FluxCachingCacher
from velka_pro.algorithms.caching.utils import create_cyclic_plan
from velka_pro.smash import smash

DEPRECATION = (
    "`legacy_block_memo` is deprecated and will be removed in future versions. Please use the `periodic` cacher "
    "instead."
)


def plan_factory(cache_interval=2, start_step=2):
    return functools.partial(create_cyclic_plan, cache_interval=cache_interval, start_step=start_step)


# --------------------------------------------------------------------------------------------------------
# A stub FLUX-like pipeline: each block adds its own constant, and counts its computations.


class Block(torch.nn.Module):
    def __init__(self, k):
        super().__init__()
        self.k = k
        self.calls = 0

    def forward(self, hidden_states, encoder_hidden_states=None):
        self.calls += 1
        return encoder_hidden_states + self.k, hidden_states * 2 + self.k


class StubTransformer(torch.nn.Module):
    def __init__(self, singles=(2.0, 3.0)):
        super().__init__()
        self.transformer_blocks = torch.nn.ModuleList([Block(1.0)])
        self.single_transformer_blocks = torch.nn.ModuleList([Block(k) for k in singles])
        self.calls = 0

    def forward(self, hidden_states):
        self.calls += 1
        encoder = torch.zeros_like(hidden_states)
        for block in [*self.transformer_blocks, *self.single_transformer_blocks]:
            encoder, hidden_states = block(hidden_states=hidden_states, encoder_hidden_states=encoder)
        return (hidden_states + encoder,)


class StubPipe:
    def __init__(self, transformer=None):
        self.transformer = transformer if transformer is not None else StubTransformer()
        self.scheduler = types.SimpleNamespace(timesteps=torch.arange(1000))

    def __call__(self, x, num_inference_steps=28, stop_after=None):
        self.scheduler.timesteps = torch.arange(num_inference_steps)
        outputs = []
        for _ in range(num_inference_steps if stop_after is None else stop_after):
            outputs.append(self.transformer(x)[0])
            x = x + 1
        return outputs

    def blocks(self):
        return [*self.transformer.transformer_blocks, *self.transformer.single_transformer_blocks]


def block_calls(pipe):
    return [block.calls for block in pipe.blocks()]


def call_transformer(pipe, steps, times):
    pipe.scheduler.timesteps = torch.arange(steps)
    for _ in range(times):
        pipe.transformer(torch.ones(2))


@pytest.fixture
def stub():
    pipe = StubPipe()
    helper = FluxCacheHelper(pipe, plan_factory())
    return pipe, helper


def test_new_helper(stub):
    pipe, helper = stub
    assert list(vars(helper))[:10] == [
        "model", "scheduler", "num_steps", "cur_timestep", "schedule", "original_transformer_forward",
        "original_transformer_blocks_forward", "original_single_blocks_forward", "cache_transformer", "cache_single"]
    assert helper.model is pipe and helper.num_steps == 50 and helper.cur_timestep == 0
    assert helper.schedule == create_cyclic_plan(50, cache_interval=2, start_step=2)
    assert helper.original_transformer_forward is None
    assert helper.original_transformer_blocks_forward == helper.original_single_blocks_forward == []
    assert helper.cache_transformer == helper.cache_single == {}
    assert "forward" not in vars(pipe.transformer) and "__call__" not in vars(pipe)
    # Keywords too; both parameters are required.
    assert FluxCacheHelper(model=pipe, scheduler=plan_factory()).model is pipe
    with pytest.raises(TypeError):
        FluxCacheHelper(pipe)


def test_step_counting_follows_the_scheduler(stub):
    pipe, helper = stub
    helper.enable()
    call_transformer(pipe, 28, 1)
    assert (helper.num_steps, helper.cur_timestep, len(helper.schedule)) == (28, 1, 28)
    call_transformer(pipe, 28, 27)
    assert helper.cur_timestep == 28
    plan = helper.schedule
    call_transformer(pipe, 28, 1)  # past the plan: restart without a new plan
    assert helper.cur_timestep == 1 and helper.schedule is plan
    call_transformer(pipe, 28, 9)
    call_transformer(pipe, 28, 1)  # called without the pipeline: the counter goes on
    assert helper.cur_timestep == 11
    call_transformer(pipe, 20, 1)  # another step count: restart with a new plan
    assert (helper.num_steps, helper.cur_timestep) == (20, 1)
    assert helper.schedule == create_cyclic_plan(20, cache_interval=2, start_step=2)


def test_a_pipeline_call_starts_a_generation(stub):
    pipe, helper = stub
    helper.enable()
    pipe.__call__(torch.ones(2), stop_after=10)
    assert helper.cur_timestep == 10 and helper.cache_transformer
    pipe(torch.ones(2), stop_after=1)  # the object's own call is routed through the hook as well
    assert helper.cur_timestep == 1


def test_served_steps_return_the_stored_objects(stub):
    pipe, helper = stub
    helper.enable()
    outputs = {}
    original = helper.original_transformer_blocks_forward[0]

    def spy(kind, i):
        def hook(module, args, kwargs, output):
            outputs.setdefault((kind, i), []).append(output)
        return hook

    for kind, blocks in [("t", pipe.transformer.transformer_blocks), ("s", pipe.transformer.single_transformer_blocks)]:
        for i, block in enumerate(blocks):
            block.register_forward_hook(spy(kind, i), with_kwargs=True)
    pipe.__call__(torch.ones(2), num_inference_steps=8)
    plan = helper.schedule
    assert plan == [1, 1, 1, 0, 1, 0, 1, 1]
    assert block_calls(pipe) == [sum(plan)] * 3 and pipe.transformer.calls == 8
    for per_step in outputs.values():
        for step in (3, 5):  # served: the very objects of the step before
            assert per_step[step] is per_step[step - 1]
        assert per_step[4] is not per_step[3]
    assert helper.cache_transformer[0] is outputs[("t", 0)][-1]
    assert helper.cache_single[1] is outputs[("s", 1)][-1]
    assert helper.original_transformer_blocks_forward[0] is original


def test_served_output_matches_a_run_that_repeats_the_blocks():
    # Every block's output is repeated on served steps while the transformer's own work still runs.
    pipe = StubPipe()
    helper = FluxCacheHelper(pipe, plan_factory(3, 1))
    helper.enable()
    x = torch.ones(2)
    out = pipe.__call__(x, num_inference_steps=5)
    assert helper.schedule == [1, 1, 0, 0, 1]
    plain = StubPipe()
    reference = plain(x, num_inference_steps=5)
    assert torch.equal(out[1], reference[1]) and torch.equal(out[4], reference[4])
    assert torch.equal(out[2], reference[1]) and torch.equal(out[3], reference[1])


def test_no_block_output_from_another_generation():
    # A plan that serves every step: each block computes when nothing is stored for this generation yet.
    pipe = StubPipe()
    helper = FluxCacheHelper(pipe, lambda n: [0] * n)
    helper.enable()
    first = pipe.__call__(torch.ones(2), num_inference_steps=4)
    assert block_calls(pipe) == [1, 1, 1] and all(torch.equal(o, first[0]) for o in first)
    second = pipe.__call__(torch.full((2,), 5.0), num_inference_steps=4, stop_after=2)
    assert block_calls(pipe) == [2, 2, 2]
    assert torch.equal(second[0], StubPipe()(torch.full((2,), 5.0), num_inference_steps=1)[0])
    # Stores emptied by hand mid-generation: the next served step computes and stores again.
    helper.cache_single.clear()
    pipe.transformer(torch.ones(2))
    assert block_calls(pipe) == [2, 3, 3] and set(helper.cache_single) == {0, 1}


def hook_state(pipe):
    """Class and callables of every object the helper hooks (the counters change with every call)."""
    return [(type(obj), {k: v for k, v in vars(obj).items() if callable(v)})
            for obj in (pipe, pipe.transformer, *pipe.blocks())]


def test_enable_twice_and_disable(stub):
    pipe, helper = stub
    snapshot = hook_state(pipe)
    helper.disable()  # never enabled: only resets
    helper.unwrap_modules()
    assert hook_state(pipe) == snapshot
    helper.enable()
    helper.enable()
    for obj, name in [(pipe, "__call__"), (pipe.transformer, "forward"), *[(b, "forward") for b in pipe.blocks()]]:
        assert [r.owner for r in _toolkit.hook_chain(obj, name)] == [helper]  # one hook each, nothing stacked
    assert len(helper.original_single_blocks_forward) == 2
    pipe.__call__(torch.ones(2), num_inference_steps=3)
    helper.disable()
    assert (helper.num_steps, helper.cur_timestep, helper.cache_transformer, helper.cache_single) == (50, 0, {}, {})
    assert len(helper.schedule) == 50
    assert hook_state(pipe) == snapshot
    # The saved forwards stay; enabling again appends what it finds and computes as before.
    helper.enable()
    assert len(helper.original_single_blocks_forward) == 4
    out = pipe.__call__(torch.ones(2), num_inference_steps=3)
    assert torch.equal(out[2], StubPipe()(torch.ones(2), num_inference_steps=3)[2])


class SlotsBlock:
    __slots__ = ()

    def forward(self, *args, **kwargs):
        raise AssertionError("not reached")


@pytest.mark.parametrize("broken", ["no single blocks", "no transformer blocks", "unhookable block"])
def test_wrap_failures_leave_everything_as_it_was(broken):
    transformer = StubTransformer()
    if broken == "no single blocks":
        del transformer.single_transformer_blocks
        error, match = ValueError, "has no `single_transformer_blocks`"
    elif broken == "no transformer blocks":
        del transformer.transformer_blocks
        error, match = ValueError, "has no `transformer_blocks`"
    else:
        singles = transformer.single_transformer_blocks
        del transformer.single_transformer_blocks
        transformer.single_transformer_blocks = [singles[0], SlotsBlock()]
        error, match = TypeError, "__dict__"
    pipe = StubPipe(transformer)
    helper = FluxCacheHelper(pipe, plan_factory())
    helper.cur_timestep, helper.cache_single[0] = 7, "stored"
    objects = [pipe, transformer, *getattr(transformer, "transformer_blocks", [])]
    objects += [obj for obj in getattr(transformer, "single_transformer_blocks", []) if hasattr(obj, "__dict__")]
    before = [dict(vars(obj)) for obj in objects]
    state = dict(vars(helper))
    for action in (helper.enable, helper.wrap_modules):
        with pytest.raises(error, match=match):
            action()
        assert [dict(vars(obj)) for obj in objects] == before
        assert type(pipe) is StubPipe
        assert vars(helper) == state and helper.cur_timestep == 7 and helper.cache_single == {0: "stored"}
        assert helper.original_transformer_forward is None
        assert helper.original_transformer_blocks_forward == helper.original_single_blocks_forward == []


def test_wrapping_twice_wraps_once(stub):
    pipe, helper = stub
    block = pipe.transformer.transformer_blocks[0]
    helper.wrap_block_forward_transformer(block, 0)
    helper.wrap_block_forward_transformer(block, 0)
    helper.wrap_transformer_forward(pipe)
    helper.wrap_transformer_forward(pipe)
    assert len(helper.original_transformer_blocks_forward) == 1
    assert helper.original_transformer_forward == StubTransformer.forward.__get__(pipe.transformer)
    helper.wrap_modules()  # completes what is missing
    assert len(helper.original_transformer_blocks_forward) == 1 and len(helper.original_single_blocks_forward) == 2
    with pytest.raises(TypeError, match="layer_idx"):
        helper.wrap_block_forward_single(block, 0.0)


def test_set_params(stub):
    pipe, helper = stub
    helper.enable()
    call_transformer(pipe, 12, 3)
    stored = dict(helper.cache_transformer)
    helper.set_params(start_step=0)
    assert helper.scheduler.keywords == {"cache_interval": 2, "start_step": 0}
    assert helper.schedule == create_cyclic_plan(12, cache_interval=2, start_step=0)
    assert helper.cur_timestep == 3 and helper.cache_transformer == stored
    helper.set_params(5, None)
    assert helper.scheduler.keywords == {"cache_interval": 5, "start_step": 0}
    assert helper.schedule == create_cyclic_plan(12, cache_interval=5, start_step=0)


@pytest.mark.parametrize(
    "args, kwargs, error, match",
    [
        ((), {}, ValueError, r"^Either cache_interval or start_step must be provided\.(\n|$)"),
        ((), {"cache_interval": 0}, ValueError, r"^cache_interval must be at least 1\.(\n|$)"),
        ((), {"start_step": -1}, ValueError, r"^start_step must be non-negative\.(\n|$)"),
        ((), {"cache_interval": 3, "start_step": -1}, ValueError, "start_step"),  # nothing written
        ((), {"cache_interval": True}, TypeError, "cache_interval"),
        ((), {"start_step": 2.0}, TypeError, "start_step"),
        ((3, 1, 2), {}, TypeError, None),
        ((), {"speed_factor": 0.5}, TypeError, "speed_factor"),  # no broadcast keyword set
        ((), {"cache_interval": 3, "objective": "quality"}, TypeError, "objective"),
    ],
)
def test_set_params_errors_change_nothing(stub, args, kwargs, error, match):
    _, helper = stub
    keywords, plan = dict(helper.scheduler.keywords), helper.schedule
    with pytest.raises(error, match=match):
        helper.set_params(*args, **kwargs)
    assert helper.scheduler.keywords == keywords and helper.schedule is plan


def test_set_params_restores_settings_the_factory_refuses():
    def picky(num_steps, cache_interval, start_step):
        if cache_interval > 4:
            raise RuntimeError("too sparse")
        return create_cyclic_plan(num_steps, cache_interval=cache_interval, start_step=start_step)

    helper = FluxCacheHelper(StubPipe(), functools.partial(picky, cache_interval=2, start_step=2))
    with pytest.raises(RuntimeError, match="too sparse"):
        helper.set_params(cache_interval=6, start_step=0)
    assert helper.scheduler.keywords == {"cache_interval": 2, "start_step": 2}


def test_plan_of_the_wrong_length_is_refused():
    with pytest.raises(ValueError, match="^The step plan for 50 steps holds 49 flags"):
        FluxCacheHelper(StubPipe(), lambda n: [1] * (n - 1))


def test_store_operations(stub):
    _, helper = stub
    a, b = torch.ones(1), torch.zeros(1)
    helper.save_cache_transformer(3, a, b)
    pair = helper.retrieve_cache_transformer(3)
    assert pair == (a, b) and type(pair) is tuple and pair[0] is a
    helper.save_cache_single(1, a)
    assert helper.retrieve_cache_single(1) is a
    assert helper.retrieve_cache_single(2) is None and helper.retrieve_cache_transformer(0) is None
    helper.cache_transformer[4] = [a, b]
    with pytest.raises(TypeError, match="tuple"):
        helper.retrieve_cache_transformer(4)
    assert helper.cache_transformer[4] == [a, b]
    for call in (lambda: helper.save_cache_single(True, a), lambda: helper.retrieve_cache_transformer("3")):
        with pytest.raises(TypeError, match="layer_idx"):
            call()


# --------------------------------------------------------------------------------------------------------
# The cacher


def test_class_attributes_and_hyperparameters():
    cacher = FluxCachingCacher()
    assert isinstance(cacher, VelkaCacher) and VELKA_PRO_ALGORITHMS["legacy_block_memo"] is FluxCachingCacher
    assert cacher.algorithm_name == "legacy_block_memo" and cacher.algorithm_group == "cacher"
    assert cacher.runs_on == ["cpu", "cuda", "accelerate"] and cacher.references == {}
    assert not (cacher.tokenizer_required or cacher.processor_required or cacher.dataset_required)
    assert cacher.compatible_algorithms == {
        "factorizer": ["qkv_diffusers"],
        "distiller": ["hyper"],
        "compiler": ["torch_compile", "stable_fast"],
        "quantizer": ["diffusers_int8", "diffusers_higgs", "fp8", "torchao"],
        "kernel": ["flash_attn3"],
    }
    assert list(cacher.compatible_algorithms) == ["factorizer", "distiller", "compiler", "quantizer", "kernel"]
    first, second = cacher.get_hyperparameters(), cacher.get_hyperparameters()
    assert [h.name for h in first] == ["cache_interval", "start_step"]
    assert all(isinstance(h, OrdinalHyperparameter) for h in first)
    assert [list(h.sequence) for h in first] == [list(range(1, 8)), list(range(0, 11))]
    assert [h.default_value for h in first] == [2, 2]
    assert first[0].meta == {"desc": "How many model steps to skip in a row. Higher is faster, but reduces quality."}
    assert first[1].meta == {"desc": "How many steps to wait before starting to cache."}
    assert first is not second and all(a is not b for a, b in zip(first, second))
    packages = cacher.import_algorithm_packages()
    assert packages == {} and packages is not cacher.import_algorithm_packages()


def test_model_check():
    cacher = FluxCachingCacher()
    assert cacher.model_check_fn(tiny_flux_pipeline()) is True
    assert cacher.model_check_fn(tiny_sd_pipeline()) is False
    assert cacher.model_check_fn(StubPipe()) is False


class Config(dict):
    """A configuration view of the keys of one algorithm."""


@pytest.mark.parametrize(
    "values, expected",
    [((2, 2), (2, 2)), (("3", 1), (3, 1)), ((2.9, 0.0), (2, 0)), ((True, 4), (1, 4))],
)
def test_apply(values, expected):
    pipe = StubPipe()
    config = Config(cache_interval=values[0], start_step=values[1])
    with pytest.warns(DeprecationWarning) as record:
        result = FluxCachingCacher()._apply(pipe, config)
    assert [str(w.message) for w in record] == [DEPRECATION]
    assert record[0].filename == __file__  # stacklevel 2: the caller of `_apply`
    assert result is pipe
    helper = pipe.flux_cache_helper
    assert isinstance(helper, FluxCacheHelper) and helper.model is pipe
    assert helper.scheduler.func is create_cyclic_plan and helper.scheduler.args == ()
    assert helper.scheduler.keywords == dict(zip(["cache_interval", "start_step"], expected))
    assert all(type(v) is int for v in helper.scheduler.keywords.values())
    assert len(helper.schedule) == 50 and helper.num_steps == 50
    assert [r.owner for r in _toolkit.hook_chain(pipe.transformer, "forward")] == [helper]  # enabled


@pytest.mark.parametrize(
    "model, config, error",
    [
        (StubPipe(), Config(start_step=2), KeyError),
        (StubPipe(), Config(cache_interval="two", start_step=2), ValueError),
        (StubPipe(), Config(cache_interval=None, start_step=2), TypeError),
        (StubPipe(), Config(cache_interval=0, start_step=2), ValueError),  # the factory refuses the settings
        (StubPipe(StubTransformer()), Config(cache_interval=2, start_step=2), None),
    ],
)
def test_apply_failures_attach_nothing(model, config, error):
    if error is None:  # a transformer without single blocks
        del model.transformer.single_transformer_blocks
        error = ValueError
    snapshot = dict(vars(model)), dict(vars(model.transformer))
    with pytest.warns(DeprecationWarning), pytest.raises(error):
        FluxCachingCacher()._apply(model, config)
    assert (dict(vars(model)), dict(vars(model.transformer))) == snapshot


def test_warning_as_error_leaves_the_model_untouched():
    pipe = StubPipe()
    with warnings.catch_warnings():
        warnings.simplefilter("error", DeprecationWarning)
        with pytest.raises(DeprecationWarning):
            FluxCachingCacher()._apply(pipe, Config(cache_interval=2, start_step=2))
    assert "flux_cache_helper" not in vars(pipe)


def test_applying_again_replaces_the_helper():
    pipe = StubPipe()
    reference = StubPipe()(torch.ones(2), num_inference_steps=6)
    with pytest.warns(DeprecationWarning):
        FluxCachingCacher()._apply(pipe, Config(cache_interval=2, start_step=2))
        first = pipe.flux_cache_helper
        FluxCachingCacher()._apply(pipe, Config(cache_interval=1, start_step=0))
    second = pipe.flux_cache_helper
    assert second is not first
    # The first helper is retired: the second wraps the model's own methods, nothing runs stacked.
    assert [r.owner for r in _toolkit.hook_chain(pipe.transformer, "forward")] == [second]
    out = pipe.__call__(torch.ones(2), num_inference_steps=6)
    assert all(torch.equal(a, b) for a, b in zip(out, reference))
    assert first.cur_timestep == 0 and second.cur_timestep == 6
    # A failing application puts the enabled helper back.
    with pytest.warns(DeprecationWarning), pytest.raises(ValueError):
        FluxCachingCacher()._apply(pipe, Config(cache_interval=0, start_step=0))
    assert pipe.flux_cache_helper is second
    assert [r.owner for r in _toolkit.hook_chain(pipe.transformer, "forward")] == [second]


# --------------------------------------------------------------------------------------------------------
# The tiny FLUX pipeline


def _generate(pipe, steps=6, direct=False):
    call = pipe if direct else pipe.__call__
    return call(PROMPTS[0], num_inference_steps=steps, output_type="latent", generator=make_generator(0))[0]


class BlockCounter:
    """Counts real computations: a block's first norm runs only when the block does."""

    def __init__(self, transformer):
        self.blocks = [0] * (len(transformer.transformer_blocks) + len(transformer.single_transformer_blocks))
        self.embedder = 0
        firsts = [b.norm1 for b in transformer.transformer_blocks]
        firsts += [b.norm for b in transformer.single_transformer_blocks]
        for i, module in enumerate(firsts):
            module.register_forward_hook(functools.partial(self._count, i))
        transformer.x_embedder.register_forward_hook(self._embed)

    def _count(self, i, *_):
        self.blocks[i] += 1

    def _embed(self, *_):
        self.embedder += 1


@pytest.mark.parametrize("interval, start", [(1, 0), (2, 2), (3, 1)])
def test_smash_flux(interval, start):
    pipe = tiny_flux_pipeline(num_layers=2, num_single_layers=2)
    reference = _generate(pipe, steps=8)
    config = SmashConfig()
    config["cacher"] = "legacy_block_memo"
    config["legacy_block_memo_cache_interval"] = interval
    config["legacy_block_memo_start_step"] = start
    with pytest.warns(DeprecationWarning, match="legacy_block_memo"):
        model = smash(pipe, config)
    counter = BlockCounter(pipe.transformer)
    for _ in range(2):  # a second generation computes the same steps again
        out = model(PROMPTS[0], num_inference_steps=8, output_type="latent", generator=make_generator(0))[0]
    plan = pipe.flux_cache_helper.schedule
    assert plan == create_cyclic_plan(8, cache_interval=interval, start_step=start)
    assert counter.blocks == [2 * sum(plan)] * 4 and counter.embedder == 16
    assert torch.equal(out, reference) == all(plan)
    assert torch.isfinite(out).all()


# The hook battery.


def _hooked(pipe):
    transformer = pipe.transformer
    return [(pipe, "__call__"), (transformer, "forward")] + [
        (block, "forward") for block in [*transformer.transformer_blocks, *transformer.single_transformer_blocks]]


def _snapshot(pipe):
    return [(obj, type(obj), dict(vars(obj))) for obj, _ in _hooked(pipe)]


@pytest.fixture
def flux():
    """A tiny FLUX pipeline, its untreated output, its state before treatment and a helper (not enabled)."""
    pipe = tiny_flux_pipeline()
    reference = _generate(pipe)
    snapshot = _snapshot(pipe)
    return pipe, reference, snapshot, FluxCacheHelper(pipe, plan_factory(3, 1))


def test_disable_restores_output_and_dict(flux):
    pipe, reference, snapshot, helper = flux
    helper.enable()
    cached = _generate(pipe, direct=True)
    assert not torch.equal(cached, reference) and helper.cur_timestep == 6
    helper.disable()
    _assert_restored(snapshot)
    assert torch.equal(_generate(pipe), reference)
    assert torch.equal(_generate(pipe, direct=True), reference)


def test_hooks_keep_names_and_signatures(flux):
    pipe, _, _, helper = flux
    originals = [(getattr(obj, name), obj, name) for obj, name in _hooked(pipe)]
    call_signature = inspect.signature(pipe)
    helper.enable()
    for original, obj, name in originals:
        hook = getattr(obj, name)
        assert _toolkit.is_hook(hook)
        assert (hook.__name__, hook.__qualname__, hook.__doc__) == (
            original.__name__, original.__qualname__, original.__doc__)
        assert inspect.signature(hook) == inspect.signature(original)
        assert hook.__wrapped__ == original
    assert inspect.signature(pipe) == call_signature and type(pipe).__name__ == "FluxPipeline"


@pytest.mark.parametrize("order", ["taps below", "taps above"])
def test_hooks_nest_with_another_component(flux, order):
    pipe, reference, snapshot, helper = flux
    block = pipe.transformer.single_transformer_blocks[1]
    if order == "taps below":
        taps = [Tap(pipe.transformer, "forward"), Tap(block, "forward")]
        helper.enable()
    else:
        helper.enable()
        taps = [Tap(pipe.transformer, "forward"), Tap(block, "forward")]
    _generate(pipe)
    plan = helper.schedule
    # Below the helper the block's tap sees computed steps only; above it, every step.
    assert taps[0].calls == 6 and taps[1].calls == (sum(plan) if order == "taps below" else 6)
    helper.disable()
    calls = taps[1].calls
    assert torch.equal(_generate(pipe), reference) and taps[0].calls == 12 and taps[1].calls == calls + 6
    for tap in taps:
        tap.remove()
    _assert_restored(snapshot)
    assert torch.equal(_generate(pipe), reference)


def test_deepcopy_computes_with_the_copy(flux):
    pipe, _, _, helper = flux
    helper.set_params(cache_interval=1, start_step=0)  # every step computed: exact outputs
    pipe.flux_cache_helper = helper
    helper.enable()
    twin = copy.deepcopy(pipe)
    with torch.no_grad():
        twin.transformer.single_transformer_blocks[0].proj_out.weight.mul_(0.5)
    expected = copy.deepcopy(twin)
    expected.flux_cache_helper.disable()
    out_twin = _generate(twin)
    assert torch.equal(out_twin, _generate(expected))
    assert twin.flux_cache_helper.cur_timestep == 6 and helper.cur_timestep == 0
    assert twin.flux_cache_helper.cache_single[0] is not None and helper.cache_single == {}
    assert not torch.equal(out_twin, _generate(pipe))
