"""Stage schedules of resampling."""

from velka_pro.algorithms.resampling.schedule.factory import get_ascendo_schedule, get_bottleneck_sampling_schedule

__all__ = ["get_ascendo_schedule", "get_bottleneck_sampling_schedule"]
