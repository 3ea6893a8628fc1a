"""`SmashConfig`, the user's choice of algorithms and settings, and its prefixed view."""

from __future__ import annotations

import contextlib
import copy
import itertools
import json
import os
import secrets
import shutil
import stat
import sys
import tempfile
import threading
import weakref
from pathlib import Path
from typing import Any

from velka.algorithms.compatibility import incompatibility
from velka.algorithms.registry import algorithm_groups, get_algorithm, get_algorithms, registry_version
from velka.config.smash_space import ALGORITHM_GROUPS


class _Space:
    """What the configuration knows of one registry state, loaded as far as it is asked.

    The group selections need only the registered names and groups; an algorithm's hyperparameters are read (and its
    module imported) when it is selected or one of its keys is set; the whole `config_space`, with every algorithm's
    hyperparameters and the refused pairs as forbidden clauses, is built only when asked for (the agent samples it).
    """

    def __init__(self, version: int) -> None:
        from ConfigSpace import CategoricalHyperparameter

        self.version = version
        self.groups = algorithm_groups()  # algorithm name -> group
        self.selections = {
            group: CategoricalHyperparameter(
                group, choices=[None, *(n for n, g in self.groups.items() if g == group)], default_value=None
            )
            for group in ALGORITHM_GROUPS
        }
        self._hyperparameters: dict[str, dict[str, Any]] = {}  # algorithm name -> full key -> declaration
        self._full: tuple[Any, Any] | None = None  # (compatibility key, ConfigurationSpace)

    def hyperparameters(self, name: str) -> dict[str, Any]:
        """The prefixed hyperparameter declarations of algorithm `name`, by full key."""
        if name not in self._hyperparameters:
            declared = {}
            for hyperparameter in get_algorithm(name)().get_hyperparameters():
                hyperparameter = copy.copy(hyperparameter)
                hyperparameter.name = f"{name}_{hyperparameter.name}"
                declared[hyperparameter.name] = hyperparameter
            self._hyperparameters[name] = declared
        return self._hyperparameters[name]

    def owner(self, key: str) -> str | None:
        """The algorithm that declares `key` (an algorithm name followed by one of its hyperparameter names)."""
        for name in sorted((n for n in self.groups if key.startswith(n + "_")), key=len, reverse=True):
            if key in self.hyperparameters(name):
                return name
        return None

    def declaration(self, key: str) -> Any:
        """The declaration of a group selection or of a prefixed hyperparameter key."""
        if key in self.selections:
            return self.selections[key]
        owner = self.owner(key)
        if owner is None:
            raise KeyError(key)
        return self.hyperparameters(owner)[key]

    @property
    def config_space(self) -> Any:
        """Every registered algorithm's hyperparameters, conditioned on its selection; refused pairs forbidden."""
        key = _compatibility_key()
        if self._full is None or self._full[0] != key:
            self._full = (key, self._build())
        return self._full[1]

    def _build(self) -> Any:
        from ConfigSpace import ConfigurationSpace, EqualsCondition, ForbiddenAndConjunction, ForbiddenEqualsClause

        algorithms = get_algorithms()
        hyperparameters, conditions = [], []
        for name, cls in algorithms.items():
            for hyperparameter in self.hyperparameters(name).values():
                hyperparameters.append(hyperparameter)
                conditions.append(EqualsCondition(hyperparameter, self.selections[cls.algorithm_group], name))
        # A refused pair is a forbidden clause, so sampling the space never draws it.
        forbidden = [
            ForbiddenAndConjunction(
                *(ForbiddenEqualsClause(self.selections[algorithms[name].algorithm_group], name) for name in pair)
            )
            for pair in _refused_pairs(algorithms)
        ]
        space = ConfigurationSpace()
        space.add(*self.selections.values(), *hyperparameters, *conditions, *forbidden)  # one update of the space
        return space


_space_cache: _Space | None = None


