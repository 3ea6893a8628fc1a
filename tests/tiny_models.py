"""Tiny, seeded, in-process diffusion pipelines and models for tests, benchmarks and the demo.

Every pipeline is made of real diffusers / transformers classes built from configs, with random weights
drawn from a fixed seed, and tokenizers whose vocabularies are trained in memory with the `tokenizers`
library. Nothing is loaded from disk or a hub. Each builder returns a pipeline on CPU, float32, in eval
mode, with its progress bar off.

Default image sizes (pass `height`/`width` explicitly to override):
  FLUX  64x64 px  -> 8x8x16 latent, 4x4 = 16 packed image tokens
  SD    64x64 px  -> 8x8x4 latent
  Sana  128x128 px -> 4x4x32 latent (call with height/width and use_resolution_binning=False)
  Qwen image 64x64 px -> 8x8x16 latent, 4x4 = 16 packed tokens
  HiDream 64x64 px -> 8x8x16 latent, 4x4 = 16 tokens of 2x2 patches (the pipeline keeps the area of its default)
  Wan (T2V, I2V), HunyuanVideo 64x64 px, 9 frames -> 3x8x8x16 latent, 3x4x4 = 48 tokens of 1x2x2 patches

`tiny_janus_model` builds an autoregressive image model (Janus) whose image generation decodes a token grid.
"""

from __future__ import annotations

import collections
import contextlib
import functools
import inspect
import json
import math
import pathlib
import string

import numpy as np
import torch
from diffusers import (
    AutoencoderDC,
    AutoencoderKL,
    AutoencoderKLHunyuanVideo,
    AutoencoderKLQwenImage,
    AutoencoderKLWan,
    DDIMScheduler,
    DPMSolverMultistepScheduler,
    FlowMatchEulerDiscreteScheduler,
    FluxKontextPipeline,
    FluxPipeline,
    FluxTransformer2DModel,
    HiDreamImagePipeline,
    HiDreamImageTransformer2DModel,
    HunyuanVideoPipeline,
    HunyuanVideoTransformer3DModel,
    PNDMScheduler,
    QwenImagePipeline,
    QwenImageTransformer2DModel,
    SanaPipeline,
    SanaTransformer2DModel,
    StableDiffusionPipeline,
    StableDiffusionXLPipeline,
    UNet2DConditionModel,
    WanImageToVideoPipeline,
    WanPipeline,
    WanTransformer3DModel,
)
from PIL import Image
from tokenizers import Tokenizer, decoders, models, pre_tokenizers, processors, trainers
from transformers import (
    CLIPImageProcessorPil,
    CLIPTextConfig,
    CLIPTextModel,
    CLIPTextModelWithProjection,
    CLIPTokenizer,
    CLIPVisionConfig,
    CLIPVisionModel,
    Gemma2Config,
    Gemma2Model,
    GemmaTokenizerFast,
    LlamaConfig,
    LlamaForCausalLM,
    LlamaModel,
    PreTrainedTokenizerFast,
    Qwen2_5_VLConfig,
    Qwen2_5_VLForConditionalGeneration,
    Qwen2TokenizerFast,
    T5Config,
    T5EncoderModel,
    T5TokenizerFast,
    UMT5Config,
    UMT5EncoderModel,
)

__all__ = [
    "PROMPTS",
    "make_generator",
    "clip_tokenizer",
    "t5_tokenizer",
    "gemma_tokenizer",
    "tiny_flux_pipeline",
    "tiny_flux_kontext_pipeline",
    "reference_image",
    "tiny_sd_pipeline",
    "tiny_sana_pipeline",
    "tiny_sdxl_pipeline",
    "lm_tokenizer",
    "tiny_causal_lm",
    "qwen_tokenizer",
    "llama_tokenizer",
    "tiny_qwen_image_pipeline",
    "tiny_hidream_pipeline",
    "tiny_wan_pipeline",
    "tiny_wan_i2v_pipeline",
    "tiny_hunyuan_video_pipeline",
    "tiny_janus_model",
    "janus_prompt_ids",
    "tiny_llama",
    "TRAINED_FLUX_DIR",
    "TRAINED_FLUX_SIZE",
    "TRAINED_FLUX_TEXT_TOKENS",
    "trained_flux_pipeline",
]

# Short prompts that tests and benchmarks share; every word is in the tokenizers' training text.
PROMPTS = (
    "a photo of a cat sitting on a red sofa",
    "an astronaut riding a horse on the moon",
    "a bowl of fruit on a wooden table, oil painting",
    "a lighthouse on a rocky coast at sunset",
)

_CORPUS = PROMPTS + (
    "a small white dog running across a green field under a blue sky",
    "a busy city street at night with glowing lamps and tall glass buildings",
    "portrait of an old man with a grey beard wearing a black hat",
    "a red car parked next to a yellow house in the snow",
    "a mountain lake with pine trees and clouds reflected in the water",
    "a close up of a flower with pink petals and a bee",
    "a futuristic robot standing in a dark room, digital art",
    "a plate of pasta with tomato sauce and fresh basil",
    "two children playing with a ball on the beach near the sea",
    "a watercolor painting of a village by a river in spring",
    "an owl sleeping on a branch in a quiet forest, high detail",
    "a cup of coffee and a book beside a window on a rainy morning",
)


def make_generator(seed: int = 0) -> torch.Generator:
    """A fresh CPU generator seeded with `seed`: pass a new one to every call that must repeat."""
    return torch.Generator("cpu").manual_seed(seed)


@contextlib.contextmanager
def _seeded(seed: int):
    # Weight init draws from the global RNG; keep the caller's RNG state untouched.
    with torch.random.fork_rng(devices=[]):
        torch.manual_seed(seed)
        yield


def _ready(pipe):
    for name, component in pipe.components.items():
        if isinstance(component, torch.nn.Module):
            if any(p.dtype != torch.float32 or p.device.type != "cpu" for p in component.parameters()):
                raise RuntimeError(f"{name} was not built on CPU in float32 (is a default dtype/device set?)")
            component.eval()
    pipe.set_progress_bar_config(disable=True)
    return pipe


# --------------------------------------------------------------------------------------------------------
# Tokenizers: each vocabulary is trained on _CORPUS with the target class's own normalizer and
# pre-tokenizer, then handed to that class, so encoding runs exactly the pipeline the real one does.
# Trained vocabularies are cached; every call returns a fresh tokenizer object.


def _corpus() -> list[str]:
    # Sana prepends a long default instruction to every prompt; training on it keeps it short in tokens.
    chi = inspect.signature(SanaPipeline.__call__).parameters["complex_human_instruction"].default
    return list(_CORPUS) + list(chi)


def _train(template, model, trainer, training_pre_tokenizer=None, corpus=None) -> dict:
    backend = template.backend_tokenizer
    tok = Tokenizer(model)
    tok.normalizer = backend.normalizer
    tok.pre_tokenizer = training_pre_tokenizer or backend.pre_tokenizer
    tok.train_from_iterator(_corpus() if corpus is None else corpus, trainer)
    return json.loads(tok.to_str())["model"]


def _merges(trained: dict) -> list[tuple[str, str]]:
    return [tuple(m.split(" ")) if isinstance(m, str) else tuple(m) for m in trained["merges"]]


