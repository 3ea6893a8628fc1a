"""ZipARDecoder ("zipar") and JanusZipARGenerator on a tiny real Janus model.

The pass count of a decoding is the number of forward passes of the model's language model, counted on the
language model itself; with a window of the grid's width or more, ZipAR must reproduce the model's own decoding
token for token (float64 keeps both free of rounding ties).
"""

import copy
import inspect

import ConfigSpace
import pytest
import torch

import velka_pro.algorithms.decoding.zipar as zipar
from tests.fakes import Tap
from tests.tiny_models import janus_prompt_ids, tiny_janus_model
from velka.config.smash_config import SmashConfigPrefixWrapper
from velka.engine.save import SAVE_FUNCTIONS
from velka_pro import SmashConfig
from velka_pro.algorithms.decoding import VelkaDecoder
from velka_pro.algorithms.decoding.utils import JanusZipARGenerator
from velka_pro.algorithms.decoding.zipar import ZipARDecoder
from velka_pro.smash import smash

GRID = 6
CODEBOOK = 512


@pytest.fixture(scope="module")
def janus():
    return tiny_janus_model(grid=GRID, dtype=torch.float64)


@pytest.fixture(scope="module")
def prompts():
    return janus_prompt_ids((5, 3))  # two prompts, the second left-padded


class PassCounter:
    def __init__(self, model):
        self.passes = 0
        self.handle = model.model.language_model.register_forward_pre_hook(self._count)

    def _count(self, *_):
        self.passes += 1

    def close(self):
        self.handle.remove()


def decode(model, prompts, **kwargs):
    ids, mask = prompts
    counter = PassCounter(model)
    try:
        tokens = model.generate(ids, attention_mask=mask, generation_mode="image", **kwargs)
    finally:
        counter.close()
    return tokens, counter.passes


@pytest.fixture(scope="module")
def reference(janus, prompts):
    return decode(janus, prompts)


def treated(model, window):
    generator = JanusZipARGenerator(model, window_size=window)
    generator.enable()
    return generator


# --------------------------------------------------------------------------------------------------------------
# Decoding


@pytest.mark.parametrize("window", [GRID, GRID + 5])
def test_a_window_of_the_full_row_reproduces_the_models_own_decoding(janus, prompts, reference, window):
    generator = treated(janus, window)
    try:
        tokens, passes = decode(janus, prompts)
        torch.manual_seed(7)
        sampled, _ = decode(janus, prompts, do_sample=True, temperature=2.0, num_return_sequences=2)
    finally:
        generator.disable()
    torch.manual_seed(7)
    own_sampled, _ = decode(janus, prompts, do_sample=True, temperature=2.0, num_return_sequences=2)
    assert torch.equal(tokens, reference[0]) and passes == reference[1] == GRID * GRID
    assert sampled.shape == (4, GRID * GRID) and torch.equal(sampled, own_sampled)


@pytest.mark.parametrize("window", [1, 2, 3, 5])
def test_passes_follow_the_schedule_and_the_grid_is_valid(janus, prompts, reference, window):
    generator = treated(janus, window)
    try:
        tokens, passes = decode(janus, prompts)
        again, _ = decode(janus, prompts)
    finally:
        generator.disable()
    assert passes == GRID + (GRID - 1) * window == generator.num_passes(GRID, GRID)
    assert tokens.shape == reference[0].shape and tokens.dtype == torch.long
    assert int(tokens.min()) >= 0 and int(tokens.max()) < CODEBOOK
    assert torch.equal(tokens, again)  # greedy decoding is deterministic
    assert torch.equal(tokens[:, :window], reference[0][:, :window])  # the first row starts alone
    images = janus.decode_image_tokens(tokens)
    assert images.shape == (2, 2 * GRID, 2 * GRID, 3) and torch.isfinite(images).all()


def test_the_full_size_grid_takes_208_passes_at_window_8():
    model = tiny_janus_model(num_layers=1)
    generator = treated(model, 8)
    tokens, passes = decode(model, janus_prompt_ids((4,)))
    assert passes == 24 + 23 * 8 == 208 and tokens.shape == (1, 576)


