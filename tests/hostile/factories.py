"""How the hostile-caller run builds an instance of each class, what arguments its methods get when they are not the
hostile one, and how an instance is put to use after an attribute was set to a hostile value.

`FACTORIES` is keyed by a class's qualified name (`module.Class`). A class without an entry is built with no
arguments; a class that cannot be built so fails the run until it gets an entry here. Abstract classes are covered
through their concrete subclasses.
"""

from __future__ import annotations

import dataclasses
import functools
import pathlib
from typing import Any, Callable, Iterable

import torch

from tests.hostile import values
from tests.tiny_models import (
    PROMPTS,
    janus_prompt_ids,
    make_generator,
    reference_image,
    tiny_flux_kontext_pipeline,
    tiny_flux_pipeline,
    tiny_hidream_pipeline,
    tiny_hunyuan_video_pipeline,
    tiny_janus_model,
    tiny_qwen_image_pipeline,
    tiny_sd_pipeline,
    tiny_wan_i2v_pipeline,
    tiny_wan_pipeline,
)

STEPS = 6  # the step count of schedules and cache modes that a factory prepares
GENERATION_STEPS = 3

Maker = Callable[["Context"], Any]
Steps = Iterable[tuple[str, Callable[[], Any]]]


@dataclasses.dataclass
class Factory:
    # Builds a ready instance (pipelines from `ctx.pipe`, so they come back pristine).
    make: Callable[["Context"], Any]
    # Uses an instance: (label, call) steps, each checked on its own; generations for the helpers of pipelines.
    exercise: Callable[["Context", Any], Steps] | None = None
    # The arguments of a method that are not the hostile one: {method: {parameter: maker}}; `**kwargs` of a method
    # get the keys listed here (their values are the baseline) plus `kwargs_keys`.
    args: dict[str, dict[str, Maker]] = dataclasses.field(default_factory=dict)
    kwargs_keys: tuple[str, ...] = ()
    # Private methods that are the class's real entry points (an algorithm's `_apply`).
    entry_points: tuple[str, ...] = ()
    # The exercise runs a generation: fewer hostile values are followed by it.
    generates: bool = False
    # A helper of a pipeline: its attributes are also set from a step callback, in the middle of a generation.
    mid_generation: bool = False
    # The hostile values that attributes are set to and that are followed by the exercise after a call succeeded.
    attribute_values: tuple[str, ...] = values.FOR_ATTRIBUTES

    def __post_init__(self):
        if self.generates or self.mid_generation:
            self.attribute_values = values.FOR_GENERATIONS


# ---------------------------------------------------------------------------------------------------------------
# Pipelines


PIPELINES = {
    "flux": tiny_flux_pipeline,
    "kontext": tiny_flux_kontext_pipeline,
    "sd": tiny_sd_pipeline,
    "qwen": tiny_qwen_image_pipeline,
    "hidream": tiny_hidream_pipeline,
    "wan": tiny_wan_pipeline,
    "wan_i2v": tiny_wan_i2v_pipeline,
    "hunyuan": tiny_hunyuan_video_pipeline,
    "janus": lambda: tiny_janus_model(grid=6),
}
PREPARED = ("flux", "kontext", "sd")  # built before the run forks; the others in the child that uses them
PROMPT_EMBEDDED = ("flux", "kontext")  # kinds whose generations take the prompt encoded once


class _Pristine:
    """What a pipeline and every module and component under it held when it was built; `restore` puts it back
    (instance attributes and classes), so hooks and helpers a case left behind are gone."""

    def __init__(self, pipe):
        objects = {id(pipe): pipe}
        components = pipe.components.values() if hasattr(pipe, "components") else [pipe]
        for component in components:
            if component is None:
                continue
            objects.setdefault(id(component), component)
            if isinstance(component, torch.nn.Module):
                for module in component.modules():
                    objects.setdefault(id(module), module)
        self.records = [(obj, type(obj), dict(vars(obj))) for obj in objects.values() if hasattr(obj, "__dict__")]

    def restore(self):
        for obj, cls, attrs in self.records:
            if type(obj) is not cls:
                obj.__class__ = cls
            current = vars(obj)
            for key in [key for key in current if key not in attrs]:
                del current[key]
            for key, value in attrs.items():
                if current.get(key, _MISSING) is not value:
                    current[key] = value


_MISSING = object()


