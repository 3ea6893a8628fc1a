"""PaddingPruner ("filler_trim") and PaddingPruningHelper: fakes for the length rule, a real tiny FLUX for the rest."""

import copy
import inspect

import ConfigSpace
import pytest
import torch

import velka_pro.algorithms.pruning.filler_trim as filler_trim
from tests.tiny_models import make_generator, t5_tokenizer, tiny_flux_pipeline, tiny_sd_pipeline
from velka.algorithms.pruning import VelkaPruner
from velka.config.smash_config import SmashConfigPrefixWrapper
from velka.engine.save import SAVE_FUNCTIONS
from velka_pro import SmashConfig, _toolkit
from velka_pro.algorithms.pruning.filler_trim import PaddingPruner, PaddingPruningHelper
from velka_pro.smash import smash


class WordTokenizer:
    """Counts whitespace-separated words; `encode` sees exactly the prompt."""

    def __init__(self):
        self.seen = []

    def encode(self, text):
        self.seen.append(text)
        return text.split()


class Pipe:
    """A pipeline call that records what it receives."""

    def __init__(self):
        self.calls = []

    def __call__(self, prompt=None, negative_prompt=None, prompt_embeds=None, max_sequence_length=512, **kwargs):
        self.calls.append(dict(prompt=prompt, negative_prompt=negative_prompt, max_sequence_length=max_sequence_length,
                               **kwargs))
        return "out"


class RequiredCap(Pipe):
    def __call__(self, prompt=None, *, max_sequence_length, **kwargs):
        return super().__call__(prompt, max_sequence_length=max_sequence_length, **kwargs)


class NoneCap(Pipe):
    def __call__(self, prompt=None, max_sequence_length=None, **kwargs):
        return super().__call__(prompt, max_sequence_length=max_sequence_length, **kwargs)


class NoCap:
    def __call__(self, prompt=None):
        return prompt


def words(n):
    return " ".join(["w"] * n)


def hooked(pipe=None, min_tokens=64, tokenizer=None):
    pipe = pipe if pipe is not None else Pipe()
    helper = PaddingPruningHelper(pipe, min_tokens, tokenizer if tokenizer is not None else WordTokenizer())
    helper.enable()
    return pipe, helper


# --------------------------------------------------------------------------------------------------------------
# The length rule


@pytest.mark.parametrize(
    "min_tokens, tokens, extra, expected",
    [
        (64, 10, {}, 64),
        (64, 64, {}, 64),  # exactly the minimum stays
        (64, 65, {}, 128),  # one more doubles
        (64, 200, {}, 256),
        (64, 300, {}, 512),
        (64, 600, {}, 512),  # capped at the signature's default
        (256, 10, {"max_sequence_length": 128}, 128),  # a cap below the minimum wins
        (64, 100, {"max_sequence_length": 128}, 128),  # a cap equal to the length
        (64, 0, {}, 64),  # an empty prompt counts as what the tokenizer returns
        (64, 600, {"max_sequence_length": None}, 1024),  # a cap of None is no cap
        (1, 5, {}, 8),
    ],
)
def test_length_doubles_from_the_minimum_up_to_the_cap(min_tokens, tokens, extra, expected):
    pipe, _ = hooked(min_tokens=min_tokens)
    assert pipe.__call__(words(tokens), **extra) == "out"
    assert pipe.calls[-1]["max_sequence_length"] == expected


@pytest.mark.parametrize("pipe_class, expected", [(RequiredCap, 1024), (NoneCap, 1024), (Pipe, 512)])
def test_a_signature_without_a_usable_default_leaves_the_length_uncapped(pipe_class, expected):
    pipe, _ = hooked(pipe_class())
    pipe.__call__(words(600))
    assert pipe.calls[-1]["max_sequence_length"] == expected


def test_the_longest_prompt_decides_and_settings_act_at_every_call():
    pipe, helper = hooked()
    pipe.__call__([words(3), words(70)], negative_prompt=words(10))
    assert pipe.calls[-1]["max_sequence_length"] == 128
    helper.min_tokens = 32
    other = WordTokenizer()
    helper.tokenizer = other
    pipe.__call__(words(3))
    assert pipe.calls[-1]["max_sequence_length"] == 32
    assert other.seen == [words(3)]


