"""SmashConfig: groups, prefixed keys, validation, defaults, load_dict and run settings."""

import copy
import gc
import pickle
import tempfile
import threading
import time
from pathlib import Path

import pytest
from ConfigSpace import ConfigurationSpace

from velka import SmashConfig
from velka.algorithms import register_algorithms, unregister_algorithms
from velka.algorithms.caching import VelkaCacher
from velka.config.smash_space import ALGORITHM_GROUPS


def test_groups_order_and_defaults():
    assert ALGORITHM_GROUPS.index("cacher") < ALGORITHM_GROUPS.index("resampler")
    for group in ("factorizer", "pruner", "distiller", "quantizer", "cacher", "resampler", "recoverer",
                  "distributer", "compiler", "kernel", "enhancer", "decoder"):
        assert group in ALGORITHM_GROUPS
    assert ALGORITHM_GROUPS[-1] == "compiler"
    config = SmashConfig()
    assert list(config) == ALGORITHM_GROUPS
    assert all(config[g] is None for g in ALGORITHM_GROUPS)


def test_select_fills_prefixed_defaults(dummies):
    config = SmashConfig()
    config["cacher"] = "dummy_cache"
    assert config["cacher"] == "dummy_cache"
    assert config["dummy_cache_speed_factor"] == 0.5
    assert config["dummy_cache_cache_mode"] == "default"
    assert config["dummy_cache_interval"] == 2
    assert config["dummy_cache_custom_model"] is False
    assert config["dummy_cache_target_modules"] == {"include": ["*"]}
    assert "dummy_resample_scale_factor" not in config


def test_space_is_built_with_configspace(dummies):
    space = SmashConfig().config_space
    assert isinstance(space, ConfigurationSpace)
    assert space["dummy_cache_speed_factor"].upper == 1.0
    # Other registered packages may add their own resamplers.
    assert {None, "dummy_resample", "dummy_lonely", "dummy_oneway"} <= set(space["resampler"].choices)
    assert space["dummy_cache_speed_factor"].name == "dummy_cache_speed_factor"


def test_set_hyperparameter_validated(dummies):
    config = SmashConfig()
    config["cacher"] = "dummy_cache"
    config["dummy_cache_speed_factor"] = 0.3
    config["dummy_cache_cache_mode"] = "taylor"
    config["dummy_cache_custom_model"] = True
    config["dummy_cache_target_modules"] = {"include": ["transformer.*"], "exclude": ["*norm*"]}
    config["dummy_cache_target_modules"] = None
    assert (config["dummy_cache_speed_factor"], config["dummy_cache_cache_mode"]) == (0.3, "taylor")
    assert config["dummy_cache_custom_model"] is True
    for key, bad in [
        ("dummy_cache_speed_factor", 1.5),
        ("dummy_cache_speed_factor", "fast"),
        ("dummy_cache_cache_mode", "nope"),
        ("dummy_cache_interval", 7),
        ("dummy_cache_custom_model", 1),
        ("dummy_cache_target_modules", {"only": ["*"]}),
        ("dummy_cache_target_modules", {"include": "*"}),
        ("dummy_cache_unknown", 1),
    ]:
        with pytest.raises(ValueError):
            config[key] = bad
    assert config["dummy_cache_speed_factor"] == 0.3


def test_bad_group_values(dummies):
    config = SmashConfig()
    with pytest.raises(ValueError, match="not a registered algorithm"):
        config["cacher"] = "torch_compile"
    with pytest.raises(ValueError):
        config["cacher"] = "dummy_resample"  # an algorithm of another group
    with pytest.raises(ValueError, match="not selected"):
        config["dummy_resample_scale_factor"] = 0.5


def test_switching_algorithm_drops_old_keys(dummies):
    config = SmashConfig()
    config["resampler"] = "dummy_resample"
    config["dummy_resample_scale_factor"] = 0.25
    config["resampler"] = "dummy_resample"  # same choice: settings kept
    assert config["dummy_resample_scale_factor"] == 0.25
    config["resampler"] = "dummy_lonely"
    assert "dummy_resample_scale_factor" not in config
    config["resampler"] = None
    assert config["resampler"] is None
    config["resampler"] = "dummy_resample"
    assert config["dummy_resample_scale_factor"] == 0.5