def _refused_pairs(algorithms: dict[str, type]) -> list[tuple[str, str]]:
    """The pairs of algorithms of different groups that the compatibility rule refuses."""
    return [
        tuple(sorted((a, b)))
        for (a, cls_a), (b, cls_b) in itertools.combinations(algorithms.items(), 2)
        if cls_a.algorithm_group != cls_b.algorithm_group and incompatibility(cls_a, cls_b) is not None
    ]


def _type_fits(hyperparameter: Any, value: Any) -> bool:
    """Exact types: an integer hyperparameter takes an int (no bool, no 2.0), a float one a real number (no bool),
    a choice the type of the choice it equals."""
    from ConfigSpace import (
        CategoricalHyperparameter as Categorical,
        Constant,
        OrdinalHyperparameter,
        UniformFloatHyperparameter,
        UniformIntegerHyperparameter,
    )

    if isinstance(hyperparameter, UniformIntegerHyperparameter):
        return type(value) is int
    if isinstance(hyperparameter, UniformFloatHyperparameter):
        return isinstance(value, (int, float)) and not isinstance(value, bool)
    if isinstance(hyperparameter, (Categorical, OrdinalHyperparameter)):
        choices = hyperparameter.choices if isinstance(hyperparameter, Categorical) else hyperparameter.sequence
        return any(type(choice) is type(value) and choice == value for choice in choices)
    if type(hyperparameter) is Constant:
        return type(hyperparameter.value) is type(value)
    return True


def _is_legal(hyperparameter: Any, value: Any) -> bool:
    try:
        return _type_fits(hyperparameter, value) and bool(hyperparameter.legal_value(value))
    except Exception:  # ConfigSpace raises on values of unexpected types
        return False


def _listing(cls: type) -> str:
    try:
        return repr(cls.compatible_algorithms)
    except Exception:  # a declaration that cannot be shown: compared by identity
        return f"<{id(getattr(cls, 'compatible_algorithms', None))}>"


def _compatibility_key() -> tuple:
    """What the registered algorithms list as compatible (the refused pairs follow from it)."""
    return tuple((name, _listing(cls)) for name, cls in get_algorithms().items())


def _current_space() -> _Space:
    """Return the space of the registered algorithms, made anew when the registry changed."""
    global _space_cache
    if _space_cache is None or _space_cache.version != registry_version():
        _space_cache = _Space(registry_version())
    return _space_cache


class _Configuration(dict):
    """The selections and hyperparameter values of a configuration; `config_space` declares each key."""

    @property
    def config_space(self) -> ConfigurationSpace:
        return _current_space().config_space


def _json_value(value: Any) -> Any:
    """A JSON form of a configuration value (numpy scalars as Python numbers)."""
    item = getattr(value, "item", None)
    if callable(item) and not isinstance(value, (str, bytes)):
        try:
            return item()
        except (TypeError, ValueError):
            pass
    return value


def _remove_if_empty(folder: Path, pid: int | None = None) -> None:
    """Remove `folder` when it holds nothing; a folder that is gone or holds files is left as it is, and so is one
    that a process other than `pid` (a forked child) would remove from under its parent."""
    if pid is not None and pid != os.getpid():
        return
    with contextlib.suppress(OSError):
        folder.rmdir()


