"""The ring distributer: its class, its checks, and its wrappers, in this process and across two real processes.

The tests of the second kind read what the ring worker's scenarios reported on each rank (fixture `ring2`, one
two-process gloo run per session).
"""

import copy
import functools
import inspect
import re

import pytest
import torch

from tests.tiny_models import ring_wan_transformer, tiny_flux_pipeline
from velka import SmashConfig
from velka.algorithms import get_algorithms
from velka.config.smash_config import SmashConfigPrefixWrapper
from velka_pro._toolkit import hook_chain
from velka_pro.algorithms.distributing import VelkaDistributer
from velka_pro.algorithms.distributing import ring
from velka_pro.algorithms.distributing.ring import (
    RingDistributer,
    agree,
    fingerprint,
    sync_tensor,
    wrap_flux2d_transformer_forward,
    wrap_pipeline_call,
    wrap_wan3d_transformer_forward,
)

TOLERANCE = 1e-5  # float32 ring attention vs the unsharded forward
GPU_MESSAGE = "RingDistributer requires at least 2 GPUs"


def both(ring2, scenario):
    return [report[scenario] for report in ring2]


# ---------------------------------------------------------------------------------------------------------------
# The class


def test_class_declaration():
    assert issubclass(RingDistributer, VelkaDistributer)
    assert RingDistributer.algorithm_group == VelkaDistributer.algorithm_group == "distributer"
    assert get_algorithms()["ring_attn"] is RingDistributer
    assert RingDistributer.algorithm_name == "ring_attn"
    assert list(RingDistributer.references) == ["Implementation", "Paper"]
    assert (RingDistributer.tokenizer_required, RingDistributer.processor_required,
            RingDistributer.dataset_required) == (False, False, False)
    assert RingDistributer.runs_on == ["cuda"]
    # Resamplers rewrite the transformer's arguments in a hook that the ring forward would feed with slices.
    assert RingDistributer.compatible_algorithms == {
        "compiler": ["torch_compile"], "cacher": ["auto", "taylor_auto"], "quantizer": ["fp8"],
        "factorizer": ["qkv_diffusers"], "pruner": ["filler_trim"],
    }
    assert RingDistributer.__doc__.splitlines()[0].startswith("Distributed attention on multiple GPUs")
    with pytest.raises(TypeError):
        VelkaDistributer()


def test_hyperparameters_and_configuration():
    distributer = RingDistributer()
    first, second = distributer.get_hyperparameters(), distributer.get_hyperparameters()
    assert [h.name for h in first] == ["convert_to_f32", "rotate_method"]
    assert first[0] is not second[0]
    assert first[0].default_value is True and first[0].meta == {
        "desc": "Allowing intermediate computations in the attention mechanism to be upcast to 32-bit."}
    assert list(first[1].choices) == ["ALL_TO_ALL", "ALL_GATHER"] and first[1].default_value == "ALL_TO_ALL"
    config = SmashConfig({"distributer": "ring_attn"})
    assert (config["ring_attn_convert_to_f32"], config["ring_attn_rotate_method"]) == (True, "ALL_TO_ALL")
    with pytest.raises(ValueError):
        config["ring_attn_rotate_method"] = "SIDEWAYS"
    assert distributer.import_algorithm_packages() == {}


@pytest.mark.parametrize("model", [object(), tiny_flux_pipeline], ids=["no transformer", "flux"])
def test_model_check_needs_two_processes(model):
    # This test process belongs to no process group: whatever the model, the check refuses.
    with pytest.raises(ValueError, match=GPU_MESSAGE):
        RingDistributer().model_check_fn(model() if callable(model) else model)


class Holder:
    pass


def _view(**values):
    config = SmashConfig({"distributer": "ring_attn", **{f"ring_attn_{k}": v for k, v in values.items()}})
    return SmashConfigPrefixWrapper(config, "ring_attn_")


def _options(options=ring.ring_attention._cp_options):
    return options.convert_to_f32, options.enable_load_balance, options.rotate_method


