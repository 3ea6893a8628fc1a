"""RingDistributedContext in this process: what entering and leaving change, and refusals. The ring attention itself
runs across two real processes in the ring worker's "context" scenario (tests/algorithms/distributing/test_ring.py).
"""

import pytest
import torch
import torch.nn.functional as F

from velka_pro.algorithms.distributing.utils import ring_utils
from velka_pro.algorithms.distributing.utils.ring_utils import (
    RingDistributedContext,
    ring_scaled_dot_product_attention,
)


class Mesh:
    def __init__(self, group):
        self.group = group

    def get_group(self):
        if isinstance(self.group, Exception):
            raise self.group
        return self.group


@pytest.mark.parametrize("mesh, error", [
    (None, AttributeError), (Mesh(RuntimeError("two dimensions")), RuntimeError), (Mesh("a group"), TypeError),
])
def test_entering_a_bad_mesh_changes_nothing(mesh, error):
    original = F.scaled_dot_product_attention
    context = RingDistributedContext(mesh, None)
    with pytest.raises(error):
        with context:
            pass
    assert F.scaled_dot_product_attention is original
    assert ring_utils._active == [] and "_previous" not in vars(context)


def test_leaving_without_entering_changes_nothing():
    original = F.scaled_dot_product_attention
    context = RingDistributedContext(None, None)
    assert context.__exit__(None, None, None) is False
    assert F.scaled_dot_product_attention is original and vars(context) == {"mesh": None, "smash_config": None}


def test_ring_attention_outside_a_context_is_plain_attention():
    g = torch.Generator().manual_seed(0)
    q, k, v = (torch.randn(1, 2, 6, 8, generator=g) for _ in range(3))
    mask = torch.rand(1, 1, 6, 6, generator=g) > 0.2
    assert torch.equal(ring_scaled_dot_product_attention(q, k, v, attn_mask=mask, is_causal=False),
                       F.scaled_dot_product_attention(q, k, v, attn_mask=mask))
    assert list(__import__("inspect").signature(ring_scaled_dot_product_attention).parameters) == [
        "query", "key", "value", "attn_mask", "dropout_p", "is_causal", "scale", "enable_gqa"]
