#!/usr/bin/env python3
"""NativeStore.assemble against merge_from and against the append floor, on the same stores.

    python3 bench/bench_assemble.py [--stores 4] [--claims 500000] [--workdir DIR]

The sources are --stores stores of --claims claims each, bulk-loaded with their counters rebuilt
from the cluster job's generated Parquet data set (examples/distributed.py), built once and kept
under --workdir. Then, side by side in one run:

- assemble: `NativeStore.assemble` of every source into a new store;
- merge_from: the same sources merged in order into a store through the write path (the target
  holds one registered entity, so that even the first merge is not the empty-store route, which
  is the assembly's);
- append floor: every entry of the assembled store appended from memory into a fresh environment
  with MDB_APPEND / MDB_APPENDDUP (bench/append_floor.cpp), only the writing timed.

The machine is shared and noisy: read the ratios, not the seconds. Each row also gives the CPU
seconds its process spent (all threads), which a busy machine inflates far less than wall time.
"""
from __future__ import annotations

import argparse
import importlib.util
import json
import os
import resource
import shutil
import subprocess
import sys
import time

BENCH = os.path.dirname(os.path.abspath(__file__))
EXAMPLE = os.path.join(os.path.dirname(BENCH), "examples", "distributed.py")
sys.path.insert(0, BENCH)

from run import compile_once  # noqa: E402


def example():
    found = importlib.util.spec_from_file_location("zorlet_distributed_job", EXAMPLE)
    module = importlib.util.module_from_spec(found)
    found.loader.exec_module(module)
    return module


def sources(workdir: str, stores: int, claims: int) -> list[str]:
    """The source stores, built once."""
    job = example()
    base = os.path.join(workdir, f"data_{stores}x{claims}")
    if not job.have_data(base, stores * claims, stores):
        for shard in range(stores):
            job.generate_partition(base, stores * claims, stores, shard)
        with open(os.path.join(base, "claims", "_manifest.json"), "w") as f:
            json.dump({"claims": stores * claims, "shards": stores}, f)
    paths = []
    for shard in range(stores):
        path = os.path.join(base, f"store-{shard}")
        if not os.path.exists(os.path.join(path, "done")):
            shutil.rmtree(path, ignore_errors=True)
            print(f"building source {shard}", file=sys.stderr)
            job.bulk_load(base, [shard], path)
            open(os.path.join(path, "done"), "w").close()
        paths.append(path)
    return paths


def main() -> int:
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("--stores", type=int, default=4)
    ap.add_argument("--claims", type=int, default=500_000, help="claims per source store")
    ap.add_argument("--workdir", default=os.path.join("/tmp", f"zorlet_bench_{os.getuid()}", "assemble"))
    args = ap.parse_args()
    from zorlet_native import NativeStore

    os.makedirs(args.workdir, exist_ok=True)
    paths = sources(args.workdir, args.stores, args.claims)
    floor = os.path.join(args.workdir, "append_floor")
    why = compile_once(os.path.join(BENCH, "append_floor.cpp"), floor, ["-std=c++17", "-llmdb"], print)
    made, merged, floor_dir = (os.path.join(args.workdir, x) for x in ("made", "merged", "floor"))
    for d in (made, merged, floor_dir):
        shutil.rmtree(d, ignore_errors=True)

    os.sync()
    t0, c0 = time.time(), time.process_time()
    with NativeStore.assemble(made, paths) as store:
        total = store.count_claims()
    assemble_s, assemble_cpu = time.time() - t0, time.process_time() - c0

    os.sync()
    with NativeStore(merged) as store:
        store.upsert_entity("zz-not-empty", "marker")
        t0, c0 = time.time(), time.process_time()
        written = sum(store.merge_from(p) for p in paths)
        merge_s, merge_cpu = time.time() - t0, time.process_time() - c0
    assert written == total, (written, total)

    floor_result = None
    if not why:
        os.makedirs(floor_dir)
        os.sync()
        before = resource.getrusage(resource.RUSAGE_CHILDREN)
        out = subprocess.run([floor, made, floor_dir], capture_output=True, text=True, check=True)
        after = resource.getrusage(resource.RUSAGE_CHILDREN)
        floor_result = json.loads(out.stdout)
        # The child's CPU includes reading the store into memory, which is not timed: only a bound.
        floor_result["cpu_bound"] = (after.ru_utime + after.ru_stime) - (before.ru_utime + before.ru_stime)

    size = os.path.getsize(os.path.join(made, "data.mdb"))
    print(f"{args.stores} stores of {args.claims} claims; {os.cpu_count()} cores, load average "
          f"{os.getloadavg()[0]:.1f} at the end (shared machine: compare the ratios)")
    print(f"assemble:   {total} claims in {assemble_s:7.2f} s = {total / assemble_s:9.0f} claims/s, "
          f"CPU {assemble_cpu:.2f} s (store {size / 2**20:.0f} MiB)")
    print(f"merge_from: {written} claims in {merge_s:7.2f} s = {written / merge_s:9.0f} claims/s, "
          f"CPU {merge_cpu:.2f} s (write path)")
    print(f"assemble / merge_from claims per second: {merge_s / assemble_s:.2f}x wall, "
          f"{merge_cpu / assemble_cpu:.2f}x CPU")
    if floor_result:
        fs = floor_result["seconds"]
        print(f"append floor: {floor_result['entries']} entries ({floor_result['entries'] / total:.1f} per claim) "
              f"in {fs:.2f} s = {floor_result['entries'] / fs:.0f} entries/s = {total / fs:.0f} claims/s")
        print(f"assemble / append floor time: {assemble_s / fs:.2f}x wall "
              f"(the floor process's CPU, its untimed reading included: {floor_result['cpu_bound']:.2f} s)")
    else:
        print("append floor: not run:", why)
    for d in (made, merged, floor_dir):
        shutil.rmtree(d, ignore_errors=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