class Context:
    """Shared pipelines (built once, restored before every use) and what a factory keeps for its exercise."""

    def __init__(self):
        self._pipes: dict[str, Any] = {}
        self._pristine: dict[str, _Pristine] = {}
        self.kind_of: dict[int, str] = {}
        self.scratch: dict[str, Any] = {}
        self._prompt: dict[str, Any] = {}

    def prepare(self):
        for kind in PREPARED:
            self.pipe(kind)

    def pipe(self, kind: str = "flux"):
        if kind not in self._pipes:
            pipe = PIPELINES[kind]()
            self._pipes[kind] = pipe
            self._pristine[kind] = _Pristine(pipe)
            self.kind_of[id(pipe)] = kind
            # The prompt is encoded once: generations run the denoising loop only.
            if kind in PROMPT_EMBEDDED:
                with torch.no_grad():
                    embeds, pooled, _ = pipe.encode_prompt(PROMPTS[0], PROMPTS[0])
                self._prompt[kind] = {"prompt_embeds": embeds, "pooled_prompt_embeds": pooled}
            else:
                self._prompt[kind] = {"prompt": PROMPTS[0]}
        else:
            self._pristine[kind].restore()
        return self._pipes[kind]

    def restore(self):
        for pristine in self._pristine.values():
            pristine.restore()

    def generate(self, model, **options):
        """One short generation of a pipeline (or a model wrapping one) as its kind calls it."""
        pipe = getattr(model, "model", model)
        kind = self.kind_of.get(id(pipe), "flux")
        kwargs = dict(**self._prompt[kind], num_inference_steps=GENERATION_STEPS, output_type="latent",
                      generator=make_generator(0))
        kwargs.update(options)
        if kind == "kontext":
            kwargs.update(image=reference_image(), max_area=64 * 64, _auto_resize=False)
        with torch.no_grad():
            return model(**kwargs)


_SHARED: Context | None = None


def shared_context() -> Context:
    """The one context of the process: pipelines built before the run forks are shared by every child."""
    global _SHARED
    if _SHARED is None:
        _SHARED = Context()
    return _SHARED


# ---------------------------------------------------------------------------------------------------------------
# Arguments


def tensor(*shape):
    return lambda ctx: torch.randn(*shape, generator=torch.Generator().manual_seed(0))


def const(value):
    return lambda ctx: value


PLAN = [1, 0, 1, 0, 1, 1]

# Arguments by parameter name, for every class that has no entry of its own for it.
COMMON_ARGS: dict[str, Maker] = {
    "step": const(1),
    "idx": const(1),
    "num_steps": const(STEPS),
    "latent": tensor(1, 4, 8),
    "noise_pred": tensor(1, 4, 8),
    "schedule": lambda ctx: periodic_schedule(),
    "cache": lambda ctx: _import("velka_pro.algorithms.caching.mode.repeat_store").ReuseCache(),
    "pipe": lambda ctx: ctx.pipe("flux"),
    "model": lambda ctx: ctx.pipe("flux"),
    "backbone": lambda ctx: ctx.pipe("flux").transformer,
    "plan_factory": lambda ctx: cyclic_plan_factory(),
    "scale_factor": const(0.5),
    "scale_factor_next": const(1.0),
    "sampling_mode": const("default"),
    "cache_mode": const("default"),
    "method_type": const("ab"),
    "schedule_name": const("periodic"),
    "backbone_call_method": const("forward"),
}


def _import(name):
    import importlib

    return importlib.import_module(name)


def periodic_schedule():
    schedule = _import("velka_pro.algorithms.caching.schedule.cyclic_plan").PeriodicSchedule(1, 2)
    schedule.reset(STEPS)
    return schedule


def cyclic_plan_factory():
    create = _import("velka_pro.algorithms.caching.utils").create_cyclic_plan
    return functools.partial(create, cache_interval=2, start_step=1)


# ---------------------------------------------------------------------------------------------------------------
# Exercises


def schedule_steps(ctx, schedule) -> Steps:
    latents = [torch.full((1, 4, 8), float(i)) for i in range(STEPS)]

    def walk():
        for i in range(STEPS):
            schedule.adapt_before_step(step=i, latent=latents[i])
            schedule.get_iter(i)
            schedule.adapt_after_step(step=i, noise_pred=latents[i], latent=latents[i])

    yield "copy", lambda: schedule.copy
    yield "walk the steps", walk
    yield "reset", lambda: schedule.reset(STEPS)
    yield "walk after reset", walk


def cache_steps(ctx, cache) -> Steps:
    plan = list(PLAN)
    yield "get", lambda: cache.get(step=1, latent=torch.zeros(1, 4, 8), schedule=plan)
    yield "put", lambda: cache.put(noise_pred=torch.ones(1, 4, 8), step=2, schedule=plan, latent=torch.zeros(1, 4, 8))
    yield "get after put", lambda: cache.get(step=3, latent=torch.zeros(1, 4, 8), schedule=plan)
    yield "reset", cache.reset


def generation_steps(ctx, helper) -> Steps:
    """A helper of a pipeline: a generation through it, then off again."""
    pipe = ctx.scratch["pipe"]
    if hasattr(helper, "enable"):
        yield "enable", helper.enable
    yield "generation", lambda: ctx.generate(pipe)
    if hasattr(helper, "disable"):
        yield "disable", helper.disable


