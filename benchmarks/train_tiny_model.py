"""Trains the tiny text-to-image FLUX pipeline that `tests.tiny_models.trained_flux_pipeline()` loads.

Data: the coloured shapes of `tests.tiny_data` with their captions ("a red circle on a white background"), drawn at
64 px and, so that the resamplers' low-resolution stages meet sizes the model knows, at 24 to 48 px.

Stages (run by hand, not in CI; about half an hour on three threads of an 8-core CPU):
  1. the autoencoder (three levels: 4x compression to 4 latent channels) on reconstruction with a small KL term;
     the latent shift and scale are then measured on the data, as full-size pipelines store them in their config;
  2. the transformer (the FLUX layout: 2 double-stream and 2 single-stream blocks of 4 heads x 32) with the
     flow-matching objective on the autoencoder's latents, conditioned on frozen, randomly initialised CLIP and T5
     encoders whose tokenizers are trained on the captions; the weights kept are an exponential moving average;
  3. a check of the saved pipeline: the caption-match rate (dominant colour of the generated image vs the caption)
     over every caption, and the images of a few captions in <out>/samples.png.

Every weight is rounded to half precision before it is used or saved, so the stored pipeline computes exactly what
was trained and evaluated. The pipeline is written with `save_pretrained` (safetensors) to tests/trained_flux/.

Run `python benchmarks/train_tiny_model.py [--threads 3] [--quick] [--out DIR]`.
"""

from __future__ import annotations

import argparse
import copy
import math
import pathlib
import shutil
import sys
import time

import numpy as np
import torch
import torch.nn.functional as F
from diffusers import AutoencoderKL, FlowMatchEulerDiscreteScheduler, FluxPipeline, FluxTransformer2DModel
from diffusers.utils import logging as diffusers_logging
from PIL import Image
from transformers.utils import logging as transformers_logging

from tests.tiny_data import BACKGROUNDS, COLOURS, SHAPES, dominant_colour, shape_sample
from tests.tiny_models import (
    TRAINED_FLUX_DIR,
    TRAINED_FLUX_SIZE,
    TRAINED_FLUX_TEXT_TOKENS,
    _clip_text_model,
    _seeded,
    _t5_encoder,
    clip_tokenizer,
    make_generator,
    t5_tokenizer,
    trained_flux_pipeline,
)
from velka_pro.algorithms.recovery.finetuners.diffusers import bundle_infer, noise_clock

CAPTIONS = tuple(f"a {c} {s} on a {b} background" for c in COLOURS for s in SHAPES for b in BACKGROUNDS)
# Image side in pixels -> share of training batches. 64 px is the generation size; the smaller sizes are the
# first stages of "ascendo" (0.5 and its 3-stage mean 0.75) and the middle of "bottleneck" (0.4 -> 24 px).
RESOLUTIONS = {64: 0.6, 48: 0.1, 40: 0.1, 32: 0.1, 24: 0.1}
TEXT_HIDDEN = 32


def build_pipeline(seed: int = 0) -> FluxPipeline:
    """The untrained pipeline: every component from its config, seeded."""
    tokenizer = clip_tokenizer(vocab_size=400, corpus=CAPTIONS)
    tokenizer_2 = t5_tokenizer(vocab_size=200, corpus=CAPTIONS, model_max_length=TRAINED_FLUX_TEXT_TOKENS)
    with _seeded(seed):
        transformer = FluxTransformer2DModel(
            patch_size=1,
            in_channels=16,  # 4 latent channels packed 2 x 2
            num_layers=2,
            num_single_layers=2,
            attention_head_dim=32,
            num_attention_heads=4,
            joint_attention_dim=TEXT_HIDDEN,
            pooled_projection_dim=TEXT_HIDDEN,
            guidance_embeds=False,
            axes_dims_rope=(4, 14, 14),
        )
    with _seeded(seed + 1):
        vae = AutoencoderKL(
            in_channels=3,
            out_channels=3,
            down_block_types=("DownEncoderBlock2D",) * 3,
            up_block_types=("UpDecoderBlock2D",) * 3,
            block_out_channels=(16, 32, 32),
            layers_per_block=1,
            norm_num_groups=8,
            latent_channels=4,
            sample_size=TRAINED_FLUX_SIZE,
            use_quant_conv=False,
            use_post_quant_conv=False,
        )
    # The shift of the sampling schedule grows with the token count as in the full-size model, over this model's
    # range of sizes: 9 tokens (24 px) to 64 (64 px).
    scheduler = FlowMatchEulerDiscreteScheduler(
        num_train_timesteps=1000,
        shift=3.0,
        use_dynamic_shifting=True,
        base_shift=0.5,
        max_shift=1.15,
        base_image_seq_len=16,
        max_image_seq_len=256,
    )
    pipe = FluxPipeline(
        scheduler=scheduler,
        vae=vae,
        text_encoder=_clip_text_model(tokenizer, TEXT_HIDDEN, seed + 2),
        tokenizer=tokenizer,
        text_encoder_2=_t5_encoder(tokenizer_2, TEXT_HIDDEN, seed + 3),
        tokenizer_2=tokenizer_2,
        transformer=transformer,
    )
    for module in (pipe.text_encoder, pipe.text_encoder_2):
        round_to_half(module).requires_grad_(False).eval()
    pipe.set_progress_bar_config(disable=True)
    return pipe