@functools.lru_cache(maxsize=None)
def _clip_vocab(vocab_size: int, corpus: tuple[str, ...] | None = None):
    trained = _train(
        CLIPTokenizer(),
        models.BPE(unk_token="<|endoftext|>", continuing_subword_prefix="", end_of_word_suffix="</w>"),
        trainers.BpeTrainer(
            vocab_size=vocab_size,
            special_tokens=["<|startoftext|>", "<|endoftext|>"],
            initial_alphabet=sorted(pre_tokenizers.ByteLevel.alphabet()),
            end_of_word_suffix="</w>",
            show_progress=False,
        ),
        corpus=corpus,
    )
    # The trainer orders merges of equal count, and the pieces it adds, differently in every process: the merges
    # are put in one canonical order (replayed on the corpus, ties broken by the pair) and the ids follow it, so
    # every process encodes a text alike.
    alphabet = sorted(pre_tokenizers.ByteLevel.alphabet())
    backend = CLIPTokenizer().backend_tokenizer
    words = collections.Counter()
    for text in _corpus() if corpus is None else corpus:
        for word, _ in backend.pre_tokenizer.pre_tokenize_str(backend.normalizer.normalize_str(text)):
            words[tuple(word[:-1]) + (word[-1] + "</w>",)] += 1
    merges = _canonical_merges(words, set(_merges(trained)))
    # A byte that ends a word is the piece "<byte></w>": every byte gets one.
    pieces = ["<|startoftext|>", "<|endoftext|>", *alphabet, *(byte + "</w>" for byte in alphabet)]
    pieces += [a + b for a, b in merges]
    pieces += sorted(set(trained["vocab"]) - set(pieces))
    vocab = {}
    for piece in pieces:
        vocab.setdefault(piece, len(vocab))
    return vocab, merges


def _canonical_merges(words: collections.Counter, learned: set) -> list[tuple[str, str]]:
    """The learned merges in the order BPE applies them to `words` (word symbols -> count): at each step the most
    frequent learned pair, ties broken by the pair itself."""
    words = dict(words)
    left = set(learned)
    out = []
    while left:
        counts = collections.Counter()
        for symbols, count in words.items():
            for pair in zip(symbols, symbols[1:]):
                if pair in left:
                    counts[pair] += count
        if not counts:
            break
        best = min(counts, key=lambda pair: (-counts[pair], pair))
        left.discard(best)
        out.append(best)
        merged = {}
        for symbols, count in words.items():
            new, i = [], 0
            while i < len(symbols):
                if i + 1 < len(symbols) and (symbols[i], symbols[i + 1]) == best:
                    new.append(symbols[i] + symbols[i + 1])
                    i += 2
                else:
                    new.append(symbols[i])
                    i += 1
            merged[tuple(new)] = merged.get(tuple(new), 0) + count
        words = merged
    return out + sorted(left)


def clip_tokenizer(vocab_size: int = 1000, model_max_length: int = 77, corpus: tuple[str, ...] | None = None
                   ) -> CLIPTokenizer:
    """Byte-level BPE CLIP tokenizer (bos 0, eos = pad 1); any text encodes without unknown tokens.

    The vocabulary is trained on the shared prompt corpus, or on `corpus` when given."""
    vocab, merges = _clip_vocab(vocab_size, corpus)
    return CLIPTokenizer(vocab=dict(vocab), merges=list(merges), model_max_length=model_max_length)


@functools.lru_cache(maxsize=None)
def _t5_vocab(vocab_size: int, corpus: tuple[str, ...] | None = None):
    template = T5TokenizerFast(extra_ids=0)
    trained = _train(
        template,
        models.Unigram(),
        trainers.UnigramTrainer(
            vocab_size=vocab_size,
            special_tokens=["<pad>", "</s>", "<unk>"],
            unk_token="<unk>",
            show_progress=False,
        ),
        corpus=corpus,
    )
    vocab = [(piece, score) for piece, score in trained["vocab"]]
    # Every letter, digit and sign is a piece (scored below all learned ones), so any text encodes; the trainer
    # would score them in another order in every process.
    floor = math.floor(min(score for _, score in vocab[3:])) - 1.0
    known = {piece for piece, _ in vocab}
    vocab += [(c, floor) for c in sorted(string.ascii_letters + string.digits + string.punctuation) if c not in known]
    # On a corpus this small the trainer keeps few whole words: give every corpus word a piece scored
    # by its frequency, so known words encode as one token and unseen ones still split into pieces.
    split = template.backend_tokenizer.pre_tokenizer.pre_tokenize_str
    texts = _corpus() if corpus is None else corpus
    words = collections.Counter(piece for text in texts for piece, _ in split(text))
    known = {piece for piece, _ in vocab}
    total = sum(words.values())
    vocab += [(word, math.log(count / total)) for word, count in sorted(words.items()) if word not in known]
    # The trainer's scores differ between processes in their last bits, and it scores the rare characters it must
    # keep just below its learned pieces in another order every time: scores are rounded, those characters get
    # the floor score, and pieces are sorted by score and text, so every process gets one vocabulary.
    specials, pieces = vocab[:3], [(piece, round(score, 9)) for piece, score in vocab[3:]]
    lowest = min(score for piece, score in pieces if len(piece) > 1)
    pieces = [(piece, floor if len(piece) == 1 and score < lowest + 0.01 else score) for piece, score in pieces]
    return tuple(specials + sorted(pieces, key=lambda item: (-item[1], item[0])))


def t5_tokenizer(vocab_size: int = 1000, model_max_length: int = 512, corpus: tuple[str, ...] | None = None
                 ) -> T5TokenizerFast:
    """Unigram T5 tokenizer laid out like the real one: pad 0, eos 1, unk 2, no sentinel tokens.

    The vocabulary is trained on the shared prompt corpus, or on `corpus` when given."""
    return T5TokenizerFast(vocab=list(_t5_vocab(vocab_size, corpus)), extra_ids=0, model_max_length=model_max_length)


_GEMMA_SPECIALS = ["<pad>", "<eos>", "<bos>", "<unk>", "<mask>"] + [f"<0x{b:02X}>" for b in range(256)]


@functools.lru_cache(maxsize=None)
def _gemma_vocab(vocab_size: int):
    trained = _train(
        GemmaTokenizerFast(),
        models.BPE(unk_token="<unk>", fuse_unk=True, byte_fallback=True),
        trainers.BpeTrainer(vocab_size=vocab_size, special_tokens=_GEMMA_SPECIALS, show_progress=False),
        # Keep merges within words, as a sentencepiece vocabulary does; the final tokenizer needs no split.
        training_pre_tokenizer=pre_tokenizers.Split("▁", behavior="merged_with_next"),
    )
    return trained["vocab"], _merges(trained)


def gemma_tokenizer(vocab_size: int = 1000, model_max_length: int = 8192) -> GemmaTokenizerFast:
    """Byte-fallback BPE Gemma tokenizer (pad 0, eos 1, bos 2, unk 3, then the 256 byte tokens); adds bos."""
    vocab, merges = _gemma_vocab(vocab_size)
    return GemmaTokenizerFast(
        vocab=dict(vocab), merges=list(merges), add_bos_token=True, model_max_length=model_max_length
    )


# --------------------------------------------------------------------------------------------------------
# Text encoders


