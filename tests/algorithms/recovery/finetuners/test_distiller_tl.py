"""DistillerTL: construction, the distillation pass, the training and validation steps, epoch lines, optimisers."""

from __future__ import annotations

import dataclasses
import functools
import inspect
import logging
import random
import types

import pytest
import pytorch_lightning as pl
import torch
from diffusers.utils import BaseOutput
from pytorch_lightning.utilities.model_helpers import is_overridden

from tests import tiny_models as tm
from velka_pro.algorithms.recovery.finetuners import caption_teacher as ct
from velka_pro.algorithms.recovery.finetuners.caption_teacher import DistillerTL
from velka_pro.data.teacher_samples import InternalStateCollectionHelper

HOOKS = ["forward", "training_step", "validation_step", "on_train_epoch_end", "on_validation_epoch_end",
         "on_after_backward", "configure_optimizers"]
CALLS = 6  # denoiser calls of a recorded run: DDIM steps without guidance
KWARGS = {"num_inference_steps": CALLS, "guidance_scale": 1.0}
CAPTION, SEED = "a lighthouse on a rocky coast at sunset", 17


def sd(perturb: float = 0.0):
    """A tiny SD pipeline (DDIM, one denoiser call per step); `perturb` shifts its UNet's output convolution."""
    pipe = tm.tiny_sd_pipeline(scheduler="ddim")
    if perturb:
        with torch.no_grad():
            pipe.unet.conv_out.bias.add_(perturb)
    for component in pipe.components.values():
        if isinstance(component, torch.nn.Module):
            component.requires_grad_(False)
    pipe.unet.conv_out.requires_grad_(True)
    return pipe


@functools.lru_cache(maxsize=None)
def recording():
    """The teacher's recorded (inputs, outputs) of CAPTION: CALLS rows each."""
    teacher = sd()
    recorder = InternalStateCollectionHelper(teacher)
    recorder.enable()
    recorder.new_sample()
    with torch.no_grad():
        teacher(CAPTION, generator=torch.Generator().manual_seed(SEED), **KWARGS)
    recorder.disable()
    return recorder.get_sample()


def make(pipe=None, batch_size=0, accumulation=1, optimizer="AdamW", lr=1e-3, decay=1.0, warmup=0, wd=0.0, lora_r=0,
         recoverer="probe", **kwargs):
    kwargs.setdefault("pipeline_kwargs", dict(KWARGS))
    return DistillerTL(pipe if pipe is not None else sd(), batch_size, accumulation, optimizer, lr, decay, warmup, wd,
                       lora_r, recoverer, **kwargs)


def backward_recorder(module):
    """Stands in for Lightning's `manual_backward` outside a Trainer: records the scaled losses, back-propagates
    and calls `on_after_backward`, as Lightning does."""
    scaled = []

    def manual_backward(loss):
        scaled.append(loss.detach())
        loss.backward()
        module.on_after_backward()

    module.manual_backward = manual_backward
    return scaled


# --------------------------------------------------------------------------------------------------------
# Construction


def test_construction_and_lightnings_view(caplog):
    pipe = sd()
    kwargs = dict(KWARGS)
    with caplog.at_level(logging.INFO, logger="velka"):
        module = make(pipe, 3, 2, "Adam", 1, 0.5, 0, 0, 16, "rec", use_cpu_offloading=True, pipeline_kwargs=kwargs)
    assert isinstance(module, pl.LightningModule) and list(module.children()) == [pipe.unet]
    assert (module.learning_rate, module.lr_decay, module.weight_decay) == (1.0, 0.5, 0.0)
    assert all(type(v) is float for v in (module.learning_rate, module.lr_decay, module.weight_decay))
    assert (module.batch_size, module.gradient_accumulation_steps, module.optimizer_name, module.warmup_steps,
            module.lora_r, module.recoverer, module.use_cpu_offloading) == (3, 2, "Adam", 0, 16, "rec", True)
    assert module.pipeline is pipe and module.pipeline_kwargs is kwargs and module.denoiser is pipe.unet
    assert (module.num_previous_steps, module.train_losses, module.val_losses) == (0, [], [])
    assert module.automatic_optimization is False and isinstance(module.latent_replacement_fn, functools.partial)
    assert dict(module.hparams) == {"batch_size": 3, "gradient_accumulation_steps": 2, "optimizer_name": "Adam",
                                    "learning_rate": 1, "lr_decay": 0.5, "warmup_steps": 0, "weight_decay": 0,
                                    "lora_r": 16, "recoverer": "rec", "use_cpu_offloading": True,
                                    "pipeline_kwargs": kwargs}
    trainable = sum(p.numel() for p in pipe.unet.conv_out.parameters())
    assert f"rec - trainable parameters: {trainable}" in caplog.messages
    for hook in HOOKS:
        assert is_overridden(hook, module), hook
    for hook in ("test_step", "on_train_start", "predict_step"):
        assert not is_overridden(hook, module), hook
    assert inspect.getfullargspec(DistillerTL.training_step).args == ["self", "batch", "batch_idx"]


