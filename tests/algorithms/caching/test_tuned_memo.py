"""AutoCacher, and the frame that the three cachers share (parametrized over all three modules)."""

import inspect
import typing

import ConfigSpace
import pytest
import torch

import velka.algorithms.caching
import velka.config.hyperparameters
import velka.config.smash_config
import velka.engine.model_checks
import velka_pro.algorithms
import velka_pro.algorithms.caching.cyclic_memo as cyclic_memo
import velka_pro.algorithms.caching.helper.factory
import velka_pro.algorithms.caching.mode.factory
import velka_pro.algorithms.caching.reactive_memo as reactive_memo
import velka_pro.algorithms.caching.schedule.factory
import velka_pro.algorithms.caching.tuned_memo as tuned_memo
import velka_pro.algorithms.caching.utils
from tests.fakes import CUSTOM_MODEL_HELP, Log, LoggedConfig
from tests.tiny_models import tiny_flux_pipeline, tiny_sd_pipeline
from velka.config.smash_config import SmashConfigPrefixWrapper
from velka_pro.algorithms.caching.helper.diffusers_helper import DiffusersHelper
from velka_pro.algorithms.caching.mode.polyorder_store import MultistepCache
from velka_pro.algorithms.caching.schedule.tuned_plan import AutoSchedule

MODULES = [tuned_memo, cyclic_memo, reactive_memo]
CLASSES = {tuned_memo: "AutoCacher", cyclic_memo: "PeriodicCacher", reactive_memo: "AdaptiveCacher"}
QUANTIZERS = ["hqq_diffusers", "diffusers_int8", "diffusers_higgs", "torchao", "fp8"]


def cacher_class(module):
    return getattr(module, CLASSES[module])


# --------------------------------------------------------------------------------------------------------
# Fakes: every call into the factories, predicates and the configuration lands in one ordered log.


class FakeHelper:
    def __init__(self, log, name="helper", fail=None):
        self.log, self.name, self.fail, self.enabled = log, name, fail, False

    def enable(self):
        self.log.append(("enable", self.name))
        if self.fail:
            raise self.fail
        self.enabled = True

    def disable(self):
        self.log.append(("disable", self.name))
        self.enabled = False


class FakeScheduler:
    pass


class FakePipe:
    def __init__(self, log):
        self._log = log
        self._scheduler = FakeScheduler()

    @property
    def scheduler(self):
        self._log.append(("get", "scheduler"))
        return self._scheduler


@pytest.fixture
def log():
    return Log()


@pytest.fixture
def fakes(monkeypatch, log):
    """Replaces the factories and `is_diffusers_model` of every cacher module by logging fakes."""

    def install(diffusers=True, helper=None, schedule_error=None, helper_error=None):
        objects = {"cache": object(), "schedule": object(), "helper": helper or FakeHelper(log)}
        for module in MODULES:
            monkeypatch.setattr(module, "create_cache", log.fake("create_cache", objects["cache"]))
            monkeypatch.setattr(
                module, "create_schedule", log.fake("create_schedule", objects["schedule"], schedule_error)
            )
            monkeypatch.setattr(
                module, "create_cache_helper", log.fake("create_cache_helper", objects["helper"], helper_error)
            )
        monkeypatch.setattr(tuned_memo, "is_diffusers_model", log.fake("is_diffusers_model", diffusers))
        return objects

    return install


def auto_view(log, **values):
    settings = {"speed_factor": 0.5, "cache_mode": "default", "objective": "fidelity", "custom_model": False}
    settings.update(values)
    return SmashConfigPrefixWrapper(LoggedConfig(log, {"auto_" + k: v for k, v in settings.items()}), "auto_")


# --------------------------------------------------------------------------------------------------------
# The frame