def resampler_generation_steps(ctx, loop_bridge) -> Steps:
    """A loop bridge: a generation of a resampler that uses it."""
    pipe = ctx.scratch["pipe"]
    resampling = _import("velka_pro.algorithms.resampling.resampler")
    plans = _import("velka_pro.algorithms.resampling.schedule.factory")
    holder = {}

    def enable():
        holder["resampler"] = resampling.Resampler(pipe, plans.get_ascendo_schedule(), loop_bridge)
        holder["resampler"].enable()

    yield "resampler enable", enable
    yield "generation", lambda: ctx.generate(pipe)
    yield "resampler disable", lambda: holder["resampler"].disable()


def hook_steps(ctx, record) -> Steps:
    target = ctx.scratch["target"]
    toolkit = _import("velka_pro._toolkit")
    yield "call the hooked method", lambda: target.run(1)
    yield "repr", lambda: repr(record)
    yield "remove", lambda: toolkit.remove_hook(record)
    yield "call after removal", lambda: target.run(1)


# ---------------------------------------------------------------------------------------------------------------
# Algorithms: `_apply` on a pipeline with a configuration of their own hyperparameters.


class Config(dict):
    """A configuration as an algorithm sees it: items by its own names, plus the framework's attributes."""

    device = "cpu"
    cache_dir = None
    batch_size = 1


def default_config(algorithm) -> Config:
    return Config({hp.name: hp.default_value for hp in algorithm.get_hyperparameters()})


def algorithm_steps(ctx, algorithm) -> Steps:
    pipe = ctx.pipe("flux")
    ctx.scratch["pipe"] = pipe
    yield "apply", lambda: algorithm._apply(pipe, default_config(algorithm))
    yield "generation", lambda: ctx.generate(pipe)


def algorithm_factory(qualname: str) -> Factory:
    def make(ctx):
        module, _, name = qualname.rpartition(".")
        algorithm = getattr(_import(module), name)()
        ctx.scratch["algorithm"] = algorithm
        return algorithm

    return Factory(
        make=make,
        exercise=algorithm_steps,
        args={"_apply": {"model": lambda ctx: ctx.pipe("flux"),
                         "smash_config": lambda ctx: default_config(ctx.scratch["algorithm"])}},
        entry_points=("_apply",),
    )


# ---------------------------------------------------------------------------------------------------------------
# The table


def _toolkit_record(ctx):
    toolkit = _import("velka_pro._toolkit")
    target, owner = HookTarget(), HookOwner()
    ctx.scratch["target"] = target
    return toolkit.install_hook(target, "run", owner, "intercept")


class HookTarget:
    def run(self, x):
        return x


class HookOwner:
    def intercept(self, *args, **kwargs):
        return "intercepted"


class AttachedHelper:
    """A helper as `attach_helper` attaches it: a flag, `enable()` and `disable()`."""

    def __init__(self):
        self.enabled = False

    def enable(self):
        self.enabled = True

    def disable(self):
        self.enabled = False


def _schedule(qualname, *args, **kwargs):
    def make(ctx):
        module, _, name = qualname.rpartition(".")
        schedule = getattr(_import(module), name)(*args, **kwargs)
        schedule.reset(STEPS)
        return schedule

    return make


def _cache(qualname, *args):
    def make(ctx):
        module, _, name = qualname.rpartition(".")
        cache = getattr(_import(module), name)(*args)
        for step in (0, 2):
            cache.put(noise_pred=torch.full((1, 4, 8), float(step)), step=step, schedule=list(PLAN),
                      latent=torch.zeros(1, 4, 8))
        return cache

    return make


def _helper(build):
    """A helper of the flux pipeline, enabled."""

    def make(ctx):
        pipe = ctx.pipe("flux")
        ctx.scratch["pipe"] = pipe
        helper = build(ctx, pipe)
        helper.enable()
        return helper

    return make


def _base_helper(ctx):
    # The base class computes nothing itself (its subclasses give the hooked call), so it is not enabled.
    pipe = ctx.pipe("flux")
    module = _import("velka_pro.algorithms.caching.helper.cache_helper")
    return module.CacheHelper(periodic_schedule(), COMMON_ARGS["cache"](ctx), pipe.transformer, "forward")


def base_helper_steps(ctx, helper) -> Steps:
    # `enable` is refused (the base class has no hooked call); its method case checks how.
    yield "start a generation", lambda: helper._reset(STEPS)
    yield "set_params", lambda: helper.set_params(cache_interval=2)
    yield "disable", helper.disable


def _diffusers_helper(ctx, pipe):
    module = _import("velka_pro.algorithms.caching.helper.diffusers_helper")
    return module.DiffusersHelper(periodic_schedule(), COMMON_ARGS["cache"](ctx), pipe, pipe.transformer)


def _midpoint_helper(ctx, pipe):
    module = _import("velka_pro.algorithms.caching.helper.halfway_driver")
    cache = _import("velka_pro.algorithms.caching.mode.midpoint").MidpointCache()
    return module.MidpointHelper(periodic_schedule(), cache, pipe, pipe.transformer)


def _taylor_helper(ctx, pipe):
    module = _import("velka_pro.algorithms.caching.utils")
    return module.TaylorCacheHelper(pipe, pipe.transformer, cyclic_plan_factory(), 2)