def test_default_pipeline_kwargs_are_fresh_per_module():
    first, second = DistillerTL(sd(), 0, 1, "AdamW", 1e-3, 1.0, 0, 0.0, 0, "a"), DistillerTL(sd(), 0, 1, "AdamW",
                                                                                                1e-3, 1.0, 0, 0.0, 0,
                                                                                                "b")
    first.pipeline_kwargs["guidance_scale"] = 3.0
    assert second.pipeline_kwargs == {} and inspect.signature(DistillerTL).parameters["pipeline_kwargs"].default == {}


@pytest.mark.parametrize(
    "kwargs, error, match",
    [
        ({"batch_size": True}, TypeError, "`batch_size`"),
        ({"accumulation": 1.0}, TypeError, "`gradient_accumulation_steps`"),
        ({"optimizer": None}, TypeError, "`optimizer_name`"),
        ({"lr": "fast"}, TypeError, "`learning_rate`"),
        ({"decay": None}, TypeError, "`lr_decay`"),
        ({"warmup": 2.0}, TypeError, "`warmup_steps`"),
        ({"lora_r": None}, TypeError, "`lora_r`"),
        ({"recoverer": b"r"}, TypeError, "`recoverer`"),
        ({"pipeline_kwargs": None}, TypeError, "`pipeline_kwargs`"),
        ({"accumulation": 0}, ValueError, "`gradient_accumulation_steps` must be at least 1, got 0"),
        ({"warmup": 10, "decay": 0.5}, ValueError,
         r"^Warmup steps and lr_decay cannot both be set for now\. `warmup_steps` is 10 and `lr_decay` 0\.5 \(it "
         r"defaults to 0\.5\)\. Set lr_decay to 1\.0 to warm up, or warmup_steps to 0 to decay the learning rate "
         r"every epoch\.(\n|$)"),
        ({"pipe": types.SimpleNamespace(unet=None, transformer=None)}, ValueError, "No denoiser attribute found"),
        ({"pipe": types.SimpleNamespace(unet=types.SimpleNamespace(forward=lambda sample: sample))}, ValueError,
         r"^Could not find the denoiser in the pipeline\.(\n|$)"),
    ],
)
def test_construction_refuses(kwargs, error, match):
    with pytest.raises(error, match=match):
        make(**kwargs)


# --------------------------------------------------------------------------------------------------------
# The distillation pass


def test_validation_pass_replays_the_teacher_exactly():
    inputs, targets = recording()
    pipe = sd()
    received = []
    step = pipe.scheduler.step
    pipe.scheduler.step = lambda model_output, *a, **k: received.append(model_output) or step(model_output, *a, **k)
    module = make(pipe)
    grad_mode = torch.is_grad_enabled()
    outputs, losses = module.forward(CAPTION, inputs, targets, SEED)

    assert outputs.shape == inputs.shape and losses.shape == (CALLS,)
    assert torch.equal(losses, torch.zeros(CALLS)) and torch.equal(outputs, targets)  # the student is the teacher
    assert [torch.equal(r, targets[k]) for k, r in enumerate(received)] == [True] * CALLS  # the pipeline follows it
    assert module.num_previous_steps == CALLS and "forward" not in pipe.unet.__dict__
    assert pipe.unet.conv_out.weight.grad is None and torch.is_grad_enabled() == grad_mode
    assert not outputs.requires_grad and not losses.requires_grad

    _, perturbed = make(sd(perturb=0.1)).forward(CAPTION, inputs, targets, SEED)
    assert bool((perturbed > 0).all())


