"""DenoiserTL: construction, Lightning's view of it, steps, validation seeds, epoch lines and optimisers."""

import inspect
import logging
import types

import pytest
import pytorch_lightning as pl
import torch
from pytorch_lightning.utilities.model_helpers import is_overridden

from tests import tiny_models as tm
from tests.tiny_data import ShapesDataset
from velka.data.collate import image_generation_collate
from velka_pro.algorithms.recovery.finetuners import caption_trainer as ct
from velka_pro.algorithms.recovery.finetuners.caption_trainer import DenoiserTL

HOOKS = ["forward", "training_step", "validation_step", "on_train_epoch_end", "on_validation_epoch_end",
         "configure_optimizers"]


def module_for(pipe=None, **kwargs):
    """A module outside a Trainer: `log` records, the trainer is a namespace."""
    module = DenoiserTL(pipe or tm.tiny_sd_pipeline(), "AdamW", 1e-3, 0.0, "probe", **kwargs)
    module.logged = []
    module.log = lambda name, value: module.logged.append((name, value))
    module.trainer = types.SimpleNamespace(sanity_checking=False, precision="32-true", current_epoch=0)
    return module


def batch(n=2, size=64, seed=0):
    data = ShapesDataset(n, size, seed=seed)
    return image_generation_collate([data[i] for i in range(n)])


def test_construction_and_lightnings_view():
    pipe = tm.tiny_sd_pipeline()
    module = DenoiserTL(pipe, "AdamW", 1, 0, "probe")
    assert isinstance(module, pl.LightningModule) and list(module.children()) == [pipe.unet]
    assert (module.learning_rate, module.weight_decay) == (1.0, 0.0) and type(module.learning_rate) is float
    assert module.validation_seeds == [] and module.train_losses == [] and module.val_losses == []
    assert module.uses_prompt_2 is False and module.encode_arguments == {"do_classifier_free_guidance": False}
    assert type(module.training_scheduler).__name__ == "DDPMScheduler" and pipe.scheduler is not module.training_scheduler
    for hook in HOOKS:
        assert is_overridden(hook, module), hook
    for hook in ("test_step", "on_train_start", "on_after_backward"):
        assert not is_overridden(hook, module), hook
    spec = inspect.getfullargspec(DenoiserTL.training_step)
    assert spec.args == ["self", "batch", "batch_idx"] and spec.varargs is None
    assert list(inspect.signature(DenoiserTL.__init__).parameters)[-2:] == ["use_cpu_offloading", "validation_seed"]


@pytest.mark.parametrize(
    "kwargs, error, match",
    [
        ({"validation_seed": True}, TypeError, "`validation_seed`"),
        ({"validation_seed": 42.0}, TypeError, "`validation_seed`"),
        ({"optimizer_name": None}, TypeError, "`optimizer_name`"),
        ({"recoverer": b"r"}, TypeError, "`recoverer`"),
        ({"learning_rate": "fast"}, TypeError, "`learning_rate`"),
        ({"pipeline": types.SimpleNamespace(unet=None, transformer=None)}, ValueError, "Could not find the denoiser"),
        ({"pipeline": types.SimpleNamespace(unet="not a module")}, ValueError, "Could not find the denoiser"),
    ],
)
def test_construction_refuses(kwargs, error, match):
    arguments = {"pipeline": tm.tiny_sd_pipeline(), "optimizer_name": "AdamW", "learning_rate": 1e-3,
                 "weight_decay": 0.0, "recoverer": "r", **kwargs}
    with pytest.raises(error, match=match):
        DenoiserTL(**arguments)


