"""A real (if simple) compression for the recovery tests and benchmarks, and models worth compressing.

- `Int4Linear` / `quantize_int4`: round-to-nearest symmetric 4-bit weight quantization in groups along the input
  features. The codes are an int8 parameter (never trainable), the scales a buffer; the bias stays a float
  parameter. `Int4Linear` is a `torch.nn.Linear`, so peft wraps it and the head adapter finds it like any linear
  layer.
- A small grammar of sentences over the LM tokenizer's words (`grammar_sentences`), so that a tiny causal LM trained
  on some of them has a held-out perplexity that means something, and `pretrained_causal_lm`, which trains one.
- `perplexity` of a causal LM over texts; `denoiser_batch` / `denoiser_mse` for a pipeline's denoiser on fixed,
  seeded inputs.
"""

from __future__ import annotations

import copy
import functools
import itertools

import torch
import torch.nn.functional as F

__all__ = [
    "Int4Linear",
    "quantize_int4",
    "grammar_sentences",
    "pretrained_causal_lm",
    "perplexity",
    "denoiser_inputs",
    "denoiser_output",
    "pretrained_sd_pipeline",
]


class Int4Linear(torch.nn.Linear):
    """A linear layer whose weight is stored as signed `bits`-bit codes (int8 values in [-2**(bits-1), 2**(bits-1)
    - 1], 4 bits by default) with one scale per group of `group_size` input features (0: the whole row)."""

    def __init__(self, linear: torch.nn.Linear, group_size: int = 32, bits: int = 4) -> None:
        torch.nn.Module.__init__(self)
        self.in_features, self.out_features = linear.in_features, linear.out_features
        weight = linear.weight.detach().float()
        group = min(group_size, self.in_features) if group_size > 0 else self.in_features
        if self.in_features % group:
            raise ValueError(f"in_features {self.in_features} is not a multiple of the group size {group}")
        self.group_size = group
        grouped = weight.reshape(self.out_features, -1, group)
        top = 2 ** (bits - 1) - 1
        scales = grouped.abs().amax(dim=-1, keepdim=True).clamp(min=1e-12) / top
        codes = torch.round(grouped / scales).clamp(-top - 1, top).to(torch.int8).reshape_as(weight)
        self.weight = torch.nn.Parameter(codes, requires_grad=False)
        self.register_buffer("scales", scales.squeeze(-1).to(linear.weight.dtype))
        self.bias = None if linear.bias is None else torch.nn.Parameter(linear.bias.detach().clone())

    def dequantized(self) -> torch.Tensor:
        grouped = self.weight.reshape(self.out_features, -1, self.group_size).to(self.scales.dtype)
        return (grouped * self.scales.unsqueeze(-1)).reshape(self.out_features, self.in_features)

    def forward(self, x: torch.Tensor) -> torch.Tensor:
        return F.linear(x, self.dequantized().to(x.dtype), self.bias)


def quantize_int4(model: torch.nn.Module, group_size: int = 32, skip=("lm_head",), bits: int = 4) -> list[str]:
    """Replace every `torch.nn.Linear` of `model` (except those whose name ends with one of `skip`) by an
    `Int4Linear`, in place; return the names replaced."""
    replaced = []
    for name, module in list(model.named_modules()):
        if type(module) is not torch.nn.Linear or name.endswith(tuple(skip)):
            continue
        parent_name, _, child = name.rpartition(".")
        parent = model.get_submodule(parent_name) if parent_name else model
        setattr(parent, child, Int4Linear(module, group_size, bits))
        replaced.append(name)
    return replaced


# --------------------------------------------------------------------------------------------------------
# A tiny language worth modelling

_ADJECTIVES = ("quick", "brown", "lazy", "small", "quiet", "cold", "old", "white", "green", "good")
_NOUNS = ("fox", "dog", "cat", "river", "hill", "sea", "window", "train", "fence", "door", "book", "castle")
_VERBS = ("jumps over", "runs to", "sleeps near", "looks at", "waits by", "plays with")


