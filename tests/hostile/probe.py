"""Classes written to fail in the ways the hostile-caller run must report; the run's own tests use them."""

import ctypes


class Fragile:
    """Each method fails in one of the ways a hostile call must not."""

    def __init__(self):
        self.items = [1, 2]
        self.level = 0

    def half_set(self, level: int, scale: float):
        self.level = level  # written before the check below: a failing call leaves it changed
        self.items.append(float(scale))

    def quiet(self, value: int):
        if value != 1:
            raise ValueError()

    def system(self, value: int):
        if value != 1:
            raise SystemError("returned a result with an exception set")

    def __getitem__(self, idx: int):
        if isinstance(idx, int) and idx >= 2**63:
            raise OverflowError("too big")
        raise IndexError(f"index {idx} out of range")


class Crashy:
    """Kills the process on two of its cases; the run must report both and every case in between."""

    def crash(self, value: int):
        if value == 0:
            ctypes.string_at(0)  # reads address 0: SIGSEGV

    def later(self, value: int):
        if value == "text":
            ctypes.string_at(0)


class NeedsArguments:
    def __init__(self, pipe):
        self.pipe = pipe
