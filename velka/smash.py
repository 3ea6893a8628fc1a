"""`smash`: check the chosen algorithms against a model and apply them in the group order."""

from __future__ import annotations

import contextlib
from collections.abc import Mapping
from itertools import combinations
from typing import Any

from velka.algorithms.base import VelkaAlgorithmBase
from velka.algorithms.compatibility import incompatibility
from velka.algorithms.registry import algorithm_groups, get_algorithm
from velka.config.smash_config import SmashConfig, SmashConfigPrefixWrapper, scratch_put_back, scratch_state
from velka.config.smash_space import ALGORITHM_GROUPS
from velka.engine.velka_model import VelkaModel
from velka.logging.logger import VelkaLoggerContext, velka_logger


def _chosen_algorithms(smash_config: Any, algorithms: Mapping[str, type] | None) -> list[VelkaAlgorithmBase]:
    """One new instance per chosen algorithm, in the order groups are applied (a given map of algorithms is
    completed by the framework's own)."""
    if algorithms is not None:
        from velka.algorithms import FRAMEWORK_ALGORITHMS

        algorithms = {**FRAMEWORK_ALGORITHMS, **algorithms}
    known = algorithm_groups() if algorithms is None else algorithms
    chosen = []
    for group in ALGORITHM_GROUPS:
        name = smash_config[group]
        if name is None:
            continue
        if name not in known:
            raise ValueError(f"The {group} {name!r} is not a registered algorithm.")
        # Only the chosen algorithms are imported.
        chosen.append((get_algorithm(name) if algorithms is None else algorithms[name])())
    return chosen


def _incompatible(model: Any, algorithm: VelkaAlgorithmBase) -> str:
    """The refusal of an algorithm whose model check fails: the framework's sentence, then the algorithm's reason."""
    message = f"The model is not compatible with the {algorithm.algorithm_group} {algorithm.algorithm_name!r}."
    reason = getattr(algorithm, "_model_check_reason", None)
    reason = reason(model) if callable(reason) else None
    return f"{message} {reason}" if isinstance(reason, str) and reason else message


def _check(model: Any, chosen: list[VelkaAlgorithmBase]) -> None:
    for algorithm in chosen:
        if not algorithm.model_check_fn(model):
            raise ValueError(_incompatible(model, algorithm))
    for a, b in combinations(chosen, 2):
        refusal = incompatibility(a, b)
        if refusal is not None:
            raise ValueError(refusal)
    _check_gradient_path(model, chosen)


def _check_gradient_path(model: Any, chosen: list[VelkaAlgorithmBase]) -> None:
    """A recoverer trains through the model: refuse it after layers that pass no gradient on (chosen in this smash or
    already in the model)."""
    from velka.algorithms.quantizers import gradient_blocking_layers

    recoverer = next((a for a in chosen if a.algorithm_group == "recoverer"), None)
    if recoverer is None:
        return
    blocker = next((a for a in chosen if getattr(a, "blocks_gradients", False)), None)
    if blocker is not None:
        where = f"{blocker.algorithm_name!r} is chosen in this smash"
    else:
        layers = gradient_blocking_layers(model)
        if not layers:
            return
        where = f"the model holds {len(layers)} of them, e.g. {layers[0]!r}"
    raise ValueError(
        f"The recoverer {recoverer.algorithm_name!r} trains through the model, but torch's dynamic int8 layers pass no "
        f"gradient to anything before them ({where}): recover first and quantize afterwards, or choose 'quanto', whose "
        "layers pass gradients."
    )


def _check_requirements(smash_config: Any, chosen: list[VelkaAlgorithmBase]) -> None:
    required = (("tokenizer_required", "tokenizer"), ("processor_required", "processor"), ("dataset_required", "data"))
    for algorithm in chosen:
        for flag, attribute in required:
            if getattr(algorithm, flag) and getattr(smash_config, attribute) is None:
                raise ValueError(f"The algorithm {algorithm.algorithm_name!r} requires a {attribute}; add one first.")


def check_model_compatibility(
    model: Any, smash_config: Any, algorithms: Mapping[str, type] | None = None
) -> list[str]:
    """Check the chosen algorithms against the model and against each other.

    `algorithms` maps names to classes (default: the registry; a given map is completed by the framework's own
    algorithms). Raises `ValueError` naming the first algorithm that does not fit the model, or the first pair that
    neither algorithm lists (a pair is accepted when either lists the other); otherwise returns the chosen
    algorithm names in the order of application.
    """
    chosen = _chosen_algorithms(smash_config, algorithms)
    _check(model, chosen)
    return [algorithm.algorithm_name for algorithm in chosen]


def _helpers(model: Any) -> dict[str, Any]:
    attrs = getattr(model, "__dict__", {})
    return {name: value for name, value in attrs.items() if name.endswith("_helper") and value is not None}


KEPT_NOTE = "The smash completed before this interrupt arrived: the model is smashed."