def test_apply_checks_before_any_change(monkeypatch):
    distributer = RingDistributer()
    before = _options()
    odd = Holder()
    odd.transformer = torch.nn.Linear(2, 2)
    with pytest.raises(ValueError, match=r"^Unsupported transformer type: <class 'torch.nn.modules.linear.Linear'>"):
        distributer._apply(odd, _view())
    assert "__call__" not in vars(odd)

    pipe = tiny_flux_pipeline()
    with pytest.raises(ValueError, match=GPU_MESSAGE):
        distributer._apply(pipe, _view(rotate_method="ALL_GATHER"))
    monkeypatch.setattr(ring, "ring_attention", None)
    with pytest.raises(ImportError, match="_attention"):
        distributer._apply(pipe, _view())
    assert "__call__" not in vars(pipe) and "forward" not in vars(pipe.transformer)
    assert _options() == before


@pytest.mark.parametrize("resampler", ["ascendo", "bottleneck"])
def test_resamplers_that_list_ring_are_refused_before_anything_changes(resampler):
    """The resamplers list "ring_attn" (the pair passes the compatibility rule); the ring forward would feed their
    transformer hook with slices."""
    pipe = tiny_flux_pipeline()
    config = SmashConfig({"resampler": resampler, "distributer": "ring_attn"})
    with pytest.raises(ValueError, match=f"cannot run with a resampler \\('{resampler}' is chosen\\)"):
        RingDistributer()._validate_smash(pipe, SmashConfigPrefixWrapper(config, "ring_attn_"))
    from velka_pro.smash import smash

    smash(pipe, SmashConfig({"resampler": resampler}))
    with pytest.raises(ValueError, match="one runs on the pipeline"):
        RingDistributer()._validate_smash(pipe, _view())
    pipe.resampling_helper.disable()
    RingDistributer()._validate_smash(pipe, _view())
    assert "forward" not in vars(pipe.transformer) and "__call__" not in vars(pipe)


def test_smash_config_view_reaches_the_whole_configuration():
    config = SmashConfig({"distributer": "ring_attn"})
    view = SmashConfigPrefixWrapper(SmashConfigPrefixWrapper(config, "ring_"), "attn_")
    assert view._base_config is config
    assert view["rotate_method"] == "ALL_TO_ALL"


# ---------------------------------------------------------------------------------------------------------------
# Wrappers in this process: arguments, metadata and refusals need no process group


class Pipe:
    def __call__(self, prompt=None, generator=None):
        return generator


@pytest.mark.parametrize("world_size, error", [(2.0, TypeError), (True, TypeError), (None, TypeError),
                                               (0, ValueError), (-2**70, ValueError)])
def test_wrap_pipeline_call_refuses_bad_world_size(world_size, error):
    pipe = Pipe()
    with pytest.raises(error):
        wrap_pipeline_call(pipe, world_size)
    assert vars(pipe) == {} and type(pipe) is Pipe


def test_wrap_pipeline_call_keeps_the_call_signature():
    pipe = Pipe()
    wrap_pipeline_call(pipe, 2)
    assert "__call__" in vars(pipe)
    assert pipe.__call__.__name__ == "__call__"
    assert inspect.signature(pipe.__call__) == inspect.signature(Pipe().__call__)
    # A caller's generator reaches the pipeline without any collective (there is no process group here).
    mine = torch.Generator()
    assert pipe.__call__("x", generator=mine, rank=3) is mine and pipe("x", generator=mine) is mine


@pytest.mark.parametrize("args, error", [
    ((1.0, 0), TypeError), ((2, True), TypeError), ((2, 2), ValueError), ((2, -1), ValueError), ((0, 0), ValueError),
    ((2, 2**80), ValueError),
])
@pytest.mark.parametrize("family", ["flux", "wan"])
def test_wraps_refuse_bad_world_size_or_rank(family, args, error):
    model = tiny_flux_pipeline().transformer if family == "flux" else ring_wan_transformer(num_layers=2)
    state = copy.copy(vars(model)), [copy.copy(vars(b)) for b in getattr(model, "blocks", [])]
    wrap = wrap_flux2d_transformer_forward if family == "flux" else wrap_wan3d_transformer_forward
    with pytest.raises(error):
        wrap(model, args[0], None, args[1], None)
    assert (vars(model), [vars(b) for b in getattr(model, "blocks", [])]) == state