def counting_forward(pipe):
    """Counts the calls of the student's own forward (installed as the forward the pass saves)."""
    calls = []
    own = pipe.unet.forward

    @functools.wraps(own)
    def forward(*args, **kwargs):
        calls.append(torch.is_grad_enabled())
        return own(*args, **kwargs)

    pipe.unet.forward = forward
    return calls, forward


@pytest.mark.parametrize("active, divisor", [([2, 5], 8), ([1, 99], 8), ([4], 4)])
def test_training_pass_learns_at_the_active_calls_only(active, divisor):
    inputs, targets = recording()
    pipe = sd(perturb=0.1)
    calls, own = counting_forward(pipe)
    received = []
    step = pipe.scheduler.step
    pipe.scheduler.step = lambda model_output, *a, **k: received.append(model_output) or step(model_output, *a, **k)
    module = make(pipe, accumulation=4)
    scaled = backward_recorder(module)
    outputs, losses = module.forward(CAPTION, inputs, targets, SEED, active_steps=active)

    reached = [k for k in active if k < CALLS]
    assert calls == [True] * len(reached)  # the student ran only there, recording gradients
    assert outputs.shape == (len(reached), *inputs.shape[1:]) and losses.shape == (len(reached),)
    assert [float(s) for s in scaled] == pytest.approx([float(l) / divisor for l in losses])  # unreached entries count
    assert pipe.unet.conv_out.weight.grad is not None and pipe.unet.conv_out.weight.grad.abs().sum() > 0
    assert len(received) == CALLS and all(torch.equal(r, targets[k]) for k, r in enumerate(received))
    assert pipe.unet.__dict__["forward"] is own  # the saved forward is back, exactly


def test_live_saved_tensors_do_not_grow_with_the_active_calls():
    inputs, targets = recording()
    peaks = []
    for active in ([0], list(range(CALLS))):
        module = make(sd(perturb=0.1))
        backward_recorder(module)
        live, peak = [0], [0]

        class Held:
            def __init__(self, tensor):
                self.tensor = tensor
                live[0] += 1
                peak[0] = max(peak[0], live[0])

            def __del__(self):
                live[0] -= 1

        with torch.autograd.graph.saved_tensors_hooks(Held, lambda held: held.tensor):
            module.forward(CAPTION, inputs, targets, SEED, active_steps=active)
        peaks.append(peak[0])
        assert live[0] == 0
    assert peaks[0] == peaks[1] > 0


@dataclasses.dataclass
class StandInOutput(BaseOutput):
    sample: torch.Tensor


class StandInDenoiser(torch.nn.Module):
    def __init__(self):
        super().__init__()
        self.weight = torch.nn.Parameter(torch.tensor(1.5))

    def forward(self, sample: torch.Tensor, return_dict: bool = True) -> StandInOutput:
        out = sample * self.weight
        return StandInOutput(sample=out) if return_dict else (out,)


class LoopPipeline:
    """Calls its denoiser `calls` times, passing `return_dict` as configured (absent when `mode` is None)."""

    def __init__(self, mode, calls=3):
        self.unet, self.mode, self.calls, self.received = StandInDenoiser(), mode, calls, []
        self.components = {"unet": self.unet, "text_encoder": torch.nn.Linear(1, 1)}

    def set_progress_bar_config(self, **kwargs):
        self.bar = kwargs

    def __call__(self, prompt, generator=None):
        latent = torch.randn(2, generator=generator)
        for _ in range(self.calls):
            kwargs = {} if self.mode is None else {"return_dict": self.mode}
            out = self.unet(latent, **kwargs)
            self.received.append(out)
            latent = out.sample if isinstance(out, BaseOutput) else out[0]
        return latent