def _clip_text_model(tokenizer: CLIPTokenizer, hidden_size: int, seed: int) -> CLIPTextModel:
    config = CLIPTextConfig(
        vocab_size=len(tokenizer),
        hidden_size=hidden_size,
        intermediate_size=2 * hidden_size,
        projection_dim=hidden_size,
        num_hidden_layers=2,
        num_attention_heads=2,
        max_position_embeddings=tokenizer.model_max_length,
        hidden_act="quick_gelu",
        bos_token_id=tokenizer.bos_token_id,
        eos_token_id=tokenizer.eos_token_id,  # the pooled output is taken at the first eos
        pad_token_id=tokenizer.pad_token_id,
    )
    with _seeded(seed):
        return CLIPTextModel(config)


def _t5_encoder(tokenizer: T5TokenizerFast, d_model: int, seed: int, config_class=T5Config,
                model_class=T5EncoderModel, num_layers: int = 2):
    config = config_class(
        vocab_size=len(tokenizer),
        d_model=d_model,
        d_kv=d_model // 2,
        d_ff=2 * d_model,
        num_layers=num_layers,
        num_heads=2,
        relative_attention_num_buckets=8,
        relative_attention_max_distance=32,
        feed_forward_proj="gated-gelu",
        is_encoder_decoder=False,
        use_cache=False,
        pad_token_id=tokenizer.pad_token_id,
        eos_token_id=tokenizer.eos_token_id,
        decoder_start_token_id=tokenizer.pad_token_id,
    )
    with _seeded(seed):
        return model_class(config)


def _gemma2_encoder(tokenizer: GemmaTokenizerFast, hidden_size: int, seed: int) -> Gemma2Model:
    head_dim = 16
    config = Gemma2Config(
        vocab_size=len(tokenizer),
        hidden_size=hidden_size,
        intermediate_size=2 * hidden_size,
        num_hidden_layers=2,
        num_attention_heads=2,
        num_key_value_heads=1,
        head_dim=head_dim,
        query_pre_attn_scalar=head_dim,
        sliding_window=64,
        use_cache=False,
        pad_token_id=tokenizer.pad_token_id,
        eos_token_id=tokenizer.eos_token_id,
        bos_token_id=tokenizer.bos_token_id,
    )
    with _seeded(seed):
        return Gemma2Model(config)


def _vae_kl(latent_channels: int, seed: int, **config) -> AutoencoderKL:
    # Four stages -> 2**3 = 8x spatial compression, as in the full-size autoencoders.
    with _seeded(seed):
        return AutoencoderKL(
            in_channels=3,
            out_channels=3,
            down_block_types=("DownEncoderBlock2D",) * 4,
            up_block_types=("UpDecoderBlock2D",) * 4,
            block_out_channels=(16, 16, 32, 32),
            layers_per_block=1,
            norm_num_groups=8,
            latent_channels=latent_channels,
            **config,
        )


# --------------------------------------------------------------------------------------------------------
# Pipelines


