"""Recovery: training a chosen set of parameters after compression."""