def _custom_helper(ctx):
    pipe = ctx.pipe("flux")
    ctx.scratch["pipe"] = pipe
    module = _import("velka_pro.algorithms.caching.helper.bespoke_driver")
    helper = module.CustomHelper(periodic_schedule(), COMMON_ARGS["cache"](ctx))
    helper.configure(pipe.transformer, "forward", pipe, "__call__", "num_inference_steps")
    return helper


def _block_helper(ctx):
    pipe = ctx.pipe("flux")
    ctx.scratch["pipe"] = pipe
    module = _import("velka_pro.algorithms.caching.legacy_block_memo")
    helper = module.FluxCacheHelper(pipe, cyclic_plan_factory())
    helper.enable()
    return helper


def _loop_bridge(kind):
    def make(ctx):
        pipe = ctx.pipe(kind)
        ctx.scratch["pipe"] = pipe
        return _import("velka_pro.algorithms.resampling.loop_bridge.factory").get_loop_bridge(pipe)

    return make


# The loop bridges of the other pipeline families, prepared as after a first call at scale 0.5 (no generation: the
# video pipelines are slow to run): the `reset` call's sizes and a full-resolution transformer input per family.
FAMILY_RUNS = {
    "qwen": (dict(height=64, width=64), lambda: torch.zeros(1, 16, 64)),
    "hidream": (dict(height=64, width=64), lambda: torch.zeros(2, 16, 8, 8)),
    "wan": (dict(height=64, width=64, num_frames=9), lambda: torch.zeros(1, 16, 3, 8, 8)),
    "wan_i2v": (dict(height=64, width=64, num_frames=9), lambda: torch.zeros(1, 36, 3, 8, 8)),
    "hunyuan": (dict(height=64, width=64, num_frames=9), lambda: torch.zeros(1, 16, 3, 8, 8)),
}


def _family_bridge(kind):
    def make(ctx):
        size, hidden = FAMILY_RUNS[kind]
        pipe = ctx.pipe(kind)
        bridge = _import("velka_pro.algorithms.resampling.loop_bridge.factory").get_loop_bridge(pipe)
        reset_args = (reference_image(64, 64),) if kind == "wan_i2v" else ()
        bridge.reset(*reset_args, num_inference_steps=4, **size)
        kwargs = {"hidden_states": hidden(), "encoder_hidden_states": torch.zeros(1, 4, 32),
                  "pooled_embeds": torch.zeros(1, 64)}
        pipe._guidance_scale = 5.0  # HiDream reads the pipeline's guidance flag during its call
        bridge.generate_first_latent(0.5, make_generator(), kwargs)
        bridge.change_scheduler_timesteps(0.5)
        ctx.scratch.update(kwargs=kwargs, reset=lambda: bridge.reset(*reset_args, num_inference_steps=4, **size))
        return bridge

    return make


def family_bridge_steps(ctx, bridge) -> Steps:
    kwargs = ctx.scratch["kwargs"]
    yield "overwrite kwargs", lambda: bridge.overwrite_kwargs(1, 0.5, dict(kwargs))
    yield "scale", lambda: bridge.scale(bridge.latent, 0.5, 1.0)
    yield "timesteps", lambda: bridge.change_scheduler_timesteps(1.0)
    yield "reset", ctx.scratch["reset"]


def _family_factory(kind):
    return Factory(make=_family_bridge(kind), exercise=family_bridge_steps, args=LOOP_BRIDGE_ARGS, generates=True)


def _resampler(ctx):
    pipe = ctx.pipe("flux")
    ctx.scratch["pipe"] = pipe
    plans = _import("velka_pro.algorithms.resampling.schedule.factory")
    bridge = _import("velka_pro.algorithms.resampling.loop_bridge.factory").get_loop_bridge(pipe)
    resampler = _import("velka_pro.algorithms.resampling.resampler").Resampler(pipe, plans.get_ascendo_schedule(), bridge)
    resampler.enable()
    return resampler


def _stage_plan(ctx):
    plan = _import("velka_pro.algorithms.resampling.schedule.factory").get_ascendo_schedule()
    plan.reset(STEPS)
    return plan


def stage_plan_steps(ctx, plan) -> Steps:
    yield "read the stages", lambda: [(plan[i], plan.is_stage_change(i)) for i in range(STEPS)]
    yield "reset", lambda: plan.reset(STEPS)


