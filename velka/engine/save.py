"""Save strategies that an algorithm chooses through its class attribute `save_fn`."""

from enum import Enum


class SAVE_FUNCTIONS(Enum):
    """Names of the save strategies.

    `save_before_apply`: the untreated model is saved and the algorithm is applied again on
    load; `reapply`: the treated model is saved and the algorithm is applied again on load.
    The stand-in framework records the choice but does not save models.
    """

    save_before_apply = "save_before_apply"
    reapply = "reapply"
