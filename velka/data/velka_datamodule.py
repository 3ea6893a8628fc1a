"""`VelkaDataModule`: train, validation and test datasets served through data loaders."""

from __future__ import annotations

import functools
import inspect
from typing import Any, Callable

import pytorch_lightning as pl
from torch.utils.data import DataLoader, Subset

from velka.data.collate import COLLATE_FUNCTIONS

DEFAULT_BATCH_SIZE = 1


class VelkaDataModule(pl.LightningDataModule):
    """Train, validation and test datasets batched with one collate function (None: torch's default collation).

    A loader call takes the keywords of `torch.utils.data.DataLoader` and those of the collate function beyond its
    first parameter (for example `output_format` of the image-caption collate); `dataloader_args` gives defaults for
    both. The batch size is the call's `batch_size`, else that of `dataloader_args`, else 1; None counts as not
    given. The training loader shuffles (its order follows the `generator` it is given); the others do not.
    """

    def __init__(
        self,
        train_ds: Any,
        val_ds: Any,
        test_ds: Any,
        collate_fn: Callable | None = None,
        dataloader_args: dict[str, Any] | None = None,
    ) -> None:
        super().__init__()
        if collate_fn is not None and not callable(collate_fn):
            raise TypeError(f"`collate_fn` must be callable or None, got {type(collate_fn).__name__}.")
        if dataloader_args is not None and not isinstance(dataloader_args, dict):
            raise TypeError(f"`dataloader_args` must be a dict or None, got {type(dataloader_args).__name__}.")
        self.train_dataset = train_ds
        self.val_dataset = val_ds
        self.test_dataset = test_ds
        self.collate_fn = collate_fn
        self.dataloader_args = dict(dataloader_args or {})

    @classmethod
    def from_datasets(
        cls,
        datasets: tuple | list,
        collate_fn: str | Callable,
        tokenizer: Any = None,
        collate_fn_args: dict[str, Any] | None = None,
        dataloader_args: dict[str, Any] | None = None,
    ) -> "VelkaDataModule":
        """A data module over (train, validation, test) datasets.

        `collate_fn` is a callable or the name of one of the framework's collate functions
        ("image_generation_collate", "text_generation_collate"); `tokenizer` and `collate_fn_args` are bound to it
        where it takes them.
        """
        if not isinstance(datasets, (tuple, list)):
            raise TypeError(f"`datasets` must be a tuple or list of three datasets, got {type(datasets).__name__}.")
        if len(datasets) != 3:
            raise ValueError("`datasets` must hold three datasets: train, validation and test.")
        if not isinstance(collate_fn, str) and not callable(collate_fn):
            raise TypeError(f"`collate_fn` must be a name or a callable, got {type(collate_fn).__name__}.")
        if isinstance(collate_fn, str):
            if collate_fn not in COLLATE_FUNCTIONS:
                raise ValueError(f"Unknown collate function {collate_fn!r}; known: {sorted(COLLATE_FUNCTIONS)}.")
            collate_fn = COLLATE_FUNCTIONS[collate_fn]
        bound = dict(collate_fn_args or {})
        if "tokenizer" in inspect.signature(collate_fn).parameters:
            bound.setdefault("tokenizer", tokenizer)
        if bound:
            collate_fn = functools.partial(collate_fn, **bound)
        return cls(*datasets, collate_fn=collate_fn, dataloader_args=dataloader_args)

    # loaders -----------------------------------------------------------------------------------
    def train_dataloader(self, **kwargs: Any) -> DataLoader:
        """The training loader (shuffled)."""
        return self._loader(self.train_dataset, "train", shuffle=True, **kwargs)

    def val_dataloader(self, **kwargs: Any) -> DataLoader:
        """The validation loader."""
        return self._loader(self.val_dataset, "validation", shuffle=False, **kwargs)

    def test_dataloader(self, **kwargs: Any) -> DataLoader:
        """The test loader."""
        return self._loader(self.test_dataset, "test", shuffle=False, **kwargs)

    def _collate_keywords(self) -> set[str]:
        if self.collate_fn is None:
            return set()
        try:
            parameters = list(inspect.signature(self.collate_fn).parameters.values())
        except (TypeError, ValueError):
            return set()
        kinds = (inspect.Parameter.POSITIONAL_OR_KEYWORD, inspect.Parameter.KEYWORD_ONLY)
        return {p.name for p in parameters[1:] if p.kind in kinds}

    def _loader(self, dataset: Any, split: str, shuffle: bool, **kwargs: Any) -> DataLoader:
        if dataset is None:
            raise ValueError(f"The data module has no {split} dataset.")
        arguments = {**self.dataloader_args, **kwargs}
        batch_size = kwargs.get("batch_size")
        if batch_size is None:
            batch_size = self.dataloader_args.get("batch_size")
        arguments["batch_size"] = DEFAULT_BATCH_SIZE if batch_size is None else batch_size
        arguments.setdefault("shuffle", shuffle)
        collate_keywords = self._collate_keywords()
        bound = {k: arguments.pop(k) for k in list(arguments) if k in collate_keywords}
        if self.collate_fn is not None:
            arguments["collate_fn"] = functools.partial(self.collate_fn, **bound) if bound else self.collate_fn
        return DataLoader(dataset, **arguments)

    # size --------------------------------------------------------------------------------------
    def limit_datasets(self, limit: int | list[int] | tuple[int, ...]) -> None:
        """Keep at most `limit` items of every split, or `limit[i]` of split i (train, validation, test)."""
        limits = [limit] * 3 if not isinstance(limit, (list, tuple)) else list(limit)
        if len(limits) != 3 or not all(type(n) is int for n in limits):
            raise TypeError("`limit` must be an int or three ints (train, validation, test).")
        if any(n < 0 for n in limits):
            raise ValueError("`limit` must not be negative.")
        self.train_dataset, self.val_dataset, self.test_dataset = (
            _first(dataset, n) for dataset, n in zip((self.train_dataset, self.val_dataset, self.test_dataset), limits)
        )


def _first(dataset: Any, n: int) -> Any:
    """The first `n` items of `dataset`, of the same kind where it can select (a datasets Dataset)."""
    if dataset is None or len(dataset) <= n:
        return dataset
    select = getattr(dataset, "select", None)
    if callable(select) and hasattr(dataset, "column_names"):
        return select(range(n))
    return Subset(dataset, range(n))


__all__ = ["VelkaDataModule", "DEFAULT_BATCH_SIZE"]
