"""Recovery training on tiny models: does the loss fall, what does a step cost, and what does the C++ engine add.

Rows:
  - text-to-image finetuning (`TextToImageFinetuner.finetune`) of a tiny SD and a tiny FLUX pipeline on the seeded
    shape data set: denoising loss over a fixed evaluation set (seeded timesteps and noise, the untrained and the
    trained pipeline), median wall time of a training step (forward, backward, optimiser), peak resident memory of
    the process, parameters changed (trained) and bit-identical (frozen);
  - text-to-text finetuning (`TextToTextFinetuner.finetune`, trl's SFTTrainer) of a tiny causal LM with a locally
    trained tokenizer: language-model loss on the texts before and after, the model's mode and dtype;
  - engine overhead: the same training steps through `DenoiserTL` (C++) and through a pure-Python LightningModule
    doing the same work under the same Trainer, and through a bare PyTorch loop without Lightning.
Each finetuning runs in its own process (peak memory is per process). Torch runs on one thread.

Run `python benchmarks/bench_recovery.py`; `run()` returns the rows and writes benchmarks/results/recovery.json.
"""

from __future__ import annotations

import json
import multiprocessing
import pathlib
import platform
import statistics
import sys
import tempfile
import time

RESULTS = pathlib.Path(__file__).resolve().parent / "results" / "recovery.json"
EPOCHS, TRAIN, VAL, BATCH = 4, 32, 8, 4
ROUNDS = 4


def _setup():
    import torch

    torch.set_num_threads(1)
    import pytorch_lightning as pl

    from velka.algorithms import register_algorithms
    from velka.algorithms.base import VelkaAlgorithmBase
    from velka_pro.algorithms.recovery.finetuners.caption_trainer import TextToImageFinetuner
    from velka_pro.algorithms.recovery.finetuners.prose_trainer import TextToTextFinetuner

    def probe(name, finetuner):
        class Probe(VelkaAlgorithmBase):
            algorithm_name, algorithm_group = name, "recoverer"

            def get_hyperparameters(self):
                return finetuner.get_hyperparameters()

            def model_check_fn(self, model):
                return True

            def _apply(self, model, smash_config):
                return model

        return Probe

    register_algorithms({"bench_t2i": probe("bench_t2i", TextToImageFinetuner),
                         "bench_t2t": probe("bench_t2t", TextToTextFinetuner)})
    return torch, pl


def _peak_rss_mb() -> float:
    import resource

    return resource.getrusage(resource.RUSAGE_SELF).ru_maxrss / 1024.0


class _StepTimer:
    """A Lightning callback timing every training batch (forward, backward, optimiser step)."""

    def __new__(cls):
        import pytorch_lightning as pl

        class StepTimer(pl.Callback):
            def __init__(self):
                self.times, self._start = [], 0.0

            def on_train_batch_start(self, trainer, module, batch, batch_idx):
                self._start = time.perf_counter()

            def on_train_batch_end(self, trainer, module, outputs, batch, batch_idx):
                self.times.append(time.perf_counter() - self._start)

        return StepTimer()