@pytest.mark.parametrize("mode, kind", [(True, StandInOutput), (False, tuple), (None, tuple), (1, StandInOutput)])
def test_what_the_pipeline_receives(monkeypatch, mode, kind):
    lookups = []
    find = ct.utils.get_denoiser_output_class
    monkeypatch.setattr(ct.utils, "get_denoiser_output_class", lambda d: lookups.append(d) or find(d))
    pipe = LoopPipeline(mode)
    module = make(pipe, pipeline_kwargs={})
    inputs, targets = torch.randn(3, 2), torch.randn(3, 2)
    outputs, losses = module.forward("caption", inputs, targets, 1)
    assert [type(r) for r in pipe.received] == [kind] * 3
    assert all(torch.equal(r[0], targets[k]) for k, r in enumerate(pipe.received))
    assert torch.allclose(outputs, inputs * 1.5) and losses.shape == (3,)
    assert lookups == ([pipe.unet] if kind is StandInOutput else [])  # looked up once, then kept
    module.forward("caption", inputs, targets, 1)
    assert len(lookups) <= 1


def test_offloading_happens_around_active_student_calls_only(monkeypatch):
    moves = []
    monkeypatch.setattr(ct.utils, "move_secondary_components", lambda pipe, device: moves.append(str(device)))
    pipe = LoopPipeline(True, calls=4)
    module = make(pipe, pipeline_kwargs={}, use_cpu_offloading=True)
    module._device = torch.device("meta")  # the module's device, told apart from "cpu"
    backward_recorder(module)
    inputs, targets = torch.randn(4, 2), torch.randn(4, 2)
    module.forward("caption", inputs, targets, 1, active_steps=[1, 2])
    # Off the device before each active call, back after its backward: the trailing inactive call (and the rest of
    # the pipeline's run) finds the components in place.
    assert moves == ["cpu", "meta", "cpu", "meta"]
    moves.clear()
    module.forward("caption", inputs, targets, 1)
    assert moves == []  # an evaluation pass moves nothing


def test_a_failed_pass_leaves_no_hook_and_the_grad_mode(monkeypatch):
    pipe = LoopPipeline(True)
    module = make(pipe, pipeline_kwargs={})
    backward_recorder(module)

    def failing(loss):
        assert torch.is_grad_enabled()
        raise RuntimeError("backward failed")

    module.manual_backward = failing
    inputs, targets = torch.randn(3, 2), torch.randn(3, 2)
    with torch.no_grad():
        with pytest.raises(RuntimeError, match="backward failed"):
            module.forward("caption", inputs, targets, 1, active_steps=[0])
        assert not torch.is_grad_enabled()
    assert "forward" not in pipe.unet.__dict__
    with pytest.raises(IndexError):  # more calls than recorded rows
        module.forward("caption", inputs[:2], targets[:2], 1)
    assert "forward" not in pipe.unet.__dict__
    with pytest.raises(RuntimeError):  # no active call reached: nothing to stack
        module.forward("caption", inputs, targets, 1, active_steps=[])
    assert "forward" not in pipe.unet.__dict__


@pytest.mark.parametrize(
    "args, kwargs, error, match",
    [
        ((1, "x"), {}, TypeError, "`caption`"),
        (("c", True), {}, TypeError, "`seed`"),
        (("c", 1), {"active_steps": (0, 1)}, TypeError, "`active_steps`"),
        (("c", 2**70), {}, OverflowError, None),
    ],
)
def test_pass_refuses_bad_arguments(args, kwargs, error, match):
    pipe = LoopPipeline(True)
    module = make(pipe, pipeline_kwargs={})
    module.num_previous_steps = 5
    caption, seed = args
    with pytest.raises(error, match=match):
        module.forward(caption, torch.zeros(3, 2), torch.zeros(3, 2), seed, **kwargs)
    assert module.num_previous_steps == 5 and "forward" not in pipe.unet.__dict__ and pipe.received == []


