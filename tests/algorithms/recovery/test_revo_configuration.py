"""REVO recoverers: construction, adapters, package maps, published keys, model checks and the nine named classes."""

import pytest
import torch

from tests.tiny_models import tiny_causal_lm, tiny_flux_pipeline, tiny_sana_pipeline, tiny_sd_pipeline, tiny_sdxl_pipeline
from velka.algorithms import get_algorithms
from velka_pro.algorithms.recovery import VelkaRecoverer
from velka_pro.algorithms.recovery import revo as revo_module
from velka_pro.algorithms.recovery.adapters.bias import BiasAdapter
from velka_pro.algorithms.recovery.adapters.head import HeadAdapter
from velka_pro.algorithms.recovery.adapters.lora import LoraAdapter
from velka_pro.algorithms.recovery.adapters.norm import NormAdapter
from velka_pro.algorithms.recovery.finetuners.caption_teacher import TextToImageDistiller
from velka_pro.algorithms.recovery.finetuners.caption_trainer import TextToImageFinetuner
from velka_pro.algorithms.recovery.finetuners.prose_trainer import TextToTextFinetuner
from velka_pro.algorithms.recovery.revo import (
    REVORecoverer,
    TextToImageInPlaceREVORecoverer,
    TextToImageLoRARecoverer,
    TextToImageREVORecoverer,
    TextToTextInPlaceREVORecoverer,
    TextToTextLoRARecoverer,
    TextToTextREVORecoverer,
)
from velka_pro.algorithms.recovery.teacher_recover import (
    TextToImageInPlaceREVODistillationRecoverer,
    TextToImageLoraDistillationRecoverer,
    TextToImageREVODistillationRecoverer,
)

BOTH = "Arguments use_lora and use_in_place cannot both be False, please use one of the two."
T2I_COMPATIBLE = {"quantizer": ["quanto", "torch_dynamic"], "cacher": ["deepcache", "legacy_block_memo"],
                  "compiler": ["torch_compile", "x_fast"]}
T2T_COMPATIBLE = {"quantizer": ["half", "quanto", "torch_dynamic"], "compiler": ["torch_compile", "x_fast"]}
DISTILLATION_COMPATIBLE = {"quantizer": ["quanto", "torch_dynamic"], "cacher": ["deepcache", "legacy_block_memo"]}
NIB = ["NormAdapter", "BiasAdapter"]

# class, algorithm name, base, task, use_lora, use_in_place, is_distillation, adapters, runs_on, compatible
CLASSES = [
    (TextToImageREVORecoverer, "text_to_image_revo", REVORecoverer, "text_to_image", True, True, False,
     NIB + ["LoraAdapter"], ["cuda"], T2I_COMPATIBLE),
    (TextToImageInPlaceREVORecoverer, "text_to_image_inplace_revo", TextToImageREVORecoverer, "text_to_image", False,
     True, False, NIB, ["cuda"], T2I_COMPATIBLE),
    (TextToImageLoRARecoverer, "text_to_image_lora", TextToImageREVORecoverer, "text_to_image", True, False, False,
     ["LoraAdapter"], ["cuda"], T2I_COMPATIBLE),
    (TextToTextREVORecoverer, "text_to_text_revo", REVORecoverer, "text_to_text", True, True, False,
     NIB + ["HeadAdapter", "LoraAdapter"], ["cpu", "cuda"], T2T_COMPATIBLE),
    (TextToTextInPlaceREVORecoverer, "text_to_text_inplace_revo", TextToTextREVORecoverer, "text_to_text", False, True,
     False, NIB + ["HeadAdapter"], ["cpu", "cuda"], T2T_COMPATIBLE),
    (TextToTextLoRARecoverer, "text_to_text_lora", TextToTextREVORecoverer, "text_to_text", True, False, False,
     ["LoraAdapter"], ["cpu", "cuda"], T2T_COMPATIBLE),
    (TextToImageREVODistillationRecoverer, "text_to_image_teacher_recover", REVORecoverer, "text_to_image", True, True,
     True, NIB + ["LoraAdapter"], ["cuda"], DISTILLATION_COMPATIBLE),
    (TextToImageInPlaceREVODistillationRecoverer, "text_to_image_distillation_inplace_revo",
     TextToImageREVODistillationRecoverer, "text_to_image", False, True, True, NIB, ["cuda"], DISTILLATION_COMPATIBLE),
    (TextToImageLoraDistillationRecoverer, "text_to_image_distillation_lora", TextToImageREVODistillationRecoverer,
     "text_to_image", True, False, True, ["LoraAdapter"], ["cuda"], DISTILLATION_COMPATIBLE),
]


