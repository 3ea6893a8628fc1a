"""The room the text finetuner names for its preparation of the training set, against the peak it takes.

For each shape of training set (texts of 1, 3 and 20 words, short sentences, texts of 200 words; token id rows short and
long, 64- and 32-bit; (input, label) pairs; sets tokenized with `map` keeping "text" beside "input_ids"), 20,000 rows
each, kept on disk (`save_to_disk` / `load_from_disk`; pairs in memory, their records are built in the working folder),
one process runs the trainer's preparation (`TextToTextFinetuner.finetune`, training left out) while another polls the
size of everything under `cache_dir` every 0.5 ms: the peak. Then the first write there finds no room, and the room the
error names is read: the estimate. Both depend on the data alone (seeded), so reruns repeat them.

Run `python benchmarks/bench_preparation_room.py [--quick]`; `run()` prints the table and writes
benchmarks/results/preparation_room.json.
"""

from __future__ import annotations

import json
import os
import pathlib
import re
import subprocess
import sys
import tempfile
import time

RESULTS = pathlib.Path(__file__).resolve().parent / "results" / "preparation_room.json"
ROOT = pathlib.Path(__file__).resolve().parents[1]
ROWS = 20000
# name -> (kind, words a text (None: the short sentences of tests.tiny_data) | ids a row (low, high, type) | a pair)
SHAPES = {
    "texts-1-word": ("texts", 1), "texts-3-words": ("texts", 3), "texts-sentences": ("texts", None),
    "texts-20-words": ("texts", 20), "texts-200-words": ("texts", 200),
    "ids-1-3-int64": ("ids", (1, 3, "int64")), "ids-1-3-int32": ("ids", (1, 3, "int32")),
    "ids-5-int64": ("ids", (5, 5, "int64")), "ids-50-int64": ("ids", (50, 50, "int64")),
    "ids-200-int64": ("ids", (200, 200, "int64")), "ids-200-int32": ("ids", (200, 200, "int32")),
    "ids-20-200-int32": ("ids", (20, 200, "int32")),
    "pairs-2": ("pairs", 2), "pairs-5": ("pairs", 5), "pairs-200": ("pairs", 200),
    "mapped-1-word": ("mapped", 1), "mapped-sentences": ("mapped", None), "mapped-20-words": ("mapped", 20),
    "mapped-200-words": ("mapped", 200),
}
QUICK = ["texts-1-word", "ids-1-3-int64", "pairs-2", "mapped-sentences"]


def folder_size(path: str) -> int:
    total = 0
    try:
        with os.scandir(path) as entries:
            for entry in entries:
                try:
                    if entry.is_dir(follow_symlinks=False):
                        total += folder_size(entry.path)
                    else:
                        total += entry.stat(follow_symlinks=False).st_size
                except OSError:
                    pass
    except OSError:
        pass
    return total


def poll(root: str, stop: str) -> None:
    """Prints the largest size of the tree at `root`, polled every 0.5 ms until the file `stop` appears."""
    peak = 0
    while not os.path.exists(stop):
        peak = max(peak, folder_size(root))
        time.sleep(0.0005)
    print(peak)


def dataset(shape: str, rows: int, folder: pathlib.Path):
    import datasets
    import numpy as np
    import torch
    from datasets import Dataset

    from tests.tiny_data import TEXTS
    from tests.tiny_models import lm_tokenizer

    rng = np.random.default_rng(0)
    words = sorted({w.strip(".,").lower() for t in TEXTS for w in t.split()})
    kind, size = SHAPES[shape]
    if kind == "pairs":
        out = []
        for _ in range(rows):
            ids = torch.arange(10, 10 + size + 1)
            out.append((ids[:-1], ids[1:]))
        return out
    if kind == "ids":
        low, high, dtype = size
        lengths = rng.integers(low, high + 1, rows)
        features = datasets.Features({"input_ids": datasets.Sequence(datasets.Value(dtype))})
        data = Dataset.from_dict({"input_ids": [rng.integers(10, 500, n).tolist() for n in lengths]}, features=features)
    else:
        texts = ([TEXTS[i % len(TEXTS)] for i in range(rows)] if size is None
                 else [" ".join(rng.choice(words, size)) for _ in range(rows)])
        data = Dataset.from_dict({"text": texts})
        if kind == "mapped":
            tokenizer = lm_tokenizer()
            data = data.map(lambda batch: tokenizer(batch["text"]), batched=True)
    data.save_to_disk(str(folder / "data"))
    return datasets.load_from_disk(str(folder / "data"))