def test_a_generator_in_the_pipeline_kwargs_is_refused():
    pipe = LoopPipeline(True)
    module = make(pipe, pipeline_kwargs={"generator": None})
    with pytest.raises(TypeError, match="multiple values for keyword argument 'generator'"):
        module.forward("c", torch.zeros(3, 2), torch.zeros(3, 2), 1)
    assert pipe.received == [] and "forward" not in pipe.unet.__dict__


# --------------------------------------------------------------------------------------------------------
# Steps with a stand-in trainer and optimiser


class Events(list):
    def optimizer(self):
        return types.SimpleNamespace(zero_grad=lambda: self.append("zero_grad"), step=lambda: self.append("step"))

    def schedule(self, name):
        return types.SimpleNamespace(step=lambda: self.append(name))


def stepped(pipe=None, batches=10, accumulation=4, batch_size=0, offloading=False, schedules=("step", "epoch")):
    """A module outside a Trainer whose steps record what they do; `forward` returns fixed losses."""
    events = Events()
    module = make(pipe or LoopPipeline(True), batch_size=batch_size, accumulation=accumulation, pipeline_kwargs={},
                  use_cpu_offloading=offloading)
    module.trainer = types.SimpleNamespace(
        is_last_batch=False, sanity_checking=False, global_step=0, precision="32-true",
        lr_scheduler_configs=[types.SimpleNamespace(interval=i, scheduler=events.schedule(i)) for i in schedules],
    )
    module.optimizers = events.optimizer
    module.clip_gradients = lambda optimizer, **kwargs: events.append(("clip", tuple(sorted(kwargs.items()))))
    module.log = lambda name, value: events.append(("log", name))
    module.passes = []

    def forward(caption, inputs, targets, seed, active_steps=None):
        module.passes.append((caption, seed, active_steps))
        events.append("pass")
        return torch.zeros(2), torch.tensor([1.0, 3.0])

    module.forward = forward
    return module, events


def batch(steps=5, captions=("a cat",)):
    n = len(captions)
    return (list(captions), torch.zeros(n, steps, 2), torch.ones(n, steps, 2), [7] * n)


def test_accumulation_windows():
    module, events = stepped()
    per_batch = []
    for index in range(10):
        module.trainer.is_last_batch = index == 9
        out = module.training_step(batch(), index)
        per_batch.append([e for e in events if e != ("log", "train_loss") and e != "pass"])
        events.clear()
        assert float(out["loss"]) == 2.0
    clip = ("clip", (("gradient_clip_algorithm", "norm"), ("gradient_clip_val", 1.0)))
    window_end = [clip, "step", "step"]  # clip, optimiser step, warmup-interval schedule
    assert per_batch == [["zero_grad"], [], [], window_end, ["zero_grad"], [], [], window_end, ["zero_grad"],
                         window_end + ["epoch"]]
    assert [float(l) for l in module.train_losses] == [2.0] * 10
    assert module.pipeline.bar == {"disable": True}


def test_accumulation_of_one_and_the_offloading_move(monkeypatch):
    moves = []
    monkeypatch.setattr(ct.utils, "move_secondary_components", lambda pipe, device: moves.append(str(device)))
    module, events = stepped(accumulation=1, offloading=True, schedules=())
    module._device = torch.device("meta")
    module.training_step(batch(), 0)
    module.training_step(batch(), 1)
    assert [e for e in events if isinstance(e, str)] == ["zero_grad", "pass", "step", "zero_grad", "pass", "step"]
    assert moves == ["meta", "meta"]  # the components come to the device before every pass


@pytest.mark.parametrize("batch_size, steps", [(0, 5), (3, 5), (5, 5), (99, 5), (-1, 4)])
def test_trained_steps(batch_size, steps):
    module, _ = stepped(batch_size=batch_size)
    random.seed(4)
    module.training_step(batch(steps), 0)
    ((caption, seed, active),) = module.passes
    assert (caption, seed) == ("a cat", 7)
    if batch_size <= 0:
        assert active == list(range(steps))
    else:
        random.seed(4)
        assert active == random.sample(range(steps), min(batch_size, steps))
        assert len(set(active)) == len(active) == min(batch_size, steps)