BINDINGS = {
    tuned_memo: [
        ("Any", typing),
        ("CategoricalHyperparameter", ConfigSpace),
        ("OpenLowerUniformFloat", velka.config.hyperparameters),
    ],
    cyclic_memo: [
        ("Any", typing),
        ("CategoricalHyperparameter", ConfigSpace),
        ("OrdinalHyperparameter", ConfigSpace),
    ],
    reactive_memo: [
        ("Any", typing),
        ("CategoricalHyperparameter", ConfigSpace),
        ("OrdinalHyperparameter", ConfigSpace),
        ("UniformFloatHyperparameter", ConfigSpace),
    ],
}
COMMON_BINDINGS = [
    ("VelkaCacher", velka.algorithms.caching),
    ("Boolean", velka.config.hyperparameters),
    ("SmashConfigPrefixWrapper", velka.config.smash_config),
    ("is_transformer_pipeline", velka.engine.model_checks),
    ("is_unet_pipeline", velka.engine.model_checks),
    ("create_cache_helper", velka_pro.algorithms.caching.helper.factory),
    ("create_cache", velka_pro.algorithms.caching.mode.factory),
    ("create_schedule", velka_pro.algorithms.caching.schedule.factory),
    ("is_comfy_model", velka_pro.algorithms.caching.utils),
]


@pytest.mark.parametrize("module", MODULES, ids=lambda m: m.__name__.rsplit(".", 1)[1])
def test_module_binds_its_names_in_order_and_nothing_else(module):
    expected = BINDINGS[module] + COMMON_BINDINGS
    if module is tuned_memo:
        expected = expected + [("is_diffusers_model", velka_pro.algorithms.caching.utils)]
    public = [name for name in vars(module) if not name.startswith("__")]
    assert public == [name for name, _ in expected] + [CLASSES[module]]
    for name, source in expected:
        assert getattr(module, name) is getattr(source, name), name
    assert module.__doc__ is None
    assert velka_pro.algorithms.VELKA_PRO_ALGORITHMS[cacher_class(module).algorithm_name] is cacher_class(module)


@pytest.mark.parametrize(
    "module, name, compatible",
    [
        (
            tuned_memo,
            "auto",
            {
                "factorizer": ["qkv_diffusers"],
                "distiller": ["hyper"],
                "compiler": ["torch_compile", "stable_fast"],
                "quantizer": QUANTIZERS,
                "distributer": ["ring_attn"],
                "kernel": ["flash_attn3"],
                "resampler": ["bottleneck", "ascendo"],
            },
        ),
        (
            cyclic_memo,
            "periodic",
            {
                "factorizer": ["qkv_diffusers"],
                "distiller": ["hyper"],
                "compiler": ["torch_compile", "stable_fast"],
                "quantizer": QUANTIZERS,
                "kernel": ["flash_attn3"],
                "resampler": ["bottleneck", "ascendo"],
            },
        ),
        (
            reactive_memo,
            "adaptive",
            {
                "factorizer": ["qkv_diffusers"],
                "distiller": ["hyper"],
                "compiler": ["torch_compile", "stable_fast"],
                "quantizer": QUANTIZERS,
                "kernel": ["flash_attn3"],
            },
        ),
    ],
    ids=["auto", "periodic", "adaptive"],
)
def test_class_attributes(module, name, compatible):
    cls = cacher_class(module)
    assert cls.__bases__ == (velka.algorithms.caching.VelkaCacher,)
    assert cls.__module__ == module.__name__
    own = [key for key in vars(cls) if not key.startswith("_") or key == "_apply"]
    assert own == [
        "algorithm_name",
        "references",
        "tokenizer_required",
        "processor_required",
        "runs_on",
        "dataset_required",
        "compatible_algorithms",
        "get_hyperparameters",
        "model_check_fn",
        "_apply",
        "import_algorithm_packages",
    ]
    assert cls.__annotations__ == {
        "algorithm_name": "str",
        "references": "dict[str, str]",
        "tokenizer_required": "bool",
        "processor_required": "bool",
        "runs_on": "list[str]",
        "dataset_required": "bool",
    }
    assert cls.algorithm_name == name and cls.algorithm_group == "cacher"
    assert cls.references == {}
    assert cls.tokenizer_required is False and cls.processor_required is False and cls.dataset_required is False
    assert cls.runs_on == ["cpu", "cuda", "accelerate"]
    assert list(cls.compatible_algorithms.items()) == list(compatible.items())
    assert "save_fn" not in vars(cls) and "__init__" not in vars(cls)
    assert cls.__doc__