def test_other_calls_reach_the_models_own_generate_and_disable_restores_it(janus, prompts):
    before = dict(vars(janus))
    signature = inspect.signature(janus.generate)
    generator = treated(janus, 2)
    assert inspect.signature(janus.generate) == signature
    ids, mask = prompts
    counter = PassCounter(janus)
    text = janus.generate(ids, attention_mask=mask, max_new_tokens=3, do_sample=False)
    counter.close()
    assert text.shape == (2, ids.shape[1] + 3) and counter.passes == 3
    generator.enable()  # already enabled: nothing stacks
    generator.disable()
    assert vars(janus) == before
    generator.disable()
    assert vars(janus) == before


def test_zipar_nests_with_another_hook_on_generate(janus, prompts, reference):
    generator = treated(janus, 2)
    tap = Tap(janus, "generate")
    try:
        tokens, passes = decode(janus, prompts)
        assert tap.calls == 1 and passes == generator.num_passes(GRID, GRID)
        generator.disable()  # the later hook stays and now reaches the model's own decoding
        tokens, passes = decode(janus, prompts)
        assert tap.calls == 2 and tap.on_top and torch.equal(tokens, reference[0])
    finally:
        tap.remove()
        generator.disable()


def test_a_deep_copy_decodes_with_its_own_weights(janus, prompts):
    model = copy.deepcopy(janus)
    model.zipar_helper = generator = treated(model, 3)  # the model keeps its generator, as the decoder leaves it
    tokens, _ = decode(model, prompts)
    clone = copy.deepcopy(model)
    assert clone.zipar_helper.model is clone
    with torch.no_grad():
        clone.model.generation_head.vision_head.bias.add_(torch.arange(CODEBOOK, dtype=torch.float64) * 10)
    cloned, passes = decode(clone, prompts)
    assert passes == generator.num_passes(GRID, GRID)
    assert (cloned == CODEBOOK - 1).all() and not torch.equal(cloned, tokens)


@pytest.mark.parametrize(
    "kwargs, error, match",
    [
        ({"cache": object()}, ValueError, "own cache"),
        ({"num_beams": 2}, ValueError, "greedy or sampling"),
    ],
)
def test_settings_zipar_cannot_serve_are_refused(janus, prompts, kwargs, error, match):
    generator = treated(janus, 2)
    try:
        with pytest.raises(error, match=match):
            decode(janus, prompts, **kwargs)
        with pytest.raises(ValueError, match="seq_len"):
            janus.generate(prompts[0][0], generation_mode="image")
    finally:
        generator.disable()


@pytest.mark.parametrize(
    "model, window, error, match",
    [
        ("janus", 0, ValueError, "window_size"),
        ("janus", True, TypeError, "window_size"),
        ("janus", 2.0, TypeError, "window_size"),
        ("janus", None, TypeError, "window_size"),
        (torch.nn.Linear(2, 2), 2, TypeError, "Janus"),
        (None, 2, TypeError, "Janus"),
    ],
)
def test_the_generator_refuses_bad_arguments(janus, model, window, error, match):
    with pytest.raises(error, match=match):
        JanusZipARGenerator(janus if model == "janus" else model, window_size=window)


def test_generator_attributes(janus):
    generator = JanusZipARGenerator(janus)
    assert (generator.model, generator.window_size, generator.enabled) == (janus, 8, False)
    assert generator.num_passes(24, 24) == 208 and generator.num_passes(4, 3) == 3 + 3 * 3
    with pytest.raises(ValueError):
        generator.num_passes(0, 4)


# --------------------------------------------------------------------------------------------------------------
# The algorithm


def test_class_declaration():
    assert issubclass(ZipARDecoder, VelkaDecoder) and VelkaDecoder.algorithm_group == "decoder"
    assert VelkaDecoder.save_fn is SAVE_FUNCTIONS.reapply
    algorithm = ZipARDecoder()
    assert algorithm.algorithm_name == "zipar" and list(algorithm.references) == ["GitHub", "Paper"]
    assert algorithm.runs_on == ["cpu", "cuda"] and algorithm.compatible_algorithms == {}
    assert (algorithm.tokenizer_required, algorithm.processor_required, algorithm.dataset_required) == (False,) * 3
    assert algorithm.import_algorithm_packages() == {}
    (param,) = algorithm.get_hyperparameters()
    assert isinstance(param, ConfigSpace.UniformIntegerHyperparameter) and param.name == "window_size"
    assert (param.lower, param.upper, param.default_value) == (1, 24, 8)
    assert param.meta == {"desc": "Number of token columns between two decoding heads. Lower is faster but may "
                                  "affect quality."}