@pytest.mark.parametrize(
    "bad, index, error",
    [(list(batch()), 0, TypeError), (batch()[:3], 0, ValueError), (batch(captions=("a", "b")), 0, AssertionError),
     (batch(), True, TypeError)],
    ids=["list", "three-items", "two-captions", "bool-index"],
)
def test_bad_batches_change_nothing(bad, index, error):
    module, events = stepped()
    with pytest.raises(error):
        module.training_step(bad, index)
    assert events == [] and module.train_losses == []
    if error is not TypeError:
        with pytest.raises(error):
            module.validation_step(bad, 0)
        assert module.val_losses == []


def test_validation_step():
    module, events = stepped()
    out = module.validation_step([["a cat"], torch.zeros(1, 5, 2), torch.ones(1, 5, 2), [3]], 0)
    assert float(out["loss"]) == 2.0 and module.passes == [("a cat", 3, None)]
    assert events == ["pass", ("log", "validation_loss")] and len(module.val_losses) == 1
    assert module.pipeline.bar == {"disable": True}


def test_epoch_lines(caplog):
    module, _ = stepped()
    module.recoverer = "text_to_image_distillation_lora"
    module.trainer.current_epoch = 2  # Lightning's `current_epoch` reads the trainer
    with caplog.at_level(logging.INFO, logger="velka"):
        module.train_losses.extend([torch.tensor(0.0100), torch.tensor(0.0150)])
        module.on_train_epoch_end()
        module.val_losses.append(torch.tensor(0.0125))
        module.on_validation_epoch_end()  # global step 0: before the first optimiser step
        module.trainer.global_step = 3
        module.val_losses.append(torch.tensor(0.0125))
        module.on_validation_epoch_end()
        module.trainer.sanity_checking = True
        module.val_losses.append(torch.tensor(5.0))
        module.on_validation_epoch_end()
        module.trainer.sanity_checking = False
        module.on_validation_epoch_end()  # nothing collected: no line
        module.on_train_epoch_end()
    assert [m for m in caplog.messages if "loss" in m] == [
        "text_to_image_distillation_lora - epoch 2 - train loss: 1.250e-02",
        "text_to_image_distillation_lora - before distillation - validation loss: 1.250e-02",
        "text_to_image_distillation_lora - epoch 2 - validation loss: 1.250e-02",
    ]
    assert module.train_losses == [] and module.val_losses == []


# --------------------------------------------------------------------------------------------------------
# Optimisers and schedules


def configured(optimizer="AdamW", precision="32-true", decay=1.0, warmup=0, device="cpu", lr=1e-3):
    module, _ = stepped(pipe=sd())
    module.optimizer_name, module.lr_decay, module.warmup_steps, module.learning_rate = optimizer, decay, warmup, lr
    module.trainer.precision = precision
    module._device = torch.device(device)  # what Lightning's `device` reports
    return module


@pytest.mark.parametrize(
    "precision, eps", [(16, 1e-7), ("16", 1e-7), ("16-true", 1e-7), ("bf16-true", 1e-8), ("32", 1e-8)]
)
def test_optimizer_keywords_follow_the_precision(precision, eps):
    (optimizer,), schedules = configured(precision=precision).configure_optimizers()
    assert type(optimizer) is torch.optim.AdamW and schedules == []
    group = optimizer.param_groups[0]
    assert (group["eps"], group["lr"], group["weight_decay"]) == (eps, 1e-3, 0.0)
    assert len(group["params"]) == 2  # the trainable output convolution, weight and bias