def grammar_sentences(n: int, seed: int = 0) -> list[str]:
    """`n` distinct sentences "The <adj> <noun> <verb> the <adj> <noun>." in a seeded order; the orders of two
    seeds are permutations of the same 86400 sentences, so disjoint slices make train and held-out sets."""
    combos = list(itertools.product(_ADJECTIVES, _NOUNS, _VERBS, _ADJECTIVES, _NOUNS))
    order = torch.randperm(len(combos), generator=torch.Generator().manual_seed(seed))[:n]
    return [f"The {a} {b} {c} the {d} {e}." for a, b, c, d, e in (combos[i] for i in order.tolist())]


def _lm_batches(tokenizer, texts: list[str], batch_size: int):
    for start in range(0, len(texts), batch_size):
        encoded = tokenizer(texts[start : start + batch_size], return_tensors="pt", padding=True)
        labels = encoded.input_ids.masked_fill(encoded.attention_mask == 0, -100)
        yield encoded, labels


def perplexity(model, tokenizer, texts: list[str], batch_size: int = 32) -> float:
    """exp of the mean next-token loss over every predicted token of `texts` (evaluation mode, no gradients)."""
    was_training = model.training
    model.eval()
    total, count = 0.0, 0
    with torch.no_grad():
        for encoded, labels in _lm_batches(tokenizer, texts, batch_size):
            logits = model(**encoded).logits[:, :-1].float()
            target = labels[:, 1:]
            loss = F.cross_entropy(logits.reshape(-1, logits.shape[-1]), target.reshape(-1), ignore_index=-100,
                                   reduction="sum")
            total += loss.item()
            count += int((target != -100).sum())
    model.train(was_training)
    return float(torch.tensor(total / count).exp())


@functools.lru_cache(maxsize=None)
def _pretrained(seed: int, hidden_size: int, steps: int, corpus: int):
    from tests.tiny_models import tiny_causal_lm

    model, tokenizer = tiny_causal_lm(seed=seed, hidden_size=hidden_size)
    texts = grammar_sentences(corpus, seed=1000)
    generator = torch.Generator().manual_seed(seed)
    optimizer = torch.optim.AdamW(model.parameters(), lr=1e-2)
    model.train()
    with torch.random.fork_rng():
        torch.manual_seed(seed)
        for _ in range(steps):
            batch = [texts[i] for i in torch.randint(len(texts), (32,), generator=generator).tolist()]
            encoded, labels = next(_lm_batches(tokenizer, batch, 32))
            loss = model(**encoded, labels=labels).loss
            optimizer.zero_grad()
            loss.backward()
            optimizer.step()
    model.eval().requires_grad_(True)
    return model, tokenizer


def pretrained_causal_lm(*, seed: int = 0, hidden_size: int = 64, steps: int = 300, corpus: int = 2000):
    """`tiny_causal_lm` trained on `corpus` sentences of `grammar_sentences(..., seed=1000)`; a fresh copy each call
    (the training runs once per process and setting)."""
    model, tokenizer = _pretrained(seed, hidden_size, steps, corpus)
    return copy.deepcopy(model), tokenizer


# --------------------------------------------------------------------------------------------------------
# A tiny Stable Diffusion UNet worth compressing


def denoiser_inputs(pipe, dataset, *, seed: int = 0, count: int | None = None) -> dict:
    """Seeded noising of `dataset`'s images for `pipe.unet`: {"sample", "timestep", "encoder_hidden_states",
    "noise"} (latents noised at random training timesteps, the captions encoded without guidance)."""
    from velka.data.collate import image_generation_collate

    items = [dataset[i] for i in range(len(dataset) if count is None else count)]
    captions, images = image_generation_collate(items)
    generator = torch.Generator().manual_seed(seed)
    with torch.no_grad():
        latents = pipe.vae.encode(images).latent_dist.sample(generator) * pipe.vae.config.scaling_factor
        noise = torch.randn(latents.shape, generator=generator)
        timestep = torch.randint(0, pipe.scheduler.config.num_train_timesteps, (len(items),), generator=generator)
        states = pipe.encode_prompt(captions, "cpu", 1, False)[0]
    sample = pipe.scheduler.add_noise(latents, noise, timestep)
    return {"sample": sample, "timestep": timestep, "encoder_hidden_states": states, "noise": noise}