def test_defaults_are_copies(dummies):
    first, second = SmashConfig(), SmashConfig()
    first["cacher"] = second["cacher"] = "dummy_cache"
    first["dummy_cache_target_modules"]["include"].append("x")
    assert second["dummy_cache_target_modules"] == {"include": ["*"]}


def test_missing_key_raises_key_error(dummies):
    config = SmashConfig()
    with pytest.raises(KeyError):
        config["dummy_cache_speed_factor"]
    with pytest.raises(KeyError):
        config["nothing"]


def test_load_dict_groups_first_and_atomic(dummies):
    config = SmashConfig()
    config.load_dict({"dummy_cache_speed_factor": 0.1, "cacher": "dummy_cache"})
    assert config["dummy_cache_speed_factor"] == 0.1
    assert config["dummy_cache_cache_mode"] == "default"
    with pytest.raises(ValueError):
        config.load_dict({"resampler": "dummy_resample", "dummy_cache_speed_factor": 3.0})
    assert config["resampler"] is None
    assert config["dummy_cache_speed_factor"] == 0.1
    assert SmashConfig({"cacher": "dummy_cache"})["cacher"] == "dummy_cache"


def test_flush_and_selected(dummies):
    config = SmashConfig({"resampler": "dummy_resample", "cacher": "dummy_cache"})
    assert config.get_selected_algorithms() == {"cacher": "dummy_cache", "resampler": "dummy_resample"}
    assert "dummy_cache" in str(config)
    config.flush_configuration()
    assert config.get_selected_algorithms() == {}
    assert "dummy_cache_speed_factor" not in config


def test_space_rebuilt_when_registry_changes(dummies):
    class LateCacher(VelkaCacher):
        algorithm_name = "late_cache"

        def get_hyperparameters(self):
            return []

        def model_check_fn(self, model):
            return True

        def _apply(self, model, smash_config):
            return model

    config = SmashConfig()
    config.config_space
    calls = dummies["dummy_cache"].get_hyperparameters_calls
    config["cacher"] = "dummy_cache"
    SmashConfig()["cacher"] = "dummy_cache"
    assert dummies["dummy_cache"].get_hyperparameters_calls == calls  # built once per registry state
    with pytest.raises(ValueError):
        config["cacher"] = "late_cache"
    register_algorithms([LateCacher])
    try:
        config["cacher"] = "late_cache"
        assert "dummy_cache_speed_factor" not in config
    finally:
        unregister_algorithms(["late_cache"])


def test_run_settings(tmp_path, monkeypatch):
    config = SmashConfig()
    assert config.device == "cpu"
    assert config.batch_size == 1 and not config.is_batch_size_locked()
    assert (config.data, config.tokenizer, config.processor) == (None, None, None)
    config.batch_size = 4
    config.lock_batch_size()
    assert config.is_batch_size_locked() and config.batch_size == 4
    with pytest.raises(ValueError):
        config.batch_size = 8
    tokenizer, processor, data = object(), object(), object()
    config.add_tokenizer(tokenizer)
    config.add_processor(processor)
    config.add_data(data)
    assert (config.tokenizer, config.processor, config.data) == (tokenizer, processor, data)
    assert SmashConfig(device="cuda").device == "cuda"


def test_cache_dir_created_lazily(tmp_path, monkeypatch):
    made = []
    monkeypatch.setattr("tempfile.mkdtemp", lambda prefix: made.append(prefix) or str(tmp_path / "t"))
    config = SmashConfig()
    assert made == []
    (tmp_path / "t").mkdir()
    assert config.cache_dir == tmp_path / "t"
    assert config.cache_dir == tmp_path / "t" and len(made) == 1
    given = SmashConfig(cache_dir=tmp_path / "a" / "b")
    assert not (tmp_path / "a").exists()
    assert given.cache_dir == tmp_path / "a" / "b" and given.cache_dir.is_dir()
    assert isinstance(given.cache_dir / "recovery", Path)


@pytest.fixture
def private_tmp(tmp_path, monkeypatch):
    """The system's temporary folder, pointed at a fresh folder under `tmp_path`."""
    folder = tmp_path / "tmp"
    folder.mkdir()
    monkeypatch.setenv("TMPDIR", str(folder))
    monkeypatch.setattr(tempfile, "tempdir", None)  # read TMPDIR again
    return folder