# The temporary folders configurations made: (folder, process that made it) -> configurations of that process that
# use it (the one that made it, its copies, pickled and loaded again, one given it as `cache_dir`). Reentrant: the
# garbage collector may drop a configuration, and release its folder, while this thread holds the lock.
_own_folders_lock = threading.RLock()
_own_folders: dict[tuple[Path, int], int] = {}
# The mark in the names of the folders configurations make, one per process: a folder given as `cache_dir` that a
# configuration of this process (or of its parent, before a fork) made, there or gone, is known by its name as a
# configuration's own folder, not the caller's, and goes like one when it is made again. Nothing is kept of a
# folder that goes.
_folder_marks: tuple[str, ...] = (f"velka_{secrets.token_hex(6)}_",)
# The process that registered the release of its own folders at its exit with multiprocessing.
_exit_release_pid: int | None = None
# What the project made inside this process's own folders (keys as in `_own_folders`): entry -> the identities of
# the trees noted there (device, inode, their scratch mark: its token, its own inode and change time), or None for a
# folder that goes only while empty. They go with the folder.
_scratch: dict[tuple[Path, int], dict[Path, set[tuple[int, int, tuple[str, int, int]]] | None]] = {}
# The file `note_scratch` writes into a tree it notes: a random token no folder made later holds unless copied from
# it, in a file whose inode and change time no copy keeps (a folder made after the noted one went may get its inode
# back, and a copy of it the mark's inode too, so neither inode alone tells them apart).
_SCRATCH_MARK = ".velka-scratch"
_NOFOLLOW = getattr(os, "O_NOFOLLOW", 0)


def _forget_own_folders_in_child() -> None:
    """A forked child starts with a free lock and no folders of its own (its parent's stay its parent's); it marks
    the folders it makes with a mark of its own."""
    global _own_folders_lock, _own_folders, _folder_marks
    _own_folders_lock = threading.RLock()
    _own_folders = {}
    _scratch.clear()
    _folder_marks = (*_folder_marks, f"velka_{secrets.token_hex(6)}_")


def _made_by_a_configuration(folder: Path) -> bool:
    """Whether a configuration of this process (or of its parent, before a fork) made `folder`."""
    return folder.name.startswith(_folder_marks)


if hasattr(os, "register_at_fork"):
    os.register_at_fork(after_in_child=_forget_own_folders_in_child)


def _use_own_folder(config: SmashConfig, folder: Path, pid: int) -> None:
    """Count `config` among the configurations using `folder`, which process `pid` made, and release it when
    `config` goes. Only in that process: elsewhere (a forked child, another process loading a pickle) the folder is
    someone else's. Called with `_own_folders_lock` held."""
    if pid != os.getpid():
        return
    _own_folders[(folder, pid)] = _own_folders.get((folder, pid), 0) + 1
    config._own_cache_dir_finalizer = weakref.finalize(config, _release_own_folder, folder, pid)


def _read_mark(folder: Path) -> tuple[str, int, int] | None:
    """The scratch mark in `folder`: its token, its inode and its change time (ns); None when it holds no such
    regular file (a link is none)."""
    try:
        descriptor = os.open(folder / _SCRATCH_MARK, os.O_RDONLY | os.O_NONBLOCK | _NOFOLLOW)
    except OSError:
        return None
    try:
        status = os.fstat(descriptor)
        if not stat.S_ISREG(status.st_mode):
            return None
        return os.read(descriptor, 64).decode("ascii", "replace"), status.st_ino, status.st_ctime_ns
    except OSError:
        return None
    finally:
        os.close(descriptor)


def _write_mark(folder: Path) -> tuple[str, int, int] | None:
    """Write a scratch mark with a new token into `folder` and return it as `_read_mark` does; None when the mark
    cannot be written (a file of that name there is not replaced)."""
    token = secrets.token_hex(16)
    mark = folder / _SCRATCH_MARK
    try:
        descriptor = os.open(mark, os.O_WRONLY | os.O_CREAT | os.O_EXCL | _NOFOLLOW, 0o600)
    except OSError:
        return None
    try:
        written = os.write(descriptor, token.encode("ascii"))
        status = os.fstat(descriptor)  # after the write, which set its change time
    except OSError:
        written = 0
    finally:
        os.close(descriptor)
    if written != len(token):
        with contextlib.suppress(OSError):
            mark.unlink()
        return None
    return token, status.st_ino, status.st_ctime_ns