@pytest.mark.parametrize("module", MODULES, ids=lambda m: m.__name__.rsplit(".", 1)[1])
def test_operations_are_plain_methods_with_declared_signatures(module):
    cls = cacher_class(module)
    signatures = {
        "get_hyperparameters": "(self) -> 'list'",
        "model_check_fn": "(self, model: 'Any') -> 'bool'",
        "_apply": "(self, model: 'Any', smash_config: 'SmashConfigPrefixWrapper') -> 'Any'",
        "import_algorithm_packages": "(self) -> 'dict[str, Any]'",
    }
    for name, signature in signatures.items():
        method = vars(cls)[name]
        assert inspect.isfunction(method) and method.__doc__, name
        assert str(inspect.signature(method)) == signature
    assert typing.get_type_hints(cls._apply)["smash_config"] is SmashConfigPrefixWrapper

    cacher = cls()  # constructed without arguments; not abstract
    first, second = cacher.import_algorithm_packages(), cacher.import_algorithm_packages()
    assert first == {} and type(first) is dict and first is not second


@pytest.mark.parametrize("module", MODULES, ids=lambda m: m.__name__.rsplit(".", 1)[1])
def test_hyperparameters_are_new_each_call_and_share_the_common_pair(module):
    cacher = cacher_class(module)()
    first, second = cacher.get_hyperparameters(), cacher.get_hyperparameters()
    assert type(first) is list and first == second and first is not second
    assert all(a is not b for a, b in zip(first, second))
    assert first[0].meta is not second[0].meta
    # "auto" declares `objective` between the two.
    cache_mode = next(h for h in first if h.name == "cache_mode")
    custom_model = first[-1]
    assert type(cache_mode) is ConfigSpace.CategoricalHyperparameter and cache_mode.default_value == "default"
    assert type(custom_model) is velka.config.hyperparameters.Boolean
    assert (custom_model.name, custom_model.default_value) == ("custom_model", False)
    assert custom_model.meta == {"desc": CUSTOM_MODEL_HELP}
    for hyperparameter in first:
        assert list(hyperparameter.meta) == ["desc"] and hyperparameter.meta["desc"]


class Truthy:
    def __bool__(self):
        return True


TRUTHY = Truthy()


@pytest.mark.parametrize("module", MODULES, ids=lambda m: m.__name__.rsplit(".", 1)[1])
@pytest.mark.parametrize(
    "answers, calls, result",
    [
        ((True, True, True), ["is_unet_pipeline"], True),
        ((False, True, True), ["is_unet_pipeline", "is_transformer_pipeline"], True),
        ((False, False, True), ["is_unet_pipeline", "is_transformer_pipeline", "is_comfy_model"], True),
        ((False, False, False), ["is_unet_pipeline", "is_transformer_pipeline", "is_comfy_model"], False),
        ((TRUTHY, False, False), ["is_unet_pipeline"], TRUTHY),
        ((0, [], None), ["is_unet_pipeline", "is_transformer_pipeline", "is_comfy_model"], None),
    ],
)
def test_model_check_fn_asks_the_predicates_in_order(monkeypatch, log, module, answers, calls, result):
    names = ["is_unet_pipeline", "is_transformer_pipeline", "is_comfy_model"]
    for name, answer in zip(names, answers):
        monkeypatch.setattr(module, name, log.fake(name, answer))
    model = object()
    assert cacher_class(module)().model_check_fn(model) is result
    assert log == [(name, (model,), []) for name in calls]


