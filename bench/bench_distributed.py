#!/usr/bin/env python3
"""The cluster job (examples/distributed.py) against one direct bulk load of the same data.

    python3 bench/bench_distributed.py [--claims 2000000] [--shards 4] [--workers 2] [--repeat 1]

Both read the job's Parquet data set (written once under --workdir): the direct load streams every
partition into one store with `insert_arrow` in bulk-load mode, registers the entities and runs
`rebuild_counters`, in one fresh process; the job builds --shards shards on a LocalCluster of
--workers worker processes and assembles them into one store (`NativeStore.assemble`). The two run back to back, alternating, --repeat times.

Figures: wall time (the job's store-making part, from the first shard task to the assembled store in
place, beside the whole job with its checks and export), and per process the peak RSS and the peak
anonymous memory (RssAnon sampled from /proc every few milliseconds: RSS also counts the store's
mapped data file, which belongs to the page cache). The job's per-shard and assembly rates are
printed for extrapolation. With --json the result is also printed as one line for bench/run.py.
"""
from __future__ import annotations

import argparse
import functools
import importlib.util
import json
import os
import shutil
import subprocess
import sys
import time

BENCH = os.path.dirname(os.path.abspath(__file__))
EXAMPLE = os.path.join(os.path.dirname(BENCH), "examples", "distributed.py")
RESULT_MARK = "@@RESULT "


@functools.lru_cache(maxsize=None)
def example():
    """The job's module, imported under another name than the `distributed` package's."""
    found = importlib.util.spec_from_file_location("zorlet_distributed_job", EXAMPLE)
    module = importlib.util.module_from_spec(found)
    found.loader.exec_module(module)
    return module


def direct_load(base: str, shards: int, target: str) -> dict:
    """One process, one store: the whole data set in bulk-load mode, then the counters."""
    return example().bulk_load(base, list(range(shards)), target)


def sampled(cmd: list[str], env: dict) -> tuple[subprocess.CompletedProcess, float, float, float]:
    """Runs cmd; (process, wall seconds, peak RssAnon MB, peak RssFile MB of the process itself)."""
    job = example()
    t0 = time.time()
    proc = subprocess.Popen(cmd, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, env=env)
    peak_anon = peak_file = 0
    out, err = "", ""
    while True:
        anon, file = job.rss_now(proc.pid)
        peak_anon, peak_file = max(peak_anon, anon), max(peak_file, file)
        try:
            out, err = proc.communicate(timeout=0.005)
            break
        except subprocess.TimeoutExpired:
            pass
    return (subprocess.CompletedProcess(cmd, proc.returncode, out, err), time.time() - t0, peak_anon / 2**20,
            peak_file / 2**20)