def test_sync_tensor_checks_before_the_collective():
    with pytest.raises(TypeError, match="dim"):
        sync_tensor(torch.ones(2), 0.0, None)
    with pytest.raises(TypeError, match="tensors"):
        sync_tensor([1.0], 0, None)
    with pytest.raises(ValueError, match="without elements"):
        sync_tensor(torch.ones(0, 3), 1, None)


def test_flux_wrap_metadata_and_inner_forward():
    model = tiny_flux_pipeline().transformer
    previous = model.forward
    wrap_flux2d_transformer_forward(model, 1, None, 0, None)
    assert model.forward.__name__ == "forward" and model.forward.__doc__ == previous.__doc__
    assert model.forward.__wrapped__ == previous
    assert inspect.signature(model.forward) == inspect.signature(previous)
    # The class's forward, still bound to the transformer (binding it again would rebind it elsewhere).
    assert model.inner_forward == previous and model.inner_forward.__self__ is model
    with pytest.raises(ValueError, match="already sequence-sharded"):
        wrap_flux2d_transformer_forward(model, 1, None, 0, None)


def test_flux_wrap_calls_the_previous_forward_as_python_would():
    model = tiny_flux_pipeline().transformer
    plain = lambda hidden_states, *args, **kwargs: (hidden_states,)  # noqa: E731 - a function on the instance
    model.forward = plain
    wrap_flux2d_transformer_forward(model, 1, None, 0, None, cache_helper=object())
    assert model.inner_forward is plain
    partial = functools.partial(plain)  # no __get__ at all
    other = tiny_flux_pipeline().transformer
    other.forward = partial
    wrap_flux2d_transformer_forward(other, 1, None, 0, None)
    assert other.inner_forward is partial


def test_flux_inner_forward_is_the_cache_hook():
    from velka_pro.smash import smash

    config = SmashConfig({"cacher": "auto"})
    pipe = smash(tiny_flux_pipeline(), config).model
    hook = pipe.transformer.forward
    wrap_flux2d_transformer_forward(pipe.transformer, 1, None, 0, None, cache_helper=pipe.cache_helper)
    assert pipe.transformer.inner_forward is hook
    assert hook_chain(pipe.transformer, "forward")[0].owner is pipe.cache_helper
    # The cache helper's chain stays reachable under the ring forward: disabling and enabling it keeps its place.
    pipe.cache_helper.disable()
    pipe.cache_helper.enable()
    assert pipe.transformer.forward.__wrapped__ is hook and hook_chain(pipe.transformer, "forward")[0].active


def test_flux_forward_refuses_unequal_slices_before_any_collective():
    # Two slices asked for in a process without a process group: a collective would fail otherwise.
    model = tiny_flux_pipeline().transformer
    wrap_flux2d_transformer_forward(model, 2, None, 0, None)
    hidden = torch.zeros(1, 16, 64)
    with pytest.raises(ValueError, match=r"`img_ids` to have a multiple of 2 tokens along dimension -2; it has 15"):
        model(hidden, torch.zeros(1, 8, 32), torch.zeros(15, 3), torch.zeros(8, 3))
    with pytest.raises(TypeError, match="`hidden_states` must be a tensor"):
        model.forward(None)


def _wan_block_args(tokens=32):
    return torch.zeros(1, tokens, 32), torch.zeros(1, 6, 32), torch.zeros(1, 6, 32), (
        torch.zeros(1, tokens, 1, 16), torch.zeros(1, tokens, 1, 16))


