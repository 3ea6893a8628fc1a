"""The core's `with` statement for C++ bodies, and hyperparameters of a LightningModule built in C++."""

import contextlib
import inspect

import pytest
import pytorch_lightning as pl
import torch
from pytorch_lightning.utilities.model_helpers import is_overridden

from tests.core import context_probe as probe


class Manager:
    """Records enter and exit; `suppress` is what `__exit__` answers."""

    def __init__(self, suppress=False, exit_error=None):
        self.events, self.suppress, self.exit_error = [], suppress, exit_error

    def __enter__(self):
        self.events.append("enter")
        return "value"

    def __exit__(self, exc_type, exc, tb):
        self.events.append(("exit", exc_type, exc if exc is None else str(exc), tb is not None))
        if self.exit_error is not None:
            raise self.exit_error
        return self.suppress


def test_enter_value_result_and_clean_exit():
    manager = Manager()
    assert probe.run(manager, lambda value: value * 2) == "valuevalue"
    assert manager.events == ["enter", ("exit", None, None, False)]


def test_python_error_reaches_exit_and_propagates_unchanged():
    manager = Manager()
    error = KeyError("k")

    def fail(_):
        raise error

    with pytest.raises(KeyError) as caught:
        probe.run(manager, fail)
    assert caught.value is error
    assert manager.events == ["enter", ("exit", KeyError, "'k'", True)]


@pytest.mark.parametrize(
    "kind, expected, text",
    [("runtime", RuntimeError, "failed in C++"), ("value", ValueError, "bad value in C++"),
     ("key", KeyError, "'missing in C++'")],
)
def test_cpp_error_reaches_exit_as_python_error(kind, expected, text):
    manager = Manager()
    with pytest.raises(expected):
        probe.run_failing(manager, kind)
    assert manager.events[-1][:3] == ("exit", expected, text)


def test_exit_may_suppress_and_its_own_error_chains():
    manager = Manager(suppress=True)
    assert probe.run(manager, lambda _: 1 / 0) is None
    assert manager.events[-1][1] is ZeroDivisionError
    manager = Manager(exit_error=OSError("cleanup failed"))
    with pytest.raises(OSError) as caught:
        probe.run(manager, lambda _: 1 / 0)
    assert isinstance(caught.value.__context__, ZeroDivisionError)


def test_generator_context_managers_and_enter_failure():
    log = []

    @contextlib.contextmanager
    def managed():
        log.append("in")
        try:
            yield 5
        finally:
            log.append("out")

    assert probe.run(managed(), lambda v: v + 1) == 6
    with pytest.raises(ValueError):
        probe.run(managed(), lambda v: int("x"))
    assert log == ["in", "out", "in", "out"]

    class BadEnter(Manager):
        def __enter__(self):
            raise RuntimeError("no entry")

    bad = BadEnter()
    with pytest.raises(RuntimeError, match="no entry"):
        probe.run(bad, lambda v: v)
    assert bad.events == []  # exit is not called when enter fails
    with pytest.raises(TypeError, match="context manager protocol"):
        probe.run(object(), lambda v: v)


def test_lightning_sees_cpp_hooks_and_records_the_real_arguments(tmp_path):
    model = probe.ProbeModule(3, pipeline=object(), rate=0.5)
    assert dict(model.hparams) == {"width": 3, "rate": 0.5} and model._hparams_name == "kwargs"
    assert dict(probe.ProbeModule(2).hparams) == {"width": 2, "rate": 0.1}  # defaults count
    for hook in ("training_step", "configure_optimizers", "forward"):
        assert is_overridden(hook, model)
    for hook in ("validation_step", "on_train_epoch_end", "on_train_start"):
        assert not is_overridden(hook, model)
    assert inspect.getfullargspec(type(model).training_step).args == ["self", "batch", "batch_idx"]

    data = torch.utils.data.TensorDataset(torch.randn(8, 3), torch.randn(8, 1))
    trainer = pl.Trainer(
        accelerator="cpu", devices=1, max_epochs=1, logger=False, enable_progress_bar=False,
        enable_model_summary=False, default_root_dir=tmp_path,
    )
    trainer.fit(model, torch.utils.data.DataLoader(data, batch_size=4))
    trainer.save_checkpoint(tmp_path / "probe.ckpt")
    restored = probe.ProbeModule.load_from_checkpoint(tmp_path / "probe.ckpt", weights_only=False)
    assert dict(restored.hparams) == {"width": 3, "rate": 0.5} and restored.pipeline is None
    assert torch.equal(restored.layer.weight, model.layer.weight)


def test_python_subclasses_add_their_own_arguments():
    class Scaled(probe.ProbeModule):
        def __init__(self, width, scale=2.0, **kwargs):
            super().__init__(width, **kwargs)
            self.scale = scale

    assert dict(Scaled(4, scale=3.0, rate=0.2).hparams) == {"width": 4, "rate": 0.2, "scale": 3.0}
    with pytest.raises(TypeError, match="`width`"):
        probe.ProbeModule(True)
