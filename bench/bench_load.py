#!/usr/bin/env python3
"""Loads into an empty store: the key-order route against the batch route, side by side.

    PYTHONPATH=build/release python3 bench/bench_load.py [--sizes 1000000,4000000] [--workdir DIR]
                                [--kinds bulk_normal,bulk_load,arrow] [--no-sqlite]

For each size, the generated claims (bench/gen_claims.py over claims/10 entities, the
files bench/run.py uses) are loaded by each kind, each load in a process of its own
(bench/workers.py `ingest`): once through the batch insert (ZORLET_KEY_ORDER_LOAD=0) and
once on the key-order route, back to back, then the SQLite peer with its counter tables.

  bulk_normal  insert_bulk from Python rows, normal mode (counters kept by the load)
  bulk_load    insert_bulk in bulk-load mode, then rebuild_counters (timed together)
  arrow        insert_arrow from a Parquet file, normal mode

Printed per load: claims/s, peak anonymous memory above the input (bench/memwatch.py),
the data file's size; per kind: the key-order route's speed as a multiple of the batch
route's, the store's size as a fraction of the SQLite peer's, and the growth of the cost
per claim from one size to the next, per doubling. The machine is shared: compare the
ratios of one run, not the absolute figures of different runs.
"""
from __future__ import annotations

import argparse
import json
import math
import os
import sys
import types

BENCH = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, BENCH)

import run  # noqa: E402  (the data preparation and the worker launcher of the main bench)

ROUTES = (("batch", "0"), ("key-order", "1"))


def load(kind: str, data: str, parquet: str | None, target: str, claims: int, route: str, timeout: float) -> dict:
    job = {"kind": kind, "data": data, "target": target, "limit": 0, "parquet": parquet, "rows": claims}
    os.environ["ZORLET_KEY_ORDER_LOAD"] = route
    try:
        return run.run_worker("ingest", job, timeout)
    finally:
        del os.environ["ZORLET_KEY_ORDER_LOAD"]


def seconds_of(res: dict) -> float:
    return res["seconds"] + res.get("rebuild_seconds", 0.0)


def main() -> int:
    ap = argparse.ArgumentParser()
    ap.add_argument("--sizes", default="1000000,4000000")
    ap.add_argument("--workdir", default=os.path.join(os.environ.get("TMPDIR", "/tmp"), "zorlet_bench_load"))
    ap.add_argument("--kinds", default="bulk_normal,bulk_load,arrow")
    ap.add_argument("--no-sqlite", action="store_true")
    ap.add_argument("--timeout", type=float, default=7200)
    args = ap.parse_args()
    sizes = [int(x) for x in args.sizes.split(",")]
    kinds = args.kinds.split(",")

    def log(msg: str) -> None:
        print(f"# {msg}", file=sys.stderr, flush=True)

    import zorlet_native
    log(f"module {zorlet_native.__file__} (the workers import the same: set PYTHONPATH to a build)")
    results: dict[tuple, dict] = {}
    for n in sizes:
        prep = types.SimpleNamespace(claims=n, entities=max(1, n // 10), workdir=os.path.join(args.workdir, str(n)),
                                     queries=10, lookups=100)
        data, _, _ = run.prepare_data(prep, log)
        parquet = run.prepare_parquet(prep, data, log) if "arrow" in kinds else None
        for kind in kinds:
            for route, flag in ROUTES:
                log(f"{n} claims: {kind}, {route} route")
                target = os.path.join(prep.workdir, "load", f"{kind}_{route}")
                res = load(kind, data, parquet, target, n, flag, args.timeout)
                results[(n, kind, route)] = res
                if "skipped" not in res:
                    print(json.dumps({"claims": n, "kind": kind, "route": route, **res}), flush=True)
        if not args.no_sqlite:
            log(f"{n} claims: SQLite peer with counters")
            res = load("sqlite_full", data, None, os.path.join(prep.workdir, "load", "full.sqlite"), n, "0",
                       args.timeout)
            results[(n, "sqlite", "")] = res
            if "skipped" not in res:
                print(json.dumps({"claims": n, "kind": "sqlite_full", **res}), flush=True)

    print()
    print(f"{'claims':>9} {'kind':<12} {'batch/s':>9} {'key-order/s':>12} {'ratio':>6} {'peak anon MiB':>14} "
          f"{'store MiB':>10} {'vs SQLite':>9}")
    for n in sizes:
        sql = results.get((n, "sqlite", ""), {})
        for kind in kinds:
            old, new = results.get((n, kind, "batch"), {}), results.get((n, kind, "key-order"), {})
            if "seconds" not in old or "seconds" not in new:
                print(f"{n:>9} {kind:<12} skipped: {old.get('skipped') or new.get('skipped')}")
                continue
            r_old, r_new = n / seconds_of(old), n / seconds_of(new)
            size = new["disk_bytes"] / 2 ** 20
            vs = f"{new['disk_bytes'] / sql['disk_bytes']:.2f}x" if "disk_bytes" in sql else "-"
            print(f"{n:>9} {kind:<12} {r_old:>9.0f} {r_new:>12.0f} {r_new / r_old:>5.2f}x "
                  f"{old['peak_anon_bytes'] / 2 ** 20:>6.0f}/{new['peak_anon_bytes'] / 2 ** 20:<7.0f} "
                  f"{size:>10.0f} {vs:>9}")
        if "seconds" in sql:
            print(f"{n:>9} {'sqlite_full':<12} {n / sql['seconds']:>9.0f} {'':>12} {'':>6} "
                  f"{sql['peak_anon_bytes'] / 2 ** 20:>14.0f} {sql['disk_bytes'] / 2 ** 20:>10.0f}")
    print("(peak anon: batch / key-order route)")
    for a, b in zip(sizes, sizes[1:]):
        doublings = math.log2(b / a)
        for kind in kinds:
            for route, _ in ROUTES:
                x, y = results.get((a, kind, route), {}), results.get((b, kind, route), {})
                if "seconds" in x and "seconds" in y:
                    growth = (seconds_of(y) / b) / (seconds_of(x) / a)
                    print(f"cost per claim {a} -> {b}, {kind}, {route} route: x{growth:.2f}, "
                          f"x{growth ** (1 / doublings):.2f} per doubling")
    return 0


if __name__ == "__main__":
    sys.exit(main())
