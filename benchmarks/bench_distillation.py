"""Distillation on tiny pipelines: recording, resumption, recorder overhead, the distiller's losses and memory.

Sections:
  - distillation: a teacher (tiny SD, tiny FLUX) is recorded over a few captions, then students are distilled
    toward the recording with `TextToImageDistiller.finetune`: the student equal to the teacher (its validation loss
    before distillation), a student whose trained bias is shifted by 0.2, and one whose denoiser weights all carry
    seeded noise (a chosen set of layers trained); validation loss before and after, median wall time of a
    training step, and whether two runs with the same seed give bit-identical weights;
  - resumption: a recording process is killed with SIGKILL in the middle of writing a sample file and started
    again; teacher calls of the resumed run against an uninterrupted one, and whether the folders are equal byte for
    byte;
  - recorder overhead: a whole pipeline call with and without the recorder enabled (rounds alternated), and the
    cost of one recorded call of a trivial module;
  - saved tensors: the peak count (and bytes) of tensors that autograd keeps alive during one training pass, for 1,
    half and all of the recorded calls active, against one backward over the whole pass.
Torch runs on one thread.

Run `python benchmarks/bench_distillation.py`; `run()` returns the rows and writes benchmarks/results/distillation.json.
"""

from __future__ import annotations

import json
import logging
import os
import pathlib
import platform
import signal
import statistics
import subprocess
import sys
import tempfile
import time

RESULTS = pathlib.Path(__file__).resolve().parent / "results" / "distillation.json"
ROOT = pathlib.Path(__file__).resolve().parent.parent
NAME = "bench_distill"
TRAIN, VAL, STEPS, EPOCHS = 6, 2, 4, 4


def _setup():
    import torch

    torch.set_num_threads(1)
    logging.getLogger("pytorch_lightning").setLevel(logging.ERROR)
    logging.getLogger("lightning.pytorch").setLevel(logging.ERROR)
    from velka.algorithms import register_algorithms
    from velka.algorithms.base import VelkaAlgorithmBase
    from velka_pro.algorithms.recovery.finetuners.caption_teacher import TextToImageDistiller

    class Probe(VelkaAlgorithmBase):
        algorithm_name, algorithm_group = NAME, "recoverer"

        def get_hyperparameters(self):
            return TextToImageDistiller.get_hyperparameters()

        def model_check_fn(self, model):
            return True

        def _apply(self, model, smash_config):
            return model

    register_algorithms({NAME: Probe})
    return torch


def _families():
    from tests import tiny_models as tm

    return {
        # builder, teacher call, trained bias, trained prefixes of the weight-noise row
        "SD": (lambda: tm.tiny_sd_pipeline(scheduler="ddim"), {"num_inference_steps": STEPS, "guidance_scale": 1.0},
               "conv_out.bias", ("conv_out", "up_blocks.1")),
        "FLUX": (tm.tiny_flux_pipeline, {"num_inference_steps": STEPS}, "proj_out.bias",
                 ("proj_out", "norm_out", "single_transformer_blocks.1")),
    }


def _denoiser(pipe):
    return pipe.unet if hasattr(pipe, "unet") else pipe.transformer


def _freeze_all_but(pipe, prefixes):
    import torch

    for component in pipe.components.values():
        if isinstance(component, torch.nn.Module):
            component.requires_grad_(False)
    for name, parameter in _denoiser(pipe).named_parameters():
        if name.startswith(prefixes):
            parameter.requires_grad_(True)


class _Messages(logging.Handler):
    def __init__(self):
        super().__init__(logging.INFO)
        self.lines = []

    def emit(self, record):
        self.lines.append(record.getMessage())


def _distil(torch, data, folder, student, lr, seed=3):
    """Distil `student` for EPOCHS epochs; (validation losses by label, median ms per training step)."""
    import pytorch_lightning as pl

    from velka import SmashConfig
    from velka.config.smash_config import SmashConfigPrefixWrapper
    from velka_pro.algorithms.recovery.finetuners import caption_teacher as ct

    config = SmashConfig(cache_dir=folder)
    config["recoverer"] = NAME
    for key, value in {"num_epochs": EPOCHS, "learning_rate": lr, "lr_decay": 1.0}.items():
        config[f"{NAME}_{key}"] = value
    config.add_data(data)

    times = []

    class StepTimer(pl.Callback):
        def on_train_batch_start(self, trainer, module, batch, batch_idx):
            self.start = time.perf_counter()

        def on_train_batch_end(self, trainer, module, outputs, batch, batch_idx):
            times.append(time.perf_counter() - self.start)

    trainer_class = ct.pl.Trainer

    def trainer(**kwargs):
        kwargs["callbacks"] = [*kwargs["callbacks"], StepTimer()]
        kwargs["enable_progress_bar"] = kwargs["enable_model_summary"] = False
        return trainer_class(**kwargs)

    messages = _Messages()
    logger = logging.getLogger("velka")
    logger.addHandler(messages)
    level = logger.level
    logger.setLevel(logging.INFO)
    ct.pl.Trainer = trainer
    try:
        from velka_pro.algorithms.recovery.finetuners.caption_teacher import TextToImageDistiller

        TextToImageDistiller.finetune(student, SmashConfigPrefixWrapper(config, f"{NAME}_"), seed, NAME)
    finally:
        ct.pl.Trainer = trainer_class
        logger.removeHandler(messages)
        logger.setLevel(level)
    losses = {}
    for line in messages.lines:
        if " - validation loss: " in line:
            label = line.split(" - ")[1]
            losses[label] = float(line.rsplit(": ", 1)[1])
    return losses, 1000 * statistics.median(times)