def round_to_half(module: torch.nn.Module) -> torch.nn.Module:
    """Rounds every parameter and buffer to the nearest half-precision value, kept in float32."""
    with torch.no_grad():
        for tensor in list(module.parameters()) + list(module.buffers()):
            if tensor.is_floating_point():
                tensor.copy_(tensor.half().float())
    return module


def images(indices, size: int, seed: int) -> tuple[torch.Tensor, list[str]]:
    """Shape images (batch, 3, size, size) in [-1, 1] and their captions."""
    captions, arrays = [], []
    for index in indices:
        caption, image, _ = shape_sample(int(index), size, seed)
        captions.append(caption)
        arrays.append(image)
    batch = torch.from_numpy(np.stack(arrays)).permute(0, 3, 1, 2).float() / 127.5 - 1.0
    return batch, captions


def psnr(a: torch.Tensor, b: torch.Tensor) -> float:
    """PSNR of images in [-1, 1] (peak-to-peak 2)."""
    return 10 * math.log10(4.0 / max(F.mse_loss(a, b).item(), 1e-12))


def log(message: str, start: float) -> None:
    print(f"[{time.perf_counter() - start:7.1f} s] {message}", flush=True)


def warmup_cosine(step: int, total: int, warmup: int, floor: float = 0.1) -> float:
    if step < warmup:
        return (step + 1) / warmup
    progress = (step - warmup) / max(total - warmup, 1)
    return floor + (1 - floor) * 0.5 * (1 + math.cos(math.pi * progress))


# --------------------------------------------------------------------------------------------------------
# 1. Autoencoder


def train_vae(vae: AutoencoderKL, steps: int, batch: int, start: float, kl_weight: float = 1e-6) -> dict:
    vae.train()
    optimiser = torch.optim.AdamW(vae.parameters(), lr=1e-3, weight_decay=0.0)
    schedule = torch.optim.lr_scheduler.LambdaLR(optimiser, lambda s: warmup_cosine(s, steps, 100))
    rng = np.random.default_rng(1)
    sizes = list(RESOLUTIONS)
    for step in range(steps):
        # Mostly the generation size; the convolutions see the smaller sizes too.
        size = TRAINED_FLUX_SIZE if step % 4 else int(rng.choice(sizes[1:]))
        x, _ = images(rng.integers(0, 10**9, batch), size, seed=1)
        posterior = vae.encode(x).latent_dist
        reconstruction = vae.decode(posterior.sample()).sample
        loss = F.l1_loss(reconstruction, x) + F.mse_loss(reconstruction, x) + kl_weight * posterior.kl().mean()
        optimiser.zero_grad(set_to_none=True)
        loss.backward()
        torch.nn.utils.clip_grad_norm_(vae.parameters(), 1.0)
        optimiser.step()
        schedule.step()
        if step % 200 == 0 or step == steps - 1:
            log(f"vae step {step:5d}/{steps} loss {loss.item():.4f}", start)
    vae.eval()
    round_to_half(vae)
    with torch.no_grad():
        x, _ = images(range(256), TRAINED_FLUX_SIZE, seed=9)
        reconstruction = vae.decode(vae.encode(x).latent_dist.mode()).sample
    return {"reconstruction_psnr_db": psnr(reconstruction.clamp(-1, 1), x)}