def note_scratch(cache_dir: str | os.PathLike, entry: str | os.PathLike, whole: bool = False) -> None:
    """Note `entry`, a folder the caller made inside `cache_dir`, as scratch: when `cache_dir` is a configuration's
    own folder, `entry` goes with it (when the last configuration of this process that uses it goes, or when the
    process ends), before the folder itself goes if then empty. Noted `whole`, the folder goes with what it holds, as
    long as it is still the folder noted (a folder put in its place later is someone else's); otherwise only while
    it is empty. Under a `cache_dir` the caller gave, and in a process that did not make the folder, nothing is noted:
    everything there stays.

    A folder noted `whole` is known by its device, its inode and a small file, ".velka-scratch", written into it
    here: its random token, its own inode and its change time. A folder made in its place later may get its inode
    back, never the token; a copy of it holds the token (and may get both inodes back), never the change time. One
    that already holds such a file this process did not write for it is not noted (it stays). A copy of it that a
    failed smash's undo puts back in its place (another inode, the token along) is known again as it
    (`scratch_put_back`); other copies are not."""
    folder, entry = Path(cache_dir), Path(entry)
    if folder not in entry.parents:
        raise ValueError(f"{str(entry)!r} is not inside the cache directory {str(folder)!r}.")
    if whole:
        status = os.lstat(entry)
        if not stat.S_ISDIR(status.st_mode):
            raise NotADirectoryError(f"{str(entry)!r} is not a folder.")
    with _own_folders_lock:
        key = (folder, os.getpid())
        if key not in _own_folders:
            return
        entries = _scratch.setdefault(key, {})
        if not whole:
            entries.setdefault(entry, None)
            return
        noted = entries.get(entry) or set()
        identity = (status.st_dev, status.st_ino, _read_mark(entry))
        if identity not in noted:
            mark = _write_mark(entry)
            if mark is None:
                return
            identity = (status.st_dev, status.st_ino, mark)
        entries[entry] = noted | {identity}


def _tree_identity(entry: Path) -> tuple[int, int, tuple[str, int, int] | None] | None:
    """The identity of the folder at `entry` as a noted tree is known by (device, inode, its scratch mark as
    `_read_mark` reads it); None when no folder is there (a link is none)."""
    try:
        status = os.lstat(entry)
    except OSError:
        return None
    if not stat.S_ISDIR(status.st_mode):
        return None
    return status.st_dev, status.st_ino, _read_mark(entry)


def scratch_state(cache_dir: str | os.PathLike | None) -> tuple[tuple[Path, int] | None, dict[Path, tuple]]:
    """The trees noted in `cache_dir` (one of this process's own folders) that are in their place now, by entry: the
    identity of each and all those noted there, for `scratch_put_back`. Nothing for another folder (or None)."""
    if cache_dir is None:
        return None, {}
    key = (Path(cache_dir), os.getpid())
    trees = {}
    with _own_folders_lock:
        for entry, identities in _scratch.get(key, {}).items():
            identity = None if identities is None else _tree_identity(entry)
            if identity is not None and identity in identities:
                trees[entry] = (identity, frozenset(identities))
    return key, trees


def scratch_put_back(state: tuple[tuple[Path, int] | None, dict[Path, tuple]]) -> None:
    """The files of the folder `state` was read from (`scratch_state`) were put back as they were then: a failed
    smash's undo puts back the copies it kept, other inodes of the same device, their marks along. A folder now at an
    entry noted then, on that device and holding that tree's token, is that tree put back and goes with the folder
    like it. The entry is known as it was then, the tree by its new identity (its inode, its mark's inode and change
    time): the trees noted there since went (the undo removed them), and so did the tree of the old inode (the copy
    holding its token is put back in its place, and a copy of that copy made later may get the freed inodes back).
    Called right after the restore, so a folder put in its place later is never taken for it."""
    key, trees = state
    if key is None or key[1] != os.getpid():
        return
    with _own_folders_lock:
        entries = _scratch.get(key)
        for entry, (then, noted) in trees.items():
            if entries is None or entries.get(entry) is None:
                continue
            now = _tree_identity(entry)
            if now is not None and now[2] is not None and (now[0], now[2][0]) == (then[0], then[2][0]):
                entries[entry] = (noted - {then}) | {now}