def test_optimizer_choice_and_fallbacks(monkeypatch, caplog):
    module = configured("AdamW8bit")
    caplog.clear()
    with caplog.at_level(logging.WARNING, logger="velka"):
        (optimizer,), _ = module.configure_optimizers()
    assert type(optimizer) is torch.optim.AdamW
    assert caplog.messages == ["AdamW8bit is not supported on CPU, continuing with AdamW from torch."]
    caplog.clear()

    monkeypatch.setattr(ct, "AdamW8bit", None)
    module = configured("AdamW8bit", device="meta")
    caplog.clear()
    with caplog.at_level(logging.WARNING, logger="velka"):
        (optimizer,), _ = module.configure_optimizers()
    assert type(optimizer) is torch.optim.AdamW and caplog.messages == [
        "Recovery with AdamW8bit requires bitsandbytes to be installed, continuing with AdamW from torch."]
    caplog.clear()

    class EightBit(torch.optim.AdamW):
        pass

    monkeypatch.setattr(ct, "AdamW8bit", EightBit)
    (optimizer,), _ = configured("AdamW8bit", device="meta").configure_optimizers()
    assert type(optimizer) is EightBit

    module = configured("SGD", precision="16-true")
    caplog.clear()
    with caplog.at_level(logging.WARNING, logger="velka"):
        (optimizer,), _ = module.configure_optimizers()
    assert type(optimizer) is torch.optim.SGD and caplog.messages == ["Unused optimizer arguments: ['eps']"]
    (optimizer,), _ = configured("Adam").configure_optimizers()
    assert type(optimizer) is torch.optim.Adam


@pytest.mark.parametrize(
    "name, error, match",
    [("NoSuchOptimizer", AttributeError, "NoSuchOptimizer"), ("NotAnOptimizer", ValueError,
                                                              r"^Invalid optimizer: NotAnOptimizer(\n|$)"),
     ("lr_scheduler", TypeError, None)],
)
def test_optimizer_names_that_fail(monkeypatch, name, error, match):
    monkeypatch.setattr(torch.optim, "NotAnOptimizer", int, raising=False)
    with pytest.raises(error, match=match):
        configured(name).configure_optimizers()


def test_warmup_and_decay_schedules():
    module = configured(warmup=3, lr=0.3)
    (optimizer,), (schedule,) = module.configure_optimizers()
    assert list(schedule) == ["scheduler", "interval"] and schedule["interval"] == "step"
    rates = []
    for _ in range(5):
        rates.append(optimizer.param_groups[0]["lr"])
        optimizer.step()
        schedule["scheduler"].step()
    assert rates == pytest.approx([0.0, 0.1, 0.2, 0.3, 0.3])

    (optimizer,), (schedule,) = configured(decay=0.5, lr=0.4).configure_optimizers()
    assert schedule["interval"] == "epoch" and isinstance(schedule["scheduler"], torch.optim.lr_scheduler.ExponentialLR)
    optimizer.step()
    schedule["scheduler"].step()
    assert optimizer.param_groups[0]["lr"] == pytest.approx(0.2)

    module = configured()
    module.warmup_steps, module.lr_decay = 5, 0.9  # set after construction: still refused, before any optimiser
    with pytest.raises(ValueError, match=r"^Warmup steps and lr_decay cannot both be set for now\. `warmup_steps` is 5 "
                                         r"and `lr_decay` 0\.9 .*\. Set lr_decay to 1\.0 to warm up"):
        module.configure_optimizers()


OPTIMISED = r"""
import torch
from velka_pro.algorithms.recovery.finetuners.caption_teacher import DistillerTL
from velka_pro.data.teacher_samples import DiffusionDistillationDataModule

class Denoiser(torch.nn.Module):
    def forward(self, sample):
        return (sample,)

class Pipe:
    unet = Denoiser()

assert not __debug__
released = DiffusionDistillationDataModule.__new__(DiffusionDistillationDataModule)
released.pipeline = released.collection_helper = None
module = DistillerTL(Pipe(), 0, 1, "AdamW", 1e-3, 1.0, 0, 0.0, 0, "probe")
refused = []
for check in (lambda: released._prepare_one_sample("0.pt", "a cat", "train"),
              lambda: module.validation_step((["a", "b"], torch.zeros(2, 1), torch.zeros(2, 1), [1, 2]), 0)):
    try:
        check()
    except AssertionError as error:
        refused.append(str(error))
print(refused)
"""


def test_checks_stand_under_python_O():
    import subprocess
    import sys

    out = subprocess.run([sys.executable, "-O", "-c", OPTIMISED], capture_output=True, text=True, check=True)
    assert out.stdout.strip().splitlines()[-1] == str(
        ["prepare_one_sample() can only be called once.", "Distillation takes batches of one caption, got 2."])