def test_wan_wrap_metadata_and_refusals():
    model = ring_wan_transformer(num_layers=2)
    previous = [block.forward for block in model.blocks]
    wrap_wan3d_transformer_forward(model, 2, None, 0, None)
    for i, (block, before) in enumerate(zip(model.blocks, previous)):
        assert block.original_forward == before
        assert block.forward.__name__ == "forward" and block.forward.__doc__ == before.__doc__
        assert inspect.signature(block.forward) == inspect.signature(before)
        defaults = block.forward.__func__.__defaults__
        assert defaults[0] is block and defaults[1] == before and defaults[2:] == (i, 2)
    hidden, text, temb, rotary = _wan_block_args()
    with pytest.raises(TypeError):
        model.blocks[0].forward(hidden, text, temb, rotary, extra=1)
    # Checked before the block runs and before any collective (no process group here).
    with pytest.raises(ValueError, match="`hidden_states` to have a multiple of 2 tokens"):
        model.blocks[0].forward(hidden[:, :31], text, temb, rotary)
    with pytest.raises(ValueError, match="no axis of the sequence length 32"):
        model.blocks[0].forward(hidden, text, temb, (rotary[0][:, :30], rotary[1][:, :30]))
    with pytest.raises(TypeError, match="`rotary_emb` must be a tensor or a tuple of tensors"):
        model.blocks[1].forward(hidden, text, temb, "rope")
    with pytest.raises(ValueError, match="already sequence-sharded"):
        wrap_wan3d_transformer_forward(model, 2, None, 0, None)


class Refusing(torch.nn.Module):
    """A block that cannot take a replacement forward."""

    def forward(self, *args):
        return args[0]

    def __setattr__(self, name, value):
        if name == "forward":
            raise RuntimeError("read-only forward")
        super().__setattr__(name, value)


def test_wan_wrap_changes_every_block_or_none():
    model = Holder()
    model.blocks = torch.nn.ModuleList([torch.nn.Identity(), Refusing()])
    before = [copy.copy(vars(block)) for block in model.blocks]
    with pytest.raises(RuntimeError, match="read-only"):
        wrap_wan3d_transformer_forward(model, 1, None, 0, None)
    assert [vars(block) for block in model.blocks] == before
    with pytest.raises(AttributeError):
        wrap_wan3d_transformer_forward(Holder(), 1, None, 0, None)


# ---------------------------------------------------------------------------------------------------------------
# Two real processes


def test_ring_runs_in_parallel_never_meet(tmp_path):
    # Parallel test processes (pytest-xdist) start ring runs at the same time: each meets only its own processes
    # (a rendezvous file in its own folder, ports the system picks).
    from concurrent.futures import ThreadPoolExecutor

    from tests.algorithms.distributing.ring_worker import launch

    folders = [tmp_path / "a", tmp_path / "b"]
    for folder in folders:
        folder.mkdir()
    with ThreadPoolExecutor(2) as pool:
        runs = list(pool.map(lambda folder: launch(2, ["sync_tensor"], timeout=120.0, folder=folder), folders))
    for reports in runs:
        assert [report["sync_tensor"]["values"] for report in reports] == [True, True]
    # A folder that holds an earlier run's rendezvous file would join its processes to a stale store.
    with pytest.raises(ValueError, match="must be empty"):
        launch(2, ["sync_tensor"], folder=folders[0])


def test_sync_tensor_joins_in_rank_order(ring2):
    for report in both(ring2, "sync_tensor"):
        assert report["shape"] == [2, 6] and report["values"]
        assert report["shape_neg"] == [5, 14, 3] and report["values_neg"]
        assert report["mesh_group"] == [0.0] * 3 + [1.0] * 3
        assert report["float_dim"].startswith("TypeError") and report["empty"].startswith("ValueError")