CACHE_ARGS = {
    "put": {"noise_pred": tensor(1, 4, 8), "step": const(4), "schedule": const(PLAN), "latent": tensor(1, 4, 8)},
    "get": {"step": const(3), "schedule": const(PLAN), "latent": tensor(1, 4, 8)},
}
SCHEDULE_ARGS = {
    "adapt_before_step": {"latent": tensor(1, 4, 8)},
    "adapt_after_step": {"noise_pred": tensor(1, 4, 8), "latent": tensor(1, 4, 8)},
}
LOOP_BRIDGE_ARGS = {
    "scale": {"latent": tensor(1, 16, 64), "scale_factor": const(1.0), "scale_factor_next": const(0.5)},
    "generate_first_latent": {"generator": lambda ctx: make_generator(0),
                              "kwargs": lambda ctx: {"encoder_hidden_states": torch.zeros(1, 8, 32)}},
    "overwrite_kwargs": {"step": const(1), "kwargs": lambda ctx: {"hidden_states": torch.zeros(1, 4, 64)}},
    "extract_noise_pred": {"backbone_output": lambda ctx: (torch.zeros(1, 4, 64),), "latent": tensor(1, 4, 64)},
    "generate_noise": {"latent": tensor(1, 4, 64)},
    "pad_scheduler_args": {"args": lambda ctx: (torch.zeros(1, 4, 64), 500.0, torch.zeros(1, 4, 64))},
    "unpad_scheduler_args": {"args": lambda ctx: (torch.zeros(1, 4, 64),)},
}

class ToyImageModel:
    """An image model for the optimisation agent: one 3x8x8 image per prompt, at once."""

    def __call__(self, prompts, generator=None, **kwargs):
        return torch.zeros(len(prompts), 3, 8, 8)

    def to(self, device):
        return self


class Prompts(torch.utils.data.Dataset):
    def __len__(self):
        return 2

    def __getitem__(self, index):
        return f"prompt {index}"


def _agent(ctx):
    from velka.data.velka_datamodule import VelkaDataModule
    from velka.evaluation.metrics.metric_elapsed_time import LatencyMetric
    from velka.evaluation.task import Task

    task = Task([LatencyMetric(n_iterations=1, n_warmup_iterations=0)], VelkaDataModule(None, None, Prompts()),
                device="cuda", seed=0)
    agent = _import("velka_pro.config_pilot.config_pilot").OptimizationAgent(
        ToyImageModel(), task, device_cast_fn=lambda model, device: model)
    return agent


def agent_steps(ctx, agent) -> Steps:
    yield "quick pick", lambda: agent.quick_pick(return_config=True)
    yield "target metrics", lambda: agent.set_target_metrics(["latency"])


def context_steps(ctx, context) -> Steps:
    def enter_and_leave():
        with context:
            pass

    yield "with", enter_and_leave


def _denoiser_module(ctx):
    """The recovery training module of the tiny SD pipeline, outside a Trainer (logging goes nowhere)."""
    import types

    module = _import(M + "recovery.finetuners.caption_trainer").DenoiserTL(ctx.pipe("sd"), "AdamW", 1e-3, 0.0, "probe")
    module.log = lambda *args, **kwargs: None
    module.trainer = types.SimpleNamespace(sanity_checking=False, precision="32-true", current_epoch=0)
    return module


@functools.lru_cache(maxsize=1)
def _collated_image():
    from tests.tiny_data import ShapesDataset
    from velka.data.collate import image_generation_collate

    return image_generation_collate([ShapesDataset(1, 64, seed=0)[0]])


def _image_batch(ctx):
    """One captioned 64 px image, as the training module's loader gives it."""
    return _collated_image()


def training_steps(ctx, module) -> Steps:
    batch = _image_batch(ctx)
    yield "training step", lambda: module.training_step(batch, 0)
    yield "validation step", lambda: module.validation_step(batch, 0)
    yield "epoch ends", lambda: (module.on_train_epoch_end(), module.on_validation_epoch_end())


def _padding_pruning_helper(ctx):
    pipe = ctx.pipe("flux")
    ctx.scratch["pipe"] = pipe
    module = _import(M + "pruning.filler_trim")
    helper = module.PaddingPruningHelper(pipe, 64, pipe.tokenizer_2)
    helper.enable()
    return helper


def prompt_generation_steps(ctx, helper) -> Steps:
    """A helper that reads the prompt text: a generation from the text, then off again."""
    pipe = ctx.scratch["pipe"]
    yield "enable", helper.enable
    yield "generation", lambda: ctx.generate(pipe, prompt=PROMPTS[0], prompt_embeds=None, pooled_prompt_embeds=None)
    yield "disable", helper.disable


def _denoise_helper(ctx):
    pipe = ctx.pipe("flux")
    ctx.scratch["pipe"] = pipe
    _import(M + "enhancers.denoise").Img2ImgDenoiseEnhancer()._apply(pipe, Config({"strength": 0.3}))
    return pipe.denoise_helper


def image_generation_steps(ctx, helper) -> Steps:
    """A helper that refines the generated images: a generation to images, then off again."""
    pipe = ctx.scratch["pipe"]
    yield "enable", helper.enable
    yield "generation", lambda: ctx.generate(pipe, output_type="pt")
    yield "disable", helper.disable


def _zipar_generator(ctx):
    model = ctx.pipe("janus")
    ctx.scratch["model"] = model
    generator = _import(M + "decoding.utils").JanusZipARGenerator(model, window_size=4)
    generator.enable()
    return generator


