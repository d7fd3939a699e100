"""What the write reports and the progress keyword cost an ingest: insert_bulk of plain rows into
an in-memory store and into a persistent one in bulk mode, with progress=None and with a no-op
callback, interleaved, as ratios to the first. Run beside another build of the module to compare
builds: `PYTHONPATH=<build> python3 bench/bench_progress.py`.
"""
import argparse
import statistics
import tempfile
import time

from zorlet_native import NativeStore


def rows(n):
    return [(f"e{i % 5000}", f"e{(i * 7 + 1) % 5000}", f"c{i}", f"cnt{i % 50000}", "inhibits", "causal", 0.9,
             "paper", f"pmid:{i % 997}", None, None, None, None, None, 1000 + i, None) for i in range(n)]


def once(kind, data, progress):
    with tempfile.TemporaryDirectory() as tmp:
        store = NativeStore.in_memory() if kind == "memory" else NativeStore(tmp + "/s")
        if kind == "lmdb":
            store.set_bulk_load_mode(True)
        kwargs = {} if progress is None else {"progress": progress}
        start = time.perf_counter()
        store.insert_bulk({}, data, 0, **kwargs)
        elapsed = time.perf_counter() - start
        store.close()
        return elapsed


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--claims", type=int, default=300_000)
    ap.add_argument("--repeat", type=int, default=5)
    args = ap.parse_args()
    data = rows(args.claims)
    noop = lambda done, total: None  # noqa: E731
    print(f"{'scenario':<46} {'median s':>9} {'ratio':>6}")
    for kind in ("memory", "lmdb"):
        times = {"progress=None": [], "no-op callback": []}
        for _ in range(args.repeat):
            times["progress=None"].append(once(kind, data, None))
            times["no-op callback"].append(once(kind, data, noop))
        base = statistics.median(times["progress=None"])
        for label, ts in times.items():
            m = statistics.median(ts)
            print(f"{'insert_bulk ' + kind + ', ' + label:<46} {m:>9.3f} {m / base:>6.3f}")


if __name__ == "__main__":
    main()