def denoiser_output(pipe, inputs: dict) -> torch.Tensor:
    """The UNet's prediction on `denoiser_inputs` (no gradients)."""
    with torch.no_grad():
        return pipe.unet(inputs["sample"], inputs["timestep"], encoder_hidden_states=inputs["encoder_hidden_states"]).sample


@functools.lru_cache(maxsize=None)
def _pretrained_sd(seed: int, steps: int, images: int):
    from tests.tiny_data import ShapesDataset
    from tests.tiny_models import tiny_sd_pipeline

    pipe = tiny_sd_pipeline(seed=seed)
    data = ShapesDataset(images, 64, seed=100)
    inputs = [denoiser_inputs(pipe, torch.utils.data.Subset(data, range(i, i + 8)), seed=step)
              for step, i in enumerate(range(0, images, 8))]
    optimizer = torch.optim.AdamW(pipe.unet.parameters(), lr=1e-3)
    pipe.unet.train()
    with torch.random.fork_rng():
        torch.manual_seed(seed)
        for step in range(steps):
            batch = denoiser_inputs(pipe, torch.utils.data.Subset(data, range((8 * step) % images, (8 * step) % images + 8)),
                                    seed=step) if step >= len(inputs) else inputs[step]
            prediction = pipe.unet(batch["sample"], batch["timestep"],
                                   encoder_hidden_states=batch["encoder_hidden_states"]).sample
            loss = F.mse_loss(prediction, batch["noise"])
            optimizer.zero_grad()
            loss.backward()
            optimizer.step()
    pipe.unet.eval()
    return pipe


def pretrained_sd_pipeline(*, seed: int = 0, steps: int = 100, images: int = 64):
    """`tiny_sd_pipeline` whose UNet was trained to denoise `images` shape images (`ShapesDataset(images, 64,
    seed=100)`, batches of 8) for `steps` steps; a fresh copy each call."""
    return copy.deepcopy(_pretrained_sd(seed, steps, images))


# --------------------------------------------------------------------------------------------------------
# The quantization as a framework algorithm, so that `smash` runs it between the recoverers' pre-smash hooks and
# their recovery


def _rtn_quantizer_class():
    from ConfigSpace import OrdinalHyperparameter

    from velka.algorithms.quantization import VelkaQuantizer

    class RTNQuantizer(VelkaQuantizer):
        """Round-to-nearest weight quantization of the linear layers of a causal LM (not its head) or of a
        pipeline's denoiser (`quantize_int4`)."""

        algorithm_name = "rtn_test"

        def get_hyperparameters(self):
            return [OrdinalHyperparameter("bits", [2, 3, 4, 8], default_value=4),
                    OrdinalHyperparameter("group_size", [0, 16, 32, 64], default_value=32)]

        def model_check_fn(self, model):
            return isinstance(model, torch.nn.Module) or hasattr(model, "unet") or hasattr(model, "transformer")

        def _apply(self, model, smash_config):
            target = model if isinstance(model, torch.nn.Module) else getattr(model, "unet", None) or model.transformer
            quantize_int4(target, smash_config["group_size"], bits=smash_config["bits"])
            return model

    return RTNQuantizer


@functools.lru_cache(maxsize=None)
def rtn_quantizer():
    """The test quantizer "rtn_test" (a `VelkaQuantizer` class), not registered."""
    return _rtn_quantizer_class()


def compatibility_with_rtn() -> dict:
    """{recoverer class: its `compatible_algorithms` with "rtn_test" added}, for every registered recoverer (they
    name only the framework's quantizers, and `smash` wants both sides to accept each other)."""
    from velka.algorithms import get_algorithms

    out = {}
    for cls in get_algorithms().values():
        if cls.algorithm_group == "recoverer":
            compatible = {group: list(items) for group, items in cls.compatible_algorithms.items()}
            compatible["quantizer"] = compatible.get("quantizer", []) + ["rtn_test"]
            out[cls] = compatible
    return out
