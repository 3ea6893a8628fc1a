"""AscendoResampler, and the frame it shares with BottleneckResampler (parametrized over both modules)."""

import inspect
import typing

import ConfigSpace
import diffusers
import pytest
import torch
from diffusers import DDIMScheduler, FlowMatchEulerDiscreteScheduler

import velka.config.smash_config
import velka.logging.logger
import velka_pro.algorithms
import velka_pro.algorithms.resampling
import velka_pro.algorithms.resampling.ascendo as ascendo
import velka_pro.algorithms.resampling.bottleneck as bottleneck
import velka_pro.algorithms.resampling.loop_bridge
import velka_pro.algorithms.resampling.resampler
import velka_pro.algorithms.resampling.schedule
from tests.fakes import Log, LoggedConfig
from velka.config.smash_config import SmashConfigPrefixWrapper

MODULES = [ascendo, bottleneck]
CLASSES = {ascendo: "AscendoResampler", bottleneck: "BottleneckResampler"}
NAMES = {ascendo: "ascendo", bottleneck: "bottleneck"}
METHODS = {ascendo: "Ascendo", bottleneck: "Bottleneck Sampling"}
FACTORIES = {ascendo: "get_ascendo_schedule", bottleneck: "get_bottleneck_sampling_schedule"}
SETTINGS = {
    ascendo: {"scale_factor": 0.5, "downsampling_fraction": 0.4, "sampling_mode": "default", "stages": 2},
    bottleneck: {"scale_factor": 0.4, "downsampling_fraction": 0.5, "sampling_mode": "default"},
}
SAMPLING_HELP = "Sampling mode. Use 'default' for automatic selection based on the pipeline."

by_module = pytest.mark.parametrize("module", MODULES, ids=lambda m: m.__name__.rsplit(".", 1)[1])


def cls_of(module):
    return getattr(module, CLASSES[module])


# --------------------------------------------------------------------------------------------------------------
# Fakes: every call into the factories, the logger and the configuration lands in one ordered log.


class FakeResampler:
    def __init__(self, log, fail=None):
        self.log, self.fail, self.enabled = log, fail, False

    def __call__(self, *args, **kwargs):  # stands in for the class: the log shows its construction
        self.log.append(("Resampler", args, list(kwargs.items())))
        return self

    def enable(self):
        self.log.append(("enable",))
        if self.fail:
            raise self.fail
        self.enabled = True


class Model:
    pass


@pytest.fixture
def log():
    return Log()


@pytest.fixture
def fakes(monkeypatch, log):
    def install(module, enable_error=None):
        objects = {"schedule": object(), "helper": object(), "resampler": FakeResampler(log, enable_error)}
        monkeypatch.setattr(module, FACTORIES[module], log.fake(FACTORIES[module], objects["schedule"]))
        monkeypatch.setattr(module, "get_loop_bridge", log.fake("get_loop_bridge", objects["helper"]))
        monkeypatch.setattr(module, "Resampler", objects["resampler"])
        return objects

    return install


def view(module, log, **values):
    settings = dict(SETTINGS[module], **values)
    prefix = NAMES[module] + "_"
    return SmashConfigPrefixWrapper(LoggedConfig(log, {prefix + k: v for k, v in settings.items()}), prefix)


# --------------------------------------------------------------------------------------------------------------
# Module and class


COMMON_BINDINGS = [
    ("Any", typing),
    ("CategoricalHyperparameter", ConfigSpace),
    ("UniformFloatHyperparameter", ConfigSpace),
    ("FlowMatchEulerDiscreteScheduler", diffusers),
    ("SmashConfigPrefixWrapper", velka.config.smash_config),
    ("velka_logger", velka.logging.logger),
    ("VelkaResampler", velka_pro.algorithms.resampling),
    ("SUPPORTED_PIPELINES", velka_pro.algorithms.resampling.loop_bridge),
    ("get_loop_bridge", velka_pro.algorithms.resampling.loop_bridge),
    ("Resampler", velka_pro.algorithms.resampling.resampler),
]


@by_module
def test_module_binds_its_names_and_registers_its_class(module):
    expected = COMMON_BINDINGS + [(FACTORIES[module], velka_pro.algorithms.resampling.schedule)]
    public = [name for name in vars(module) if not name.startswith("__")]
    assert public == [name for name, _ in expected] + [CLASSES[module]]
    for name, source in expected:
        assert getattr(module, name) is getattr(source, name), name
    assert module.__doc__ is None
    cls = cls_of(module)
    assert velka_pro.algorithms.VELKA_PRO_ALGORITHMS[NAMES[module]] is cls
    assert issubclass(cls, velka_pro.algorithms.resampling.VelkaResampler) and cls.algorithm_group == "resampler"