COPIES = {"deep copy": copy.deepcopy, "shallow copy": copy.copy, "pickled": lambda c: pickle.loads(pickle.dumps(c))}


@pytest.mark.parametrize("copies, dropped_first", [(None, "original")] + [
    (copies, first) for copies in COPIES for first in ("original", "copy", "copy after a reset")])
def test_an_own_cache_folder_stays_while_a_configuration_uses_it(private_tmp, copies, dropped_first):
    """The folder a configuration made is shared by its copies; it goes, while empty, with the last of them."""
    config = SmashConfig()
    folder = config.cache_dir
    assert folder.parent == private_tmp and folder.name.startswith("velka_")
    if copies is None:
        del config
        gc.collect()
        assert list(private_tmp.iterdir()) == []
        return
    twin = COPIES[copies](config)
    assert twin.cache_dir == folder
    first, second = (config, twin) if dropped_first == "original" else (twin, config)
    del config, twin
    if dropped_first == "copy after a reset":
        first.reset_cache_dir()  # the copy lets go of the folder, and makes its own when it reads one
        assert folder.is_dir() and first.cache_dir != folder
    del first
    gc.collect()
    assert list(private_tmp.iterdir()) == [folder]  # a path the caller kept stays valid
    assert second.cache_dir == folder
    del second
    gc.collect()
    assert list(private_tmp.iterdir()) == []


def test_threads_reading_the_cache_dir_first_at_once_get_one_folder(private_tmp, monkeypatch):
    """Six threads read a configuration's `cache_dir` for the first time together, on each of 3 configurations; the
    folder is made slowly, so a reader that did not wait for it would make its own."""
    made = []
    mkdtemp = tempfile.mkdtemp

    def slow_mkdtemp(**kwargs):
        made.append(None)
        time.sleep(0.02)
        return mkdtemp(**kwargs)

    monkeypatch.setattr(tempfile, "mkdtemp", slow_mkdtemp)
    configs = [SmashConfig() for _ in range(3)]
    barrier = threading.Barrier(6)
    seen: list[list[Path]] = [[] for _ in configs]

    def read() -> None:
        for config, folders in zip(configs, seen):
            barrier.wait(timeout=30)
            folders.append(config.cache_dir)

    threads = [threading.Thread(target=read) for _ in range(6)]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join()
    assert [len(set(folders)) for folders in seen] == [1, 1, 1] and [len(f) for f in seen] == [6, 6, 6]
    assert len(made) == 3 and sorted(private_tmp.iterdir()) == sorted(f[0] for f in seen)
    del configs
    gc.collect()
    assert list(private_tmp.iterdir()) == []


def test_a_cache_folder_holding_files_or_given_by_the_caller_stays(private_tmp, tmp_path):
    used = SmashConfig()
    (used.cache_dir / "kept").write_text("x")
    given = SmashConfig(cache_dir=tmp_path / "given")
    assert given.cache_dir.is_dir()
    reset = SmashConfig()
    first = reset.cache_dir
    reset.reset_cache_dir()  # the folder it had goes at once; the next one with the configuration
    assert not first.exists() and reset.cache_dir.is_dir()
    unused = SmashConfig()  # never asked for a folder: none made
    del used, given, reset, unused
    gc.collect()
    ((held,),) = [list(private_tmp.iterdir())]
    assert (held / "kept").read_text() == "x" and (tmp_path / "given").is_dir()


def own_folders_left_by(script: str, tmp_path: Path) -> list[Path]:
    """Runs `script` in a new interpreter whose temporary folder is `tmp_path`; the configurations' folders it left."""
    import os
    import subprocess
    import sys

    root = Path(__file__).resolve().parents[2]
    env = {**os.environ, "TMPDIR": str(tmp_path), "PYTHONPATH": str(root)}
    subprocess.run([sys.executable, "-c", script], check=True, env=env, cwd=tmp_path, timeout=120)
    return sorted(p for p in tmp_path.iterdir() if p.name.startswith("velka_"))