def measure(shape: str, rows: int, folder: pathlib.Path) -> dict:
    """One shape in this process: the peak under `cache_dir` (polled by another process) and the room named."""
    import errno

    import datasets
    from fsspec.implementations.local import LocalFileOpener

    datasets.config.HF_DATASETS_CACHE = folder / "hf"
    datasets.disable_progress_bars()
    from tests.algorithms.recovery.conftest import PROBES
    from tests.algorithms.recovery.finetuners.test_prose_trainer import Prepared
    from tests.tiny_data import hf_text_dataset
    from tests.tiny_models import tiny_causal_lm
    from velka.algorithms.registry import register_algorithms
    from velka.config.smash_config import SmashConfig, SmashConfigPrefixWrapper
    from velka_pro.algorithms.recovery.finetuners import prose_trainer

    register_algorithms(PROBES)
    prose_trainer.SFTTrainer = Prepared
    model, tokenizer = tiny_causal_lm()
    data = dataset(shape, rows, folder)
    cache = folder / "cache"
    cache.mkdir()
    config = SmashConfig(cache_dir=cache)
    config["recoverer"] = "probe_t2t"
    config["probe_t2t_training_batch_size"] = 4
    config["probe_t2t_optimizer"] = "AdamW"
    config.add_tokenizer(tokenizer)
    config.add_data((data, hf_text_dataset(2, 1), hf_text_dataset(2, 2)), collate_fn="text_generation_collate")
    view = SmashConfigPrefixWrapper(config, "probe_t2t_")

    stop = folder / "stop"
    poller = subprocess.Popen([sys.executable, __file__, "--poll", str(cache), str(stop)], stdout=subprocess.PIPE,
                              text=True)
    time.sleep(0.3)
    start = time.perf_counter()
    prose_trainer.TextToTextFinetuner.finetune(model, view, 3, "probe_t2t")
    seconds = time.perf_counter() - start
    stop.write_text("")
    peak = int(poller.communicate(timeout=60)[0])

    def full(self, data, *args, **kwargs):
        raise OSError(errno.ENOSPC, "No space left on device")

    LocalFileOpener.write = full
    room = None
    try:
        prose_trainer.TextToTextFinetuner.finetune(model, view, 3, "probe_t2t")
    except OSError as error:
        found = re.search(r"which takes about ([\d.]+) (MB|GB) there at its peak", error.strerror)
        room = float(found.group(1)) * (1e6 if found.group(2) == "MB" else 1e9) if found else None
    return {"shape": shape, "rows": rows, "peak_bytes": peak, "named_bytes": room,
            "named_over_peak": None if room is None else room / peak, "preparation_s": seconds}


def run(quick: bool = False) -> list[dict]:
    from benchmarks.timing import cpu_description

    rows = []
    for shape in QUICK if quick else SHAPES:
        with tempfile.TemporaryDirectory() as folder:
            env = {**os.environ, "PYTHONPATH": str(ROOT)}
            done = subprocess.run([sys.executable, __file__, "--shape", shape, str(ROWS), folder], env=env,
                                  capture_output=True, text=True, timeout=600)
        if done.returncode != 0:
            raise RuntimeError(f"{shape}: {done.stderr[-2000:]}")
        rows.append(json.loads(done.stdout.strip().splitlines()[-1]))
    print(f"{'shape':<20} {'peak MB':>9} {'named MB':>9} {'named/peak':>11}")
    for row in rows:
        named = row["named_bytes"] or 0
        print(f"{row['shape']:<20} {row['peak_bytes'] / 1e6:>9.2f} {named / 1e6:>9.1f} "
              f"{row['named_over_peak'] or 0:>11.3f}")
    RESULTS.parent.mkdir(exist_ok=True)
    RESULTS.write_text(json.dumps({"cpu": cpu_description(), "rows": rows}, indent=2))
    return rows


if __name__ == "__main__":
    if sys.argv[1:2] == ["--poll"]:
        poll(sys.argv[2], sys.argv[3])
    elif sys.argv[1:2] == ["--shape"]:
        print(json.dumps(measure(sys.argv[2], int(sys.argv[3]), pathlib.Path(sys.argv[4]))))
    else:
        run(quick="--quick" in sys.argv)