@pytest.mark.parametrize(
    "module, label, address",
    [
        (ascendo, "Jenga Paper", "https://arxiv.org/abs/2505.16864"),
        (bottleneck, "Bottleneck Sampling Paper", "https://arxiv.org/abs/2503.18940"),
    ],
)
def test_class_attributes(module, label, address):
    cls = cls_of(module)
    assert cls.algorithm_name == NAMES[module]
    assert cls.references == {label: address}
    assert (cls.tokenizer_required, cls.processor_required, cls.dataset_required) == (False, False, False)
    assert cls.runs_on == ["cpu", "cuda"]
    assert list(cls.compatible_algorithms.items()) == [
        ("cacher", ["auto", "periodic"]),
        ("distiller", ["hyper"]),
        ("compiler", ["torch_compile", "stable_fast"]),
        ("quantizer", ["hqq_diffusers", "diffusers_int8", "torchao", "fp8", "fp4"]),
        ("factorizer", ["qkv_diffusers"]),
        ("pruner", ["filler_trim"]),
        ("distributer", ["ring_attn"]),
        ("kernel", ["flash_attn3"]),
    ]
    assert "save_fn" not in vars(cls) and "__init__" not in vars(cls)
    operations = [name for name, value in vars(cls).items() if inspect.isfunction(value)]
    assert operations == ["get_hyperparameters", "model_check_fn", "_validate_smash", "_apply",
                          "import_algorithm_packages"]
    assert str(inspect.signature(cls._apply)) == (
        "(self, model: 'Any', smash_config: 'SmashConfigPrefixWrapper') -> 'Any'")
    assert str(inspect.signature(cls.model_check_fn)) == "(self, model: 'Any') -> 'bool'"
    algorithm = cls()
    first, second = algorithm.import_algorithm_packages(), algorithm.import_algorithm_packages()
    assert first == {} and second == {} and first is not second


def test_ascendo_hyperparameters():
    first = ascendo.AscendoResampler().get_hyperparameters()
    assert [type(h).__name__ for h in first] == ["UniformFloatHyperparameter", "UniformFloatHyperparameter",
                                                 "CategoricalHyperparameter", "CategoricalHyperparameter"]
    scale, fraction, mode, stages = first
    assert (scale.name, scale.lower, scale.upper, scale.default_value) == ("scale_factor", 0.1, 1.0, 0.5)
    assert scale.meta == {"desc": "Controls how much the spatial dimensions are scaled down in the first stage. "
                                  "Lower values yield faster inference but may compromise quality."}
    assert (fraction.name, fraction.lower, fraction.upper, fraction.default_value) == (
        "downsampling_fraction", 0.0, 1.0, 0.4)
    assert fraction.meta == {"desc": "Controls how much of the steps are performed using downsampling. Higher values "
                                     "yield faster inference but may compromise quality."}
    assert (mode.name, list(mode.choices), mode.default_value, mode.meta) == (
        "sampling_mode", ["bilinear", "bicubic", "trilinear", "area", "nearest", "default"], "default",
        {"desc": SAMPLING_HELP})
    assert (stages.name, list(stages.choices), stages.default_value) == ("stages", [2, 3], 2)
    assert stages.meta == {"desc": "Number of resampling stages. When using 3 stages, the second stage uses the "
                                   "average scale factor of the first and third stage."}
    second = ascendo.AscendoResampler().get_hyperparameters()
    assert second is not first and all(a is not b for a, b in zip(first, second))


# --------------------------------------------------------------------------------------------------------------
# model_check_fn


class FlowSub(FlowMatchEulerDiscreteScheduler):
    pass


def pipeline(name, scheduler):
    model = type(name, (), {})()
    model.scheduler = scheduler
    return model


def error(module, name):
    return ("error", (f"Pipeline {name} is not supported by {METHODS[module]}.",), [])


def warning(module):
    text = (f"{METHODS[module]} is designed for the `FlowMatchEulerDiscreteScheduler`. It might not work as expected "
            "with other schedulers.")
    return ("warning", (text,), [])