def test_the_callers_keywords_are_left_unchanged():
    pipe, _ = hooked()
    kwargs = {"prompt": words(3), "max_sequence_length": 256}
    pipe.__call__(**kwargs)
    assert kwargs == {"prompt": words(3), "max_sequence_length": 256}
    assert pipe.calls[-1]["max_sequence_length"] == 64


def test_a_positional_cap_is_passed_twice_and_refused_by_the_pipeline():
    pipe, _ = hooked()
    with pytest.raises(TypeError, match="max_sequence_length"):
        pipe.__call__(words(3), None, None, 128)


@pytest.mark.parametrize(
    "kwargs",
    [{}, {"prompt_embeds": torch.zeros(1, 4, 8)}, {"prompt": None}, {"prompt": []}],
    ids=["nothing", "embeddings", "none", "empty-list"],
)
def test_a_call_without_prompt_text_is_refused_before_the_pipeline_runs(kwargs):
    pipe, _ = hooked()
    with pytest.raises(ValueError, match="no prompt text"):
        pipe.__call__(**kwargs)
    assert pipe.calls == []


def test_tokenizer_errors_and_uncomparable_caps_stop_the_call():
    class Broken:
        def encode(self, text):
            raise RuntimeError("tokenizer broke")

    pipe, _ = hooked(tokenizer=Broken())
    with pytest.raises(RuntimeError, match="tokenizer broke"):
        pipe.__call__("a cat")
    pipe, _ = hooked()
    with pytest.raises(TypeError):
        pipe.__call__("a cat", max_sequence_length="long")
    assert pipe.calls == []


# --------------------------------------------------------------------------------------------------------------
# Prompt extraction


@pytest.mark.parametrize(
    "args, kwargs, expected",
    [
        (("a", 3, "b"), {}, ["a"]),  # a number ends the positional scan
        (([], "a"), {}, ["a"]),  # an empty list is skipped
        (([1, 2], "a"), {}, ["a"]),  # so is a list whose first item is no text
        ((["a", 1],), {}, ["a", 1]),  # a list of texts is taken whole
        ((), {"prompt": None, "prompt_2": "x"}, ["x"]),
        (("p",), {"prompt": "k", "negative_prompt": ["n1", "n2"]}, ["p", "k", "n1", "n2"]),
        ((), {"prompt_embeds": torch.zeros(1), "negative_prompt_embeds": None}, []),
        ((), {"prompt": ["a", "a"], "negative_prompt_2": "b"}, ["a", "a", "b"]),
        ((), {"style": "x", "negative": "y"}, []),
    ],
)
def test_extract_prompts(args, kwargs, expected):
    helper = PaddingPruningHelper(Pipe(), 64, WordTokenizer())
    assert helper._extract_prompts(args, kwargs) == expected


# --------------------------------------------------------------------------------------------------------------
# Construction, enable and disable


@pytest.mark.parametrize("min_tokens, error", [(0, ValueError), (-64, ValueError), (True, TypeError),
                                               (64.0, TypeError), (None, TypeError), (2**70, OverflowError)])
def test_min_tokens_must_be_a_positive_int(min_tokens, error):
    pipe = Pipe()
    with pytest.raises(error):
        PaddingPruningHelper(pipe, min_tokens, WordTokenizer())
    assert "__call__" not in vars(pipe)


def test_enable_keeps_the_signature_and_disable_restores_the_pipeline_exactly():
    pipe = Pipe()
    before = dict(vars(pipe))
    signature = inspect.signature(pipe.__call__)
    helper = PaddingPruningHelper(pipe, 64, WordTokenizer())
    assert vars(pipe) == before  # the constructor does not touch the pipeline
    helper.enable()
    assert inspect.signature(pipe.__call__) == signature and pipe.__call__.__name__ == "__call__"
    assert helper.pipe_call == Pipe.__call__.__get__(pipe)
    pipe(words(3))  # calling the object reaches the hook too
    assert pipe.calls[-1]["max_sequence_length"] == 64
    helper.disable()
    assert vars(pipe) == before and type(pipe) is Pipe
    pipe.__call__(words(3))
    assert pipe.calls[-1]["max_sequence_length"] == 512
    helper.disable()  # repeating it changes nothing
    assert vars(pipe) == before