def test_validation_repeats_by_position_and_leaves_the_random_state():
    first, second = module_for(), module_for()
    images = batch(2)
    state = torch.get_rng_state()
    losses = [first.validation_step(images, 0)["loss"], first.validation_step(batch(2, seed=1), 1)["loss"],
              first.validation_step(images, 0)["loss"], second.validation_step(images, 0)["loss"]]
    assert torch.equal(torch.get_rng_state(), state)
    assert first.validation_seeds[0] == second.validation_seeds[0] and len(first.validation_seeds) == 2
    expected = torch.Generator().manual_seed(42)
    assert first.validation_seeds == [int(torch.randint(0, 4294967295, (1,), generator=expected)) for _ in range(2)]
    assert torch.equal(losses[0], losses[2]) and torch.equal(losses[0], losses[3])
    assert [name for name, _ in first.logged] == ["validation_loss"] * 3
    assert all(not loss.requires_grad for loss in first.val_losses)
    with pytest.raises(ValueError, match="`batch_idx` must be between 0 and 2"):
        first.validation_step(images, 5)  # positions come without gaps
    assert len(first.validation_seeds) == 2 and len(first.val_losses) == 3


def test_failing_validation_step_restores_the_random_state(monkeypatch):
    module = module_for()

    def failing(captions):
        torch.rand(5)
        raise RuntimeError("encoder failed")

    module.encode_prompt = failing
    state, generator_state = torch.get_rng_state(), module.validation_generator.get_state()
    with pytest.raises(RuntimeError, match="encoder failed"):
        module.validation_step(batch(2), 0)
    assert torch.equal(torch.get_rng_state(), state)
    # The position's seed is drawn again, the same, when it comes back.
    assert module.validation_seeds == [] and torch.equal(module.validation_generator.get_state(), generator_state)


def test_training_step_returns_the_graph_and_keeps_detached_losses():
    module = module_for()
    module.denoiser.conv_out.requires_grad_(True)
    out = module.training_step(batch(2), 0)
    assert out["loss"].requires_grad and out["loss"].ndim == 0
    (stored,) = module.train_losses
    assert not stored.requires_grad and torch.equal(stored, out["loss"].detach())
    assert module.logged[0][0] == "train_loss"


@pytest.mark.parametrize(
    "bad, error",
    [(list(batch(1)), TypeError), (batch(1) + ("extra",), ValueError), ((("a red cube",), batch(1)[1]), TypeError)],
    ids=["list", "three-items", "caption-tuple"],
)
def test_steps_refuse_malformed_batches(bad, error):
    module = module_for()
    for step in (module.training_step, module.validation_step):
        with pytest.raises(error):
            step(bad, 0)
    with pytest.raises(TypeError, match="`batch_idx`"):
        module.training_step(batch(1), 0.0)
    assert module.train_losses == [] and module.val_losses == [] and module.validation_seeds == []


def test_epoch_lines_sanity_check_and_empty_lists(caplog):
    module = module_for()
    module.val_losses.extend([torch.tensor(100.0), torch.tensor(100.0)])
    module.trainer.sanity_checking = True
    with caplog.at_level(logging.INFO, logger="velka"):
        module.on_validation_epoch_end()  # the sanity check's losses are dropped
        module.trainer.sanity_checking = False
        module.val_losses.extend([torch.tensor(1.0), torch.tensor(2.0)])
        module.on_validation_epoch_end()
        module.on_validation_epoch_end()  # nothing since the last line: no line, no failure
        module.train_losses.append(torch.tensor(0.123456))
        module.on_train_epoch_end()
        module.on_train_epoch_end()
    assert caplog.messages == ["probe - epoch 0 - validation loss: 1.500e+00", "probe - epoch 0 - train loss: 1.235e-01"]
    assert module.val_losses == [] and module.train_losses == []


@pytest.mark.parametrize(
    "name, precision, cls, eps",
    [("AdamW", "16-true", torch.optim.AdamW, 1e-7), ("AdamW", "16", torch.optim.AdamW, 1e-7),
     ("Adam", 16, torch.optim.Adam, 1e-7), ("AdamW", "bf16-true", torch.optim.AdamW, 1e-8),
     ("AdamW", "32-true", torch.optim.AdamW, 1e-8), ("SGD", "32", torch.optim.SGD, None)],
)
def test_optimisers(name, precision, cls, eps):
    module = module_for()
    module.optimizer_name = name
    module.trainer.precision = precision
    for component in module.pipeline.components.values():
        if isinstance(component, torch.nn.Module):
            component.requires_grad_(False)
    module.denoiser.conv_out.requires_grad_(True)
    optimizer = module.configure_optimizers()
    assert type(optimizer) is cls and optimizer.defaults["lr"] == 1e-3
    optimised = [id(p) for group in optimizer.param_groups for p in group["params"]]
    assert optimised == [id(p) for p in module.denoiser.conv_out.parameters()]
    if eps is not None:
        assert optimizer.defaults["eps"] == eps