def distillation_rows(torch, tmp):
    from tests import tiny_models as tm
    from velka.data.velka_datamodule import VelkaDataModule
    from velka_pro.data.teacher_samples import DiffusionDistillationDataModule

    prompts = list(tm._CORPUS)
    rows = []
    for family, (build, call, bias, prefixes) in _families().items():
        captions = VelkaDataModule(prompts[:TRAIN], prompts[TRAIN:TRAIN + VAL], [])
        start = time.perf_counter()
        data = DiffusionDistillationDataModule(build(), captions, tmp / family / "rec", seed=1,
                                               pipeline_kwargs=dict(call))
        record_s = time.perf_counter() - start
        calls = int(data.train_dataset[0][1].shape[0])

        same = build()
        _freeze_all_but(same, (bias,))
        same_losses, _ = _distil(torch, data, tmp / family / "same", same, 1e-2)

        def shifted():
            student = build()
            _freeze_all_but(student, (bias,))
            with torch.no_grad():
                dict(_denoiser(student).named_parameters())[bias].add_(0.2)
            return student

        def noisy():
            student = build()
            _freeze_all_but(student, prefixes)
            generator = torch.Generator().manual_seed(0)
            with torch.no_grad():
                for parameter in _denoiser(student).parameters():
                    if parameter.numel() > 1:
                        parameter.add_(0.05 * parameter.std() * torch.randn(parameter.shape, generator=generator))
            return student

        for case, make, lr in (("bias +0.2", shifted, 1e-2), ("weight noise 5 %", noisy, 1e-4)):
            weights = []
            for repeat in range(2):
                student = make()
                losses, step_ms = _distil(torch, data, tmp / family / f"{case}-{repeat}", student, lr)
                weights.append({n: p.detach().clone() for n, p in _denoiser(student).named_parameters()})
            identical = all(torch.equal(weights[0][n], weights[1][n]) for n in weights[0])
            trained = sum(p.numel() for p in _denoiser(student).parameters() if p.requires_grad)
            rows.append({
                "family": family, "case": case, "calls_per_caption": calls, "record_s_per_caption": record_s / (TRAIN + VAL),
                "loss_same_student": same_losses["before distillation"], "trained_parameters": trained,
                "loss_before": losses["before distillation"], "loss_after": losses[f"epoch {EPOCHS - 1}"],
                "ratio": losses[f"epoch {EPOCHS - 1}"] / losses["before distillation"], "step_ms": step_ms,
                "same_seed_bit_identical": identical,
            })
    return rows