def _eval_loss(pipe, data) -> float:
    """Mean denoising loss over `data` with the validation seeds of a fresh training module (same for every call)."""
    import torch

    from velka.data.collate import image_generation_collate
    from velka_pro.algorithms.recovery.finetuners.caption_trainer import DenoiserTL

    module = DenoiserTL(pipe, "AdamW", 1e-4, 0.0, "bench")
    module.log = lambda *args, **kwargs: None
    losses = []
    with torch.no_grad():
        for index in range(0, len(data), BATCH):
            batch = image_generation_collate([data[i] for i in range(index, min(index + BATCH, len(data)))])
            losses.append(module.validation_step(batch, index // BATCH)["loss"].item())
    return statistics.fmean(losses)


def _text_to_image(family: str) -> dict:
    torch, pl = _setup()
    from tests import tiny_models as tm
    from tests.tiny_data import ShapesDataset
    from velka import SmashConfig
    from velka.config.smash_config import SmashConfigPrefixWrapper
    from velka_pro.algorithms.recovery.finetuners import caption_trainer as ct

    pipe = {"sd": tm.tiny_sd_pipeline, "flux": tm.tiny_flux_pipeline}[family]()
    for component in pipe.components.values():
        if isinstance(component, torch.nn.Module):
            component.requires_grad_(False)
    denoiser = getattr(pipe, "unet", None) or pipe.transformer
    trained_prefixes = {"sd": ("conv_out", "up_blocks.1"), "flux": ("norm_out", "proj_out", "single_transformer_blocks.1")}[family]
    for name, parameter in denoiser.named_parameters():
        parameter.requires_grad_(name.startswith(trained_prefixes))
    before = {name: p.detach().clone() for name, p in pipe.transformer.named_parameters()} if family == "flux" else {
        name: p.detach().clone() for name, p in pipe.unet.named_parameters()}
    frozen_before = [p.detach().clone() for p in pipe.vae.parameters()]
    train, val = ShapesDataset(TRAIN, 64, seed=0), ShapesDataset(VAL, 64, seed=1)

    timer = _StepTimer()

    class TimedTrainer(pl.Trainer):
        def __init__(self, **kwargs):
            kwargs["callbacks"] = [*kwargs["callbacks"], timer]
            kwargs.update(enable_progress_bar=False, enable_model_summary=False)
            super().__init__(**kwargs)

    ct.pl = type(sys)("pl_with_timer")
    ct.pl.Trainer, ct.pl.seed_everything = TimedTrainer, pl.seed_everything

    with tempfile.TemporaryDirectory() as cache:
        config = SmashConfig(batch_size=BATCH, cache_dir=cache)
        config["recoverer"] = "bench_t2i"
        config["bench_t2i_num_epochs"] = EPOCHS
        config["bench_t2i_learning_rate"] = 1e-3
        config.add_data((train, val, val), collate_fn="image_generation_collate")
        loss_before = _eval_loss(pipe, train)
        rss_before = _peak_rss_mb()
        start = time.perf_counter()
        ct.TextToImageFinetuner.finetune(pipe, SmashConfigPrefixWrapper(config, "bench_t2i_"), 0, "bench_t2i")
        wall = time.perf_counter() - start
    loss_after = _eval_loss(pipe, train)
    changed = sum(not torch.equal(p, before[n]) for n, p in denoiser.named_parameters())
    trainable = sum(n.startswith(trained_prefixes) for n, _ in denoiser.named_parameters())
    frozen_same = all(torch.equal(p, before[n]) for n, p in denoiser.named_parameters() if not n.startswith(trained_prefixes))
    return {
        "case": f"text-to-image {family}",
        "loss_before": loss_before, "loss_after": loss_after,
        "steps": len(timer.times), "step_ms_median": 1000 * statistics.median(timer.times), "finetune_s": wall,
        "peak_rss_mb": _peak_rss_mb(), "rss_before_finetune_mb": rss_before,
        "trained_tensors_changed": f"{changed}/{trainable}",
        "frozen_bit_identical": bool(frozen_same and all(torch.equal(p, q) for p, q in zip(pipe.vae.parameters(),
                                                                                         frozen_before))),
    }


def _text_to_text() -> dict:
    torch, _ = _setup()
    from tests.tiny_data import TEXTS, hf_text_dataset
    from tests.tiny_models import tiny_causal_lm
    from velka import SmashConfig
    from velka.config.smash_config import SmashConfigPrefixWrapper
    from velka_pro.algorithms.recovery.finetuners.prose_trainer import TextToTextFinetuner

    model, tokenizer = tiny_causal_lm()

    def lm_loss():
        model.eval()
        encoded = tokenizer(list(TEXTS), return_tensors="pt", padding=True)
        labels = encoded.input_ids.masked_fill(encoded.attention_mask == 0, -100)
        with torch.no_grad():
            return model(**encoded, labels=labels).loss.item()

    with tempfile.TemporaryDirectory() as cache:
        config = SmashConfig(cache_dir=cache)
        config.add_tokenizer(tokenizer)
        config["recoverer"] = "bench_t2t"
        for key, value in {"training_batch_size": 4, "num_epochs": 5.0, "learning_rate": 2e-2, "optimizer": "AdamW"}.items():
            config[f"bench_t2t_{key}"] = value
        config.add_data((hf_text_dataset(24, 0), hf_text_dataset(8, 1), hf_text_dataset(8, 2)),
                        collate_fn="text_generation_collate")
        loss_before = lm_loss()
        start = time.perf_counter()
        trained = TextToTextFinetuner.finetune(model, SmashConfigPrefixWrapper(config, "bench_t2t_"), 0, "bench_t2t")
        wall = time.perf_counter() - start
    return {"case": "text-to-text llama", "loss_before": loss_before, "loss_after": lm_loss(), "finetune_s": wall,
            "eval_mode": not trained.training, "dtype": str(trained.dtype), "peak_rss_mb": _peak_rss_mb(),
            "steps": 30}


def _overhead() -> dict:
    torch, pl = _setup()
    from tests import tiny_models as tm
    from tests.tiny_data import ShapesDataset
    from velka.data.velka_datamodule import VelkaDataModule
    from velka_pro.algorithms.recovery.finetuners.caption_trainer import DenoiserTL
    from velka_pro.algorithms.recovery.finetuners.diffusers import bundle_infer, noise_clock, utils
    from velka_pro.algorithms.recovery.utils import get_trainable_parameters

    class PyDenoiserTL(pl.LightningModule):
        """The training path of DenoiserTL written in Python."""

        def __init__(self, pipeline):
            super().__init__()
            self.pipeline, self.denoiser = pipeline, utils.get_denoiser_attr(pipeline)[0]
            self.bundle_infer = bundle_infer.get_bundle_infer_fn(pipeline)
            self.encode_arguments = utils.get_encode_arguments(pipeline)
            self.training_scheduler = noise_clock.get_training_scheduler(pipeline.scheduler)
            self.train_losses = []

        def training_step(self, batch, batch_idx):
            captions, images = batch
            timesteps = noise_clock.sample_timesteps(self.training_scheduler, int(images.shape[0]), self.device)
            vae = self.pipeline.vae
            latents = vae.encode(images.to(vae.dtype)).latent_dist.sample() * vae.config.scaling_factor
            noise = torch.randn(latents.shape, dtype=latents.dtype, device=latents.device)
            noisy = noise_clock.add_noise(self.training_scheduler, latents, noise, timesteps)
            target = noise_clock.get_target(self.training_scheduler, latents, noise, timesteps)
            states = self.pipeline.encode_prompt(captions, device=self.device, num_images_per_prompt=1,
                                                 **self.encode_arguments)
            loss = torch.nn.functional.mse_loss(self.bundle_infer(self.pipeline, noisy, states, timesteps), target)
            self.log("train_loss", loss)
            self.train_losses.append(loss.detach())
            return {"loss": loss}

        def configure_optimizers(self):
            return torch.optim.AdamW(get_trainable_parameters(self.pipeline), lr=1e-4, weight_decay=0.0)

    data = VelkaDataModule.from_datasets((ShapesDataset(64, 64), None, None), "image_generation_collate")

    def pipeline():
        pipe = tm.tiny_sd_pipeline()
        for component in pipe.components.values():
            if isinstance(component, torch.nn.Module):
                component.requires_grad_(False)
        pipe.unet.up_blocks.requires_grad_(True)
        return pipe

    def lightning(module) -> list[float]:
        timer = _StepTimer()
        trainer = pl.Trainer(accelerator="cpu", devices=1, max_epochs=1, logger=False, callbacks=[timer],
                             enable_progress_bar=False, enable_model_summary=False, enable_checkpointing=False,
                             gradient_clip_val=1.0)
        pl.seed_everything(0, verbose=False)
        trainer.fit(module, train_dataloaders=data.train_dataloader(batch_size=2, generator=torch.Generator().manual_seed(0)))
        return timer.times[2:]  # the first steps warm up

    def bare() -> list[float]:
        module = PyDenoiserTL(pipeline())
        optimizer = module.configure_optimizers()
        module.log = lambda *args, **kwargs: None
        times = []
        pl.seed_everything(0, verbose=False)
        for index, batch in enumerate(data.train_dataloader(batch_size=2, generator=torch.Generator().manual_seed(0))):
            start = time.perf_counter()
            loss = module.training_step(batch, index)["loss"]
            optimizer.zero_grad()
            loss.backward()
            torch.nn.utils.clip_grad_norm_(get_trainable_parameters(module.pipeline), 1.0)
            optimizer.step()
            times.append(time.perf_counter() - start)
        return times[2:]

    rounds = {"cpp": [], "python": [], "bare": []}
    per_round = []
    for index in range(ROUNDS):  # in turns, so drift of the machine spreads over all three
        cases = [("cpp", lambda: lightning(DenoiserTL(pipeline(), "AdamW", 1e-4, 0.0, "bench"))),
                 ("python", lambda: lightning(PyDenoiserTL(pipeline()))), ("bare", bare)]
        if index % 2:
            cases.reverse()
        medians = {}
        for name, case in cases:
            times = case()
            rounds[name] += times
            medians[name] = statistics.median(times)
        per_round.append(medians["cpp"] / medians["python"])
    medians = {k: 1000 * statistics.median(v) for k, v in rounds.items()}
    # The same training step (forward and backward) called directly, C++ and Python alternating every 5 calls.
    from velka.data.collate import image_generation_collate

    samples = ShapesDataset(2, 64)
    pair = image_generation_collate([samples[0], samples[1]])
    direct = {"cpp": DenoiserTL(pipeline(), "AdamW", 1e-4, 0.0, "bench"), "python": PyDenoiserTL(pipeline())}
    direct_times = {name: [] for name in direct}
    for module in direct.values():
        module.log = lambda *args, **kwargs: None
    for _ in range(12):
        for name, module in direct.items():
            for _ in range(5):
                start = time.perf_counter()
                module.training_step(pair, 0)["loss"].backward()
                direct_times[name].append(time.perf_counter() - start)
            module.train_losses.clear()
    direct_ms = {name: 1000 * statistics.median(times) for name, times in direct_times.items()}

    # The engine's own code per step, apart from torch's work: both modules on a pipeline whose VAE, prompt encoder
    # and denoiser are trivial stand-ins, called directly many times.
    class Stub:
        dtype = torch.float32
        config = type("Config", (), {"scaling_factor": 1.0, "shift_factor": None})()

        def encode(self, images):
            return type("Encoded", (), {"latent": images})()

    latents = torch.zeros(2, 1)
    stub = type(sys)("stub_pipeline")
    stub.vae, stub.encode_prompt = Stub(), lambda *args, **kwargs: (latents, None)

    def glue(module, calls=3000) -> float:
        module.pipeline, module.bundle_infer = stub, lambda pipeline, noisy, states, t: noisy
        module.log = lambda *args, **kwargs: None
        batch = (["a", "b"], latents)
        best = float("inf")
        for _ in range(5):
            module.train_losses.clear()
            start = time.perf_counter()
            for index in range(calls):
                module.training_step(batch, index)
            best = min(best, (time.perf_counter() - start) / calls)
        return 1e6 * best

    class PyGlue(PyDenoiserTL):
        def training_step(self, batch, batch_idx):  # as the Python twin, with the VAE call of the stand-in
            captions, images = batch
            timesteps = noise_clock.sample_timesteps(self.training_scheduler, int(images.shape[0]), self.device)
            vae = self.pipeline.vae
            latents = vae.encode(images.to(vae.dtype)).latent * vae.config.scaling_factor
            noise = torch.randn(latents.shape, dtype=latents.dtype, device=latents.device)
            noisy = noise_clock.add_noise(self.training_scheduler, latents, noise, timesteps)
            target = noise_clock.get_target(self.training_scheduler, latents, noise, timesteps)
            states = self.pipeline.encode_prompt(captions, device=self.device, num_images_per_prompt=1,
                                                 **self.encode_arguments)
            loss = torch.nn.functional.mse_loss(self.bundle_infer(self.pipeline, noisy, states, timesteps), target)
            self.log("train_loss", loss)
            self.train_losses.append(loss.detach())
            return {"loss": loss}

    cpp_module, py_module = DenoiserTL(pipeline(), "AdamW", 1e-4, 0.0, "bench"), PyGlue(pipeline())
    for module in (cpp_module, py_module):  # a flow-matching stand-in scheduler without a table
        module.training_scheduler = type("Table", (), {"config": type("C", (), {"num_train_timesteps": 1000,
                                                                                "prediction_type": "flow_prediction",
                                                                                "_class_name": "x"})(),
                                                       "timesteps": None,
                                                       "scale_noise": staticmethod(lambda x, t, n: x)})()
    glue_cpp, glue_py = glue(cpp_module), glue(py_module)
    return {"case": "engine overhead (tiny SD, batch 2)", "steps_each": len(rounds["cpp"]),
            "glue_cpp_us": glue_cpp, "glue_python_us": glue_py,
            "direct_cpp_step_ms": direct_ms["cpp"], "direct_python_step_ms": direct_ms["python"],
            "cpp_step_ms": medians["cpp"], "python_step_ms": medians["python"], "bare_loop_step_ms": medians["bare"],
            "cpp_vs_python": medians["cpp"] / medians["python"], "cpp_vs_bare": medians["cpp"] / medians["bare"],
            "cpp_vs_python_per_round": per_round}


def _in_process(job: str) -> dict:
    return {"sd": lambda: _text_to_image("sd"), "flux": lambda: _text_to_image("flux"), "t2t": _text_to_text,
            "overhead": _overhead}[job]()


def run(jobs=("sd", "flux", "t2t", "overhead")) -> list[dict]:
    context = multiprocessing.get_context("spawn")
    rows = []
    for job in jobs:
        with context.Pool(1) as pool:
            rows.append(pool.apply(_in_process, (job,)))
    for row in rows[:3]:
        print(f"{row['case']:<22} loss {row['loss_before']:.4f} -> {row['loss_after']:.4f} "
              f"({row['loss_after'] / row['loss_before']:.2f}x), " +
              (f"{row['steps']} steps, {row['step_ms_median']:.1f} ms/step, " if "step_ms_median" in row else "") +
              f"finetune {row['finetune_s']:.2f} s, peak RSS {row['peak_rss_mb']:.0f} MB" +
              (f", changed {row['trained_tensors_changed']}, frozen identical {row['frozen_bit_identical']}"
               if "trained_tensors_changed" in row else f", eval {row['eval_mode']}, {row['dtype']}"))
    o = rows[3]
    print(f"{o['case']}: C++ DenoiserTL {o['cpp_step_ms']:.2f} ms/step, Python twin {o['python_step_ms']:.2f}, "
          f"bare loop {o['bare_loop_step_ms']:.2f}; C++/Python {o['cpp_vs_python']:.3f}, C++/bare {o['cpp_vs_bare']:.3f} "
          f"({o['steps_each']} steps each; per round C++/Python "
          f"{', '.join(f'{r:.3f}' for r in o['cpp_vs_python_per_round'])})")
    print(f"the training step called directly (forward and backward, 60 calls each, alternating): C++ "
          f"{o['direct_cpp_step_ms']:.2f} ms, Python {o['direct_python_step_ms']:.2f} ms, ratio "
          f"{o['direct_cpp_step_ms'] / o['direct_python_step_ms']:.3f}")
    print(f"engine code of one training step, trivial stand-ins for the models: C++ {o['glue_cpp_us']:.1f} us, "
          f"Python {o['glue_python_us']:.1f} us")
    RESULTS.parent.mkdir(exist_ok=True)
    RESULTS.write_text(json.dumps({"machine": platform.machine(), "rows": rows}, indent=2))
    return rows


if __name__ == "__main__":
    run()