def test_shared_seed(ring2):
    for report in both(ring2, "seed"):
        # Absent, None, a direct call of the object and the `rank` keyword: process 0's draw plus 2**63.
        for case, seen in report["seeds"].items():
            assert seen == {"seed": report["expected"], "keywords": []}, case
        assert report["passed_through"]
        assert report["float_world"] == ["TypeError: The parameter `world_size` must be of type int, not float "
                                         "(in wrap_pipeline_call).",
                                         False]
        assert report["mismatch"] == ("ValueError: The pipeline call was wrapped for 3 processes, but the default "
                                      "process group has 2.")
        assert report["signature"] == "(prompt=None, generator=None, **kwargs)" and report["name"] == "__call__"
    assert both(ring2, "seed")[0]["expected"] >= 2**63


def test_ring_attention_context(ring2):
    for report in both(ring2, "context"):
        for key in [k for k in report if "/" in k] + ["gqa"]:
            assert report[key] <= TOLERANCE, key
        # torch's ring kernel ran every time it applies; gathered keys and values are exact.
        assert report["kernel_calls"] == 8 and report["gather_kernel_calls"] == 0
        for key in ("mask", "additive", "mask_causal", "three_dims", "cross", "load_balance"):
            assert report[key] <= TOLERANCE, key
        assert report["load_balance_kernel_calls"] == 0
        assert report["restored"] and report["restored_after_error"] and report["restored_after_twice"]
        assert report["propagated"] == "KeyError: 'inside'"
        assert report["twice"] == "ValueError: This RingDistributedContext is already entered."


def test_flux_forward_matches_unsharded(ring2):
    slices = []
    for report in both(ring2, "flux_forward"):
        assert report["errors"]["kernel"] <= TOLERANCE and report["errors"]["gathered"] <= TOLERANCE
        assert report["kernel_calls"] == {"kernel": 3, "gathered": 0}  # one per attention of the 1 + 2 blocks
        assert report["same_on_all"] and report["tuple"] == "tuple"
        assert report["object"] == "Transformer2DModelOutput" and report["object_error"] <= TOLERANCE
        assert report["signature"] and report["name"] == "forward" and report["inner_is_class_forward"]
        assert report["odd"] == ("ValueError: Ring attention over 2 processes needs `encoder_hidden_states` to have a "
                                 "multiple of 2 tokens along dimension 1; it has 7.")
        assert report["after_odd"] <= TOLERANCE
        assert report["nones"] == [True, True, True]
        slices.append(report["slices"])
    for rank, seen in enumerate(slices):
        assert seen["hidden"] == seen["img_ids"] == [4.0 * rank + i for i in range(4)]
        assert seen["text"] == seen["txt_ids"] == [2.0 * rank, 2.0 * rank + 1]
        assert seen["extra"] == "extra" and seen["keywords"] == ["img_ids", "timestep", "txt_ids"]
        assert seen["result_len"] == 2 and seen["gathered"] == [1, 8, 16] and seen["second_is_local"]


def test_flux_plain_function_on_the_instance(ring2):
    for report in both(ring2, "flux_inner"):
        assert report == {"plain_is_inner": True, "seen": [4], "gathered": [1, 8, 2], "seconds": report["seconds"]}


def test_wan_blocks_match_unsharded(ring2):
    for report in both(ring2, "wan_forward"):
        assert report["errors"]["kernel"] <= TOLERANCE and report["errors"]["gathered"] <= TOLERANCE
        assert report["kernel_calls"] == {"kernel": 3, "gathered": 0}  # self-attention; text attention is local
        assert report["same_on_all"] and report["original_forward"] and report["names"] == ["forward"] * 3
        assert report["signature"].startswith("(hidden_states: torch.Tensor, encoder_hidden_states")
        assert report["second_block_tokens"] == [16, 16]  # cut once, by the first block
        assert report["compiled_error"] <= TOLERANCE and report["compiled_calls"] == [4, 4]
        assert report["block_call"] == [16, True, True, [16, 16]]
        assert report["copy_error"] <= TOLERANCE and report["single_error"] <= TOLERANCE
        assert report["odd"].startswith("ValueError: Ring attention over 2 processes needs `hidden_states`")
        assert report["after_odd"] <= TOLERANCE