def test_eight_bit_optimiser_falls_back_and_unknown_names_fail(caplog, monkeypatch):
    module = module_for()
    module.optimizer_name = "AdamW8bit"
    assert ct.AdamW8bit is None  # bitsandbytes is not installed here
    with caplog.at_level(logging.WARNING, logger="velka"):
        assert type(module.configure_optimizers()) is torch.optim.AdamW
    assert caplog.messages == ["Recovery with AdamW8bit requires bitsandbytes to be installed, continuing with AdamW "
                               "from torch."]
    monkeypatch.setattr(ct, "AdamW8bit", torch.optim.Adamax)  # stands in for bitsandbytes' optimiser
    assert type(module.configure_optimizers()) is torch.optim.Adamax
    module.optimizer_name = "NoSuchOptimizer"
    with pytest.raises(AttributeError):
        module.configure_optimizers()


def test_cpu_offloading_moves_the_other_components(monkeypatch):
    moves = []
    real = ct.utils.move_secondary_components
    monkeypatch.setattr(ct.utils, "move_secondary_components",
                        lambda pipeline, device: moves.append(str(device)) or real(pipeline, device))
    module = module_for(use_cpu_offloading=True)
    module.training_step(batch(1), 0)
    assert moves == ["cpu", "cpu"]  # to the module's device (here the CPU), then to the CPU
    moves.clear()
    module.validation_step(batch(1), 0)
    assert moves == ["cpu"]  # validation leaves them on the device
    moves.clear()
    module_for().training_step(batch(1), 0)
    assert moves == []


def test_prompt_encoding_and_latents():
    pipe = tm.tiny_flux_pipeline()
    calls = []
    encode = pipe.encode_prompt

    def recording(*args, **kwargs):
        calls.append((args, kwargs))
        return encode(*args, **kwargs)

    module = module_for(pipe)
    pipe.encode_prompt = recording
    module.encode_arguments = {"max_sequence_length": 16}
    states = module.encode_prompt(["a red cube"])
    assert len(states) == 3 and calls == [((["a red cube"], ["a red cube"]),
                                           {"device": module.device, "num_images_per_prompt": 1,
                                            "max_sequence_length": 16})]
    for bad, error in [({"device": "cpu"}, TypeError), (["max_sequence_length"], TypeError)]:
        module.encode_arguments = bad
        with pytest.raises(error):
            module.encode_prompt(["a red cube"])
    with pytest.raises(TypeError, match="`captions`"):
        module.encode_prompt(("a red cube",))

    images, timesteps = batch(2)[1], torch.tensor([500.0, 900.0])
    a = module.prepare_latents_targets(images, timesteps, generator=torch.Generator().manual_seed(1))
    b = module.prepare_latents_targets(images, timesteps, generator=torch.Generator().manual_seed(1))
    assert a[0].shape == (2, 16, 8, 8) and not torch.equal(a[0], b[0])  # the posterior draws on its own
    with pytest.raises(TypeError, match="`generator`"):
        module.prepare_latents_targets(images, timesteps, generator=1)


def test_latents_without_a_posterior_are_used_as_they_are():
    pipe = tm.tiny_sana_pipeline()
    module = module_for(pipe)
    images = batch(1, size=128)[1]
    with torch.no_grad():
        latent = pipe.vae.encode(images).latent * pipe.vae.config.scaling_factor
    noisy, target = module.prepare_latents_targets(images, torch.tensor([1000.0]),
                                                   generator=torch.Generator().manual_seed(0))
    noise = torch.randn(latent.shape, generator=torch.Generator().manual_seed(0))
    assert torch.allclose(target, noise - latent, atol=1e-6)  # flow matching: noise minus the clean latent
    assert torch.allclose(noisy, noise, atol=1e-5)  # the last training timestep is pure noise