def test_a_second_enable_wraps_the_first_hook_and_one_disable_removes_only_it():
    pipe, helper = hooked()
    first = pipe.__call__
    helper.enable()
    assert helper.pipe_call == first
    pipe.__call__(words(70))
    assert pipe.calls[-1]["max_sequence_length"] == 128
    helper.disable()
    assert pipe.__call__ == first
    helper.disable()
    assert pipe.__call__ == first


def test_disable_before_enable_and_a_pipeline_without_the_parameter_are_refused():
    pipe = NoCap()
    helper = PaddingPruningHelper(pipe, 64, WordTokenizer())
    with pytest.raises(AttributeError, match="never enabled"):
        helper.disable()
    with pytest.raises(KeyError, match="max_sequence_length"):
        helper.enable()
    assert "__call__" not in vars(pipe) and not hasattr(helper, "pipe_call")


def test_the_hook_follows_a_deep_copy_of_a_pipeline_that_holds_its_helper():
    pipe, helper = hooked()
    pipe.filler_trim_helper = helper
    clone = copy.deepcopy(pipe)
    assert clone.filler_trim_helper.pipe is clone
    clone.__call__(words(70))
    assert clone.calls[-1]["max_sequence_length"] == 128 and pipe.calls == []


# --------------------------------------------------------------------------------------------------------------
# The algorithm


def test_class_declaration():
    assert issubclass(PaddingPruner, VelkaPruner) and PaddingPruner.algorithm_group == "pruner"
    algorithm = PaddingPruner()
    assert algorithm.algorithm_name == "filler_trim"
    assert algorithm.references == {}
    assert algorithm.tokenizer_required is True and algorithm.processor_required is False
    assert algorithm.dataset_required is False
    assert algorithm.runs_on == ["cpu", "cuda", "accelerate"]
    assert algorithm.save_fn is SAVE_FUNCTIONS.reapply
    assert list(algorithm.compatible_algorithms) == ["factorizer", "distiller", "cacher", "compiler", "quantizer",
                                                     "kernel", "resampler"]
    assert algorithm.compatible_algorithms["cacher"] == ["adaptive", "auto", "deepcache", "fora", "fastercache",
                                                         "pab", "periodic"]
    assert algorithm.import_algorithm_packages() == {}
    (param,) = algorithm.get_hyperparameters()
    assert isinstance(param, ConfigSpace.OrdinalHyperparameter) and param.name == "min_sequence_length"
    assert list(param.sequence) == [32, 64, 128, 256] and param.default_value == 64
    assert param.meta == {"desc": "Minimum sequence length used to embed a prompt."}


@pytest.fixture(scope="module")
def flux():
    return tiny_flux_pipeline()


def test_model_check(flux, monkeypatch):
    algorithm = PaddingPruner()
    assert algorithm.model_check_fn(flux) is True
    assert algorithm.model_check_fn(tiny_sd_pipeline()) is False  # its call has no max_sequence_length
    assert algorithm.model_check_fn(Pipe()) is False  # not a diffusers model, whatever its call takes
    monkeypatch.setattr(filler_trim, "is_diffusers_model", lambda model: True)
    assert algorithm.model_check_fn(Pipe()) is True
    assert algorithm.model_check_fn(RequiredCap()) is True  # a parameter without default counts


class Config(dict):
    tokenizer = None


def prefixed(tokenizer=None, **values):
    config = Config({"filler_trim_" + k: v for k, v in values.items()})
    config.tokenizer = tokenizer
    return SmashConfigPrefixWrapper(config, "filler_trim_")


def test_apply_attaches_an_enabled_helper_and_retires_the_one_before():
    pipe = Pipe()
    tokenizer = WordTokenizer()
    assert PaddingPruner()._apply(pipe, prefixed(tokenizer, min_sequence_length=32)) is pipe
    helper = pipe.filler_trim_helper
    assert (helper.pipe, helper.min_tokens, helper.tokenizer) == (pipe, 32, tokenizer)
    pipe.__call__(words(40))
    assert pipe.calls[-1]["max_sequence_length"] == 64
    PaddingPruner()._apply(pipe, prefixed(tokenizer, min_sequence_length=128))
    second = pipe.filler_trim_helper
    # One helper in effect: the first one's hook is out of the chain, the new one sits on the pipeline's own call.
    assert second is not helper and _toolkit.hook_chain(pipe, "__call__") == _toolkit.hooks_of(second)
    assert len(_toolkit.hooks_of(second)) == 1 and not _toolkit.hooks_of(helper)
    assert second.pipe_call == Pipe.__call__.__get__(pipe)
    pipe.__call__(words(40))
    assert pipe.calls[-1]["max_sequence_length"] == 128
    # A third application that fails leaves the second one in effect.
    with pytest.raises(TypeError):
        PaddingPruner()._apply(pipe, prefixed(tokenizer, min_sequence_length=64.0))
    assert pipe.filler_trim_helper is second and _toolkit.hook_chain(pipe, "__call__") == _toolkit.hooks_of(second)
    pipe.__call__(words(40))
    assert pipe.calls[-1]["max_sequence_length"] == 128