@by_module
@pytest.mark.parametrize(
    "make, result, logged",
    [
        (lambda: torch.nn.Linear(1, 1), False, lambda m: []),
        (lambda: pipeline("FluxPipeline", FlowMatchEulerDiscreteScheduler()), True, lambda m: []),
        (lambda: pipeline("FluxKontextPipeline", FlowSub()), True, lambda m: []),
        (lambda: pipeline("FluxPipeline", DDIMScheduler()), False, lambda m: [warning(m)]),
        (lambda: pipeline("SanaPipeline", FlowMatchEulerDiscreteScheduler()), False,
         lambda m: [error(m, "SanaPipeline")]),
        (lambda: pipeline("SanaPipeline", object()), False, lambda m: [error(m, "SanaPipeline"), warning(m)]),
    ],
    ids=["no-scheduler", "supported", "scheduler-subclass", "other-scheduler", "unsupported", "both"],
)
def test_model_check(monkeypatch, log, module, make, result, logged):
    logger = type("Logger", (), {"error": staticmethod(log.fake("error")),
                                 "warning": staticmethod(log.fake("warning"))})
    monkeypatch.setattr(module, "velka_logger", logger)
    assert cls_of(module)().model_check_fn(make()) is result
    assert log == logged(module)


@by_module
def test_model_check_propagates_errors_other_than_a_missing_attribute(module):
    class Broken:
        @property
        def scheduler(self):
            raise RuntimeError("broken")

    with pytest.raises(RuntimeError, match="broken"):
        cls_of(module)().model_check_fn(Broken())


# --------------------------------------------------------------------------------------------------------------
# _apply


@by_module
def test_apply_builds_and_enables_the_resampler(fakes, log, module):
    objects = fakes(module)
    model = Model()
    assert cls_of(module)()._apply(model, view(module, log)) is model
    assert model.resampling_helper is objects["resampler"] and objects["resampler"].enabled
    reads = [("read", NAMES[module] + "_" + key) for key in ("scale_factor", "downsampling_fraction", "stages")
             if key in SETTINGS[module]]
    factory_kwargs = {"scale_factor": SETTINGS[module]["scale_factor"],
                      "fraction": SETTINGS[module]["downsampling_fraction"]}
    if module is ascendo:
        factory_kwargs["stages"] = 2
    assert log == reads + [
        (FACTORIES[module], (), list(factory_kwargs.items())),
        ("read", NAMES[module] + "_sampling_mode"),
        ("get_loop_bridge", (model,), [("sampling_mode", "default")]),
        ("Resampler", (model, objects["schedule"], objects["helper"]), []),
        ("enable",),
    ]


@pytest.mark.parametrize("stages", [2, 3])
def test_ascendo_passes_the_stage_count_as_an_int(fakes, log, stages):
    fakes(ascendo)
    ascendo.AscendoResampler()._apply(Model(), view(ascendo, log, stages=stages, scale_factor=0.3))
    call = next(entry for entry in log if entry[0] == "get_ascendo_schedule")
    assert dict(call[2]) == {"scale_factor": 0.3, "fraction": 0.4, "stages": stages} and type(dict(call[2])["stages"]) is int


@by_module
def test_apply_with_a_missing_key_builds_nothing(fakes, log, module):
    fakes(module)
    config = view(module, log)
    del config._base[NAMES[module] + "_downsampling_fraction"]
    model = Model()
    with pytest.raises(KeyError):
        cls_of(module)()._apply(model, config)
    assert all(entry[0] == "read" for entry in log) and not hasattr(model, "resampling_helper")


@by_module
@pytest.mark.parametrize("previous", [None, "disabled"])
def test_failed_enable_leaves_the_model_as_it_was(fakes, log, module, previous):
    fakes(module, enable_error=RuntimeError("refused"))
    model = Model()
    if previous:
        model.resampling_helper = earlier = FakeResampler(log)
    with pytest.raises(RuntimeError, match="refused"):
        cls_of(module)()._apply(model, view(module, log))
    if previous:
        assert model.resampling_helper is earlier
    else:
        assert "resampling_helper" not in vars(model)


@by_module
def test_apply_refuses_a_model_that_runs_an_enabled_resampler(fakes, log, module):
    fakes(module)
    model = Model()
    model.resampling_helper = running = FakeResampler(log)
    running.enabled = True
    with pytest.raises(ValueError, match="already runs an enabled resampler"):
        cls_of(module)()._apply(model, view(module, log))
    assert log == [] and model.resampling_helper is running