def _remove_scratch(key: tuple[Path, int]) -> None:
    """Remove what was noted as scratch in the folder of `key`: the trees still as noted (same device, inode and
    mark), then the folders noted to go while empty, the last noted first. Called with `_own_folders_lock` held."""
    entries = _scratch.pop(key, {})
    for entry, identities in entries.items():
        if identities is not None and _tree_identity(entry) in identities:
            shutil.rmtree(entry, ignore_errors=True)
    for entry, identities in reversed(entries.items()):
        if identities is None:
            with contextlib.suppress(OSError):
                entry.rmdir()


def _release_own_folder(folder: Path, pid: int) -> None:
    """One configuration less uses `folder`; when none of the process that made it is left, what the project noted
    there as scratch goes, then the folder if empty."""
    if pid != os.getpid():
        return
    with _own_folders_lock:
        left = _own_folders.pop((folder, pid), 1) - 1
        if left > 0:
            _own_folders[(folder, pid)] = left
        else:
            _remove_scratch((folder, pid))
            _remove_if_empty(folder)


def _release_own_folders_at_exit() -> None:
    """This process ends: each folder it made goes, its scratch first, if empty, whichever configurations still use
    it."""
    pid = os.getpid()
    with _own_folders_lock:
        for key in [key for key in _own_folders if key[1] == pid]:
            if _own_folders.pop(key, None) is not None:
                _remove_scratch(key)
                _remove_if_empty(key[0])


def _release_at_exit() -> None:
    """Have this process's own folders go when it ends. A multiprocessing child (a `Process`, a `Pool` worker) ends
    with `os._exit`: no weak-reference finaliser or `atexit` function runs there, its multiprocessing finalisers do.
    A child starts with its parent's registered ones cleared, so each process registers its own, with its first
    folder; a process without multiprocessing ends through `atexit`, where the configurations' finalisers run."""
    global _exit_release_pid
    pid = os.getpid()
    util = sys.modules.get("multiprocessing.util")
    if _exit_release_pid == pid or util is None:
        return
    util.Finalize(None, _release_own_folders_at_exit, exitpriority=-100)  # after the others, children joined
    _exit_release_pid = pid


def _end_use(config: SmashConfig) -> None:
    """`config` no longer uses the folder it counted for (the last configuration to go removes it, if empty); a
    count held in another process (a forked parent's) is left alone. Called with `_own_folders_lock` held."""
    finalizer = config._own_cache_dir_finalizer
    config._own_cache_dir_finalizer = None
    watched = None if finalizer is None else finalizer.peek()
    if watched is not None and watched[0] is config:
        finalizer()


def _take_own_folder(config: SmashConfig, folder: Path) -> None:
    """`config` uses `folder` as one of this process's own folders: counted, and released when it goes or when the
    process ends. Called with `_own_folders_lock` held."""
    _end_use(config)
    pid = os.getpid()
    config._own_cache_dir, config._own_cache_dir_pid = folder, pid
    _use_own_folder(config, folder, pid)
    _release_at_exit()


def _find_own_folder(config: SmashConfig, folder: Path) -> None:
    """A read of `config`'s own folder (or of one a configuration made and the caller gave it) that this process
    does not count it for: it joins the configurations of this process using the folder, or makes the folder again
    where it is gone and owns it; a folder there that another process made is used as it is. Called with
    `_own_folders_lock` held."""
    if (folder, os.getpid()) not in _own_folders:
        try:
            folder.mkdir(parents=True)
        except FileExistsError:
            return
    _take_own_folder(config, folder)