@pytest.mark.parametrize(
    "pipe, config, error",
    [
        (Pipe(), prefixed(WordTokenizer()), KeyError),
        (Pipe(), prefixed(WordTokenizer(), min_sequence_length=64.0), TypeError),
        (NoCap(), prefixed(WordTokenizer(), min_sequence_length=64), KeyError),
    ],
    ids=["missing-key", "float-minimum", "no-parameter"],
)
def test_a_failed_apply_attaches_nothing(pipe, config, error):
    with pytest.raises(error):
        PaddingPruner()._apply(pipe, config)
    assert "filler_trim_helper" not in vars(pipe) and "__call__" not in vars(pipe)


# --------------------------------------------------------------------------------------------------------------
# A real FLUX pipeline


class TextLengths:
    """Records the text sequence length of every transformer call."""

    def __init__(self, pipe):
        self.lengths = []
        self.handle = pipe.transformer.register_forward_pre_hook(self._record, with_kwargs=True)

    def _record(self, module, args, kwargs):
        self.lengths.append(kwargs["encoder_hidden_states"].shape[1])

    def close(self):
        self.handle.remove()


def run(model, prompt):
    return model(prompt, num_inference_steps=2, generator=make_generator(0), output_type="latent").images


def test_flux_counts_with_the_t5_tokenizer_so_no_prompt_is_cut(flux):
    """The configured tokenizer sees one token per prompt; the pipeline's T5 tokenizer, which the length governs,
    counts more, and the length follows it."""

    class OneToken:
        def encode(self, text):
            return [0]

    pipe = copy.deepcopy(flux)
    helper = PaddingPruningHelper(pipe, 32, OneToken())
    helper.enable()
    prompt = " ".join(["a red car parked next to a yellow house in the snow"] * 4)
    t5_count = len(pipe.tokenizer_2.encode(prompt))
    assert 32 < t5_count <= 64
    lengths = TextLengths(pipe)
    run(pipe, prompt)
    lengths.close()
    assert lengths.lengths == [64, 64]


def test_smash_prunes_the_padding_of_a_flux_pipeline_and_keeps_working_with_a_resampler(flux):
    pipe = copy.deepcopy(flux)
    base = TextLengths(pipe)
    reference = run(pipe, "a cat")
    base.close()
    config = SmashConfig()
    config.add_tokenizer(t5_tokenizer())
    config["pruner"] = "filler_trim"
    config["filler_trim_min_sequence_length"] = 32
    config["resampler"] = "ascendo"
    smashed = smash(pipe, config)
    pruned = TextLengths(pipe)
    out = run(smashed, "a cat")
    pruned.close()
    assert base.lengths == [512, 512] and pruned.lengths == [32, 32]
    assert out.shape == reference.shape and torch.isfinite(out).all()


def test_smash_prunes_under_a_cacher_the_pruner_lists(flux):
    """The pruner lists "auto" (which does not list it): the pruner runs first, the cache helper below it."""
    pipe = copy.deepcopy(flux)
    config = SmashConfig()
    config.add_tokenizer(t5_tokenizer())
    config["pruner"] = "filler_trim"
    config["filler_trim_min_sequence_length"] = 32
    config["cacher"] = "auto"
    smashed = smash(pipe, config)
    pruned = TextLengths(pipe)
    computed = []
    watch = pipe.transformer.x_embedder.register_forward_pre_hook(lambda *_: computed.append(1))
    out = smashed("a cat", num_inference_steps=8, generator=make_generator(0), output_type="latent").images
    pruned.close()
    watch.remove()
    assert pruned.lengths == [32] * 8 and 0 < len(computed) < 8  # pruned text; served steps skip the transformer
    assert torch.isfinite(out).all()