def test_an_own_cache_folder_left_at_exit_goes_when_empty(tmp_path):
    """A configuration alive until the interpreter ends (a module global, a reference cycle) takes its empty folder
    along at exit; a forked child leaves its parent's folder alone, whether it only exits, reads the folder and
    drops the configuration and copies of it, or resets it (the folder the child then makes goes with the child)."""
    script = ("import copy, gc, os, pickle, sys\n"
              "from velka import SmashConfig\n"
              "empty, full, forked = SmashConfig(), SmashConfig(), SmashConfig()\n"
              "empty.cycle = empty\n"
              "(full.cache_dir / 'kept').write_text('x')\n"
              "folder = forked.cache_dir\n"
              "def child(action):\n"
              "    global forked\n"
              "    if action == 'drops it':\n"
              "        copies = [forked, copy.copy(forked), copy.deepcopy(forked), pickle.loads(pickle.dumps(forked))]\n"
              "        assert all(c.cache_dir == folder for c in copies)\n"
              "        del copies\n"
              "        forked = None\n"
              "        gc.collect()\n"
              "    elif action == 'resets it':\n"
              "        forked.reset_cache_dir()\n"
              "        assert forked.cache_dir != folder\n"
              "    sys.exit(0)\n"
              "for action in ('exits', 'drops it', 'resets it'):\n"
              "    if os.fork() == 0:\n"
              "        child(action)\n"
              "    assert os.wait()[1] == 0, action\n"
              "    assert folder.is_dir(), 'removed by a child that ' + action\n"
              "(folder / 'kept').write_text('x')\n"
              "empty.cache_dir\n")
    left = own_folders_left_by(script, tmp_path)
    assert len(left) == 2 and all((p / "kept").read_text() == "x" for p in left)


# Configurations a child process keeps until it ends (a module global: no finaliser of theirs runs in a
# multiprocessing child, which ends with `os._exit`).
KEPT: list = []


def read_in_child(parent, orphan):
    """In a child: reads the parent's configuration and a copy of it, its own new configuration and `orphan`, a
    pickled configuration whose folder the parent dropped; keeps them all. Returns the folders and whether they were
    there."""
    KEPT.extend([parent, copy.copy(parent), SmashConfig(), pickle.loads(orphan)])
    folders = [config.cache_dir for config in KEPT[-4:]]
    return [str(folder) for folder in folders], all(folder.is_dir() for folder in folders)


def dropped_config_pickled():
    """A configuration pickled after it made its folder, and the folder, gone with the configuration."""
    config = SmashConfig()
    folder = config.cache_dir
    pickled = pickle.dumps(config)
    del config
    gc.collect()
    assert not folder.exists()
    return pickled, folder


@pytest.mark.parametrize("road", ["Process", "Pool closed and joined"])
def test_a_fork_child_takes_the_folders_it_made_along_and_leaves_its_parents(private_tmp, road):
    """A multiprocessing child ends with `os._exit`: the folders it made (one for a new configuration, one made again
    for a copy whose folder was gone) go then, while empty; the parent's folder, which it read, stays in use."""
    import multiprocessing

    parent = SmashConfig()
    in_use = parent.cache_dir
    orphan, orphan_folder = dropped_config_pickled()
    context = multiprocessing.get_context("fork")
    if road == "Process":
        results = context.SimpleQueue()
        child = context.Process(target=lambda: results.put(read_in_child(parent, orphan)))
        child.start()
        seen = [results.get()]
        child.join()
        assert child.exitcode == 0
    else:
        pool = context.Pool(2)
        seen = [pool.apply(read_in_child, (parent, orphan)) for _ in range(3)]
        pool.close()
        pool.join()
    for folders, were_there in seen:
        assert were_there and folders[:2] == [str(in_use)] * 2 and folders[3] == str(orphan_folder)
    assert list(private_tmp.iterdir()) == [in_use]
    del parent
    gc.collect()
    assert list(private_tmp.iterdir()) == []


def read_pickled_in_spawned_child(pickled, results):
    KEPT.append(pickle.loads(pickled))
    results.put(KEPT[-1].cache_dir.is_dir())