def test_flux_pipeline_generates_the_single_process_image(ring2):
    for report in both(ring2, "flux_pipeline"):
        assert report["seeded_error"] <= TOLERANCE
        assert report["unseeded_error"] <= TOLERANCE and report["unseeded_same_on_all"]
        # "auto" caching applied first: the cache holds each process's slice; 2 of 3 steps computed, 8 tokens each.
        assert report["inner_is_cache_hook"] and report["cached_error"] <= TOLERANCE
        assert report["cached_tokens"] == [8, 8] and report["cached_vs_uncached"] > 100 * TOLERANCE
        assert report["taylor_error"] <= TOLERANCE
        assert report["twice"] == "ValueError: ring_attn was already applied to this pipeline."
        assert report["twice_unchanged"]


def test_wan_pipeline_generates_the_single_process_video(ring2):
    for report in both(ring2, "wan_pipeline"):
        assert report["error"] <= TOLERANCE and report["same_on_all"]


def test_apply_in_a_ring(ring2):
    for rank, report in enumerate(both(ring2, "apply")):
        assert report["checks"] == [False, False, True]  # no transformer, None, a FLUX subclass
        assert report["unsupported"].startswith("ValueError: Unsupported transformer type: ")
        assert report["untouched"]
        assert report["returned"] and report["call_hooked"]
        assert report["options"] == [False, False, "ALL_GATHER"]
        # kind, world size, whole configuration, rank, the pipeline's cache helper handed on, None handed on
        assert report["wraps"] == [["flux", 2, True, rank, False, True], ["flux", 2, True, rank, True, False],
                                   ["wan", 2, True, rank, False, False]]
        assert report["twice"] == "ValueError: ring_attn was already applied to this pipeline."


def test_no_process_group_outlives_the_job(ring2):
    # The smashed FLUX pipeline is kept to the end of each process, past `destroy_process_group`: by the time the
    # interpreter shuts down, no gloo thread runs (a gloo group torn down inside shutdown now and then aborts a
    # process whose work is done). Neither the ring's mesh nor torch's functional-collective module keeps the group.
    for report in ring2:
        assert report["_exit"] == {"gloo_threads": [], "kept": 1}


def test_release_destroyed_groups_resets_only_stale_group_defaults(monkeypatch):
    import sys
    import types

    import torch.distributed as dist

    destroyed = dist.ProcessGroup(dist.HashStore(), 0, 1)
    fake = types.ModuleType("torch.distributed.nn.functional")

    def collective(tensor, src=0, group=destroyed, op="sum"):
        return group

    def untouched(tensor, group=None, scale=2.0):
        return group

    fake.collective, fake.untouched, fake.not_a_function, fake.holder = collective, untouched, destroyed, [destroyed]
    monkeypatch.setitem(sys.modules, "torch.distributed.nn.functional", fake)
    ring._release_destroyed_groups()
    assert collective.__defaults__ == (0, None, "sum") and collective(None) is None
    assert untouched.__defaults__ == (None, 2.0)
    assert fake.not_a_function is destroyed and fake.holder == [destroyed]
    # The group the job runs on stays.
    dist.init_process_group("gloo", store=dist.HashStore(), rank=0, world_size=1)
    try:
        current = dist.group.WORLD

        def live(tensor, group=current):
            return group

        fake.live = live
        ring._release_destroyed_groups()
        assert live.__defaults__[0] is current
    finally:
        dist.destroy_process_group()
    # Nothing to do without the module.
    monkeypatch.delitem(sys.modules, "torch.distributed.nn.functional")
    assert ring._release_destroyed_groups() is None


# ---------------------------------------------------------------------------------------------------------------
# Processes that call differently: agreed on before the first collective, refused alike on every process


BIG = torch.arange(4 * 40 * 8, dtype=torch.float32).reshape(4, 40, 8) / 7


def _changed_element():
    t = BIG.clone()
    t[3, 39, 7] += 1e-3
    return t