def resumption_row(tmp):
    from tests import tiny_models as tm
    from tests.data import record_worker
    from velka_pro.data.teacher_samples import DiffusionDistillationDataModule

    pipeline_dir = tmp / "teacher"
    tm.tiny_sd_pipeline(scheduler="ddim").save_pretrained(pipeline_dir)
    killed, flag = tmp / "killed", tmp / "writing"
    worker = subprocess.Popen([sys.executable, "-m", "tests.data.record_worker", str(pipeline_dir), str(killed), "2",
                               str(flag)], cwd=ROOT, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    while not flag.exists():
        if worker.poll() is not None:
            raise RuntimeError("the recording worker ended early")
        time.sleep(0.05)
    os.kill(worker.pid, signal.SIGKILL)
    worker.wait()
    left = sorted(str(p.relative_to(killed)) for p in killed.rglob("*") if p.is_file())

    class Counting:
        def __init__(self, pipe):
            self.pipe, self.unet, self.calls = pipe, pipe.unet, 0

        _progress_bar_config = property(lambda self: self.pipe._progress_bar_config)

        def set_progress_bar_config(self, **kwargs):
            self.pipe.set_progress_bar_config(**kwargs)

        def __call__(self, prompt, **kwargs):
            self.calls += 1
            return self.pipe(prompt, **kwargs)

    resumed, fresh = Counting(record_worker.load_teacher(pipeline_dir)), Counting(record_worker.load_teacher(pipeline_dir))
    kwargs = dict(record_worker.PIPELINE_KWARGS)
    DiffusionDistillationDataModule(resumed, record_worker.captions(), killed, pipeline_kwargs=dict(kwargs))
    DiffusionDistillationDataModule(fresh, record_worker.captions(), tmp / "fresh", seed=record_worker.SEED,
                                    pipeline_kwargs=dict(kwargs))
    files = lambda root: {str(p.relative_to(root)): p.read_bytes() for p in root.rglob("*") if p.is_file()}
    return {"left_by_the_kill": left, "teacher_calls_resumed": resumed.calls,
            "teacher_calls_uninterrupted": fresh.calls, "folders_equal": files(killed) == files(tmp / "fresh")}


def overhead_rows(torch, rounds=20):
    from tests import tiny_models as tm
    from velka_pro.data.teacher_samples import InternalStateCollectionHelper

    rows = []
    for family, build, call in (("SD", lambda: tm.tiny_sd_pipeline(scheduler="ddim"),
                                 {"num_inference_steps": 20, "guidance_scale": 7.5}),
                                ("FLUX", tm.tiny_flux_pipeline, {"num_inference_steps": 20})):
        pipe = build()
        recorder = InternalStateCollectionHelper(pipe)
        run = lambda: pipe("a photo of a cat", generator=torch.Generator().manual_seed(0), output_type="latent", **call)
        def plain_run():
            start = time.perf_counter()
            run()
            return time.perf_counter() - start

        def recorded_run():
            recorder.enable()
            start = time.perf_counter()
            recorder.new_sample()
            run()
            recorder.get_sample()
            elapsed = time.perf_counter() - start
            recorder.disable()
            return elapsed

        with torch.no_grad():
            run()
            plain, recorded = [], []
            for i in range(rounds):  # ABBA order, so drifts of a shared machine fall on both sides
                first, second = (plain_run, recorded_run) if i % 2 == 0 else (recorded_run, plain_run)
                a, b = first(), second()
                plain.append(a if first is plain_run else b)
                recorded.append(b if first is plain_run else a)
            calls = len(recorder.inputs)
        rows.append({"family": family, "denoiser_calls": calls, "plain_ms": 1000 * statistics.median(plain),
                     "recorded_ms": 1000 * statistics.median(recorded),
                     "ratio": statistics.median(r / p for r, p in zip(recorded, plain))})

    # One call of a trivial module, plain and recorded (the recorder's own cost).
    import types

    class Tiny(torch.nn.Module):
        def __init__(self):
            super().__init__()
            self.linear = torch.nn.Linear(8, 8)

        def forward(self, sample, return_dict=False):
            return (self.linear(sample),)

    tiny = Tiny()
    recorder = InternalStateCollectionHelper(types.SimpleNamespace(unet=tiny))
    x = torch.randn(2, 8)
    n = 20000

    def per_call():
        start = time.perf_counter()
        for _ in range(n):
            tiny(x)
        return (time.perf_counter() - start) / n * 1e6

    with torch.no_grad():
        plain_us = min(per_call() for _ in range(3))
        recorder.enable()
        recorder.new_sample()
        recorded_us = min((recorder.new_sample(), per_call())[1] for _ in range(3))
        recorder.disable()
    rows.append({"family": "Linear(8, 8)", "denoiser_calls": 1, "plain_ms": plain_us / 1000,
                 "recorded_ms": recorded_us / 1000, "ratio": recorded_us / plain_us})
    return rows


def saved_tensor_rows(torch):
    from velka_pro.algorithms.recovery.finetuners.caption_teacher import DistillerTL
    from velka_pro.data.teacher_samples import InternalStateCollectionHelper

    rows = []
    for family, (build, call, _, prefixes) in _families().items():
        call = {**call, "num_inference_steps": 8}
        teacher = build()
        recorder = InternalStateCollectionHelper(teacher)
        recorder.enable()
        recorder.new_sample()
        with torch.no_grad():
            teacher("a photo of a cat", generator=torch.Generator().manual_seed(4), **call)
        recorder.disable()
        inputs, targets = recorder.get_sample()
        n = inputs.shape[0]

        def peak_of(body):
            live, peak = [0, 0], [0, 0]

            class Held:
                def __init__(self, tensor):
                    self.tensor, self.size = tensor, tensor.numel() * tensor.element_size()
                    live[0] += 1
                    live[1] += self.size
                    peak[0], peak[1] = max(peak[0], live[0]), max(peak[1], live[1])

                def __del__(self):
                    live[0] -= 1
                    live[1] -= self.size

            with torch.autograd.graph.saved_tensors_hooks(Held, lambda held: held.tensor):
                body()
            return peak

        for active in (1, n // 2, n):
            student = build()
            _freeze_all_but(student, prefixes)
            module = DistillerTL(student, 0, 1, "AdamW", 1e-3, 1.0, 0, 0.0, 0, NAME, pipeline_kwargs=dict(call))
            module.manual_backward = lambda loss: loss.backward()
            steps = list(range(active))
            count, size = peak_of(lambda: module.forward("a photo of a cat", inputs, targets, 4, active_steps=steps))

            # The same student calls with one backward over the whole pass.
            def whole_pass():
                losses = []
                for k in steps:
                    args, kwargs = captured[k]
                    args, kwargs = module.latent_replacement_fn(inputs[k], args, dict(kwargs))
                    out = module.denoiser(*args, **kwargs)[0]
                    losses.append(torch.nn.functional.mse_loss(out, targets[k]))
                torch.stack(losses).mean().backward()

            captured = []
            hook = module.denoiser.register_forward_pre_hook(
                lambda m, args, kwargs: captured.append((args, kwargs)), with_kwargs=True)
            with torch.no_grad():
                student("a photo of a cat", generator=torch.Generator().manual_seed(4), **call)
            hook.remove()
            whole_count, whole_size = peak_of(whole_pass)
            rows.append({"family": family, "calls": n, "active": active, "peak_saved_tensors": count,
                         "peak_saved_mb": size / 2**20, "whole_pass_peak_saved_tensors": whole_count,
                         "whole_pass_peak_saved_mb": whole_size / 2**20})
    return rows


def format_tables(result) -> str:
    lines = ["distillation (validation loss = mean squared error of the student's calls against the teacher's)",
             "| pipeline | case | calls per caption | student = teacher | trained params | loss before | loss after "
             "| after / before | ms per step | same seed bit-identical |", "|" + "---|" * 10]
    for r in result["distillation"]:
        lines.append(f"| {r['family']} | {r['case']} | {r['calls_per_caption']} | {r['loss_same_student']:.3e} | "
                     f"{r['trained_parameters']} | {r['loss_before']:.3e} | {r['loss_after']:.3e} | "
                     f"{r['ratio']:.2f} | {r['step_ms']:.0f} | {'yes' if r['same_seed_bit_identical'] else 'NO'} |")
    resume = result["resumption"]
    lines += ["", f"resumption after SIGKILL: left {resume['left_by_the_kill']}; teacher calls resumed "
                  f"{resume['teacher_calls_resumed']} of {resume['teacher_calls_uninterrupted']}; folders equal byte "
                  f"for byte: {'yes' if resume['folders_equal'] else 'NO'}", "",
              "recorder overhead", "| pipeline | denoiser calls | plain ms | recorded ms | ratio |", "|---|---|---|---|---|"]
    for r in result["overhead"]:
        lines.append(f"| {r['family']} | {r['denoiser_calls']} | {r['plain_ms']:.3f} | {r['recorded_ms']:.3f} | "
                     f"{r['ratio']:.3f} |")
    lines += ["", "saved tensors alive during one training pass",
              "| pipeline | calls | active | peak saved tensors | peak MB | one backward per pass: tensors | MB |",
              "|---|---|---|---|---|---|---|"]
    for r in result["saved_tensors"]:
        lines.append(f"| {r['family']} | {r['calls']} | {r['active']} | {r['peak_saved_tensors']} | "
                     f"{r['peak_saved_mb']:.2f} | {r['whole_pass_peak_saved_tensors']} | "
                     f"{r['whole_pass_peak_saved_mb']:.2f} |")
    return "\n".join(lines)


def run():
    torch = _setup()
    with tempfile.TemporaryDirectory() as tmp:
        tmp = pathlib.Path(tmp)
        result = {
            "machine": platform.platform(), "torch_threads": torch.get_num_threads(),
            "distillation": distillation_rows(torch, tmp / "distil"),
            "resumption": resumption_row(tmp / "resume"),
            "overhead": overhead_rows(torch),
            "saved_tensors": saved_tensor_rows(torch),
        }
    RESULTS.parent.mkdir(parents=True, exist_ok=True)
    RESULTS.write_text(json.dumps(result, indent=2))
    print(format_tables(result))
    return result


if __name__ == "__main__":
    sys.path.insert(0, str(ROOT))
    run()