def test_a_spawned_child_makes_a_dropped_own_folder_again_and_takes_it_along(private_tmp):
    """A configuration pickled for a spawned child whose maker has dropped it since: the child's read makes the
    folder again, and it goes when the child ends."""
    import multiprocessing

    pickled, folder = dropped_config_pickled()
    context = multiprocessing.get_context("spawn")
    results = context.SimpleQueue()
    child = context.Process(target=read_pickled_in_spawned_child, args=(pickled, results))
    child.start()
    assert results.get() is True
    child.join(timeout=120)
    assert child.exitcode == 0 and list(private_tmp.iterdir()) == []


def test_configurations_made_and_dropped_leave_nothing_behind(private_tmp):
    """2,000 configurations, each read, copied and given to another as `cache_dir`, then dropped: no folder is left
    on disk and the process keeps nothing of them. Before, every folder ever made stayed known (about 0.46 KB each,
    +91 MB for 200,000): a service making a configuration per request grew without bound."""
    import tracemalloc

    from velka.config import smash_config

    def registries():
        return {name: len(value) for name, value in vars(smash_config).items()
                if isinstance(value, (dict, set, list, tuple)) and not name.startswith("__")}

    SmashConfig().cache_dir  # what a first configuration sets up once
    gc.collect()
    known = registries()
    tracemalloc.start(25)
    try:
        before = tracemalloc.take_snapshot()
        for _ in range(2000):
            config = SmashConfig()
            folder = config.cache_dir
            twin, given = copy.copy(config), SmashConfig(cache_dir=folder)
            assert twin.cache_dir == given.cache_dir == folder
            del config, twin, given
        gc.collect()
        after = tracemalloc.take_snapshot()
    finally:
        tracemalloc.stop()
    made_here = [tracemalloc.Filter(True, smash_config.__file__, all_frames=True)]
    kept = after.filter_traces(made_here).compare_to(before.filter_traces(made_here), "traceback")
    assert list(private_tmp.iterdir()) == [] and registries() == known
    assert sum(stat.count_diff for stat in kept) < 100  # not one a configuration (12,003 blocks before)


@pytest.mark.parametrize("given", ["after the first is dropped", "while the first uses it"])
def test_a_configuration_given_another_ones_own_folder_shares_it(private_tmp, given):
    """Given as `cache_dir`, a folder another configuration made is used like a copy's: it stays while either is
    left and goes, while empty, with the last."""
    first = SmashConfig()
    folder = first.cache_dir
    if given == "after the first is dropped":
        del first
        gc.collect()
        assert not folder.exists()
        second = SmashConfig(cache_dir=str(folder))
    else:
        second = SmashConfig(cache_dir=folder)
        del first
        gc.collect()
        assert folder.is_dir()  # a path the caller kept stays valid
    assert second.cache_dir == folder and list(private_tmp.iterdir()) == [folder]
    twin = pickle.loads(pickle.dumps(second))
    del second
    gc.collect()
    assert twin.cache_dir == folder and folder.is_dir()
    del twin
    gc.collect()
    assert list(private_tmp.iterdir()) == []


def project_files(folder):
    """What a recovery writes into a cache directory: an adapter folder (noted whole), an empty "recovery" folder
    and one holding a checkpoint (noted to go while empty)."""
    from velka.config.smash_config import note_scratch

    (folder / "pissa_weights").mkdir()
    (folder / "pissa_weights" / "adapter_model.safetensors").write_bytes(b"w" * 64)
    note_scratch(folder, folder / "pissa_weights", whole=True)
    for name in ("recovery", "recovery_kept"):
        (folder / name).mkdir()
        note_scratch(folder, folder / name)
    (folder / "recovery_kept" / "run.ckpt").write_bytes(b"c")


@pytest.mark.parametrize("ending", ["dropped with a copy", "reset"])
def test_what_the_project_wrote_goes_with_an_own_cache_folder(private_tmp, ending):
    """Before, an own folder that a recovery had written its empty "recovery" (and PiSSA's adapter) into stayed for
    good once the configuration went: one folder, and one adapter, per configuration. Noted scratch goes with it; what
    is not scratch (a checkpoint, a file of the caller's) stays, and with it the folder."""
    from velka.config import smash_config

    for keep in (False, True):
        config = SmashConfig()
        folder = config.cache_dir
        project_files(folder)
        if not keep:
            (folder / "recovery_kept" / "run.ckpt").unlink()
        twin = copy.copy(config)
        if ending == "reset":
            config.reset_cache_dir()
            twin.reset_cache_dir()
        del config, twin
        gc.collect()
        if keep:
            assert sorted(p.name for p in folder.iterdir()) == ["recovery_kept"]
        else:
            assert not folder.exists()
    assert smash_config._scratch == {}


