"""`VelkaDataModule`: train, validation and test datasets served through data loaders."""

from __future__ import annotations

from typing import Any, Callable

from torch.utils.data import DataLoader, Dataset, Subset


class VelkaDataModule:
    """Three datasets with one collate function; loaders keep the test and validation order.

    `dataloader_args` are passed to every `DataLoader` (batch size 1 unless given); the train loader shuffles
    unless they say otherwise.
    """

    def __init__(
        self,
        train_ds: Dataset | None,
        val_ds: Dataset | None,
        test_ds: Dataset | None,
        collate_fn: Callable | None = None,
        dataloader_args: dict[str, Any] | None = None,
    ) -> None:
        self.train_dataset = train_ds
        self.val_dataset = val_ds
        self.test_dataset = test_ds
        self.collate_fn = collate_fn
        self.dataloader_args = {"batch_size": 1, **(dataloader_args or {})}

    def _loader(self, dataset: Dataset | None, name: str, shuffle: bool) -> DataLoader:
        if dataset is None:
            raise ValueError(f"The data module has no {name} dataset.")
        args = {"shuffle": shuffle, **self.dataloader_args}
        if self.collate_fn is not None:
            args["collate_fn"] = self.collate_fn
        return DataLoader(dataset, **args)

    def train_dataloader(self) -> DataLoader:
        return self._loader(self.train_dataset, "train", True)

    def val_dataloader(self) -> DataLoader:
        return self._loader(self.val_dataset, "validation", False)

    def test_dataloader(self) -> DataLoader:
        return self._loader(self.test_dataset, "test", False)

    def limit_datasets(self, limit: int | list[int] | tuple[int, int, int]) -> None:
        """Keep the first `limit` samples of every dataset, or per dataset (train, val, test) from a triple."""
        limits = list(limit) if isinstance(limit, (list, tuple)) else [limit] * 3
        if len(limits) != 3 or not all(isinstance(n, int) and not isinstance(n, bool) for n in limits):
            raise TypeError("`limit` must be an int or three ints (train, validation, test).")
        if any(n < 0 for n in limits):
            raise ValueError("`limit` must not be negative.")
        names = ("train_dataset", "val_dataset", "test_dataset")
        for name, n in zip(names, limits):
            dataset = getattr(self, name)
            if dataset is not None and len(dataset) > n:
                setattr(self, name, Subset(dataset, range(n)))

