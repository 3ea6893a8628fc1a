"""A model as a treatment can change it, captured for a bit-for-bit comparison (a failed `smash` must leave it so).

`snapshot(model)` records the model (a torch module or a pipeline) and every module of its module components: each
object's class and instance attributes (the attribute objects themselves; plain dicts, lists and sets by their
items), the hooks of the registry by owner and method, and every parameter and buffer: the tensor object, its
storage, shape, strides, dtype, `requires_grad`, `grad` and its bytes. `differences(before, after)` lists what
differs, readably.
"""

from __future__ import annotations

import torch

from velka_pro import _toolkit

_CONTAINERS = (dict, list, set)


def _roots(model) -> list[tuple[str, torch.nn.Module]]:
    if isinstance(model, torch.nn.Module):
        return [("", model)]
    return [(name, value) for name, value in vars(model).items() if isinstance(value, torch.nn.Module)]


def _value(value):
    """An attribute as compared: a hook head by its chain's owners, a plain container by its items, else itself."""
    if _toolkit.is_hook(value):
        return ("hooked", tuple((record.owner, record.method) for record in value.chain.records))
    if type(value) in _CONTAINERS or type(value).__name__ == "OrderedDict":
        items = value.items() if isinstance(value, dict) else value
        return (type(value), tuple(items) if not isinstance(value, set) else frozenset(value))
    return value


def _object(obj):
    attrs = {key: _value(value) for key, value in vars(obj).items() if key != "__vk_hooks__"}
    hooks = {name: [(record.owner, record.method) for record in _toolkit.hook_chain(obj, name)]
             for name in _toolkit.hooks(obj)}
    # A routing class of the hook registry stands for the class it routes.
    cls = type(obj)
    return getattr(cls, "__vk_routed_from__", cls), attrs, hooks


def _bits(tensor: torch.Tensor) -> torch.Tensor:
    flat = tensor.detach().reshape(-1)
    return flat.clone() if flat.dtype == torch.bool else flat.contiguous().view(torch.uint8).clone()


def _tensor(tensor: torch.Tensor, held: list):
    storage = tensor.untyped_storage()
    held.append(storage)
    meta = (tensor, storage.data_ptr(), tuple(tensor.shape), tensor.stride(), tensor.dtype, tensor.requires_grad,
            tensor.grad)
    return meta, _bits(tensor)


def snapshot(model) -> dict:
    # The snapshot holds every tensor and storage, as a caller holding views would: a failed smash brings back what
    # is reachable as itself (one that nothing holds may come back rebuilt from the undo's spill file elsewhere).
    out = {"objects": {"model": _object(model)}, "tensors": {}, "held": []}
    for root_name, root in _roots(model):
        for path, module in root.named_modules(remove_duplicate=False):
            name = ".".join(p for p in (root_name, path) if p)
            out["objects"][name or "model"] = _object(module)
            for kind in ("_parameters", "_buffers"):
                for key, tensor in vars(module)[kind].items():
                    if tensor is not None:
                        out["tensors"][f"{name}.{key}".lstrip(".")] = _tensor(tensor, out["held"])
    return out


_PLAIN = (str, int, float, bytes, type(None))


def _same_value(a, b) -> bool:
    if a is b:
        return True
    if isinstance(a, tuple) and isinstance(b, tuple):
        return len(a) == len(b) and all(_same_value(x, y) for x, y in zip(a, b))
    if isinstance(a, frozenset) and isinstance(b, frozenset):
        return a == b
    return type(a) is type(b) and isinstance(a, _PLAIN) and a == b


def differences(before: dict, after: dict) -> list[str]:
    found = []
    for kind in ("objects", "tensors"):
        for name in sorted(before[kind].keys() ^ after[kind].keys()):
            found.append(f"{kind[:-1]} {name!r} {'gone' if name in before[kind] else 'added'}")
    for name in before["objects"].keys() & after["objects"].keys():
        (cls_a, attrs_a, hooks_a), (cls_b, attrs_b, hooks_b) = before["objects"][name], after["objects"][name]
        if cls_a is not cls_b:
            found.append(f"{name}: class {cls_a.__name__} -> {cls_b.__name__}")
        for key in sorted(attrs_a.keys() | attrs_b.keys()):
            if key not in attrs_a or key not in attrs_b or not _same_value(attrs_a[key], attrs_b[key]):
                found.append(f"{name}.{key} changed")
        if hooks_a.keys() != hooks_b.keys() or any(
            len(hooks_a[k]) != len(hooks_b[k]) or any(x[0] is not y[0] or x[1] != y[1]
                                                       for x, y in zip(hooks_a[k], hooks_b[k]))
            for k in hooks_a.keys() & hooks_b.keys()
        ):
            found.append(f"{name}: hooks {hooks_a} -> {hooks_b}")
    for name in before["tensors"].keys() & after["tensors"].keys():
        (meta_a, bits_a), (meta_b, bits_b) = before["tensors"][name], after["tensors"][name]
        if not all(_same_value(x, y) or (x == y if not isinstance(x, torch.Tensor) else False)
                   for x, y in zip(meta_a, meta_b)):
            found.append(f"tensor {name}: object, storage, shape, strides, dtype or grad state changed")
        elif not torch.equal(bits_a, bits_b):
            found.append(f"tensor {name}: values changed")
    return found
