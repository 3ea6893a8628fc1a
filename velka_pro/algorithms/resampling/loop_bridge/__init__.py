"""Pipeline helpers of resampling."""

from velka_pro.algorithms.resampling.loop_bridge.factory import SUPPORTED_PIPELINES, get_loop_bridge

__all__ = ["SUPPORTED_PIPELINES", "get_loop_bridge"]