def test_model_check_returns_the_predicates_answer(janus, monkeypatch):
    algorithm = ZipARDecoder()
    assert algorithm.model_check_fn(janus) is True
    assert algorithm.model_check_fn(torch.nn.Linear(2, 2)) is False
    answer = object()
    monkeypatch.setattr(zipar, "is_janus_llamagen_ar", lambda model: answer)
    assert algorithm.model_check_fn(None) is answer


def prefixed(**values):
    return SmashConfigPrefixWrapper({"zipar_" + k: v for k, v in values.items()}, "zipar_")


class Recorder:
    """Stands in for the generator class: records construction, fails `enable` on request."""

    def __init__(self, fail=False):
        self.made, self.fail = [], fail

    def __call__(self, model, window_size):
        recorder = self

        class Generator:
            enabled = False

            def enable(self):
                if recorder.fail:
                    raise RuntimeError("enable failed")
                self.enabled = True

            def disable(self):
                self.enabled = False

        generator = Generator()
        self.made.append((model, window_size, generator))
        return generator


@pytest.mark.parametrize("window", [1, 8, 24])
def test_apply_passes_the_window_and_stores_the_enabled_generator(monkeypatch, window):
    recorder = Recorder()
    monkeypatch.setattr(zipar, "JanusZipARGenerator", recorder)
    model = torch.nn.Linear(2, 2)
    assert ZipARDecoder()._apply(model, prefixed(window_size=window)) is model
    ((made_for, made_window, generator),) = recorder.made
    assert made_for is model and made_window == window and model.zipar_helper is generator and generator.enabled


def test_a_generator_that_fails_to_enable_is_not_stored_and_the_previous_one_comes_back(monkeypatch):
    model = torch.nn.Linear(2, 2)
    monkeypatch.setattr(zipar, "JanusZipARGenerator", Recorder())
    ZipARDecoder()._apply(model, prefixed(window_size=4))
    previous = model.zipar_helper
    monkeypatch.setattr(zipar, "JanusZipARGenerator", Recorder(fail=True))
    with pytest.raises(RuntimeError, match="enable failed"):
        ZipARDecoder()._apply(model, prefixed(window_size=2))
    assert model.zipar_helper is previous and previous.enabled
    with pytest.raises(KeyError):
        ZipARDecoder()._apply(torch.nn.Linear(2, 2), prefixed())


def test_smash_with_zipar(janus, prompts):
    model = copy.deepcopy(janus)
    config = SmashConfig()
    config["decoder"] = "zipar"
    config["zipar_window_size"] = 2
    smashed = smash(model, config)
    assert isinstance(model.zipar_helper, JanusZipARGenerator) and model.zipar_helper.window_size == 2
    tokens, passes = decode(smashed.model, prompts)
    assert passes == GRID + (GRID - 1) * 2 and tokens.shape == (2, GRID * GRID)
    with pytest.raises(ValueError, match="'zipar' lists no cacher"):  # neither lists the other
        config["cacher"] = "auto"


def test_eager_attention_takes_the_mask_in_additive_form(janus, prompts):
    """Eager attention adds its mask to the scores. The model's own decoding of a left-padded prompt differs between
    the two attention kinds, so each is held to its own; the unpadded prompt decodes alike under both."""
    eager = copy.deepcopy(janus)
    eager.set_attn_implementation("eager")
    assert eager.model.language_model.config._attn_implementation == "eager"
    own = decode(eager, prompts)[0]
    results = {}
    for name, model in (("sdpa", janus), ("eager", eager)):
        for window in (GRID, 2):
            generator = treated(model, window)
            results[name, window] = decode(model, prompts)[0]
            generator.disable()
    assert torch.equal(results["eager", GRID], own)
    assert torch.equal(results["eager", 2][0], results["sdpa", 2][0])
