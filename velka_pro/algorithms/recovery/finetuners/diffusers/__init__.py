"""Diffusion training utilities: training schedulers, per-pipeline denoiser calls, latent arguments."""
