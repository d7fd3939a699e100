#!/usr/bin/env python3
"""NativeStore.assemble against merge_from and against the append floor, on the same stores.

    python3 bench/bench_assemble.py [--stores 4] [--claims 500000] [--rounds 3] [--no-merge] [--workdir DIR]

The sources are --stores stores of --claims claims each, bulk-loaded with their counters rebuilt
from the cluster job's generated Parquet data set (examples/distributed.py), built once and kept
under --workdir. Then, side by side in one run:

- assemble: `NativeStore.assemble` of every source into a new store, in a child process whose
  anonymous memory (RssAnon) is sampled every few milliseconds, the call alone timed;
- merge_from: the same sources merged in order into a store through the write path (the target
  holds one registered entity, so that even the first merge is not the empty-store route, which
  is the assembly's);
- append floor: every entry of the assembled store appended from memory into a fresh environment
  with MDB_APPEND / MDB_APPENDDUP (bench/append_floor.cpp), only the writing timed.

assemble and the floor run --rounds times, alternating, so both meet the same spells of load; the
ratio is given best against best and median against median. The machine is shared and noisy:
read the ratios, not the seconds. Each row also gives the CPU seconds its process spent (all
threads), which a busy machine inflates far less than wall time.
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


def assemble_child(out: str, paths: list[str]) -> int:
    """In a child process: one assemble, timed around the call alone; prints a JSON line."""
    from zorlet_native import NativeStore

    before = example().rss_now(os.getpid())[0]
    t0, c0 = time.time(), time.process_time()
    with NativeStore.assemble(out, paths) as store:
        total = store.count_claims()
    print(json.dumps({"claims": total, "seconds": time.time() - t0, "cpu": time.process_time() - c0,
                      "anon_before": before}), flush=True)
    return 0


def sampled(cmd: list[str]) -> tuple[dict, int]:
    """Runs cmd, which prints one JSON line; (that object, peak RssAnon of the process in bytes),
    memory sampled every few milliseconds."""
    job = example()
    proc = subprocess.Popen(cmd, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    peak = 0
    while True:
        peak = max(peak, job.rss_now(proc.pid)[0])
        try:
            out, err = proc.communicate(timeout=0.005)
            break
        except subprocess.TimeoutExpired:
            pass
    if proc.returncode != 0:
        raise RuntimeError(f"{cmd[1]} failed: {err.strip()[-500:]}")
    return json.loads(out.strip().splitlines()[-1]), peak


def median(xs: list[float]) -> float:
    xs = sorted(xs)
    return xs[len(xs) // 2] if len(xs) % 2 else (xs[len(xs) // 2 - 1] + xs[len(xs) // 2]) / 2


def main() -> int:
    if len(sys.argv) > 1 and sys.argv[1] == "--assemble-child":
        return assemble_child(sys.argv[2], sys.argv[3:])
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("--stores", type=int, default=4)
    ap.add_argument("--claims", type=int, default=500_000, help="claims per source store")
    ap.add_argument("--rounds", type=int, default=3, help="assemble and append floor runs, alternating")
    ap.add_argument("--no-merge", action="store_true", help="leave out merge_from (the slow row)")
    ap.add_argument("--workdir", default=os.path.join("/tmp", f"zorlet_bench_{os.getuid()}", "assemble"))
    args = ap.parse_args()
    from zorlet_native import NativeStore

    os.makedirs(args.workdir, exist_ok=True)
    paths = sources(args.workdir, args.stores, args.claims)
    floor = os.path.join(args.workdir, "append_floor")
    why = compile_once(os.path.join(BENCH, "append_floor.cpp"), floor, ["-std=c++17", "-llmdb"], print)
    made, merged, floor_dir = (os.path.join(args.workdir, x) for x in ("made", "merged", "floor"))
    loads = []

    runs, floors = [], []
    for r in range(args.rounds):
        for d in (made, floor_dir):
            shutil.rmtree(d, ignore_errors=True)
        os.sync()
        loads.append(os.getloadavg()[0])
        result, peak = sampled([sys.executable, os.path.abspath(__file__), "--assemble-child", made] + paths)
        runs.append(dict(result, peak_anon=peak))
        if why:
            continue
        os.makedirs(floor_dir)
        os.sync()
        loads.append(os.getloadavg()[0])
        before = resource.getrusage(resource.RUSAGE_CHILDREN)
        out = subprocess.run([floor, made, floor_dir], capture_output=True, text=True, check=True)
        after = resource.getrusage(resource.RUSAGE_CHILDREN)
        f = json.loads(out.stdout)
        # The child's CPU includes reading the store into memory, which is not timed: only a bound.
        f["cpu_bound"] = (after.ru_utime + after.ru_stime) - (before.ru_utime + before.ru_stime)
        floors.append(f)
    total = runs[0]["claims"]
    size = os.path.getsize(os.path.join(made, "data.mdb"))

    merge = None
    if not args.no_merge:
        shutil.rmtree(merged, ignore_errors=True)
        os.sync()
        loads.append(os.getloadavg()[0])
        with NativeStore(merged) as store:
            store.upsert_entity("zz-not-empty", "marker")
            t0, c0 = time.time(), time.process_time()
            written = sum(store.merge_from(p) for p in paths)
            merge = (time.time() - t0, time.process_time() - c0)
        assert written == total, (written, total)

    print(f"{args.stores} stores of {args.claims} claims; {os.cpu_count()} cores, load average "
          f"{min(loads):.1f} to {max(loads):.1f} at the starts of the runs (shared machine: compare the ratios)")
    wall = [r["seconds"] for r in runs]
    best = min(wall)
    for i, r in enumerate(runs):
        print(f"assemble {i + 1}: {total} claims in {r['seconds']:6.2f} s = {total / r['seconds']:7.0f} claims/s, "
              f"CPU {r['cpu']:.2f} s, peak RssAnon {r['peak_anon'] / 2**20:.0f} MiB "
              f"({r['anon_before'] / 2**20:.0f} MiB before the call)")
    print(f"assemble best {best:.2f} s = {total / best:.0f} claims/s, median {median(wall):.2f} s "
          f"(store {size / 2**20:.0f} MiB)")
    if merge:
        merge_s, merge_cpu = merge
        print(f"merge_from: {total} claims in {merge_s:7.2f} s = {total / merge_s:7.0f} claims/s, "
              f"CPU {merge_cpu:.2f} s (write path)")
        print(f"assemble / merge_from claims per second: {merge_s / best:.2f}x wall (best), "
              f"{merge_s / median(wall):.2f}x (median), {merge_cpu / median([r['cpu'] for r in runs]):.2f}x CPU")
    if floors:
        fs = [f["seconds"] for f in floors]
        f0 = floors[0]
        for i, f in enumerate(floors):
            print(f"append floor {i + 1}: {f['entries']} entries in {f['seconds']:.2f} s = "
                  f"{f['entries'] / f['seconds']:.0f} entries/s (process CPU, its untimed reading included: "
                  f"{f['cpu_bound']:.2f} s)")
        print(f"append floor: {f0['entries'] / total:.1f} entries per claim; best {min(fs):.2f} s = "
              f"{total / min(fs):.0f} claims/s, median {median(fs):.2f} s")
        print(f"assemble / append floor time: {best / min(fs):.2f}x (best against best), "
              f"{median(wall) / median(fs):.2f}x (median against median)")
    else:
        print("append floor: not run:", why)
    for d in (made, merged, floor_dir):
        shutil.rmtree(d, ignore_errors=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