class _SmashUndo:
    """What a smash changes on `model`, put back when the smash fails.

    `block` is the model undo's with-block (`_toolkit.UndoBlock`): entering it records the model (refused when
    another smash of this model is running on another thread) and returns the `ModelUndo`, whose `release()` drops
    the record when nothing was changed (a refusal before any change). When the block raises, helpers attached since
    this object was made are disabled and the hooks installed since come out of their chains (newest first); then the
    model undo puts back the module trees (submodules replaced at any depth, parameter, buffer and gradient values and
    storages, tensors held in attributes), the attributes of the model, its modules and components, and the files
    kept under the cache directory `cache_dir` (its spill file goes there too); the trees the project noted there as
    scratch that the undo put back as copies go with the folder as the trees did (`scratch_put_back`); last, helpers
    that were in effect and were retired on the way (a helper attached again retires the old one) run again. From
    the record to its end no Ctrl-C can skip that end: one pressed in the block stops it at once (one whose
    KeyboardInterrupt a finaliser swallowed at the next training step, else at the block's end: the block counts as
    failed), one pressed while the record is made or ended is raised after the end
    (while the end of a successful smash waits for another thread's work on the undo, it restores the model first;
    past that point it carries the note `KEPT_NOTE`: the model is smashed); other signals' Python handlers are held
    alike while the record is made or ended. What the undo could not put back, or saw changed where it keeps no copy,
    is named in a RuntimeError raised from the failure.
    """

    def __init__(self, model: Any, cache_dir: Any = None) -> None:
        from velka_pro import _toolkit

        self._toolkit = _toolkit
        self.model = model
        self.mark = _toolkit.sequence()
        self.before = _helpers(model)
        self.running = {name: _toolkit.in_effect(helper) for name, helper in self.before.items()}
        self.scratch = scratch_state(cache_dir)
        self.block = _toolkit.UndoBlock(model, spill_dir=cache_dir, before_restore=self._take_out,
                                        after_restore=self._after_restore, kept_note=KEPT_NOTE)

    def _take_out(self) -> None:
        """Helpers attached and hooks installed since the start come out (run with interrupts held)."""
        toolkit = self._toolkit
        for name, helper in _helpers(self.model).items():
            if self.before.get(name) is not helper and hasattr(helper, "disable"):
                with contextlib.suppress(Exception):
                    helper.disable()
        for record in toolkit.records_since(self.mark):
            with contextlib.suppress(Exception):
                toolkit.remove_hook(record)

    def _after_restore(self) -> None:
        """The scratch put back is known again, then the retired helpers run again."""
        scratch_put_back(self.scratch)
        self._run_again()

    def _run_again(self) -> None:
        """Helpers that were in effect and were retired on the way run again (after the restore)."""
        toolkit = self._toolkit
        for name, helper in self.before.items():
            if self.running[name] and not toolkit.in_effect(helper) and hasattr(helper, "enable"):
                with contextlib.suppress(Exception):
                    helper.enable()


def smash(model: Any, smash_config: SmashConfig, verbose: bool = False) -> VelkaModel:
    """Apply the algorithms chosen in `smash_config` to `model` and return it wrapped.

    Checks every algorithm (model, mutual compatibility, required tokenizer / processor / data),
    calls `import_algorithm_packages()`, every `_validate_smash` (nothing has changed yet), every
    `_pre_smash_hook`, then every `_apply` in the order of `ALGORITHM_GROUPS`, each with its own
    `SmashConfigPrefixWrapper`. A smash that fails leaves the model exactly as it was: module trees,
    parameter and buffer values, hooks, attributes and helpers; what it cannot put back is named, with the cause, in
    a RuntimeError raised from the failure (see `_SmashUndo`). A Ctrl-C stops the smash at once and never skips
    that restore.
    """
    if not isinstance(smash_config, SmashConfig):
        raise TypeError(f"`smash_config` must be a SmashConfig, not {type(smash_config).__name__}.")
    with VelkaLoggerContext(verbose):
        if isinstance(model, VelkaModel):
            model = model.model
        chosen = _chosen_algorithms(smash_config, None)
        # The undo records the model first: a second smash of it on another thread is refused before any check.
        with _SmashUndo(model, smash_config._cache_dir).block as undo:
            try:
                _check(model, chosen)
                _check_requirements(smash_config, chosen)
                views = [SmashConfigPrefixWrapper(smash_config, algorithm.algorithm_name + "_") for algorithm in chosen]
                for algorithm in chosen:
                    algorithm.import_algorithm_packages()
                for algorithm, view in zip(chosen, views):
                    algorithm._validate_smash(model, view)
            except BaseException:
                undo.release()  # refused before any change
                raise
            for algorithm, view in zip(chosen, views):
                hook = getattr(algorithm, "_pre_smash_hook", None)
                if hook is not None:
                    hook(model, view)
            for algorithm, view in zip(chosen, views):
                velka_logger.info(f"Applying the {algorithm.algorithm_group} {algorithm.algorithm_name}...")
                model = algorithm._apply(model, view)
        return VelkaModel(model, smash_config=smash_config)
