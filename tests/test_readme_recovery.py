"""The README's recovery example runs as written: compression and recovery in one `smash`."""

import re
import pathlib

import torch

from tests.tiny_data import hf_text_dataset
from tests.tiny_models import tiny_causal_lm

README = pathlib.Path(__file__).resolve().parent.parent / "README.md"


def example(heading: str) -> str:
    """The first Python block of the README section `heading`."""
    section = README.read_text().split(f"\n## {heading}\n", 1)[1]
    return re.search(r"```python\n(.*?)```", section, re.S).group(1)


def test_recovery_example_compresses_and_recovers_in_one_smash(tmp_path, monkeypatch):
    from optimum.quanto.nn import QLinear

    monkeypatch.chdir(tmp_path)  # the example's cache folder is relative
    model, tokenizer = tiny_causal_lm()
    ids = torch.tensor([[1, 5, 9, 12, 7, 3]])
    with torch.no_grad():
        before = model(ids).logits
    names = {"model": model, "tokenizer": tokenizer,
             "train": hf_text_dataset(24, 0), "validation": hf_text_dataset(8, 1), "test": hf_text_dataset(8, 2)}
    exec(compile(example("Recovery: adapters and recoverers"), "README.md", "exec"), names)
    recovered = names["model"]
    modules = dict(recovered.named_modules())
    assert any(isinstance(m, QLinear) for m in modules.values())  # quantized by the framework's "quanto"
    assert any(name.endswith("lora_A") for name in modules)  # with the PiSSA adapter, unmerged
    assert not recovered.training and not any(p.requires_grad for p in recovered.parameters())
    with torch.no_grad():
        after = recovered(ids).logits
    assert torch.isfinite(after).all() and not torch.equal(after, before)
    assert (tmp_path / "scratch" / "pissa_weights").is_dir()