class SmashConfig:
    """Chosen algorithm per group, their prefixed hyperparameters, and the run settings.

    ``config["cacher"] = "auto"`` selects an algorithm (None: none) and fills in its defaults;
    ``config["auto_speed_factor"] = 0.3`` sets a hyperparameter of a selected algorithm.
    Values are validated against the configuration space of the registered algorithms;
    a bad key or value raises `ValueError`, and selecting an algorithm that the compatibility rule refuses next to
    one already selected raises ConfigSpace's `ForbiddenValueError` (a `ValueError`) naming what each accepts.
    Reading a missing key raises `KeyError`.
    """

    def __init__(
        self,
        configuration: dict[str, Any] | None = None,
        device: Any = "cpu",
        batch_size: int | None = 1,
        cache_dir: str | Path | None = None,
    ) -> None:
        self.device = device
        self._batch_size = batch_size
        self._batch_size_locked = False
        self._cache_dir = None if cache_dir is None else Path(cache_dir)
        self._own_cache_dir: Path | None = None  # the temporary folder this configuration made, while it uses it
        self._own_cache_dir_pid: int | None = None  # the process that made it
        self._own_cache_dir_finalizer: weakref.finalize | None = None  # releases this configuration's use of it
        if self._cache_dir is not None and _made_by_a_configuration(self._cache_dir):
            # another configuration's own folder: used with it, while it is here
            with _own_folders_lock:
                if (self._cache_dir, os.getpid()) in _own_folders:
                    _take_own_folder(self, self._cache_dir)
        self.data: Any = None
        self.tokenizer: Any = None
        self.processor: Any = None
        # Whether `smash` keeps what saving the treated model needs (recorded only by this stand-in).
        self._prepare_saving = True
        self._configuration = _Configuration.fromkeys(ALGORITHM_GROUPS)
        if configuration:
            self.load_dict(configuration)

    # configuration ---------------------------------------------------------------------
    @property
    def config_space(self) -> ConfigurationSpace:
        """The configuration space of the registered algorithms (names prefixed)."""
        return _current_space().config_space

    def __getitem__(self, key: str) -> Any:
        return self._configuration[key]

    def __iter__(self):
        return iter(self._configuration)

    def __contains__(self, key: object) -> bool:
        return key in self._configuration

    def __setitem__(self, key: str, value: Any) -> None:
        space = _current_space()
        if key in ALGORITHM_GROUPS:
            self._select(space, key, value)
            return
        algorithm = space.owner(key) if isinstance(key, str) else None
        if algorithm is None:
            raise ValueError(f"Unknown configuration key {key!r}.")
        group = space.groups[algorithm]
        if self._configuration[group] != algorithm:
            raise ValueError(f"{key!r} belongs to {algorithm!r}, which is not selected as {group!r}.")
        declaration = space.hyperparameters(algorithm)[key]
        if not _is_legal(declaration, value):
            raise ValueError(f"Illegal value {value!r} for {key!r}: {declaration}.")
        self._configuration[key] = value

    def _select(self, space: _Space, group: str, algorithm: str | None) -> None:
        if not _is_legal(space.selections[group], algorithm):
            raise ValueError(f"{algorithm!r} is not a registered algorithm of the group {group!r}.")
        previous = self._configuration[group]
        if previous == algorithm:
            return
        if algorithm is not None:
            order = list(space.groups)  # a refusal names the pair in the order of registration
            for other_group in ALGORITHM_GROUPS:
                other = self._configuration[other_group]
                if other_group == group or other is None:
                    continue
                first, second = sorted((algorithm, other), key=order.index)
                refusal = incompatibility(get_algorithm(first), get_algorithm(second))
                if refusal is not None:
                    from ConfigSpace.exceptions import ForbiddenValueError

                    raise ForbiddenValueError(refusal)
        declared = {} if algorithm is None else space.hyperparameters(algorithm)
        if previous is not None:
            for key in space.hyperparameters(previous):
                self._configuration.pop(key, None)
        self._configuration[group] = algorithm
        for key, declaration in declared.items():
            self._configuration[key] = copy.deepcopy(declaration.default_value)

    def load_dict(self, configuration: dict[str, Any]) -> None:
        """Set every key of `configuration`, groups first; on an error nothing changes."""
        saved = _Configuration(self._configuration)
        try:
            for key in sorted(configuration, key=lambda k: k not in ALGORITHM_GROUPS):
                self[key] = configuration[key]
        except Exception:
            self._configuration = saved
            raise

    def flush_configuration(self) -> None:
        """Deselect every algorithm."""
        self._configuration = _Configuration.fromkeys(ALGORITHM_GROUPS)

    def get_selected_algorithms(self) -> dict[str, str]:
        """Return group -> selected algorithm name, in the order groups are applied."""
        return {g: self._configuration[g] for g in ALGORITHM_GROUPS if self._configuration[g] is not None}

    def __str__(self) -> str:
        items = ", ".join(f"{k}={v!r}" for k, v in self._configuration.items() if v is not None)
        return f"SmashConfig({items})"

    __repr__ = __str__

    def save_to_json(self, path: str | Path) -> None:
        """Write the configuration and the device into "smash_config.json" in the existing folder `path`."""
        content = {key: _json_value(value) for key, value in self._configuration.items()}
        content["device"] = str(self.device)
        with open(os.path.join(path, "smash_config.json"), "w") as file:
            json.dump(content, file, indent=2)

    # run settings -------------------------------------------------------------------------
    @property
    def cache_dir(self) -> Path:
        """Folder for the algorithms' files; a new temporary folder, made when first used, unless one was given. A
        folder the configuration made is shared by its copies (and by configurations given it as `cache_dir`) and
        goes (when the last configuration of this process that uses it is dropped, or when the process ends, a
        multiprocessing child included) if still empty; a forked child never removes its parent's. One found gone (a
        copy read in another process after the maker dropped its own) is made again, and goes the same way."""
        folder = self._cache_dir
        if folder is None:
            with _own_folders_lock:  # threads reading it first at once get one folder
                folder = self._cache_dir
                if folder is None:
                    folder = Path(tempfile.mkdtemp(prefix=_folder_marks[-1]))
                    _take_own_folder(self, folder)
                    self._cache_dir = folder
                    return folder
        if not self._counts_for(folder) and (folder == self._own_cache_dir or _made_by_a_configuration(folder)):
            with _own_folders_lock:
                _find_own_folder(self, folder)
        folder.mkdir(parents=True, exist_ok=True)
        return folder

    def _counts_for(self, folder: Path) -> bool:
        """Whether this configuration is counted among this process's users of `folder`."""
        finalizer = self._own_cache_dir_finalizer
        return (finalizer is not None and finalizer.alive and self._own_cache_dir == folder
                and self._own_cache_dir_pid == os.getpid())

    def reset_cache_dir(self) -> None:
        """Give the configuration a new, empty cache directory under the system's temporary folder, made when first
        used. The one it replaces is removed when this configuration made it, it is still empty and no other
        configuration of this process (a copy) uses it."""
        with _own_folders_lock:
            self._cache_dir = self._own_cache_dir = self._own_cache_dir_pid = None
            _end_use(self)

    def __getstate__(self) -> dict[str, Any]:
        state = self.__dict__.copy()
        state["_own_cache_dir_finalizer"] = None  # each configuration releases its own use of the folder
        return state

    def __setstate__(self, state: dict[str, Any]) -> None:
        """A copy (`copy.copy`, `copy.deepcopy`, a pickle loaded again) uses the folder the configuration made too:
        the folder stays while either is left."""
        self.__dict__.update(state)
        self.__dict__.setdefault("_own_cache_dir", None)
        self.__dict__.setdefault("_own_cache_dir_pid", None)
        self._own_cache_dir_finalizer = None
        folder, pid = self._own_cache_dir, self._own_cache_dir_pid
        if folder is not None and folder == self.__dict__.get("_cache_dir") and pid is not None:
            with _own_folders_lock:
                _use_own_folder(self, folder, pid)

    @property
    def batch_size(self) -> int | None:
        return self._batch_size

    @batch_size.setter
    def batch_size(self, value: int | None) -> None:
        if self._batch_size_locked:
            raise ValueError("The batch size is locked by a previous smashing algorithm.")
        self._batch_size = value

    def lock_batch_size(self) -> None:
        """Fix the batch size (an algorithm that depends on it calls this)."""
        self._batch_size_locked = True

    def is_batch_size_locked(self) -> bool:
        return self._batch_size_locked

    def add_tokenizer(self, tokenizer: Any) -> None:
        """Set the tokenizer; a text is loaded with transformers' `AutoTokenizer`."""
        if isinstance(tokenizer, str):
            from transformers import AutoTokenizer

            tokenizer = AutoTokenizer.from_pretrained(tokenizer)
        self.tokenizer = tokenizer

    def add_processor(self, processor: Any) -> None:
        """Set the processor; a text is loaded with transformers' `AutoProcessor`."""
        if isinstance(processor, str):
            from transformers import AutoProcessor

            processor = AutoProcessor.from_pretrained(processor)
        self.processor = processor

    def add_data(
        self,
        data: Any,
        collate_fn: Any = None,
        collate_fn_args: dict[str, Any] | None = None,
        dataloader_args: dict[str, Any] | None = None,
    ) -> None:
        """Set the data module.

        With `collate_fn` (a collate function or the name of one of the framework's), `data` holds the train,
        validation and test datasets, served through a new `VelkaDataModule` that uses the configuration's
        tokenizer where the collate function takes one. Without it, `data` is the data module itself.
        """
        if collate_fn is not None:
            from velka.data.velka_datamodule import VelkaDataModule

            data = VelkaDataModule.from_datasets(
                data, collate_fn, tokenizer=self.tokenizer, collate_fn_args=collate_fn_args,
                dataloader_args=dataloader_args,
            )
        self.data = data

    def _data_module(self) -> Any:
        if self.data is None:
            raise ValueError("The configuration has no data: add a data module with `add_data` first.")
        return self.data

    def train_dataloader(self, **kwargs: Any) -> Any:
        """The training loader of the configuration's data module."""
        return self._data_module().train_dataloader(**kwargs)

    def val_dataloader(self, **kwargs: Any) -> Any:
        """The validation loader of the configuration's data module."""
        return self._data_module().val_dataloader(**kwargs)

    def test_dataloader(self, **kwargs: Any) -> Any:
        """The test loader of the configuration's data module."""
        return self._data_module().test_dataloader(**kwargs)