def _swapped_rows():
    t = BIG.clone()
    t[0, [0, 1]] = t[0, [1, 0]]
    return t


def _fn():
    pass


@pytest.mark.parametrize("a, b, same", [
    ({"x": 1, "y": "cat"}, {"y": "cat", "x": 1}, True),
    ({"d": {"a": 1, "b": [2.5, None]}}, {"d": {"b": [2.5, None], "a": 1}}, True),
    ({"t": BIG}, {"t": BIG.clone()}, True),
    ({"t": BIG}, {"t": BIG.transpose(0, 1).contiguous().transpose(0, 1)}, True),  # strides do not count
    ({"t": BIG.bfloat16()}, {"t": BIG.bfloat16().clone()}, True),
    ({"device": torch.device("cpu"), "f": _fn}, {"device": torch.device("meta"), "f": _fn}, True),
    ({"g": torch.Generator().manual_seed(3)}, {"g": torch.Generator().manual_seed(3)}, True),
    ({"t": BIG}, {"t": _changed_element()}, False),
    ({"t": BIG}, {"t": _swapped_rows()}, False),
    ({"t": BIG}, {"t": BIG.double()}, False),
    ({"t": BIG}, {"t": BIG.reshape(8, 20, 8)}, False),
    ({"t": torch.tensor([0.5])}, {"t": torch.tensor([0.25])}, False),
    ({"x": 1}, {"x": 1.0}, False),
    ({"x": 1}, {"x": True}, False),
    ({"x": "a" * 200}, {"x": "a" * 199 + "b"}, False),
    ({"g": torch.Generator().manual_seed(3)}, {"g": torch.Generator().manual_seed(4)}, False),
    ({"x": 1}, {"x": 1, "y": None}, False),
], ids=["name order", "key order", "equal tensor", "strides", "bfloat16", "device", "generator", "one element",
        "swapped rows", "dtype", "shape", "small tensor values", "int and float", "int and bool", "long string",
        "generator seed", "an extra entry"])
def test_fingerprint_tells_apart_what_changes_a_call(a, b, same):
    assert (fingerprint(a) == fingerprint(b)) is same
    assert all(isinstance(name, str) and isinstance(text, str) for name, text in fingerprint(a))


def test_fingerprint_checksum_does_not_depend_on_threads():
    # A float sum would depend on how the reduction is split over threads; processes may run with different counts.
    big = torch.randn(1, 4096, 256, generator=torch.Generator().manual_seed(0))
    threads = torch.get_num_threads()
    try:
        torch.set_num_threads(1)
        one = fingerprint({"t": big})
        torch.set_num_threads(4)
        four = fingerprint({"t": big})
    finally:
        torch.set_num_threads(threads)
    assert one == four and "#" in one[0][1]


def test_agree_without_a_ring_and_with_bad_arguments():
    # This test process belongs to no process group: nothing to agree on, the own seed comes back.
    assert agree(fingerprint({"x": 1}), "pipeline call", 5) == 5 and agree([], "call") == 0
    with pytest.raises(TypeError, match="fingerprint"):
        agree([("x", 1)], "call")
    with pytest.raises(TypeError, match="fingerprint"):
        agree({"x": "1"}, "call")
    with pytest.raises(TypeError, match="seed"):
        agree([], "call", 1.0)


PREFIX = "ValueError: Ring attention needs the same {} on every process, and every process refuses this one {}: "
# What is agreed on, and when: a pipeline call and a forward of its own before anything runs; the transformer's
# input inside a pipeline call with the first forward's gather, before anything is returned.
CALL, INPUT, CARRIED = ("pipeline call", "before it runs"), ("transformer input", "before it runs"), (
    "transformer input", "before it returns")
F32 = "tensor torch.float32 "


