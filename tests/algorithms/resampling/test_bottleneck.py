"""BottleneckResampler: what differs from AscendoResampler (the shared frame is tested in test_ascendo.py)."""

from velka_pro.algorithms.resampling.bottleneck import BottleneckResampler


def test_bottleneck_hyperparameters():
    first = BottleneckResampler().get_hyperparameters()
    assert [type(h).__name__ for h in first] == ["UniformFloatHyperparameter", "UniformFloatHyperparameter",
                                                 "CategoricalHyperparameter"]
    scale, fraction, mode = first
    assert (scale.name, scale.lower, scale.upper, scale.default_value) == ("scale_factor", 0.1, 1.0, 0.4)
    assert scale.meta == {"desc": "Controls how much the spacial dimensions are scaled down in the bottleneck stage. "
                                  "Lower values yield faster inference but may compromise quality."}
    assert (fraction.name, fraction.lower, fraction.upper, fraction.default_value) == (
        "downsampling_fraction", 0.0, 1.0, 0.5)
    assert fraction.meta == {"desc": "Controls how much of the steps are assigned to the bottleneck stage. Higher "
                                     "values yield faster inference but may compromise quality."}
    assert (mode.name, list(mode.choices), mode.default_value, mode.meta) == (
        "sampling_mode", ["bilinear", "bicubic", "trilinear", "area", "nearest", "default"], "default",
        {"desc": "Sampling mode. Use 'default' for automatic selection based on the pipeline."})
    second = BottleneckResampler().get_hyperparameters()
    assert second is not first and all(a is not b for a, b in zip(first, second))