def decoding_steps(ctx, generator) -> Steps:
    model = ctx.scratch["model"]
    ids, mask = janus_prompt_ids((3,))
    yield "enable", generator.enable
    yield "image decoding", lambda: model.generate(ids, attention_mask=mask, generation_mode="image")
    yield "disable", generator.disable


_VLLM = []


def _vllm_env():
    """vLLM's configuration and single-process model-parallel groups, entered once in the process that asks (each
    target runs in a child of its own, which leaves them by exiting)."""
    if not _VLLM:
        from tests import quant_support

        context = quant_support.vllm_process()
        context.__enter__()
        _VLLM.append(context)


def _serving(name, **arguments):
    def make(ctx):
        _vllm_env()
        module = _import(M + "quantization.vllm.nibble_serving")
        built = {key: value(module) if callable(value) else value for key, value in arguments.items()}
        return getattr(module, name)(**built)

    return make


def _hqq_method(ctx):
    _vllm_env()
    module = _import(M + "quantization.vllm.nibble_serving")
    return module.HqqVelkaMethod(module.HqqVelkaConfig())


# Distillation: the teacher recorder on the tiny SD pipeline; sample files in a folder of the process.
_FOLDER = []


def _folder() -> str:
    """A folder of this process, under the run's own temporary folder (`HOSTILE_TMP`, removed when the run ends)."""
    import os
    import tempfile

    if not _FOLDER:
        _FOLDER.append(tempfile.mkdtemp(dir=os.environ.get("HOSTILE_TMP")))
    return _FOLDER[0]


def _recorder(ctx):
    pipe = ctx.pipe("sd")
    ctx.scratch["pipe"] = pipe
    helper = _import("velka_pro.data.teacher_samples").InternalStateCollectionHelper(pipe)
    helper.enable()
    return helper


def recorder_steps(ctx, helper) -> Steps:
    pipe = ctx.scratch["pipe"]
    yield "enable", helper.enable
    yield "new sample", helper.new_sample
    yield "generation", lambda: ctx.generate(pipe, num_inference_steps=2)
    yield "the sample", helper.get_sample
    yield "disable", helper.disable


def _sample_dataset(ctx):
    import os

    folder = os.path.join(_folder(), "samples")
    if not os.path.isdir(folder):
        os.makedirs(folder)
        for i in range(2):
            torch.save({"caption": f"caption {i}", "inputs": torch.full((2, 3), float(i)),
                        "outputs": torch.full((2, 3), -float(i)), "seed": 100 + i}, os.path.join(folder, f"{i}.pt"))
    return _import("velka_pro.data.teacher_samples").DiffusionDistillationDataset(pathlib.Path(folder), ["0.pt", "1.pt"])


def dataset_steps(ctx, dataset) -> Steps:
    module = _import("velka_pro.data.teacher_samples")
    yield "items", lambda: [dataset[i] for i in range(len(dataset))]
    yield "batch", lambda: module.DiffusionDistillationDataset.collate_fn([dataset[0], dataset[1]])


def _captions():
    from velka.data.velka_datamodule import VelkaDataModule

    return VelkaDataModule([PROMPTS[0]], [PROMPTS[1]], [PROMPTS[2]])


def _distillation_data(ctx):
    import os

    pipe = ctx.pipe("sd")
    module = _import("velka_pro.data.teacher_samples")
    # Recorded once per process; later instances find the files and record nothing.
    return module.DiffusionDistillationDataModule(pipe, _captions(), os.path.join(_folder(), "recorded"), seed=0,
                                                  pipeline_kwargs={"num_inference_steps": 2})


def distillation_data_steps(ctx, data) -> Steps:
    yield "loaders", lambda: [next(iter(loader())) for loader in (data.train_dataloader, data.val_dataloader)]


def _distiller_module(ctx):
    import types

    module = _import(M + "recovery.finetuners.caption_teacher").DistillerTL(
        ctx.pipe("sd"), 0, 1, "AdamW", 1e-3, 1.0, 0, 0.0, 0, "probe")
    module.log = lambda *args, **kwargs: None
    module.trainer = types.SimpleNamespace(sanity_checking=False, precision="32-true", current_epoch=0)
    return module