@pytest.mark.parametrize("scenario, case, what, fields", [
    # {field: (the start of rank 0's description, of rank 1's)}; the table's first rows are the reported faults.
    ("mismatch_flux", "pipeline/size", CALL, {"height": ("32", "64")}),
    ("mismatch_flux", "pipeline/sequence", CALL, {"max_sequence_length": ("32", "16")}),
    ("mismatch_flux", "pipeline/prompt", CALL, {"prompt": ("'a red square'", "'a blue square'")}),
    ("mismatch_flux", "pipeline/size_seeded", CALL, {"height": ("32", "64")}),
    ("mismatch_flux", "pipeline/steps", CALL, {"num_inference_steps": ("2", "3")}),
    ("mismatch_flux", "pipeline/generator", CALL, {"generator": ("Generator(seed=0)", "None")}),
    ("mismatch_flux", "pipeline/seeds", CALL, {"generator": ("Generator(seed=0)", "Generator(seed=1)")}),
    ("mismatch_flux", "models", CALL, {"transformer.attention_head_dim": ("16", "8"),
                                       "transformer.num_attention_heads": ("2", "4"),
                                       "transformer.axes_dims_rope": ("(4, 6, 6)", "(4, 2, 2)")}),
    ("mismatch_flux", "embeddings", CARRIED, {"encoder_hidden_states": (F32 + "[1, 16, 32] #",) * 2}),
    ("mismatch_flux", "forward_size", INPUT, {"hidden_states": (F32 + "[1, 4, 64] #", F32 + "[1, 16, 64] #"),
                                              "img_ids": (F32 + "[4, 3] [[", F32 + "[16, 3] #")}),
    ("mismatch_flux", "forward_text", INPUT, {"encoder_hidden_states": (F32 + "[1, 8, 32] #",) * 2}),
    ("mismatch_wan", "pipeline/frames", CALL, {"num_frames": ("9", "5")}),
    ("mismatch_wan", "pipeline/sequence", CALL, {"max_sequence_length": ("16", "32")}),
    ("mismatch_wan", "embeddings", CARRIED, {"encoder_hidden_states": (F32 + "[1, 16, 32] #",) * 2}),
    ("mismatch_wan", "forward_size", INPUT, {"hidden_states": (F32 + "[1, 32, 32] #", F32 + "[1, 16, 32] #"),
                                             "rotary_emb": (f"({F32}[1, 32, 1, 16] #", f"({F32}[1, 16, 1, 16] #")}),
    ("mismatch_wan", "forward_text", INPUT, {"encoder_hidden_states": (F32 + "[1, 6, 32] #",) * 2}),
])
def test_differing_calls_are_refused_alike_on_every_process(ring2_mismatch, scenario, case, what, fields):
    messages = []
    for report in both(ring2_mismatch, scenario):
        for key in case.split("/"):
            report = report[key]
        messages.append(report)
    assert messages[0] == messages[1], "every process raises the same error"
    prefix = PREFIX.format(*what)
    assert messages[0].startswith(prefix) and messages[0].endswith("."), messages[0]
    differing = {}
    for entry in messages[0][len(prefix):-1].split("; "):
        name, first, second = re.fullmatch(r"`([\w.]+)`: (.*) on rank 0, (.*) on rank 1", entry).groups()
        differing[name] = (first, second)
    assert set(differing) == set(fields), messages[0]  # exactly what differs: no device, order or stride
    for name, (first, second) in differing.items():
        assert first != second and first.startswith(fields[name][0]) and second.startswith(fields[name][1])


def test_the_ring_goes_on_after_refusals(ring2_mismatch):
    for report in both(ring2_mismatch, "mismatch_flux"):
        # Arguments that bind alike agree, by position on one process and by keyword on the other.
        assert report["positional_error"] <= TOLERANCE
        assert report["forward_after"] <= TOLERANCE and report["after"] <= TOLERANCE and report["open_calls"] == 0
        # One exchange per pipeline call, with or without a generator; one per forward of its own.
        assert report["agreements"] == ["pipeline call", "pipeline call", "transformer input"]
    for report in both(ring2_mismatch, "mismatch_wan"):
        assert report["forward_after"] <= TOLERANCE and report["after"] <= TOLERANCE