def main() -> int:
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("--claims", type=int, default=2_000_000)
    ap.add_argument("--shards", type=int, default=4)
    ap.add_argument("--workers", type=int, default=2)
    ap.add_argument("--repeat", type=int, default=1)
    ap.add_argument("--workdir", default=os.path.join("/tmp", f"zorlet_bench_{os.getuid()}", "distributed"))
    ap.add_argument("--json", action="store_true", help="also print the result as one line for bench/run.py")
    ap.add_argument("--direct", nargs=3, metavar=("BASE", "SHARDS", "TARGET"), help=argparse.SUPPRESS)
    args = ap.parse_args()
    if args.direct:
        print(RESULT_MARK + json.dumps(direct_load(args.direct[0], int(args.direct[1]), args.direct[2])))
        return 0

    import zorlet_native
    env = dict(os.environ)
    env["PYTHONPATH"] = os.pathsep.join([os.path.dirname(zorlet_native.__file__), env.get("PYTHONPATH", "")])
    base = os.path.join(args.workdir, f"{args.claims}_{args.shards}")
    os.makedirs(base, exist_ok=True)
    job = example()
    if not job.have_data(base, args.claims, args.shards):
        print(f"writing {args.claims} claims in {args.shards} partitions to {base}", file=sys.stderr)
        for shard in range(args.shards):
            job.generate_partition(base, args.claims, args.shards, shard)
        with open(os.path.join(base, "claims", "_manifest.json"), "w") as f:
            json.dump({"claims": args.claims, "shards": args.shards}, f)

    direct_runs, job_runs = [], []
    for rep in range(args.repeat):
        print(f"direct load (run {rep + 1}/{args.repeat})", file=sys.stderr)
        os.sync()
        proc, wall, anon, file = sampled([sys.executable, __file__, "--direct", base, str(args.shards),
                                          os.path.join(args.workdir, "direct")], env)
        lines = [line for line in proc.stdout.splitlines() if line.startswith(RESULT_MARK)]
        if proc.returncode != 0 or not lines:
            print(proc.stderr, file=sys.stderr)
            return 1
        direct_runs.append(dict(json.loads(lines[-1][len(RESULT_MARK):]), wall_s=wall, peak_anon_mb=anon,
                                peak_file_mb=file))
        shutil.rmtree(os.path.join(args.workdir, "direct"), ignore_errors=True)

        print(f"cluster job (run {rep + 1}/{args.repeat})", file=sys.stderr)
        os.sync()
        proc, wall, anon, file = sampled([sys.executable, EXAMPLE, "--claims", str(args.claims), "--shards",
                                          str(args.shards), "--workers", str(args.workers), "--base", base], env)
        if proc.returncode != 0:
            print(proc.stdout, proc.stderr, file=sys.stderr)
            return 1
        with open(os.path.join(base, "summary.json")) as f:
            summary = json.load(f)
        job_runs.append(dict(summary, wall_s=wall, client_anon_mb=anon))
        for sub in ("store", "export"):
            shutil.rmtree(os.path.join(base, sub), ignore_errors=True)

    for rep, (d, j) in enumerate(zip(direct_runs, job_runs)):
        making = j["timings"]["build and assemble"] + j["timings"]["move to base"]
        print(f"run {rep + 1}: direct {d['seconds']:.1f} s, cluster job's store in place {making:.1f} s, ratio "
              f"{making / d['seconds']:.2f}")
    d, j = direct_runs[-1], job_runs[-1]
    making = j["timings"]["build and assemble"] + j["timings"]["move to base"]
    print(f"{args.claims} claims; load average {os.getloadavg()[0]:.1f} at the end; "
          f"{os.cpu_count()} cores; last of {args.repeat} run(s) each")
    print(f"direct bulk load + rebuild_counters: {d['seconds']:.1f} s (insert_arrow {d['load_s']:.1f}, entities "
          f"{d['entities_s']:.1f}, rebuild {d['rebuild_s']:.1f}); process wall {d['wall_s']:.1f} s; peak RssAnon "
          f"{d['peak_anon_mb']:.0f} MB, RssFile {d['peak_file_mb']:.0f} MB")
    print(f"cluster job, {args.shards} shards on {args.workers} workers: store in place after {making:.1f} s "
          f"(ratio to direct {making / d['seconds']:.2f}); whole job {j['wall_s']:.1f} s "
          f"({', '.join(f'{k} {v:.1f}' for k, v in j['timings'].items())})")
    print("  peak per process (MB): " + ", ".join(f"{k} {v:.0f}" for k, v in j["peak_mb"].items()))
    for b in j["builds"]:
        secs = b["load_s"] + b["entities_s"] + b["rebuild_s"]
        print(f"  build {b['name']}: {b['claims']} claims in {secs:.1f} s = {b['claims'] / secs:.0f} claims/s "
              f"(load {b['load_s']:.1f}, rebuild {b['rebuild_s']:.1f}); peak RssAnon {b['peak_anon_mb']:.0f} MB")
    for a in j["assemblies"]:
        print(f"  assembly {a['name']}: {a['claims']} claims from {a['inputs']} stores in {a['assemble_s']:.1f} s = "
              f"{a['claims'] / max(a['assemble_s'], 1e-9):.0f} claims/s; peak RssAnon {a['peak_anon_mb']:.0f} MB")
    if args.json:
        print(RESULT_MARK + json.dumps({"direct": direct_runs, "job": job_runs}))
    return 0


if __name__ == "__main__":
    sys.exit(main())