class SmashConfigPrefixWrapper:
    """View of a configuration that reads items under a prefix (an algorithm's own names).

    Attributes (`device`, `cache_dir`, `batch_size`, `is_batch_size_locked`, `data`,
    `tokenizer`, `processor`, ...) and the loaders (`train_dataloader`, `val_dataloader`) come from
    the wrapped object; the item "cache_dir" is served too. Wrappers nest: the prefixes add up.
    """

    def __init__(self, base: Any, prefix: str) -> None:
        self._base = base
        self._prefix = prefix

    def __getitem__(self, key: str) -> Any:
        if key == "cache_dir":
            return self.cache_dir
        return self._base[self._prefix + key]

    def train_dataloader(self, **kwargs: Any) -> Any:
        """The training loader of the configuration's data module."""
        return self._base.train_dataloader(**kwargs)

    def val_dataloader(self, **kwargs: Any) -> Any:
        """The validation loader of the configuration's data module."""
        return self._base.val_dataloader(**kwargs)

    @property
    def _base_config(self) -> Any:
        """The whole configuration under every prefix: the innermost wrapped object."""
        base = self._base
        while isinstance(base, SmashConfigPrefixWrapper):
            base = base._base
        return base

    def __getattr__(self, name: str) -> Any:
        base = self.__dict__.get("_base")
        if base is None or name.startswith("__"):
            raise AttributeError(name)
        return getattr(base, name)

    def __repr__(self) -> str:
        return f"SmashConfigPrefixWrapper({self._base!r}, {self._prefix!r})"