def trainer_of(task, is_distillation):
    if is_distillation:
        return TextToImageDistiller
    return TextToImageFinetuner if task == "text_to_image" else TextToTextFinetuner


@pytest.mark.parametrize("row", CLASSES, ids=[row[1] for row in CLASSES])
def test_named_recoverers(row):
    cls, name, base, task, use_lora, use_in_place, distill, adapters, runs_on, compatible = row
    assert cls.__bases__ == (base,) and issubclass(cls, VelkaRecoverer) and cls.algorithm_group == "recoverer"
    recoverer = cls()
    assert cls.algorithm_name == name and recoverer.task_name == task and recoverer.adapters == adapters
    assert (recoverer.use_lora, recoverer.use_in_place, recoverer.is_distillation) == (use_lora, use_in_place, distill)
    assert recoverer.seed_generator is None
    assert recoverer.tokenizer_required is cls.tokenizer_required is (task == "text_to_text")
    assert cls.runs_on == runs_on and cls.compatible_algorithms == compatible
    assert list(cls.compatible_algorithms) == list(compatible)
    assert cls.processor_required is False and cls.dataset_required is True
    assert list(cls.references) == ["GitHub", "Paper"]
    assert cls.__doc__ and cls.__init__.__doc__

    packages = recoverer.import_algorithm_packages()
    assert list(packages) == ["BiasAdapter", "HeadAdapter", "LoraAdapter", "NormAdapter", "Finetuner"]
    assert packages["Finetuner"] is trainer_of(task, distill)
    assert [packages[a] for a in adapters] == [{"NormAdapter": NormAdapter, "BiasAdapter": BiasAdapter,
                                                "HeadAdapter": HeadAdapter, "LoraAdapter": LoraAdapter}[a]
                                               for a in adapters]

    keys = [h.name for h in recoverer.get_hyperparameters()]
    lora_keys = ["lora_r", "lora_alpha_r_ratio", "lora_target_modules", "lora_dropout", "lora_variant"]
    trainer_keys = [h.name for h in packages["Finetuner"].get_hyperparameters()]
    assert keys == (lora_keys if use_lora else []) + trainer_keys + ["seed"]
    with pytest.raises(TypeError):
        cls(1, 2, 3)


@pytest.mark.parametrize(
    "task, use_in_place, use_lora, adapters",
    [
        ("text_to_image", True, True, NIB + ["LoraAdapter"]),
        ("text_to_text", True, True, NIB + ["HeadAdapter", "LoraAdapter"]),
        ("text_to_image", True, False, NIB),
        ("text_to_text", True, False, NIB + ["HeadAdapter"]),
        ("text_to_image", False, True, ["LoraAdapter"]),
        ("text_to_text", False, True, ["LoraAdapter"]),
        ("text_to_text", 1, [0], NIB + ["HeadAdapter", "LoraAdapter"]),
    ],
)
def test_adapter_lists(task, use_in_place, use_lora, adapters):
    recoverer = REVORecoverer(task, use_lora, use_in_place, False)
    assert recoverer.adapters == adapters and recoverer.use_lora is use_lora  # flags stored as given


@pytest.mark.parametrize("flags", [(False, False), (0, ""), (None, [])])
def test_both_flags_false(flags):
    with pytest.raises(ValueError, match=f"^{BOTH}(\n|$)"):
        REVORecoverer("text_to_image", *flags, False)
    with pytest.raises(ValueError, match=f"^{BOTH}(\n|$)"):
        TextToImageREVORecoverer(*flags)
    with pytest.raises(ValueError, match=f"^{BOTH}(\n|$)"):
        TextToImageREVODistillationRecoverer(*flags)


class Hostile:
    def __bool__(self):
        raise RuntimeError("no truth")


@pytest.mark.parametrize(
    "args, error",
    [
        ((None, True, True, False), TypeError),
        ((type("Task", (str,), {})("text_to_text"), True, True, False), TypeError),
        ((b"text_to_text", True, True, False), TypeError),
        (("text_to_text", Hostile(), True, False), RuntimeError),
    ],
)
def test_refused_constructions_set_nothing(args, error):
    recoverer = REVORecoverer.__new__(REVORecoverer)
    with pytest.raises(error, match="task_name" if error is TypeError else "no truth"):
        recoverer.__init__(*args)
    assert vars(recoverer) == {}