@pytest.mark.parametrize("module", MODULES, ids=lambda m: m.__name__.rsplit(".", 1)[1])
def test_model_check_fn_on_real_models(module):
    cacher = cacher_class(module)()
    assert cacher.model_check_fn(tiny_sd_pipeline()) is True
    assert cacher.model_check_fn(tiny_flux_pipeline()) is True
    assert cacher.model_check_fn(torch.nn.Linear(2, 2)) is False


VIEWS = {
    tuned_memo: lambda log, **extra: auto_view(log, **extra),
    cyclic_memo: lambda log, **extra: SmashConfigPrefixWrapper(
        LoggedConfig(
            log,
            {
                "periodic_cache_interval": 2,
                "periodic_start_step": 2,
                "periodic_cache_mode": "default",
                "periodic_custom_model": False,
                **{"periodic_" + k: v for k, v in extra.items()},
            },
        ),
        "periodic_",
    ),
    reactive_memo: lambda log, **extra: SmashConfigPrefixWrapper(
        LoggedConfig(
            log,
            {
                "adaptive_threshold": 0.01,
                "adaptive_max_skip_steps": 4,
                "adaptive_cache_mode": "default",
                "adaptive_custom_model": False,
                **{"adaptive_" + k: v for k, v in extra.items()},
            },
        ),
        "adaptive_",
    ),
}


@pytest.mark.parametrize("module", MODULES, ids=lambda m: m.__name__.rsplit(".", 1)[1])
def test_apply_retires_a_helper_the_model_already_carries(fakes, log, module):
    objects = fakes()
    model = FakePipe(log)
    old = FakeHelper(log, "old")
    old.enabled = True
    model.cache_helper = old
    assert cacher_class(module)()._apply(model, VIEWS[module](log, custom_model=True)) is model
    assert model.cache_helper is objects["helper"] and objects["helper"].enabled
    assert old.enabled is False
    prefix = cacher_class(module).algorithm_name + "_"
    assert log[-4:] == [
        ("read", prefix + "custom_model"),
        ("disable", "old"),
        ("create_cache_helper", (model, objects["schedule"], objects["cache"], True), []),
        ("enable", "helper"),
    ]


@pytest.mark.parametrize("module", MODULES, ids=lambda m: m.__name__.rsplit(".", 1)[1])
@pytest.mark.parametrize("was_enabled", [True, False])
def test_a_retired_helper_comes_back_when_no_new_helper_is_built(fakes, log, module, was_enabled):
    fakes(helper_error=ValueError("no helper"))
    model = FakePipe(log)
    old = FakeHelper(log, "old")
    old.enabled = was_enabled
    model.cache_helper = old
    with pytest.raises(ValueError, match="^no helper(\n|$)"):
        cacher_class(module)()._apply(model, VIEWS[module](log))
    assert model.cache_helper is old and old.enabled is was_enabled
    assert ("enable", "old") in log if was_enabled else ("enable", "old") not in log


@pytest.mark.parametrize("module", MODULES, ids=lambda m: m.__name__.rsplit(".", 1)[1])
def test_an_attribute_without_disable_is_simply_replaced(fakes, log, module):
    objects = fakes()
    model = FakePipe(log)
    model.cache_helper = "not a helper"
    cacher_class(module)()._apply(model, VIEWS[module](log))
    assert model.cache_helper is objects["helper"]