def measure_latents(vae: AutoencoderKL, count: int) -> dict:
    """Sets the latent shift and scale so that the pipeline's latents have mean 0 and standard deviation 1."""
    with torch.no_grad():
        x, _ = images(range(count), TRAINED_FLUX_SIZE, seed=3)
        z = torch.cat([vae.encode(part).latent_dist.mode() for part in x.split(256)])
    shift, scale = z.mean().item(), 1.0 / z.std().item()
    # Half-precision values, as everything else the pipeline stores.
    shift, scale = float(np.float16(shift)), float(np.float16(scale))
    vae.register_to_config(shift_factor=shift, scaling_factor=scale)
    return {"shift_factor": shift, "scaling_factor": scale}


def encode_dataset(pipe: FluxPipeline, counts: dict) -> dict:
    """Normalised latents and caption indices per image size."""
    vae, data = pipe.vae, {}
    index = {caption: i for i, caption in enumerate(CAPTIONS)}
    with torch.no_grad():
        for size, count in counts.items():
            latents, captions = [], []
            for first in range(0, count, 256):
                x, caps = images(range(first, min(first + 256, count)), size, seed=2)
                z = vae.encode(x).latent_dist.mode()
                latents.append((z - vae.config.shift_factor) * vae.config.scaling_factor)
                captions += [index[c] for c in caps]
            data[size] = (torch.cat(latents), torch.tensor(captions))
    return data


# --------------------------------------------------------------------------------------------------------
# 2. Transformer


def encode_captions(pipe: FluxPipeline) -> tuple[torch.Tensor, torch.Tensor, torch.Tensor]:
    with torch.no_grad():
        prompt_embeds, pooled, text_ids = pipe.encode_prompt(
            list(CAPTIONS), prompt_2=None, max_sequence_length=TRAINED_FLUX_TEXT_TOKENS
        )
    return prompt_embeds, pooled, text_ids


def sample_sigmas(batch: int, tokens: int, scheduler, generator: torch.Generator) -> torch.Tensor:
    """Noise levels: half logit-normal, half uniform, shifted for the token count as the sampling schedule is.

    (The training scheduler's own `sample_timesteps` draws uniformly from its 1000 unshifted timesteps: the model
    would then spend most of its training on noise levels that sampling at 64 tokens, shifted towards noise,
    visits less.)"""
    u = torch.sigmoid(torch.randn(batch, generator=generator))
    uniform = torch.rand(batch, generator=generator)
    u = torch.where(torch.rand(batch, generator=generator) < 0.5, u, uniform).clamp(1e-4, 1 - 1e-4)
    config = scheduler.config
    slope = (config.max_shift - config.base_shift) / (config.max_image_seq_len - config.base_image_seq_len)
    mu = config.base_shift + slope * (tokens - config.base_image_seq_len)
    return math.exp(mu) / (math.exp(mu) + (1 / u - 1))