@pytest.mark.parametrize("call", [
    lambda: TextToImageInPlaceREVORecoverer(use_lora=True),
    lambda: TextToImageLoRARecoverer(True),
    lambda: TextToTextREVORecoverer(task_name="text_to_image"),
    lambda: TextToImageLoraDistillationRecoverer(use_lora=True),
    lambda: TextToImageREVODistillationRecoverer(is_distillation=False),
    lambda: TextToTextREVORecoverer(True, True, True),
])
def test_variants_refuse_other_arguments(call):
    with pytest.raises(TypeError):
        call()


@pytest.mark.parametrize(
    "general, fixed",
    [
        (lambda: TextToImageREVORecoverer(use_lora=False), TextToImageInPlaceREVORecoverer),
        (lambda: TextToTextREVORecoverer(use_in_place=False), TextToTextLoRARecoverer),
        (lambda: TextToImageREVODistillationRecoverer(use_lora=False), TextToImageInPlaceREVODistillationRecoverer),
    ],
)
def test_a_general_class_with_one_flag_equals_its_variant(general, fixed):
    assert vars(general()) == vars(fixed())


def test_unsupported_tasks_fail_when_used():
    recoverer = REVORecoverer("", True, True, False)
    assert recoverer.tokenizer_required is False and recoverer.adapters == NIB + ["LoraAdapter"]
    message = "^Task name  is not supported for REVO recovery.(\n|$)"
    for call in (recoverer.import_algorithm_packages, recoverer.get_hyperparameters,
                 lambda: recoverer.model_check_fn(tiny_causal_lm()[0])):
        with pytest.raises(ValueError, match=message):
            call()

    text_distillation = REVORecoverer("text_to_text", True, False, True)
    assert text_distillation.model_check_fn(tiny_causal_lm()[0]) is True
    for call in (text_distillation.import_algorithm_packages, text_distillation.get_hyperparameters):
        with pytest.raises(NotImplementedError, match="^Distillation for text-to-text models is not implemented yet.(\n|$)"):
            call()
    assert REVORecoverer("text_to_image", True, False, True).import_algorithm_packages()["Finetuner"] is TextToImageDistiller


def test_seed_is_drawn_from_the_global_generator_on_every_call():
    recoverer = TextToImageLoRARecoverer()
    first, second = recoverer.get_hyperparameters(), recoverer.get_hyperparameters()
    assert first[0].name == second[0].name == "lora_r"
    assert first[-1].name == "seed" and first[-1].meta == {"desc": "Random seed used for reproducibility."}
    assert first[-1].value != second[-1].value and 0 <= first[-1].value < 4294967295
    torch.manual_seed(3)
    a = recoverer.get_hyperparameters()[-1].value
    torch.manual_seed(3)
    assert recoverer.get_hyperparameters()[-1].value == a and type(a) is int


@pytest.fixture(scope="module")
def models():
    return {"sd": tiny_sd_pipeline(), "sdxl": tiny_sdxl_pipeline(), "sana": tiny_sana_pipeline(),
            "flux": tiny_flux_pipeline(), "lm": tiny_causal_lm()[0], "module": torch.nn.Linear(2, 2), "none": None}


@pytest.mark.parametrize("kind", ["sd", "sdxl", "sana", "flux", "lm", "module", "none"])
def test_model_checks(models, kind):
    image, text = TextToImageREVORecoverer(), TextToTextREVORecoverer()
    assert image.model_check_fn(models[kind]) is (kind in ("sd", "sdxl", "sana", "flux"))
    assert text.model_check_fn(models[kind]) is (kind == "lm")
    assert TextToImageLoraDistillationRecoverer().model_check_fn(models[kind]) is (kind in ("sd", "sdxl", "sana", "flux"))


def test_importing_the_recoverer_module_loads_no_adapter_or_trainer():
    import subprocess
    import sys

    probe = ("import sys, velka_pro.algorithms.recovery.revo, velka_pro.algorithms.recovery.teacher_recover; "
             "print(sorted(m for m in sys.modules if m.startswith('velka_pro.') and m.split('.')[-1] in "
             "('bias', 'head', 'lora', 'norm', 'caption_trainer', 'prose_trainer', 'caption_teacher')))")
    out = subprocess.run([sys.executable, "-c", probe], capture_output=True, text=True, check=True)
    assert out.stdout.strip() == "[]"


def test_registered_with_the_framework():
    registered = get_algorithms()
    for row in CLASSES:
        assert registered[row[1]] is row[0]
    assert revo_module.REVORecoverer.algorithm_name is None