@pytest.mark.parametrize("module", MODULES, ids=lambda m: m.__name__.rsplit(".", 1)[1])
def test_failures_propagate_and_leave_the_model_untouched_until_it_is_attached(fakes, log, module):
    cacher = cacher_class(module)()
    # A missing key: the prefix view's key error.
    fakes()
    model = FakePipe(log)
    with pytest.raises(KeyError):
        cacher._apply(model, SmashConfigPrefixWrapper({}, "x_"))
    assert not hasattr(model, "cache_helper")
    # The schedule factory refuses a setting.
    fakes(schedule_error=ValueError("bad setting"))
    with pytest.raises(ValueError, match="^bad setting(\n|$)"):
        cacher._apply(model, VIEWS[module](log))
    assert not hasattr(model, "cache_helper")
    # `enable` fails: nothing stays attached.
    helper = FakeHelper(log, fail=RuntimeError("enable failed"))
    fakes(helper=helper)
    with pytest.raises(RuntimeError, match="^enable failed(\n|$)"):
        cacher._apply(model, VIEWS[module](log))
    assert not hasattr(model, "cache_helper")


# --------------------------------------------------------------------------------------------------------
# AutoCacher


def test_auto_hyperparameters_exactly_as_declared(monkeypatch, log):
    for kind in ("OpenLowerUniformFloat", "CategoricalHyperparameter", "Boolean"):
        monkeypatch.setattr(tuned_memo, kind, log.fake(kind, kind))
    assert tuned_memo.AutoCacher().get_hyperparameters() == [
        "OpenLowerUniformFloat",
        "CategoricalHyperparameter",
        "CategoricalHyperparameter",
        "Boolean",
    ]
    assert log == [
        (
            "OpenLowerUniformFloat",
            ("speed_factor",),
            [
                ("lower", 0.0),
                ("upper", 1.0),
                ("default_value", 0.5),
                (
                    "meta",
                    {
                        "desc": "Controls inference latency. Lower values yield faster inference but may "
                        "compromise quality."
                    },
                ),
            ],
        ),
        (
            "CategoricalHyperparameter",
            ("cache_mode",),
            [
                ("choices", ["default", "taylor", "ab", "bdf", "midpoint"]),
                ("default_value", "default"),
                (
                    "meta",
                    {
                        "desc": "Controls caching mode. Default uses a simple caching strategy, while taylor uses "
                        "Taylor expansion for more accurate approximation, and ab uses Adams-Bashforth cache mode, "
                        "and bdf uses Backward Differentiation Formula cache mode, and midpoint uses a mix of "
                        "interpolation and extrapolation for better results."
                    },
                ),
            ],
        ),
        (
            "CategoricalHyperparameter",
            ("objective",),
            [
                ("choices", ["fidelity", "quality"]),
                ("default_value", "fidelity"),
                (
                    "meta",
                    {
                        "desc": "Controls the objective of the caching schedule. Fidelity yields high similarityto "
                        "the outputs of base model, while quality objective prioritizes quality."
                    },
                ),
            ],
        ),
        ("Boolean", ("custom_model",), [("default", False), ("meta", {"desc": CUSTOM_MODEL_HELP})]),
    ]
    for _, _, keywords in log:
        assert type(dict(keywords)["meta"]) is dict
        if "choices" in dict(keywords):
            assert type(dict(keywords)["choices"]) is list


def test_auto_apply_on_a_diffusers_pipeline_in_order(fakes, log):
    objects = fakes()
    model = FakePipe(log)
    view = auto_view(log, speed_factor=0.3, objective="quality", cache_mode="midpoint", custom_model=False)
    assert tuned_memo.AutoCacher()._apply(model, view) is model
    assert model.cache_helper is objects["helper"]
    assert log == [
        ("read", "auto_cache_mode"),
        ("create_cache", ("midpoint",), []),
        ("is_diffusers_model", (model,), []),
        ("get", "scheduler"),
        ("read", "auto_speed_factor"),
        ("read", "auto_objective"),
        ("read", "auto_cache_mode"),
        (
            "create_schedule",
            (),
            [
                ("schedule_name", "auto"),
                ("model_name", "FakePipe"),
                ("scheduler_name", "FakeScheduler"),
                ("speed_factor", 0.3),
                ("objective", "quality"),
                ("cache_mode", "midpoint"),
            ],
        ),
        ("read", "auto_custom_model"),
        ("create_cache_helper", (model, objects["schedule"], objects["cache"], False), []),
        ("enable", "helper"),
    ]