def test_scratch_is_noted_only_in_a_folder_a_configuration_of_this_process_made(private_tmp, tmp_path):
    """A `cache_dir` the caller gave keeps everything, as documented; a tree put in the place of the one noted is
    not the project's; an entry outside the folder is refused."""
    from velka.config.smash_config import note_scratch

    given = SmashConfig(cache_dir=tmp_path / "given")
    project_files(given.cache_dir)
    own = SmashConfig()
    folder = own.cache_dir
    project_files(folder)
    (folder / "pissa_weights").rename(folder / "moved")
    (folder / "pissa_weights").mkdir()  # someone else's folder under the noted name
    with pytest.raises(ValueError, match="is not inside the cache directory"):
        note_scratch(folder, tmp_path / "elsewhere")
    del given, own
    gc.collect()
    assert sorted(p.name for p in (tmp_path / "given").iterdir()) == ["pissa_weights", "recovery", "recovery_kept"]
    assert sorted(p.name for p in folder.iterdir()) == ["moved", "pissa_weights", "recovery_kept"]


def user_folder_in_place(folder):
    """The user removes the adapter folder and makes one of their own under its name, a file in it (the new folder
    often gets the freed inode back)."""
    import shutil

    shutil.rmtree(folder)
    folder.mkdir()
    (folder / "notes.txt").write_text("mine")


def copy_put_back(folder):
    """A copy of the adapter folder (its mark too) put in its place."""
    import shutil

    shutil.copytree(folder, folder.with_name("copy"))
    shutil.rmtree(folder)
    folder.with_name("copy").rename(folder)


def link_put_back(folder):
    """A link to a folder of the user's, under the adapter folder's name."""
    import shutil

    shutil.rmtree(folder)
    (folder.parent / "mine").mkdir()
    folder.symlink_to(folder.parent / "mine", target_is_directory=True)


def backup_copied_back(folder):
    """The user backs the adapter folder up, removes it, copies the backup back (the copy often gets the freed inodes
    back, and holds the mark's token) and adds a file of theirs."""
    import shutil

    shutil.copytree(folder, folder.with_name("backup"))
    shutil.rmtree(folder)
    shutil.copytree(folder.with_name("backup"), folder)
    (folder / "notes.txt").write_text("mine")


IN_PLACE = {"user folder": user_folder_in_place, "copy": copy_put_back, "link": link_put_back,
            "backup copied back": backup_copied_back}


def noted_adapter():
    """A configuration's own folder holding an adapter folder noted whole: (configuration, folder, adapter)."""
    from velka.config.smash_config import note_scratch

    config = SmashConfig()
    folder = config.cache_dir
    adapter = folder / "pissa_weights"
    adapter.mkdir()
    (adapter / "adapter_model.safetensors").write_bytes(b"w" * 64)
    note_scratch(folder, adapter, whole=True)
    return config, folder, adapter


@pytest.mark.parametrize("put", list(IN_PLACE))
def test_a_folder_put_in_the_place_of_a_noted_tree_stays(private_tmp, put):
    """Before, the noted tree was known by its (device, inode) alone, and a folder made right after it went got that
    inode back (20 of 20 tries on ext4): the user's folder went with what it held. A noted tree is known by the token
    of its mark too, which no other folder holds; a copy holding that mark is another inode."""
    from velka.config import smash_config

    for _ in range(20):
        config, folder, adapter = noted_adapter()
        IN_PLACE[put](adapter)
        kept = sorted(p.relative_to(folder) for p in folder.rglob("*"))
        del config
        gc.collect()
        assert sorted(p.relative_to(folder) for p in folder.rglob("*")) == kept
    assert smash_config._scratch == {}