def tiny_flux_pipeline(
    *,
    seed: int = 0,
    num_layers: int = 1,
    num_single_layers: int = 2,
    num_attention_heads: int = 2,
    attention_head_dim: int = 16,
    guidance_embeds: bool = True,
    text_hidden_size: int = 32,
    sample_size: int = 64,
) -> FluxPipeline:
    """FluxPipeline with a tiny FluxTransformer2DModel (64 input channels: 16 latent channels packed 2x2).

    `sample_size` is the default image side in pixels (a multiple of 16). `guidance_embeds=True` gives
    a guidance-distilled transformer that takes `guidance_scale` as an input. Raise the layer counts,
    heads or head size to make the transformer dominate a step.
    """
    if attention_head_dim % 4 or attention_head_dim < 8:
        raise ValueError("attention_head_dim must be a multiple of 4, at least 8 (split over three rope axes)")
    if sample_size % 16:
        raise ValueError("sample_size must be a multiple of 16 (8x autoencoder, 2x2 packing)")
    # Rope axes in the full-size proportions (16, 56, 56) of 128, each axis even.
    spatial = 2 * (attention_head_dim * 7 // 32)
    rope = (attention_head_dim - 2 * spatial, spatial, spatial)

    with _seeded(seed):
        transformer = FluxTransformer2DModel(
            patch_size=1,
            in_channels=64,
            num_layers=num_layers,
            num_single_layers=num_single_layers,
            attention_head_dim=attention_head_dim,
            num_attention_heads=num_attention_heads,
            joint_attention_dim=text_hidden_size,
            pooled_projection_dim=text_hidden_size,
            guidance_embeds=guidance_embeds,
            axes_dims_rope=rope,
        )
    vae = _vae_kl(
        16, seed + 1, use_quant_conv=False, use_post_quant_conv=False, scaling_factor=0.3611, shift_factor=0.1159
    )
    tokenizer = clip_tokenizer()
    tokenizer_2 = t5_tokenizer()
    scheduler = FlowMatchEulerDiscreteScheduler(
        num_train_timesteps=1000,
        shift=3.0,
        use_dynamic_shifting=True,
        base_shift=0.5,
        max_shift=1.15,
        base_image_seq_len=256,
        max_image_seq_len=4096,
    )
    pipe = FluxPipeline(
        scheduler=scheduler,
        vae=vae,
        text_encoder=_clip_text_model(tokenizer, text_hidden_size, seed + 2),
        tokenizer=tokenizer,
        text_encoder_2=_t5_encoder(tokenizer_2, text_hidden_size, seed + 3),
        tokenizer_2=tokenizer_2,
        transformer=transformer,
    )
    pipe.default_sample_size = sample_size // pipe.vae_scale_factor
    return _ready(pipe)


def tiny_flux_kontext_pipeline(*, seed: int = 0, **options) -> FluxKontextPipeline:
    """FluxKontextPipeline on the components of `tiny_flux_pipeline(seed=seed, **options)`.

    Kontext rescales every generation to `max_area` pixels (1024 * 1024 by default) and, with `_auto_resize`,
    the reference image to a preferred full-size resolution: call it with `max_area=height * width` and
    `_auto_resize=False` to keep tiny sizes.
    """
    flux = tiny_flux_pipeline(seed=seed, **options)
    pipe = FluxKontextPipeline(**flux.components)
    pipe.default_sample_size = flux.default_sample_size
    return _ready(pipe)


def reference_image(height: int = 64, width: int = 64, seed: int = 0) -> Image.Image:
    """A deterministic RGB image for image-conditioned pipelines: colour gradients plus seeded noise."""
    y, x = np.mgrid[0:height, 0:width]
    gradients = np.stack([x / max(width - 1, 1), y / max(height - 1, 1), (x + y) / max(height + width - 2, 1)], -1)
    noise = np.random.default_rng(seed).uniform(-0.2, 0.2, (height, width, 3))
    return Image.fromarray((np.clip(gradients + noise, 0, 1) * 255).round().astype(np.uint8))


def tiny_sd_pipeline(
    *,
    seed: int = 0,
    block_out_channels: tuple[int, ...] = (32, 64),
    layers_per_block: int = 1,
    cross_attention_dim: int = 32,
    scheduler: str = "pndm",
    sample_size: int = 64,
) -> StableDiffusionPipeline:
    """StableDiffusionPipeline with a tiny UNet2DConditionModel, no safety checker.

    The UNet has cross-attention in every level but the lowest, as the full-size one does.
    `scheduler` is "pndm" (the default of the full-size model) or "ddim"; both use its beta schedule.
    `sample_size` is the default image side in pixels (a multiple of 8 * 2**(levels - 1)).
    """
    levels = len(block_out_channels)
    if sample_size % (8 * 2 ** (levels - 1)):
        raise ValueError("sample_size must be divisible by 8 * 2**(len(block_out_channels) - 1)")
    with _seeded(seed):
        unet = UNet2DConditionModel(
            sample_size=sample_size // 8,
            in_channels=4,
            out_channels=4,
            down_block_types=("CrossAttnDownBlock2D",) * (levels - 1) + ("DownBlock2D",),
            up_block_types=("UpBlock2D",) + ("CrossAttnUpBlock2D",) * (levels - 1),
            block_out_channels=tuple(block_out_channels),
            layers_per_block=layers_per_block,
            norm_num_groups=8,
            attention_head_dim=8,
            cross_attention_dim=cross_attention_dim,
        )
    vae = _vae_kl(4, seed + 1, scaling_factor=0.18215)
    tokenizer = clip_tokenizer()
    betas = dict(num_train_timesteps=1000, beta_start=0.00085, beta_end=0.012, beta_schedule="scaled_linear")
    if scheduler == "pndm":
        sched = PNDMScheduler(**betas, skip_prk_steps=True, set_alpha_to_one=False, steps_offset=1)
    elif scheduler == "ddim":
        sched = DDIMScheduler(**betas, clip_sample=False, set_alpha_to_one=False, steps_offset=1)
    else:
        raise ValueError(f"unknown scheduler {scheduler!r}: expected 'pndm' or 'ddim'")
    pipe = StableDiffusionPipeline(
        vae=vae,
        text_encoder=_clip_text_model(tokenizer, cross_attention_dim, seed + 2),
        tokenizer=tokenizer,
        unet=unet,
        scheduler=sched,
        safety_checker=None,
        feature_extractor=None,
        requires_safety_checker=False,
    )
    return _ready(pipe)


def tiny_sana_pipeline(
    *,
    seed: int = 0,
    num_layers: int = 2,
    num_attention_heads: int = 2,
    attention_head_dim: int = 16,
    text_hidden_size: int = 32,
    sample_size: int = 128,
) -> SanaPipeline:
    """SanaPipeline with a tiny SanaTransformer2DModel, a 32x / 32-channel AutoencoderDC and a Gemma2 encoder.

    The scheduler is the flow-matching DPM-Solver++ the full-size model ships with. SanaPipeline
    defaults to 1024 px and resolution binning: call it with `height`/`width` (multiples of 32) and
    `use_resolution_binning=False`. `sample_size` (pixels) sets the transformer's native latent size.
    """
    if sample_size % 32:
        raise ValueError("sample_size must be a multiple of 32")
    inner_dim = num_attention_heads * attention_head_dim
    with _seeded(seed):
        transformer = SanaTransformer2DModel(
            in_channels=32,
            out_channels=32,
            num_attention_heads=num_attention_heads,
            attention_head_dim=attention_head_dim,
            num_layers=num_layers,
            num_cross_attention_heads=num_attention_heads,
            cross_attention_head_dim=attention_head_dim,
            cross_attention_dim=inner_dim,
            caption_channels=text_hidden_size,
            mlp_ratio=2.5,
            sample_size=sample_size // 32,
            patch_size=1,
        )
    with _seeded(seed + 1):
        # Six stages -> 2**5 = 32x compression with 32 latent channels, like the full-size autoencoder.
        vae = AutoencoderDC(
            in_channels=3,
            latent_channels=32,
            attention_head_dim=8,
            encoder_block_types=("ResBlock",) * 3 + ("EfficientViTBlock",) * 3,
            decoder_block_types=("ResBlock",) * 3 + ("EfficientViTBlock",) * 3,
            encoder_block_out_channels=(8, 8, 16, 16, 32, 32),
            decoder_block_out_channels=(8, 8, 16, 16, 32, 32),
            encoder_layers_per_block=(1,) * 6,
            decoder_layers_per_block=(1,) * 6,
            encoder_qkv_multiscales=((), (), (), (5,), (5,), (5,)),
            decoder_qkv_multiscales=((), (), (), (5,), (5,), (5,)),
            upsample_block_type="interpolate",
            downsample_block_type="Conv",
            decoder_norm_types="rms_norm",
            decoder_act_fns="silu",
            scaling_factor=0.41407,
        )
    tokenizer = gemma_tokenizer()
    scheduler = DPMSolverMultistepScheduler(
        num_train_timesteps=1000,
        beta_schedule="linear",
        beta_start=0.0001,
        beta_end=0.02,
        prediction_type="flow_prediction",
        use_flow_sigmas=True,
        flow_shift=3.0,
        algorithm_type="dpmsolver++",
        solver_order=2,
        solver_type="midpoint",
        lower_order_final=True,
        final_sigmas_type="zero",
        timestep_spacing="linspace",
    )
    pipe = SanaPipeline(
        tokenizer=tokenizer,
        text_encoder=_gemma2_encoder(tokenizer, text_hidden_size, seed + 2),
        vae=vae,
        transformer=transformer,
        scheduler=scheduler,
    )
    return _ready(pipe)


def _clip_text_model_with_projection(
    tokenizer: CLIPTokenizer, hidden_size: int, seed: int
) -> CLIPTextModelWithProjection:
    config = _clip_text_model(tokenizer, hidden_size, seed).config
    with _seeded(seed):
        return CLIPTextModelWithProjection(config)


def tiny_sdxl_pipeline(
    *, seed: int = 0, text_hidden_size: int = 32, addition_time_embed_dim: int = 8, sample_size: int = 64
) -> StableDiffusionXLPipeline:
    """StableDiffusionXLPipeline with a tiny text-time-conditioned UNet, two CLIP encoders, no watermarker.

    The UNet's cross-attention takes both encoders' states side by side (2 * `text_hidden_size`), and its added
    embedding the pooled projection plus six time ids, as in the full-size model. The scheduler is the Euler
    discrete scheduler the full-size model ships with. `sample_size` is the default image side in pixels.
    """
    if sample_size % 16:
        raise ValueError("sample_size must be a multiple of 16 (8x autoencoder, two UNet levels)")
    with _seeded(seed):
        unet = UNet2DConditionModel(
            sample_size=sample_size // 8,
            in_channels=4,
            out_channels=4,
            down_block_types=("DownBlock2D", "CrossAttnDownBlock2D"),
            up_block_types=("CrossAttnUpBlock2D", "UpBlock2D"),
            block_out_channels=(32, 64),
            layers_per_block=1,
            attention_head_dim=(2, 4),
            use_linear_projection=True,
            norm_num_groups=8,
            cross_attention_dim=2 * text_hidden_size,
            addition_embed_type="text_time",
            addition_time_embed_dim=addition_time_embed_dim,
            projection_class_embeddings_input_dim=6 * addition_time_embed_dim + text_hidden_size,
        )
    vae = _vae_kl(4, seed + 1, scaling_factor=0.13025)
    tokenizer = clip_tokenizer()
    tokenizer_2 = clip_tokenizer()
    from diffusers import EulerDiscreteScheduler

    scheduler = EulerDiscreteScheduler(
        num_train_timesteps=1000,
        beta_start=0.00085,
        beta_end=0.012,
        beta_schedule="scaled_linear",
        timestep_spacing="leading",
        steps_offset=1,
    )
    pipe = StableDiffusionXLPipeline(
        vae=vae,
        text_encoder=_clip_text_model(tokenizer, text_hidden_size, seed + 2),
        text_encoder_2=_clip_text_model_with_projection(tokenizer_2, text_hidden_size, seed + 3),
        tokenizer=tokenizer,
        tokenizer_2=tokenizer_2,
        unet=unet,
        scheduler=scheduler,
        add_watermarker=False,
    )
    return _ready(pipe)


# --------------------------------------------------------------------------------------------------------
# Causal language model


@functools.lru_cache(maxsize=None)
def _lm_vocab(vocab_size: int):
    from tests.tiny_data import TEXTS

    trained = _train(
        GemmaTokenizerFast(),
        models.BPE(unk_token="<unk>", fuse_unk=True, byte_fallback=True),
        trainers.BpeTrainer(vocab_size=vocab_size, special_tokens=_GEMMA_SPECIALS, show_progress=False),
        training_pre_tokenizer=pre_tokenizers.Split("▁", behavior="merged_with_next"),
        corpus=list(TEXTS) + list(_CORPUS),
    )
    return trained["vocab"], _merges(trained)


def lm_tokenizer(vocab_size: int = 600, model_max_length: int = 128) -> GemmaTokenizerFast:
    """Byte-fallback BPE tokenizer trained on the short texts of `tests.tiny_data` and the prompts (pad 0, eos 1,
    bos 2, unk 3); adds bos, pads on the right."""
    vocab, merges = _lm_vocab(vocab_size)
    return GemmaTokenizerFast(
        vocab=dict(vocab), merges=list(merges), add_bos_token=True, model_max_length=model_max_length
    )


def tiny_causal_lm(*, seed: int = 0, hidden_size: int = 32, num_layers: int = 2) -> tuple[LlamaForCausalLM, GemmaTokenizerFast]:
    """A tiny LlamaForCausalLM (float32, CPU, eval mode; 2 heads, 1 key-value head, tied embeddings) with its
    tokenizer from `lm_tokenizer()`."""
    tokenizer = lm_tokenizer()
    model = tiny_llama(
        seed=seed,
        num_hidden_layers=num_layers,
        vocab_size=len(tokenizer),
        hidden_size=hidden_size,
        intermediate_size=2 * hidden_size,
        num_attention_heads=2,
        num_key_value_heads=1,
        head_dim=hidden_size // 2,
        max_position_embeddings=tokenizer.model_max_length,
        pad_token_id=tokenizer.pad_token_id,
        bos_token_id=tokenizer.bos_token_id,
        eos_token_id=tokenizer.eos_token_id,
        tie_word_embeddings=True,
    )
    return model, tokenizer

# --------------------------------------------------------------------------------------------------------
# The trained FLUX pipeline: weights and configs in tests/trained_flux/, written by benchmarks/train_tiny_model.py.

TRAINED_FLUX_DIR = pathlib.Path(__file__).resolve().parent / "trained_flux"
TRAINED_FLUX_SIZE = 64  # the image side it was trained for (it also knows 24 to 48 px)
TRAINED_FLUX_TEXT_TOKENS = 16  # the T5 sequence length it was trained with: pass it as `max_sequence_length`


@contextlib.contextmanager
def _quiet_loading():
    # Loading a few small files needs no progress bars; restore the libraries' settings afterwards.
    from diffusers.utils import logging as diffusers_logging
    from transformers.utils import logging as transformers_logging

    enabled = [(lib, lib.is_progress_bar_enabled()) for lib in (diffusers_logging, transformers_logging)]
    for lib, _ in enabled:
        lib.disable_progress_bar()
    try:
        yield
    finally:
        for lib, was_enabled in enabled:
            if was_enabled:
                lib.enable_progress_bar()


def trained_flux_pipeline(path: str | pathlib.Path | None = None) -> FluxPipeline:
    """The tiny FLUX pipeline trained on the coloured shapes of `tests.tiny_data`, loaded from disk, no network.

    It draws "a <colour> <shape> on a <background> background" (colours, shapes and backgrounds of `tiny_data`) at
    64 x 64 px: a 3-level autoencoder (4x, 4 latent channels, so 8 x 8 = 64 image tokens), a transformer of 2 + 2
    blocks, 4 heads x 32, no guidance input, and frozen random CLIP / T5 encoders with tokenizers trained on the
    captions. Call it with `max_sequence_length=TRAINED_FLUX_TEXT_TOKENS`: the pipeline's default of 512 pads the
    text far beyond what the model has seen. The weights are stored in half precision and loaded as float32.
    """
    with _quiet_loading():
        pipe = FluxPipeline.from_pretrained(str(path or TRAINED_FLUX_DIR), dtype=torch.float32, local_files_only=True)
    pipe.default_sample_size = TRAINED_FLUX_SIZE // pipe.vae_scale_factor
    return _ready(pipe)


# --------------------------------------------------------------------------------------------------------
# Wan for the ring-attention tests and benchmark (kept apart from any other Wan builders: `ring_` names).
# 64 x 64 px, 5 frames -> 2 x 8 x 8 latent, 2 x 4 x 4 = 32 tokens of 1 x 2 x 2 patches.


def ring_wan_transformer(
    *,
    seed: int = 0,
    num_layers: int = 3,
    num_attention_heads: int = 2,
    attention_head_dim: int = 16,
    in_channels: int = 4,
    text_hidden_size: int = 32,
):
    """A tiny WanTransformer3DModel (2.1 layout: text cross-attention, no image conditioning), eval mode, as many
    output channels as input ones."""
    return _wan_transformer(seed, in_channels, num_layers, num_attention_heads, attention_head_dim, text_hidden_size,
                            out_channels=in_channels).eval()


def ring_wan_pipeline(*, seed: int = 0, num_layers: int = 2, text_hidden_size: int = 32, **transformer_options):
    """WanPipeline on `ring_wan_transformer`, a tiny Wan autoencoder (8x spatial, 4x temporal, 4 channels) and a
    one-layer UMT5 encoder. Call it with `height`, `width` (multiples of 16), `num_frames` (4n + 1) and a short
    `max_sequence_length`, e.g. 64, 64, 5 and 16."""
    transformer = ring_wan_transformer(
        seed=seed, num_layers=num_layers, in_channels=4, text_hidden_size=text_hidden_size, **transformer_options
    )
    return _wan_pipeline(WanPipeline, seed, transformer, text_hidden_size, latent_channels=4, text_layers=1)


# --------------------------------------------------------------------------------------------------------
# Qwen image, HiDream, Wan (text- and image-to-video) and HunyuanVideo pipelines.
#
# Their text encoders wrap prompts in chat templates; the templates' words join the training text of the
# two byte-level BPE vocabularies below, so a template encodes into whole words as well.

_QWEN_SPECIALS = ["<|endoftext|>", "<|im_start|>", "<|im_end|>"]
_LLAMA_SPECIALS = ["<|begin_of_text|>", "<|end_of_text|>", "<|start_header_id|>", "<|end_header_id|>", "<|eot_id|>"]


def _chat_corpus() -> list[str]:
    from diffusers.pipelines.hunyuan_video.pipeline_hunyuan_video import DEFAULT_PROMPT_TEMPLATE

    templates = [QwenImagePipeline.__init__.__code__.co_consts, (DEFAULT_PROMPT_TEMPLATE["template"],)]
    texts = [c for consts in templates for c in consts if isinstance(c, str) and "{}" in c]
    for special in _QWEN_SPECIALS + _LLAMA_SPECIALS:
        texts = [t.replace(special, " ") for t in texts]
    return _corpus() + texts


@functools.lru_cache(maxsize=None)
def _byte_bpe_vocab(vocab_size: int, specials: tuple[str, ...]):
    tok = Tokenizer(models.BPE())
    tok.normalizer = Qwen2TokenizerFast().backend_tokenizer.normalizer
    tok.pre_tokenizer = Qwen2TokenizerFast().backend_tokenizer.pre_tokenizer
    tok.train_from_iterator(
        _chat_corpus(),
        trainers.BpeTrainer(
            vocab_size=vocab_size,
            special_tokens=list(specials),
            initial_alphabet=pre_tokenizers.ByteLevel.alphabet(),
            show_progress=False,
        ),
    )
    trained = json.loads(tok.to_str())["model"]
    return trained["vocab"], _merges(trained)


def qwen_tokenizer(vocab_size: int = 1000) -> Qwen2TokenizerFast:
    """Byte-level BPE Qwen2 tokenizer; <|im_start|> and <|im_end|> are single special tokens, pad = eos."""
    vocab, merges = _byte_bpe_vocab(vocab_size, tuple(_QWEN_SPECIALS))
    tokenizer = Qwen2TokenizerFast(vocab=dict(vocab), merges=list(merges))
    tokenizer.add_special_tokens({"additional_special_tokens": _QWEN_SPECIALS[1:]})
    return tokenizer


def llama_tokenizer(vocab_size: int = 1000, model_max_length: int = 4096) -> PreTrainedTokenizerFast:
    """Byte-level BPE tokenizer in the layout of the Llama 3 family: <|begin_of_text|> (bos) is prepended,
    <|end_of_text|> is eos and pad, the header and turn tokens are single special tokens."""
    vocab, merges = _byte_bpe_vocab(vocab_size, tuple(_LLAMA_SPECIALS))
    tok = Tokenizer(models.BPE(vocab=dict(vocab), merges=list(merges)))
    tok.normalizer = Qwen2TokenizerFast().backend_tokenizer.normalizer
    tok.pre_tokenizer = Qwen2TokenizerFast().backend_tokenizer.pre_tokenizer
    tok.decoder = decoders.ByteLevel()
    bos = _LLAMA_SPECIALS[0]
    tok.post_processor = processors.TemplateProcessing(
        single=f"{bos} $A", pair=f"{bos} $A {bos} $B", special_tokens=[(bos, vocab[bos])]
    )
    tokenizer = PreTrainedTokenizerFast(
        tokenizer_object=tok,
        bos_token=bos,
        eos_token=_LLAMA_SPECIALS[1],
        pad_token=_LLAMA_SPECIALS[1],
        model_max_length=model_max_length,
    )
    tokenizer.add_special_tokens({"additional_special_tokens": _LLAMA_SPECIALS[2:]})
    return tokenizer


def _llama_config(tokenizer, hidden_size: int, num_layers: int) -> LlamaConfig:
    return LlamaConfig(
        vocab_size=len(tokenizer),
        hidden_size=hidden_size,
        intermediate_size=2 * hidden_size,
        num_hidden_layers=num_layers,
        num_attention_heads=2,
        num_key_value_heads=1,
        max_position_embeddings=1024,
        use_cache=False,
        bos_token_id=tokenizer.bos_token_id,
        eos_token_id=tokenizer.eos_token_id,
        pad_token_id=tokenizer.pad_token_id,
        # HiDream asks its Llama encoder for attention maps, which only the eager implementation returns.
        attn_implementation="eager",
    )


def _umt5_encoder(tokenizer: T5TokenizerFast, d_model: int, seed: int, num_layers: int = 2) -> UMT5EncoderModel:
    return _t5_encoder(tokenizer, d_model, seed, UMT5Config, UMT5EncoderModel, num_layers)


def _rope_axes(head_dim: int) -> tuple[int, int, int]:
    # Frames (or text) / rows / columns in the full-size proportions (16, 56, 56) of 128, each axis even.
    spatial = 2 * (head_dim * 7 // 32)
    return head_dim - 2 * spatial, spatial, spatial


def _wan_vae(seed: int, channels: int = 16) -> AutoencoderKLWan:
    # Three spatial and two temporal downsamplings: 8x in height and width, 4x in time. Other channel counts than
    # the released 16 get neutral latent statistics.
    stats = {} if channels == 16 else {"latents_mean": [0.0] * channels, "latents_std": [1.0] * channels}
    with _seeded(seed):
        return AutoencoderKLWan(base_dim=8, z_dim=channels, dim_mult=[1, 1, 1, 1], num_res_blocks=1, **stats)


def tiny_qwen_image_pipeline(
    *,
    seed: int = 0,
    num_layers: int = 1,
    num_attention_heads: int = 2,
    attention_head_dim: int = 16,
    text_hidden_size: int = 32,
    sample_size: int = 64,
) -> QwenImagePipeline:
    """QwenImagePipeline with a tiny QwenImageTransformer2DModel (64 input channels: 16 latent channels packed
    2x2), a tiny Qwen image autoencoder and a tiny Qwen2.5-VL text encoder.

    The pipeline drops the chat template's leading tokens from the text embeddings; the tiny tokenizer's count
    of them is set on the instance. `sample_size` is the default image side in pixels (a multiple of 16).
    """
    if sample_size % 16:
        raise ValueError("sample_size must be a multiple of 16 (8x autoencoder, 2x2 packing)")
    with _seeded(seed):
        transformer = QwenImageTransformer2DModel(
            patch_size=2,
            in_channels=64,
            out_channels=16,
            num_layers=num_layers,
            attention_head_dim=attention_head_dim,
            num_attention_heads=num_attention_heads,
            joint_attention_dim=text_hidden_size,
            axes_dims_rope=_rope_axes(attention_head_dim),
        )
    with _seeded(seed + 1):
        vae = AutoencoderKLQwenImage(base_dim=8, z_dim=16, dim_mult=[1, 1, 1, 1], num_res_blocks=1)
    tokenizer = qwen_tokenizer()
    head_dim = 16
    text_config = dict(
        vocab_size=len(tokenizer),
        hidden_size=text_hidden_size,
        intermediate_size=2 * text_hidden_size,
        num_hidden_layers=2,
        num_attention_heads=text_hidden_size // head_dim,
        num_key_value_heads=1,
        max_position_embeddings=2048,
        rope_parameters={"rope_type": "default", "rope_theta": 1e6, "mrope_section": [2, 3, 3]},
        bos_token_id=tokenizer.eos_token_id,
        eos_token_id=tokenizer.eos_token_id,
        pad_token_id=tokenizer.pad_token_id,
    )
    vision_config = dict(depth=1, hidden_size=16, intermediate_size=32, num_heads=2, out_hidden_size=text_hidden_size,
                         fullatt_block_indexes=[0])
    with _seeded(seed + 2):
        text_encoder = Qwen2_5_VLForConditionalGeneration(
            Qwen2_5_VLConfig(text_config=text_config, vision_config=vision_config,
                             image_token_id=len(tokenizer), video_token_id=len(tokenizer) + 1)
        )
    # Qwen-Image's own schedule: dynamic shifting towards 8192 tokens, a terminal sigma of 0.02.
    scheduler = FlowMatchEulerDiscreteScheduler(
        num_train_timesteps=1000,
        shift=1.0,
        use_dynamic_shifting=True,
        base_shift=0.5,
        max_shift=0.9,
        base_image_seq_len=256,
        max_image_seq_len=8192,
        shift_terminal=0.02,
        time_shift_type="exponential",
    )
    pipe = QwenImagePipeline(
        scheduler=scheduler, vae=vae, text_encoder=text_encoder, tokenizer=tokenizer, transformer=transformer
    )
    pipe.default_sample_size = sample_size // pipe.vae_scale_factor
    prefix = pipe.prompt_template_encode.split("{}")[0]
    pipe.prompt_template_encode_start_idx = len(tokenizer(prefix).input_ids)
    return _ready(pipe)


def tiny_hidream_pipeline(
    *,
    seed: int = 0,
    num_layers: int = 1,
    num_single_layers: int = 1,
    num_attention_heads: int = 2,
    attention_head_dim: int = 16,
    text_hidden_size: int = 32,
    sample_size: int = 64,
) -> HiDreamImagePipeline:
    """HiDreamImagePipeline with a tiny HiDreamImageTransformer2DModel (16 latent channels, 2x2 patches, two
    routed experts), a 16-channel AutoencoderKL and its four text encoders: two CLIP models with projection, a T5
    encoder and a Llama model whose hidden states the blocks read layer by layer.

    The pipeline rescales every request to the area of its default size (`sample_size` pixels a side, a multiple
    of 16); the transformer pads non-square latents to the token count of that default size.
    """
    if sample_size % 16:
        raise ValueError("sample_size must be a multiple of 16 (8x autoencoder, 2x2 patches)")
    llama_layers = num_layers + num_single_layers
    with _seeded(seed):
        transformer = HiDreamImageTransformer2DModel(
            patch_size=2,
            in_channels=16,
            out_channels=16,
            num_layers=num_layers,
            num_single_layers=num_single_layers,
            attention_head_dim=attention_head_dim,
            num_attention_heads=num_attention_heads,
            caption_channels=[text_hidden_size, text_hidden_size],
            text_emb_dim=2 * text_hidden_size,
            num_routed_experts=2,
            num_activated_experts=1,
            axes_dims_rope=(attention_head_dim // 2, attention_head_dim // 4, attention_head_dim // 4),
            max_resolution=(sample_size // 8, sample_size // 8),
            llama_layers=list(range(llama_layers)),
        )
    vae = _vae_kl(
        16, seed + 1, use_quant_conv=False, use_post_quant_conv=False, scaling_factor=0.3611, shift_factor=0.1159
    )
    tokenizer, tokenizer_2 = clip_tokenizer(model_max_length=128), clip_tokenizer(model_max_length=128)
    tokenizer_3, tokenizer_4 = t5_tokenizer(), llama_tokenizer()
    with _seeded(seed + 5):
        text_encoder_4 = LlamaForCausalLM(_llama_config(tokenizer_4, text_hidden_size, llama_layers))
    scheduler = FlowMatchEulerDiscreteScheduler(num_train_timesteps=1000, shift=3.0, use_dynamic_shifting=False)
    pipe = HiDreamImagePipeline(
        scheduler=scheduler,
        vae=vae,
        text_encoder=_clip_text_model_with_projection(tokenizer, text_hidden_size, seed + 2),
        tokenizer=tokenizer,
        text_encoder_2=_clip_text_model_with_projection(tokenizer_2, text_hidden_size, seed + 3),
        tokenizer_2=tokenizer_2,
        text_encoder_3=_t5_encoder(tokenizer_3, text_hidden_size, seed + 4),
        tokenizer_3=tokenizer_3,
        text_encoder_4=text_encoder_4,
        tokenizer_4=tokenizer_4,
        transformer=transformer,
    )
    pipe.default_sample_size = sample_size // pipe.vae_scale_factor
    return _ready(pipe)


def _wan_transformer(seed, in_channels, num_layers, num_attention_heads, attention_head_dim, text_hidden_size,
                     image_dim=None, out_channels=16):
    inner_dim = num_attention_heads * attention_head_dim
    with _seeded(seed):
        return WanTransformer3DModel(
            patch_size=(1, 2, 2),
            num_attention_heads=num_attention_heads,
            attention_head_dim=attention_head_dim,
            in_channels=in_channels,
            out_channels=out_channels,
            text_dim=text_hidden_size,
            freq_dim=32,
            ffn_dim=2 * inner_dim,
            num_layers=num_layers,
            image_dim=image_dim,
            added_kv_proj_dim=inner_dim if image_dim else None,
            rope_max_seq_len=64,
        )


def tiny_wan_pipeline(
    *,
    seed: int = 0,
    num_layers: int = 1,
    num_attention_heads: int = 2,
    attention_head_dim: int = 16,
    text_hidden_size: int = 32,
) -> WanPipeline:
    """WanPipeline (2.1 layout: one transformer, no second expert) with a tiny WanTransformer3DModel, a tiny Wan
    autoencoder (8x spatial, 4x temporal, 16 channels) and a UMT5 encoder; FlowMatchEulerDiscreteScheduler with
    the 480p shift 3.0.

    Call it with `height`, `width` (multiples of 16) and `num_frames` (4n + 1), e.g. 64, 64, 9, and a short
    `max_sequence_length`.
    """
    transformer = _wan_transformer(seed, 16, num_layers, num_attention_heads, attention_head_dim, text_hidden_size)
    return _wan_pipeline(WanPipeline, seed, transformer, text_hidden_size)


def _wan_pipeline(pipeline_class, seed, transformer, text_hidden_size, latent_channels=16, text_layers=2,
                  **components):
    """A Wan pipeline of `pipeline_class` on `transformer`: a UMT5 encoder, a tiny Wan autoencoder with
    `latent_channels`, flow matching with the 480p shift 3.0; `components` adds the class's others."""
    tokenizer = t5_tokenizer()
    pipe = pipeline_class(
        tokenizer=tokenizer,
        text_encoder=_umt5_encoder(tokenizer, text_hidden_size, seed + 2, text_layers),
        vae=_wan_vae(seed + 1, latent_channels),
        scheduler=FlowMatchEulerDiscreteScheduler(num_train_timesteps=1000, shift=3.0),
        transformer=transformer,
        **components,
    )
    return _ready(pipe)


def tiny_wan_i2v_pipeline(
    *,
    seed: int = 0,
    num_layers: int = 1,
    num_attention_heads: int = 2,
    attention_head_dim: int = 16,
    text_hidden_size: int = 32,
) -> WanImageToVideoPipeline:
    """WanImageToVideoPipeline (2.1 layout) on the components of `tiny_wan_pipeline`, with a transformer taking 36
    input channels (16 latent, 4 frame mask, 16 image condition) and image embeddings from a tiny CLIP vision
    model (32 x 32 px input)."""
    image_size = 32
    vision = CLIPVisionConfig(hidden_size=32, intermediate_size=64, projection_dim=32, num_hidden_layers=2,
                              num_attention_heads=2, image_size=image_size, patch_size=8)
    with _seeded(seed + 6):
        image_encoder = CLIPVisionModel(vision)
    image_processor = CLIPImageProcessorPil(
        size={"shortest_edge": image_size}, crop_size={"height": image_size, "width": image_size}
    )
    transformer = _wan_transformer(seed, 36, num_layers, num_attention_heads, attention_head_dim, text_hidden_size,
                                   image_dim=vision.hidden_size)
    return _wan_pipeline(WanImageToVideoPipeline, seed, transformer, text_hidden_size,
                         image_processor=image_processor, image_encoder=image_encoder)


def tiny_hunyuan_video_pipeline(
    *,
    seed: int = 0,
    num_layers: int = 1,
    num_single_layers: int = 1,
    num_attention_heads: int = 2,
    attention_head_dim: int = 16,
    text_hidden_size: int = 32,
) -> HunyuanVideoPipeline:
    """HunyuanVideoPipeline with a tiny HunyuanVideoTransformer3DModel (16 latent channels, 1x2x2 patches,
    guidance-distilled), a tiny causal video autoencoder (8x spatial, 4x temporal), a Llama text encoder and a
    CLIP text encoder for the pooled embedding; FlowMatchEulerDiscreteScheduler with shift 7.0.

    Call it with `height`, `width` (multiples of 16), `num_frames` and a short `max_sequence_length`.
    """
    with _seeded(seed):
        transformer = HunyuanVideoTransformer3DModel(
            in_channels=16,
            out_channels=16,
            num_attention_heads=num_attention_heads,
            attention_head_dim=attention_head_dim,
            num_layers=num_layers,
            num_single_layers=num_single_layers,
            num_refiner_layers=1,
            mlp_ratio=2.0,
            patch_size=2,
            patch_size_t=1,
            guidance_embeds=True,
            text_embed_dim=text_hidden_size,
            pooled_projection_dim=text_hidden_size,
            rope_axes_dim=_rope_axes(attention_head_dim),
        )
    with _seeded(seed + 1):
        vae = AutoencoderKLHunyuanVideo(
            latent_channels=16,
            block_out_channels=(8, 8, 16, 16),
            layers_per_block=1,
            norm_num_groups=4,
            mid_block_add_attention=False,
        )
    tokenizer, tokenizer_2 = llama_tokenizer(), clip_tokenizer()
    with _seeded(seed + 2):
        text_encoder = LlamaModel(_llama_config(tokenizer, text_hidden_size, 3))
    pipe = HunyuanVideoPipeline(
        text_encoder=text_encoder,
        tokenizer=tokenizer,
        transformer=transformer,
        vae=vae,
        scheduler=FlowMatchEulerDiscreteScheduler(num_train_timesteps=1000, shift=7.0),
        text_encoder_2=_clip_text_model(tokenizer_2, text_hidden_size, seed + 3),
        tokenizer_2=tokenizer_2,
    )
    return _ready(pipe)


# --------------------------------------------------------------------------------------------------------
# Autoregressive image model (ZipAR decoding)

# Special tokens of the tiny Janus vocabulary; text tokens are the ids from JANUS_FIRST_TEXT_TOKEN on.
JANUS_PAD, JANUS_BOS, JANUS_EOS, JANUS_BOI, JANUS_IMAGE = 0, 1, 2, 3, 4
JANUS_FIRST_TEXT_TOKEN = 8


def tiny_janus_model(
    *,
    seed: int = 0,
    grid: int = 24,
    hidden_size: int = 64,
    num_layers: int = 2,
    num_attention_heads: int = 4,
    codebook_size: int = 512,
    vocab_size: int = 256,
    dtype: torch.dtype = torch.float32,
):
    """JanusForConditionalGeneration with a tiny Llama language model and image generation head.

    Image generation decodes a `grid` x `grid` token grid (576 tokens at the default 24, as the full-size
    model) from a `codebook_size` codebook; the VQ decoder turns a grid into `2 * grid` px square images.
    The generation config carries the special tokens above, classifier-free guidance 5 and greedy decoding.
    Prompts are token ids (see `janus_prompt_ids`); no tokenizer is built.
    """
    from transformers import (
        GenerationConfig,
        JanusConfig,
        JanusForConditionalGeneration,
        JanusVisionConfig,
        JanusVQVAEConfig,
        LlamaConfig,
    )

    text = LlamaConfig(
        vocab_size=vocab_size,
        hidden_size=hidden_size,
        intermediate_size=2 * hidden_size,
        num_hidden_layers=num_layers,
        num_attention_heads=num_attention_heads,
        num_key_value_heads=max(1, num_attention_heads // 2),
        max_position_embeddings=4096,
        pad_token_id=JANUS_PAD,
        bos_token_id=JANUS_BOS,
        eos_token_id=JANUS_EOS,
    )
    # The vision tower only serves image understanding; its patch grid sets the generated token grid.
    vision = JanusVisionConfig(
        hidden_size=32,
        num_hidden_layers=1,
        num_attention_heads=2,
        image_size=4 * grid,
        patch_size=4,
        projection_dim=hidden_size,
        num_image_tokens=grid * grid,
        depth=1,
    )
    vq = JanusVQVAEConfig(
        embed_dim=8,
        num_embeddings=codebook_size,
        latent_channels=32,
        base_channels=32,
        channel_multiplier=[1, 1],
        num_res_blocks=1,
        projection_dim=hidden_size,
        image_token_embed_dim=hidden_size,
        num_hidden_layers=2,
    )
    config = JanusConfig(text_config=text, vision_config=vision, vq_config=vq, image_token_id=JANUS_IMAGE)
    with _seeded(seed):
        model = JanusForConditionalGeneration(config)
    model.generation_config = GenerationConfig(
        bos_token_id=JANUS_BOS,
        eos_token_id=JANUS_EOS,
        pad_token_id=JANUS_PAD,
        generation_kwargs={"boi_token_id": JANUS_BOI},
        guidance_scale=5.0,
        do_sample=False,
    )
    return model.to(dtype).eval()


def janus_prompt_ids(lengths=(6,), seed: int = 0) -> tuple[torch.Tensor, torch.Tensor]:
    """Left-padded image-generation prompts (bos, text tokens, begin-of-image) and their attention mask.

    `lengths` gives the number of text tokens of each prompt; the text tokens are drawn from a seeded
    generator.
    """
    generator = make_generator(seed)
    width = max(lengths) + 2
    ids = torch.full((len(lengths), width), JANUS_PAD, dtype=torch.long)
    mask = torch.zeros((len(lengths), width), dtype=torch.long)
    for row, n in enumerate(lengths):
        text = torch.randint(JANUS_FIRST_TEXT_TOKEN, 64, (n,), generator=generator)
        ids[row, width - n - 2 :] = torch.cat([torch.tensor([JANUS_BOS]), text, torch.tensor([JANUS_BOI])])
        mask[row, width - n - 2 :] = 1
    return ids, mask


# ----------------------------------------------------------------------------------------------------------------
# Causal language models


def tiny_llama(*, seed: int = 0, num_hidden_layers: int = 1, dtype: torch.dtype = torch.float32, **config):
    """A tiny `LlamaForCausalLM`: byte-level vocabulary (256 ids, so text is its UTF-8 bytes), hidden size 128,
    4 heads of 32 with 2 key-value heads, MLP width 256; seeded, eval mode. `config` overrides any setting."""
    options = dict(
        vocab_size=256,
        hidden_size=128,
        intermediate_size=256,
        num_hidden_layers=num_hidden_layers,
        num_attention_heads=4,
        num_key_value_heads=2,
        head_dim=32,
        max_position_embeddings=256,
        tie_word_embeddings=False,
    )
    options.update(config)
    with _seeded(seed):
        model = LlamaForCausalLM(LlamaConfig(**options))
    return model.to(dtype).eval()