M = "velka_pro.algorithms."
FACTORIES: dict[str, Factory] = {
    "velka_pro._toolkit.HookRecord": Factory(make=_toolkit_record, exercise=hook_steps),
    # cache schedules
    M + "caching.schedule.cyclic_plan.PeriodicSchedule": Factory(
        make=_schedule(M + "caching.schedule.cyclic_plan.PeriodicSchedule", 1, 2), exercise=schedule_steps,
        args=SCHEDULE_ARGS),
    M + "caching.schedule.tuned_plan.AutoSchedule": Factory(
        make=_schedule(M + "caching.schedule.tuned_plan.AutoSchedule", "FluxPipeline",
                       "FlowMatchEulerDiscreteScheduler", 0.5),
        exercise=schedule_steps, args=SCHEDULE_ARGS),
    M + "caching.schedule.reactive_plan.AdaptiveSchedule": Factory(
        make=_schedule(M + "caching.schedule.reactive_plan.AdaptiveSchedule"), exercise=schedule_steps,
        args=SCHEDULE_ARGS),
    M + "caching.utils.PlanSchedule": Factory(
        make=lambda ctx: _schedule(M + "caching.utils.PlanSchedule", cyclic_plan_factory())(ctx),
        exercise=schedule_steps, args=SCHEDULE_ARGS),
    # cache modes
    M + "caching.mode.repeat_store.ReuseCache": Factory(
        make=_cache(M + "caching.mode.repeat_store.ReuseCache"), exercise=cache_steps, args=CACHE_ARGS),
    M + "caching.mode.series_store.TaylorCache": Factory(
        make=_cache(M + "caching.mode.series_store.TaylorCache", 2), exercise=cache_steps, args=CACHE_ARGS,
        kwargs_keys=("max_order",)),
    M + "caching.mode.polyorder_store.MultistepCache": Factory(
        make=_cache(M + "caching.mode.polyorder_store.MultistepCache", "ab", 2), exercise=cache_steps,
        args=CACHE_ARGS, kwargs_keys=("method_type", "order")),
    M + "caching.mode.midpoint.MidpointCache": Factory(
        make=_cache(M + "caching.mode.midpoint.MidpointCache"), exercise=cache_steps, args=CACHE_ARGS),
    # cache helpers
    M + "caching.helper.cache_helper.CacheHelper": Factory(make=_base_helper, exercise=base_helper_steps,
                                                         kwargs_keys=("cache_interval", "start_step")),
    M + "caching.helper.diffusers_helper.DiffusersHelper": Factory(
        make=_helper(_diffusers_helper), exercise=generation_steps, mid_generation=True, kwargs_keys=("cache_interval", "start_step")),
    M + "caching.helper.halfway_driver.MidpointHelper": Factory(
        make=_helper(_midpoint_helper), exercise=generation_steps, mid_generation=True, kwargs_keys=("cache_interval", "start_step")),
    M + "caching.utils.TaylorCacheHelper": Factory(
        make=_helper(_taylor_helper), exercise=generation_steps, mid_generation=True, kwargs_keys=("max_order",)),
    M + "caching.helper.bespoke_driver.CustomHelper": Factory(
        make=_custom_helper, exercise=generation_steps, mid_generation=True, kwargs_keys=("cache_interval", "start_step"),
        args={"configure": {"backbone": lambda ctx: ctx.pipe("flux").transformer,
                            "backbone_call_method": const("forward"), "pipe": lambda ctx: ctx.pipe("flux"),
                            "pipe_call_method": const("__call__"), "step_argument": const("num_inference_steps")}}),
    M + "caching.legacy_block_memo.FluxCacheHelper": Factory(
        make=_block_helper, exercise=generation_steps, mid_generation=True,
        args={"save_cache_transformer": {"layer_idx": const(0), "img_output": tensor(1, 16, 32),
                                         "txt_output": tensor(1, 8, 32)},
              "save_cache_single": {"layer_idx": const(0), "output": tensor(1, 24, 32)},
              "retrieve_cache_transformer": {"layer_idx": const(0)},
              "retrieve_cache_single": {"layer_idx": const(0)},
              "wrap_block_forward_transformer": {"block": lambda ctx: torch.nn.Identity(), "layer_idx": const(0)},
              "wrap_block_forward_single": {"block": lambda ctx: torch.nn.Identity(), "layer_idx": const(0)}}),
    # resampling
    M + "resampling.schedule.stage_plan.ResamplingSchedule": Factory(make=_stage_plan, exercise=stage_plan_steps),
    M + "resampling.loop_bridge.flux.FluxHelper": Factory(
        make=_loop_bridge("flux"), exercise=resampler_generation_steps, generates=True, args=LOOP_BRIDGE_ARGS),
    M + "resampling.loop_bridge.editflow_driver.FluxKontextHelper": Factory(
        make=_loop_bridge("kontext"), exercise=resampler_generation_steps, generates=True, args=LOOP_BRIDGE_ARGS),
    M + "resampling.resampler.Resampler": Factory(make=_resampler, exercise=generation_steps, mid_generation=True),
    M + "resampling.loop_bridge.qwen.QwenHelper": _family_factory("qwen"),
    M + "resampling.loop_bridge.hidream.HiDreamHelper": _family_factory("hidream"),
    M + "resampling.loop_bridge.wan.WanHelper": _family_factory("wan"),
    M + "resampling.loop_bridge.stillmotion_driver.WanI2VHelper": _family_factory("wan_i2v"),
    M + "resampling.loop_bridge.hunyuan.HunyuanHelper": _family_factory("hunyuan"),
    # other transforms
    M + "pruning.filler_trim.PaddingPruningHelper": Factory(
        make=_padding_pruning_helper, exercise=prompt_generation_steps, generates=True),
    M + "enhancers.denoise.DenoiseHelper": Factory(make=_denoise_helper, exercise=image_generation_steps,
                                                   generates=True),
    M + "decoding.utils.JanusZipARGenerator": Factory(make=_zipar_generator, exercise=decoding_steps,
                                                      generates=True),
    # quantization: the serving layer's parameters and method, inside vLLM's configuration
    M + "quantization.vllm.nibble_serving.HQQweightParameter": Factory(make=_serving(
        "HQQweightParameter", data=torch.empty(8, 16, dtype=torch.int32), input_dim=0, output_dim=1, packed_dim=0,
        packed_factor=8, weight_bits=4, weight_loader=lambda module: module.error_loader)),
    M + "quantization.vllm.nibble_serving.HQQZeroScaleParameter": Factory(make=_serving(
        "HQQZeroScaleParameter", data=torch.zeros(4, 2), input_dim=1, output_dim=0,
        weight_loader=lambda module: module.error_loader)),
    M + "quantization.vllm.nibble_serving.HQQEmptyParameter": Factory(make=_serving(
        "HQQEmptyParameter", data=torch.empty(0), weight_loader=lambda module: module.error_loader)),
    M + "quantization.vllm.nibble_serving.HqqVelkaMethod": Factory(make=_hqq_method),
    # distillation
    "velka_pro.data.teacher_samples.InternalStateCollectionHelper": Factory(
        make=_recorder, exercise=recorder_steps, generates=True),
    "velka_pro.data.teacher_samples.DiffusionDistillationDataset": Factory(make=_sample_dataset, exercise=dataset_steps),
    "velka_pro.data.teacher_samples.DiffusionDistillationDataModule": Factory(
        make=_distillation_data, exercise=distillation_data_steps, generates=True,
        args={"__init__": {"pipeline": lambda ctx: ctx.pipe("sd"), "caption_datamodule": lambda ctx: _captions(),
                           "save_path": lambda ctx: __import__("os").path.join(_folder(), "recorded"),
                           "pipeline_kwargs": lambda ctx: {"num_inference_steps": 2}}}),
    M + "recovery.finetuners.caption_teacher.DistillerTL": Factory(make=_distiller_module),
    # ring attention (no process group here: entering the context is refused, leaving it changes nothing)
    M + "distributing.utils.ring_utils.RingDistributedContext": Factory(
        make=lambda ctx: _import(M + "distributing.utils.ring_utils").RingDistributedContext(None, None),
        exercise=lambda ctx, context: [("leave", lambda: context.__exit__(None, None, None))]),
    # recovery
    M + "recovery.finetuners.caption_trainer.DenoiserTL": Factory(
        make=_denoiser_module, exercise=training_steps, generates=True,
        args={"training_step": {"batch": _image_batch, "batch_idx": const(0)},
              "validation_step": {"batch": _image_batch, "batch_idx": const(0)}}),
    M + "recovery.revo.REVORecoverer": Factory(
        make=lambda ctx: _import(M + "recovery.revo").REVORecoverer("text_to_text", True, True, False)),
    # optimisation agent
    "velka_pro.config_pilot.sweep_tools.OptimizationAgentLoggingContext": Factory(
        make=lambda ctx: _import("velka_pro.config_pilot.sweep_tools").OptimizationAgentLoggingContext(False),
        exercise=context_steps),
    "velka_pro.config_pilot.config_pilot.OptimizationAgent": Factory(
        make=_agent, exercise=agent_steps,
        args={"stochastic_sweep": {"n_trials": const(1), "n_iterations": const(1), "n_warmup_iterations": const(0)}}),
}