def test_auto_apply_without_diffusers_passes_no_class_names(fakes, log):
    objects = fakes(diffusers=False)
    model = FakePipe(log)
    tuned_memo.AutoCacher()._apply(model, auto_view(log, speed_factor=2.0, custom_model=True))
    schedule_calls = [entry for entry in log if entry[0] == "create_schedule"]
    assert schedule_calls == [
        (
            "create_schedule",
            (),
            [("schedule_name", "auto"), ("speed_factor", 2.0), ("objective", "fidelity"), ("cache_mode", "default")],
        )
    ]
    assert ("get", "scheduler") not in log
    assert log[-2:] == [
        ("create_cache_helper", (model, objects["schedule"], objects["cache"], True), []),
        ("enable", "helper"),
    ]


def test_auto_apply_on_a_pipeline_without_scheduler(fakes, log):
    fakes(diffusers=True)

    class NoScheduler:
        pass

    model = NoScheduler()
    with pytest.raises(AttributeError, match="scheduler"):
        tuned_memo.AutoCacher()._apply(model, auto_view(log))
    assert not hasattr(model, "cache_helper")


def test_auto_apply_builds_the_real_schedule_for_the_pipeline():
    pipe = tiny_flux_pipeline()
    view = auto_view(Log(), speed_factor=0.4, objective="quality", cache_mode="ab")
    assert tuned_memo.AutoCacher()._apply(pipe, view) is pipe
    helper = pipe.cache_helper
    assert type(helper) is DiffusersHelper and helper.enabled
    assert type(helper.schedule) is AutoSchedule
    assert (helper.schedule.model_name, helper.schedule.scheduler_name) == (
        "FluxPipeline",
        "FlowMatchEulerDiscreteScheduler",
    )
    assert (helper.schedule.speed_factor, helper.schedule.objective, helper.schedule.cache_mode) == (
        0.4,
        "quality",
        "ab",
    )
    assert [type(mode) for mode in helper.cache_list] == [MultistepCache]
    assert helper.cache_list[0].method_type == "ab"
    helper.disable()


@pytest.mark.parametrize("name", ["auto", "taylor_auto"])
def test_the_configuration_takes_exactly_the_speed_factors_the_schedule_takes(name):
    """One range, (0.0, 1.0]: a value the automatic plan would refuse inside `smash` (or, for "taylor_auto", at the
    first generation) is refused when it is set."""
    config = velka.config.smash_config.SmashConfig({"cacher": name})
    key = f"{name}_speed_factor"
    declared = config.config_space[key]
    assert isinstance(declared, ConfigSpace.UniformFloatHyperparameter) and (declared.lower, declared.upper) == (0, 1)
    for value in (0.0, 0, 5e-324, 1e-9, 0.5, 1, 1.0, 1.0000001, -0.5, float("nan")):
        try:
            AutoSchedule(speed_factor=value)
        except ValueError as error:
            assert str(error) == "The parameter `speed_factor` must be between 0.0 and 1.0."
            with pytest.raises(ValueError, match=rf"^Illegal value .* for '{key}': {key}, .*Range: \(0\.0, "):
                config[key] = value
        else:
            config[key] = value
            assert config[key] == value


@pytest.mark.parametrize("speed_factor", [2.0, -0.5])
def test_auto_speed_factor_outside_the_range_reaches_the_schedule(speed_factor):
    pipe = tiny_flux_pipeline()
    with pytest.raises(ValueError, match=r"^The parameter `speed_factor` must be between 0\.0 and 1\.0\.(\n|$)"):
        tuned_memo.AutoCacher()._apply(pipe, auto_view(Log(), speed_factor=speed_factor))
    assert "cache_helper" not in vars(pipe)