def train_transformer(pipe: FluxPipeline, data: dict, steps: int, batch: int, start: float, lr: float = 5e-4
                      ) -> FluxTransformer2DModel:
    transformer = pipe.transformer.requires_grad_(True).train()
    ema = copy.deepcopy(transformer).requires_grad_(False).eval()
    optimiser = torch.optim.AdamW(transformer.parameters(), lr=lr, betas=(0.9, 0.99), weight_decay=0.0)
    schedule = torch.optim.lr_scheduler.LambdaLR(optimiser, lambda s: warmup_cosine(s, steps, 200))
    prompt_embeds, pooled, text_ids = encode_captions(pipe)
    training_scheduler = noise_clock.get_training_scheduler(pipe.scheduler)
    denoise = bundle_infer.get_bundle_infer_fn(pipe)
    generator = torch.Generator().manual_seed(4)
    rng = np.random.default_rng(4)
    sizes, shares = list(RESOLUTIONS), list(RESOLUTIONS.values())
    running = None
    for step in range(steps):
        size = int(rng.choice(sizes, p=shares))
        latents, captions = data[size]
        pick = torch.randint(len(latents), (batch,), generator=generator)
        x0, caption = latents[pick], captions[pick]
        b, _, h, w = x0.shape
        noise = torch.randn(x0.shape, generator=generator)
        sigma = sample_sigmas(b, h * w // 4, pipe.scheduler, generator)[:, None, None, None]
        noisy = (1 - sigma) * x0 + sigma * noise
        # The project's training utilities: the FLUX denoiser call (packing, position ids, timestep / 1000) and
        # the flow-matching target (noise - latents).
        prediction = denoise(pipe, noisy, (prompt_embeds[caption], pooled[caption], text_ids), sigma.flatten() * 1000)
        loss = F.mse_loss(prediction, noise_clock.get_target(training_scheduler, x0, noise, sigma))
        optimiser.zero_grad(set_to_none=True)
        loss.backward()
        torch.nn.utils.clip_grad_norm_(transformer.parameters(), 1.0)
        optimiser.step()
        schedule.step()
        decay = min(0.999, (1 + step) / (10 + step))
        with torch.no_grad():
            for average, current in zip(ema.parameters(), transformer.parameters()):
                average.lerp_(current, 1 - decay)
        running = loss.item() if running is None else 0.98 * running + 0.02 * loss.item()
        if step % 250 == 0 or step == steps - 1:
            log(f"transformer step {step:5d}/{steps} loss {running:.4f}", start)
    return round_to_half(ema)


# --------------------------------------------------------------------------------------------------------
# 3. Saving and checking


def save(pipe: FluxPipeline, out: pathlib.Path) -> None:
    if out.exists():
        shutil.rmtree(out)
    half = copy.deepcopy(pipe)
    verbosity = diffusers_logging.get_verbosity()
    diffusers_logging.set_verbosity_error()  # casting a whole model to half precision is the point here
    try:
        for name in ("transformer", "vae", "text_encoder", "text_encoder_2"):
            getattr(half, name).to(torch.float16)
        half.save_pretrained(out, safe_serialization=True)
    finally:
        diffusers_logging.set_verbosity(verbosity)


def check(out: pathlib.Path, steps: int = 28) -> dict:
    """Caption-match rate of the saved pipeline over every caption (one seed each), and a sample sheet."""
    pipe = trained_flux_pipeline(out)
    matches, sheet = 0, []
    for i, caption in enumerate(CAPTIONS):
        image = pipe(caption, num_inference_steps=steps, generator=make_generator(1000 + i), output_type="pt",
                     max_sequence_length=TRAINED_FLUX_TEXT_TOKENS).images[0]
        matches += dominant_colour(image) == caption.split()[1]
        if i % 7 == 0:
            sheet.append(image)
    grid = torch.cat(sheet, dim=2).clamp(0, 1).permute(1, 2, 0).numpy()
    Image.fromarray((grid * 255).round().astype(np.uint8)).save(out / "samples.png")
    return {"caption_match": matches / len(CAPTIONS), "captions": len(CAPTIONS)}


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--threads", type=int, default=3)
    parser.add_argument("--out", type=pathlib.Path, default=TRAINED_FLUX_DIR)
    parser.add_argument("--vae-steps", type=int, default=1200)
    parser.add_argument("--steps", type=int, default=6000)
    parser.add_argument("--lr", type=float, default=5e-4, help="peak learning rate of the transformer")
    parser.add_argument("--resume", type=pathlib.Path,
                        help="continue training the transformer of a saved pipeline; its autoencoder, encoders and "
                             "tokenizers stay as they are")
    parser.add_argument("--quick", action="store_true", help="a few steps of each stage, to try the script")
    args = parser.parse_args()
    if args.quick:
        args.vae_steps, args.steps = 20, 20
    torch.set_num_threads(args.threads)
    transformers_logging.disable_progress_bar()
    start = time.perf_counter()

    if args.resume:
        pipe = trained_flux_pipeline(args.resume)
        pipe.vae.requires_grad_(False)
    else:
        pipe = build_pipeline()
        log(f"vae {sum(p.numel() for p in pipe.vae.parameters()) / 1e6:.2f} M parameters, transformer "
            f"{sum(p.numel() for p in pipe.transformer.parameters()) / 1e6:.2f} M", start)
        vae_report = train_vae(pipe.vae, args.vae_steps, batch=16, start=start)
        pipe.vae.requires_grad_(False)
        vae_report.update(measure_latents(pipe.vae, 512 if args.quick else 4096))
        log(f"vae {vae_report}", start)
    scale = 0.02 if args.quick else 1.0
    counts = {size: int((24000 if size == TRAINED_FLUX_SIZE else 6000) * scale) for size in RESOLUTIONS}
    data = encode_dataset(pipe, counts)
    log(f"encoded {sum(counts.values())} images", start)
    pipe.transformer = train_transformer(pipe, data, args.steps, batch=32, start=start, lr=args.lr)
    save(pipe, args.out)
    log(f"saved to {args.out}", start)
    report = check(args.out, steps=4 if args.quick else 28)
    log(f"caption match {report['caption_match']:.1%} of {report['captions']} captions; "
        f"samples in {args.out / 'samples.png'}", start)


if __name__ == "__main__":
    sys.exit(main())
