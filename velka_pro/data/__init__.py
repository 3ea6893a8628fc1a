"""Data modules of velka_pro: the distillation recording."""
