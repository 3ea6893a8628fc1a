"""Resampling: part of a diffusion pipeline's denoising steps at reduced latent resolution."""

from velka_pro.algorithms.resampling.base import VelkaResampler

__all__ = ["VelkaResampler"]