def test_a_noted_tree_is_marked_once_and_a_mark_not_its_own_is_left(private_tmp):
    """Noting the same tree again adds no mark; a folder holding a mark this process did not write for it (a copy
    from elsewhere, a file of the user's by that name) is not noted, and the file is not replaced."""
    from velka.config.smash_config import note_scratch

    config = SmashConfig()
    folder = config.cache_dir
    ours, theirs = folder / "pissa_weights", folder / "copied"
    for entry in (ours, theirs):
        entry.mkdir()
    (theirs / ".velka-scratch").write_text("not a token of ours")
    for _ in range(2):
        note_scratch(folder, ours, whole=True)
        note_scratch(folder, theirs, whole=True)
    assert [p.name for p in ours.iterdir()] == [".velka-scratch"] and len((ours / ".velka-scratch").read_text()) == 32
    del config
    gc.collect()
    assert [p.name for p in folder.iterdir()] == ["copied"]
    assert (theirs / ".velka-scratch").read_text() == "not a token of ours"


def failed_smash_on(folder, adapter):
    """What a smash that rewrites the adapter and fails does to it, with `scratch_state` taken at its start and
    `scratch_put_back` after its undo: the undo keeps a copy beside it, the new adapter replaces it and is noted,
    then the undo removes that and puts the copy back (another inode, the mark along)."""
    import os
    import shutil

    from velka.config.smash_config import note_scratch, scratch_put_back, scratch_state

    state = scratch_state(folder)
    kept = folder / ".velka-undo-test" / adapter.name
    shutil.copytree(adapter, kept, symlinks=True)
    staging = folder / ".pissa_weights-new"
    staging.mkdir()
    (staging / "adapter_model.safetensors").write_bytes(b"n" * 64)
    adapter.rename(folder / ".pissa_weights-old")
    staging.rename(adapter)
    shutil.rmtree(folder / ".pissa_weights-old")
    note_scratch(folder, adapter, whole=True)
    shutil.rmtree(adapter)
    os.replace(kept, adapter)
    kept.parent.rmdir()
    scratch_put_back(state)


@pytest.mark.parametrize("then", ["dropped", "a user's copy put in its place", "a user's folder in place before"])
def test_a_noted_tree_a_failed_smash_puts_back_goes_with_the_folder(private_tmp, then):
    """The tree a failed smash's undo puts back is a copy of the one noted (another inode, the same mark): before, it
    was no longer known and stayed, with the folder, for good. Known again right after the restore, it goes; the
    noted tree's old inode is forgotten, so a user's copy of what was put back, put in its place (often given that
    inode back), stays, and so does a folder a user had put in the place of the noted one before the smash."""
    from velka.config import smash_config

    for _ in range(5):  # a new folder often gets a freed inode back
        config, folder, adapter = noted_adapter()
        if then == "a user's folder in place before":
            user_folder_in_place(adapter)
        failed_smash_on(folder, adapter)
        if then == "a user's copy put in its place":
            copy_put_back(adapter)
        kept = sorted(p.relative_to(folder) for p in folder.rglob("*"))
        del config
        gc.collect()
        if then == "dropped":
            assert not folder.exists()
        else:
            assert sorted(p.relative_to(folder) for p in folder.rglob("*")) == kept
    assert smash_config._scratch == {}


def test_scratch_of_an_own_folder_left_at_exit_goes(tmp_path):
    """A configuration alive until the interpreter ends takes its scratch and its folder along; a forked child's
    notes in its parent's folder are not the child's to act on."""
    script = ("import os, sys\n"
              "from pathlib import Path\n"
              "from velka import SmashConfig\n"
              "from velka.config.smash_config import note_scratch\n"
              "config = SmashConfig()\n"
              "folder = config.cache_dir\n"
              "(folder / 'recovery').mkdir()\n"
              "note_scratch(folder, folder / 'recovery')\n"
              "if os.fork() == 0:\n"
              "    (folder / 'child').mkdir()\n"
              "    note_scratch(folder, folder / 'child', whole=True)\n"
              "    os._exit(0)\n"
              "assert os.wait()[1] == 0\n"
              "(folder / 'pissa_weights').mkdir()\n"
              "(folder / 'pissa_weights' / 'a').write_text('x')\n"
              "note_scratch(folder, folder / 'pissa_weights', whole=True)\n")
    (left,) = own_folders_left_by(script, tmp_path)
    assert [p.name for p in left.iterdir()] == ["child"]  # the child's folder is the parent's to keep