for _name in (
    "caching.tuned_memo.AutoCacher",
    "caching.cyclic_memo.PeriodicCacher",
    "caching.reactive_memo.AdaptiveCacher",
    "caching.series_memo.TaylorCacher",
    "caching.series_tuned_memo.TaylorAutoCacher",
    "caching.legacy_block_memo.FluxCachingCacher",
    "resampling.ascendo.AscendoResampler",
    "resampling.bottleneck.BottleneckResampler",
):
    FACTORIES[M + _name] = algorithm_factory(M + _name)

# Arguments of module functions, by qualified name.
FUNCTION_ARGS: dict[str, dict[str, Maker]] = {
    "velka_pro._toolkit.install_hook": {"target": lambda ctx: HookTarget(), "name": const("run"),
                                        "owner": lambda ctx: HookOwner(), "method": const("intercept")},
    "velka_pro._toolkit.remove_hook": {"record": lambda ctx: _toolkit_record(ctx)},
    "velka_pro._toolkit.attach_helper": {"model": lambda ctx: HookTarget(), "name": const("run_helper"),
                                         "build": const(AttachedHelper)},
    M + "caching.utils.create_cyclic_plan": {"cache_interval": const(2), "start_step": const(1)},
    M + "caching.utils.create_tuned_plan": {"speed_factor": const(0.5),
                                            "skip_ranks": const({STEPS: [3, 1, 5, 2, 4]})},
    M + "caching.helper.factory.create_cache_helper": {"custom_model": const(False)},
    M + "caching.helper.halfway_driver.get_last_cache_step": {"step": const(3)},
}
