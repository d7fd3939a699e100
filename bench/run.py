#!/usr/bin/env python3
"""Benchmarks zorlet_native against the tools a user would pick instead, on one synthetic
data set, and prints one table: scenario, this system's figure, each peer's figure from
the same run, and their ratio.

    python3 bench/run.py                  # 1000000 claims over 100000 entities, 3 repeats
    python3 bench/run.py --quick          # 20000 claims, short passes (what CI runs, smaller)

Query figures: every scenario runs in a fresh process. Its first pass (the OS page cache
warm: the store's and the peer's files are read through first; the process cold) is reported apart from the steady state, the median of --passes
passes after it; the store's and the peers' passes alternate. A pass sweeps all inputs
and repeats whole sweeps until it has covered --min-seconds of work or --min-calls calls.
Ingest figures: each load runs in a fresh process into a fresh target; the first of
--repeat loads is reported apart from the median of all. The target column judges the
steady state.

Memory is anonymous memory (RssAnon) sampled from /proc/PID/status by a watcher process,
counted above the process with its input built; file-backed pages (RssFile, mostly the
mapped data file, owned by the page cache) are shown beside it. The store's live and free
pages come from LMDB itself (bench/read_floor.cpp), next to the data file's size.

The ratio is always zorlet / peer in the row's unit, so for rates (.../s) above 1 means
zorlet is faster and for seconds or bytes below 1 means zorlet is faster or smaller.
Scenarios whose store methods are not built yet are listed as skipped.

The C++ read floor (bench/read_floor.cpp) is a peer of the claims_for, claims_by_source_id,
claims_in_range and get_claim rows: the same calls over the same inputs without Python
(walk the lookup's index, read each claim, inflate it, and decode it with the store's codec
when the module's build tree has the store's static libraries), one process whose passes
alternate with the store's. What the store spends beyond it is its Python objects and call overhead.
The Python objects floor (bench/objects_floor.cpp, an extension module built for the
running Python) prices those objects: it rebuilds the store's own answers, captured once
untimed and compiled into straight-line programs, from the C API alone, sharing what the
store's answers share. The two floors summed are the fastest such a lookup could be as a
Python call over these files; the sum's ratio to SQLite is noted on its row.

The data come from bench/gen_claims.py: deterministic, Zipf-popular entities, 1000
sources, namespaces and "same_as" claims; a tenth of the claims loaded as claim objects
(or Arrow rows) carry a JSON payload.
"""
from __future__ import annotations

import argparse
import datetime
import json
import os
import platform
import shutil
import statistics
import subprocess
import sys
import time

BENCH = os.path.dirname(os.path.abspath(__file__))
REPO = os.path.dirname(BENCH)
sys.path.insert(0, BENCH)

RESULT_MARK = "@@RESULT "


# --------------------------------------------------------------------------- workers

def worker_main(phase: str, job_json: str) -> None:
    import workers
    out = workers.PHASES[phase](json.loads(job_json))
    sys.stdout.flush()
    print(RESULT_MARK + json.dumps(out), flush=True)


def run_worker(phase: str, job: dict, timeout: float) -> dict:
    cmd = [sys.executable, os.path.abspath(__file__), "--worker", phase, json.dumps(job)]
    try:
        proc = subprocess.run(cmd, capture_output=True, text=True, timeout=timeout)
    except subprocess.TimeoutExpired:
        return {"skipped": f"timed out after {timeout:.0f} s"}
    for line in reversed(proc.stdout.splitlines()):
        if line.startswith(RESULT_MARK):
            return json.loads(line[len(RESULT_MARK):])
    tail = (proc.stderr.strip().splitlines() or ["no output"])[-1]
    return {"skipped": f"worker failed (exit {proc.returncode}): {tail}"}


# --------------------------------------------------------------------------- preparation

def generator_path() -> str:
    return os.path.join(BENCH, "gen_claims.py")


def prepare_data(args, log) -> tuple[str, str, dict]:
    import dataset
    os.makedirs(args.workdir, exist_ok=True)
    stem = f"claims_{args.claims}_{args.entities}"
    raw = os.path.join(args.workdir, stem + ".raw.tsv")
    data = os.path.join(args.workdir, stem + ".tsv")
    plan_path = os.path.join(args.workdir, stem + ".plan.json")
    if not os.path.exists(raw):
        log(f"generating {args.claims} claims over {args.entities} entities")
        subprocess.run([sys.executable, generator_path(), str(args.claims), str(args.entities), raw + ".part"],
                       check=True)
        os.replace(raw + ".part", raw)
    plan = dataset.prepare(raw, data, plan_path, args.queries, n_lookups=args.lookups)
    return data, plan_path, plan


def compile_once(src: str, exe: str, flags: list[str], log) -> str:
    """Builds `src` into `exe` unless it is newer than the source; returns "" or why not."""
    cxx = shutil.which(os.environ.get("CXX", "g++")) or shutil.which("g++")
    if cxx is None:
        return "no C++ compiler"
    if os.path.exists(exe) and os.path.getmtime(exe) >= os.path.getmtime(src):
        return ""
    log(f"building bench/{os.path.basename(src)}")
    proc = subprocess.run([cxx, "-O2", src, "-o", exe] + flags, capture_output=True, text=True)
    if proc.returncode != 0:
        return "build failed: " + (proc.stderr.strip().splitlines() or ["?"])[-1]
    return ""


def build_floor(workdir: str, log) -> tuple[str | None, str]:
    exe = os.path.join(workdir, "lmdb_floor")
    why = compile_once(os.path.join(BENCH, "lmdb_floor.cpp"), exe, ["-std=c++17", "-llmdb", "-pthread"], log)
    return (None, why) if why else (exe, "")


def build_read_floor(workdir: str, module_dir: str, decode: bool, log) -> tuple[str | None, str]:
    """The read floor, decoding with the store's codec when the static libraries of the
    build the module comes from are at hand (a build tree of this repository), else
    inflating only."""
    src = os.path.join(BENCH, "read_floor.cpp")
    libs = [os.path.join(module_dir, "libzorlet_store.a"), os.path.join(module_dir, "libzorlet_core.a")]
    notes = []
    if decode and all(os.path.exists(x) for x in libs):
        exe = os.path.join(workdir, "read_floor_decode")
        icu = subprocess.run(["pkg-config", "--libs", "icu-uc", "icu-i18n"], capture_output=True, text=True)
        flags = ["-std=c++23", "-DZORLET_FLOOR_DECODE", "-I", os.path.join(REPO, "zorlet-store", "src"),
                 "-I", os.path.join(REPO, "zorlet-core", "include")] + libs + ["-llmdb", "-lzstd"]
        flags += icu.stdout.split() if icu.returncode == 0 else ["-licui18n", "-licuuc", "-licudata"]
        why = compile_once(src, exe, flags, log)
        if not why:
            return exe, ""
        notes.append("decoding build: " + why)
    elif decode:
        notes.append("no static store libraries beside the module: the floor inflates only")
    exe = os.path.join(workdir, "read_floor")
    why = compile_once(src, exe, ["-std=c++17", "-llmdb", "-lzstd"], log)
    return (None, "; ".join(notes + [why])) if why else (exe, "; ".join(notes))


def build_objects_floor(workdir: str, log) -> tuple[str | None, str]:
    """bench/objects_floor.cpp as an extension module of the running Python."""
    import sysconfig
    path = os.path.join(workdir, "objects_floor" + (sysconfig.get_config_var("EXT_SUFFIX") or ".so"))
    why = compile_once(os.path.join(BENCH, "objects_floor.cpp"), path,
                       ["-std=c++20", "-shared", "-fPIC", "-I", sysconfig.get_paths()["include"]], log)
    return (None, why) if why else (path, "")


def lmdb_pages(read_floor: str | None, store_dir: str) -> dict | None:
    if not read_floor or not os.path.isdir(store_dir):
        return None
    p = subprocess.run([read_floor, "pages", store_dir], capture_output=True, text=True)
    return json.loads(p.stdout) if p.returncode == 0 else None


def ensure_graph_peers(log) -> None:
    for module, package in (("networkit", "networkit"), ("igraph", "igraph"), ("networkx", "networkx")):
        try:
            __import__(module)
        except ImportError:
            log(f"installing {package} from PyPI")
            subprocess.run([sys.executable, "-m", "pip", "install", "-q", package], capture_output=True)


# --------------------------------------------------------------------------- table

class Row:
    """One scenario: the store's steady and first figures and each peer's."""

    def __init__(self, section: str, scenario: str, unit: str, ours: float | None, first: float | None = None,
                 note: str = "") -> None:
        self.section, self.scenario, self.unit, self.ours, self.first, self.note = \
            section, scenario, unit, ours, first, note
        self.peers: list[tuple[str, float | None, float | None, str, str]] = []  # name, steady, first, target, note

    def peer(self, name: str, value: float | None, target: str = "", note: str = "",
             first: float | None = None) -> "Row":
        self.peers.append((name, value, first, target, note))
        return self


def median(xs: list[float]) -> float | None:
    return statistics.median(xs) if xs else None


def rate(items: int, seconds: float | None) -> float | None:
    if seconds is None:
        return None
    return items / seconds if seconds > 0 else float("inf")


def fmt(v: float | None, unit: str) -> str:
    if v is None:
        return "-"
    if unit == "s":
        return f"{v:.3f}" if v < 10 else f"{v:.1f}"
    if unit == "MB":
        return f"{v:,.1f}"
    if v >= 100:
        return f"{v:,.0f}"
    return f"{v:.2f}" if v < 10 else f"{v:.1f}"


def meets(ratio: float, target: str) -> bool:
    op, val = target[:2], float(target[2:])
    return ratio >= val if op == ">=" else ratio <= val


def ratio_of(a: float | None, b: float | None) -> float | None:
    return a / b if (a is not None and b) else None


HEADER = ["scenario", "unit", "zorlet steady", "zorlet first", "peer", "peer steady", "peer first", "ratio steady",
          "ratio first", "target (steady)"]


def render(rows: list[Row]) -> str:
    lines = []
    for r in rows:
        first = True
        peers = r.peers or [("-", None, None, "", "")]
        for name, value, pfirst, target, note in peers:
            ratio, ratio_first = ratio_of(r.ours, value), ratio_of(r.first, pfirst)
            verdict = ""
            if target and ratio is not None:
                verdict = f"{target.replace('>=', '≥').replace('<=', '≤')} {'ok' if meets(ratio, target) else 'MISSED'}"
            lines.append([f"{r.section}: {r.scenario}" + (f" ({r.note})" if r.note else "") if first else "",
                          r.unit if first else "", fmt(r.ours, r.unit) if first else "",
                          fmt(r.first, r.unit) if first else "",
                          name + (f" ({note})" if note else ""), fmt(value, r.unit), fmt(pfirst, r.unit),
                          "-" if ratio is None else f"{ratio:.2f}",
                          "-" if ratio_first is None else f"{ratio_first:.2f}", verdict])
            first = False
    widths = [max(len(str(x[i])) for x in lines + [HEADER]) for i in range(len(HEADER))]
    right = {2, 3, 5, 6, 7, 8}

    def line(cells):
        return "  ".join(str(c).rjust(w) if i in right else str(c).ljust(w)
                         for i, (c, w) in enumerate(zip(cells, widths))).rstrip()
    out = [line(HEADER), line(["-" * w for w in widths])]
    out += [line(x) for x in lines]
    return "\n".join(out)


# --------------------------------------------------------------------------- phases

def ingest_phase(args, data, floor_exe, read_floor, rows, skipped, checks, log):
    target = lambda kind: os.path.join(args.workdir, "ingest", kind)  # noqa: E731
    sql = lambda kind: os.path.join(args.workdir, "ingest", kind + ".sqlite")  # noqa: E731
    kinds = {
        "bulk_normal": (target("bulk_normal"), 0),
        "bulk_load": (target("bulk_load"), 0),
        "claims_batch": (target("claims_batch"), 0),
        "arrow": (target("arrow"), 0),
        "one_by_one": (target("one_by_one"), args.one_by_one),
        "sqlite_full": (sql("full"), 0),
        "sqlite_indexes": (sql("indexes"), 0),
        "sqlite_objects": (sql("objects"), 0),
        "sqlite_one_by_one": (sql("one_by_one"), args.one_by_one),
    }
    parquet = prepare_parquet(args, data, log)
    if parquet is None:
        del kinds["arrow"]
        skipped["ingest arrow"] = "missing insert_arrow"
    runs: dict[str, list[dict]] = {k: [] for k in kinds}
    pages: dict[str, dict] = {}
    floor_runs: dict[str, list[dict]] = {"normal": [], "bulk": []}
    claim_bytes = None
    for rep in range(args.repeat):
        for kind, (path, limit) in kinds.items():
            log(f"ingest {kind} (run {rep + 1}/{args.repeat})")
            job = {"kind": kind, "data": data, "target": path, "limit": limit, "parquet": parquet,
                   "rows": args.claims}
            res = run_worker("ingest", job, args.timeout)
            if "skipped" in res:
                skipped[f"ingest {kind}"] = res["skipped"]
                continue
            runs[kind].append(res)
            if not kind.startswith("sqlite"):
                pages[kind] = lmdb_pages(read_floor, path) or {}
            if kind == "bulk_normal" and claim_bytes is None and floor_exe:
                m = subprocess.run([floor_exe, "measure", path], capture_output=True, text=True)
                if m.returncode == 0:
                    claim_bytes = json.loads(m.stdout)["claim_bytes"]
        if floor_exe:
            for mode in ("normal", "bulk"):
                fdir = os.path.join(args.workdir, "ingest", "floor_" + mode)
                shutil.rmtree(fdir, ignore_errors=True)
                os.makedirs(fdir)
                # Without a loaded store to measure, assume about half the serialised claim.
                size = int(round(claim_bytes)) if claim_bytes else 160
                log(f"lmdb floor {mode} (run {rep + 1}/{args.repeat}), {size}-byte claims")
                os.sync()  # as before every timed load: the floor pays for its own writes only
                p = subprocess.run([floor_exe, "load", data, fdir, mode, str(size)], capture_output=True, text=True)
                if p.returncode == 0:
                    floor_runs[mode].append(json.loads(p.stdout))
                else:
                    skipped[f"lmdb floor {mode}"] = p.stderr.strip()

    def speeds(kind, source=runs):
        """(median of all loads, first load) in claims/s."""
        rs = source[kind]
        if not rs:
            return None, None
        return rate(rs[0]["claims"], median([r["seconds"] for r in rs])), rate(rs[0]["claims"], rs[0]["seconds"])

    def add(row, name, kind, target="", source=runs):
        steady, first = speeds(kind, source)
        return row.peer(name, steady, target, first=first)

    bulk = Row("ingest", "insert_bulk, normal mode", "claims/s", *speeds("bulk_normal"))
    add(bulk, "sqlite: indexes + counter tables", "sqlite_full", ">=1.0")
    add(bulk, "lmdb floor, normal" + (f" ({claim_bytes:.0f} B claims)" if claim_bytes else ""), "normal", ">=0.8",
        floor_runs)
    rows.append(bulk)
    bl = Row("ingest", "insert_bulk, bulk-load mode + rebuild_counters", "claims/s", *speeds("bulk_load"))
    add(bl, "sqlite: indexes only", "sqlite_indexes", ">=1.0")
    add(bl, "zorlet insert_bulk, normal mode", "bulk_normal", ">=1.4")
    add(bl, "lmdb floor, bulk", "bulk", "", floor_runs)
    rows.append(bl)
    if runs["bulk_load"]:
        # Where the bulk pipeline's time goes: the rebuild beside the insert before it.
        loads = runs["bulk_load"]
        rebuild = [r["rebuild_seconds"] for r in loads]
        insert = [r["seconds"] - r["rebuild_seconds"] for r in loads]
        rows.append(Row("ingest", "rebuild_counters after the bulk-load insert", "s", median(rebuild), rebuild[0])
                    .peer("that insert_bulk alone", median(insert), first=insert[0]))
    batch = Row("ingest", "insert_claims_batch, objects, 10% payloads", "claims/s", *speeds("claims_batch"))
    add(batch, "sqlite: indexes + counters, same objects' fields", "sqlite_objects")
    rows.append(batch)
    if "arrow" in kinds:
        arrow = Row("ingest", "insert_arrow, Parquet stream, 10% payloads", "claims/s", *speeds("arrow"))
        add(arrow, "zorlet insert_claims_batch, objects", "claims_batch")
        add(arrow, "zorlet insert_bulk, normal mode", "bulk_normal")
        rows.append(arrow)
    one = Row("ingest", f"insert_claim one by one, first {args.one_by_one}", "claims/s", *speeds("one_by_one"))
    add(one, "sqlite: one transaction per claim", "sqlite_one_by_one")
    rows.append(one)

    mb = 1 / (1 << 20)
    loads = (("bulk_normal", "insert_bulk normal", "sqlite_full"),
             ("bulk_load", "insert_bulk bulk-load", "sqlite_indexes"),
             ("claims_batch", "insert_claims_batch", "sqlite_objects"),
             ("arrow", "insert_arrow", None))
    for kind, label, peer_kind in loads:
        if not runs.get(kind):
            continue
        r = runs[kind][-1]
        peer = runs[peer_kind][-1] if peer_kind and runs[peer_kind] else None
        # The raw LMDB load of the same rows in the same transactions: its memory is
        # LMDB's copies of the pages a transaction changes, kept until the environment
        # closes (bench/lmdb_floor.cpp), which no store over LMDB can go below.
        floor_mode = "bulk" if kind == "bulk_load" else "normal"
        floor = floor_runs[floor_mode][-1] if floor_runs[floor_mode] else None
        row = Row("memory", f"{label}: peak anonymous growth", "MB", r["peak_anon_bytes"] * mb)
        if kind == "arrow":
            row.peer("its input (a Parquet stream)", r["input_bytes"] * mb)
        else:
            row.peer("its Python input", r["input_bytes"] * mb, "<=0.5")
        if peer:
            row.peer(peer_kind.replace("_", " ") + " peak anonymous growth", peer["peak_anon_bytes"] * mb)
        if floor and "peak_anon_growth_bytes" in floor:
            row.peer(f"lmdb floor, {floor_mode}: peak anonymous growth", floor["peak_anon_growth_bytes"] * mb)
        rows.append(row)
        held = Row("memory", f"{label}: anonymous memory held after return", "MB", r["held_anon_bytes"] * mb)
        held.peer("its peak anonymous growth", r["peak_anon_bytes"] * mb, "<=0.1")
        if floor and "held_anon_growth_bytes" in floor:
            held.peer(f"lmdb floor, {floor_mode}: held after its load", floor["held_anon_growth_bytes"] * mb)
        rows.append(held)
        rows.append(Row("memory", f"{label}: file-backed pages at peak (page cache)", "MB",
                        r["peak_file_bytes"] * mb)
                    .peer("its data file", r["disk_bytes"] * mb))
    for kind, label, peer_kind in loads:
        if not runs.get(kind):
            continue
        r = runs[kind][-1]
        peer = runs[peer_kind][-1] if peer_kind and runs[peer_kind] else None
        pg = pages.get(kind) or {}
        row = Row("disk", f"{label}: data file", "MB", r["disk_bytes"] * mb)
        if peer:
            row.peer(peer_kind.replace("_", " ") + " file", peer["disk_bytes"] * mb)
        rows.append(row)
        if pg:
            page_mb = pg["page_size"] * mb
            for what, n_pages in (("live pages", pg["live_pages"]), ("free pages", pg["free_pages"]),
                                  ("pages in the tree stats", pg["tree_pages"])):
                rows.append(Row("disk", f"{label}: LMDB {what} ({n_pages} x {pg['page_size']} B)", "MB",
                                n_pages * page_mb).peer("its data file", r["disk_bytes"] * mb))
        rows.append(Row("disk", f"{label}: bytes per claim", "B/claim", r["disk_bytes"] / max(1, r["claims"]))
                    .peer(peer_kind.replace("_", " ") if peer_kind else "-",
                          peer["disk_bytes"] / max(1, peer["claims"]) if peer else None))
    n = args.claims
    for kind in ("bulk_normal", "bulk_load", "claims_batch", "arrow", "sqlite_full", "sqlite_indexes",
                 "sqlite_objects"):
        if runs.get(kind) and runs[kind][0]["claims"] != n:
            checks.append(f"ingest {kind} stored {runs[kind][0]['claims']} of {n} claims")
    return target("claims_batch"), sql("objects")


def prepare_parquet(args, data: str, log) -> str | None:
    """The data set as Parquet for `insert_arrow`, written only when the module has it."""
    import zorlet_native
    if not hasattr(zorlet_native.NativeStore, "insert_arrow"):
        return None
    import dataset
    path = data[:-len(".tsv")] + ".parquet"
    if not os.path.exists(path) or os.path.getmtime(path) < os.path.getmtime(data):
        log("writing the data set as Parquet")
        dataset.write_parquet(data, path)
    return path


def pass_figure(p: list, unit: str) -> float | None:
    """A pass [seconds, calls, items] in the row's unit."""
    secs, calls, items = p
    if unit == "s":
        return secs / max(1, calls)
    return rate(calls if unit == "calls/s" else items, secs)


def figures(rec: dict, unit: str) -> tuple[float | None, float | None]:
    """(steady: median over the steady passes, first pass). A figure with no steady pass
    (a peer too slow to repeat within its budget) shows its first pass in both columns."""
    steady = median([f for f in (pass_figure(p, unit) for p in rec["steady"] or [rec["first"]]) if f is not None])
    return steady, pass_figure(rec["first"], unit) if rec.get("first") else None


def target_for(targets: dict, name: str, peer: str) -> str:
    return targets.get((name, peer)) or targets.get((name.split(",")[0], peer), "")


def query_rows(section: str, res: dict, rows: list, skipped: dict, checks: list, targets: dict) -> None:
    import workers
    if "skipped" in res and not isinstance(res["skipped"], dict):
        skipped[section] = res["skipped"]
        return
    for name, why in res.get("skipped", {}).items():
        skipped[f"{section} {name}"] = why
    for name, rec in res.get("results", {}).items():
        unit = rec["unit"]
        row = Row(section, name, unit, *figures(rec["ours"], unit), note=rec.get("graph", ""))
        notes = dict(rec.get("notes", {}))
        summed, sqlite = rec["peers"].get(workers.FLOORS_SUMMED), rec["peers"].get("sqlite")
        if summed and sqlite:  # the best ratio to SQLite a Python call over these files could reach
            (s_steady, s_first), (q_steady, q_first) = figures(summed, unit), figures(sqlite, unit)
            notes[workers.FLOORS_SUMMED] = (f"{fmt(ratio_of(s_steady, q_steady), '')}x sqlite steady, "
                                            f"{fmt(ratio_of(s_first, q_first), '')}x first")
        for peer, prec in rec["peers"].items():
            steady, first = figures(prec, unit)
            row.peer(peer, steady, target_for(targets, name, peer), notes.get(peer, ""), first)
        rows.append(row)
        if rec.get("check") and not rec["check"].startswith("same"):
            checks.append(f"{section} {name}: {rec['check']}")


def query_phase(phase: str, section: str, job: dict, rows: list, skipped: dict, checks: list, targets: dict,
                log) -> None:
    """One worker process per scenario, so that each first pass is the first in its process."""
    index, count = 0, 1
    while index < count:
        log(f"{phase} scenario {index + 1}" + (f"/{count}" if index else ""))
        res = run_worker(phase, dict(job, index=index), job["timeout"])
        if "count" not in res:
            query_rows(section, res, rows, skipped, checks, targets)
            if index == 0:
                return
        else:
            count = res["count"]
            query_rows(section, res, rows, skipped, checks, targets)
        index += 1


def distributed_phase(args, rows: list, skipped: dict, log) -> None:
    """The cluster job (bench/bench_distributed.py): K = 4 shards on 2 worker processes against one
    direct bulk load of the same data, back to back. Optional: `--phases distributed`."""
    log(f"distributed: {args.claims} claims, 4 shards on 2 workers, and a direct bulk load")
    cmd = [sys.executable, os.path.join(BENCH, "bench_distributed.py"), "--claims", str(args.claims), "--repeat",
           str(args.repeat), "--workdir", os.path.join(args.workdir, "distributed"), "--json"]
    try:
        proc = subprocess.run(cmd, capture_output=True, text=True, timeout=args.timeout)
    except subprocess.TimeoutExpired:
        skipped["distributed"] = f"timed out after {args.timeout:.0f} s"
        return
    lines = [x for x in proc.stdout.splitlines() if x.startswith(RESULT_MARK)]
    if proc.returncode != 0 or not lines:
        skipped["distributed"] = "failed: " + ((proc.stderr.strip().splitlines() or ["no output"])[-1])
        return
    res = json.loads(lines[-1][len(RESULT_MARK):])
    direct, job = res["direct"], res["job"]
    making = [j["timings"]["build and merge"] + j["timings"]["move to base"] for j in job]
    rows.append(Row("distributed", "4 shards on 2 workers: store built, merged, in place", "s", median(making),
                    making[0])
                .peer("one direct bulk load + rebuild_counters", median([d["seconds"] for d in direct]),
                      "<=1.0", first=direct[0]["seconds"]))
    rows.append(Row("distributed", "4 shards on 2 workers: the whole job (with checks and export)", "s",
                    median([j["wall_s"] for j in job]), job[0]["wall_s"])
                .peer("the direct load's process", median([d["wall_s"] for d in direct]), first=direct[0]["wall_s"]))
    rows.append(Row("distributed", "largest store step: peak anonymous memory", "MB",
                    max(j["peak_mb"]["store step anon"] for j in job))
                .peer("the direct load's process", max(d["peak_anon_mb"] for d in direct)))


ANALYTICS_TARGETS = {(n, "sqlite GROUP BY"): ">=20" for n in (
    "predicate_counts", "entity_source_counts", "entity_predicate_counts", "find_contradictions",
    "find_single_source_entities", "gap_analysis")}
LOOKUP_TARGETS = {("claims_for", "sqlite"): ">=2.5", ("claims_by_source_id", "sqlite"): ">=2.5",
                  ("claims_in_range", "sqlite"): ">=2.5", ("get_claim", "sqlite"): ">=1.5",
                  ("neighbors", "sqlite"): ">=5"}
for _set in ("uniform", "hubs"):
    LOOKUP_TARGETS.update({
        (f"arrow_claims entity, all columns, {_set}", "claims_for dicts"): ">=1.5",
        (f"arrow_claims entity, all columns, {_set}", "sqlite ADBC"): ">=1.0",
        (f"arrow_claims entity, summary columns, {_set}", "claims_for dicts"): ">=6",
        (f"arrow_claims entity, summary columns, {_set}", "sqlite ADBC"): ">=2"})
LOOKUP_TARGETS.update({("arrow_claims source", "sqlite ADBC"): ">=2",
                       ("arrow_claims time window", "sqlite ADBC"): ">=2"})
for _what in ("all columns", "summary columns"):
    LOOKUP_TARGETS[(f"arrow_claims memory, hub, {_what}: peak anonymous growth", "two of its largest batches")] = "<=1"
GRAPH_TARGETS = {("betweenness exact", "igraph"): "<=1.0", ("betweenness exact", "networkit (1 thread)"): "<=1.5",
                 ("bfs_claims depth 2", "sqlite"): ">=2.5"}


# --------------------------------------------------------------------------- main

def main(argv: list[str] | None = None) -> int:
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("--quick", action="store_true", help="20000 claims, 1 repeat, short passes, small search and "
                                                         "graph sizes")
    ap.add_argument("--claims", type=int, help="claims to generate (default 1000000; quick 20000)")
    ap.add_argument("--entities", type=int, help="entities the claims are drawn over (default claims / 10)")
    ap.add_argument("--repeat", type=int, help="loads per ingest figure (default 3; quick 1)")
    ap.add_argument("--passes", type=int, help="steady passes per query scenario after the first (default 3; "
                                               "quick 1)")
    ap.add_argument("--min-seconds", type=float, help="a pass covers at least this much work ... (default 1.0; "
                                                      "quick 0.02)")
    ap.add_argument("--min-calls", type=int, help="... or this many calls (default 2000; quick 100)")
    ap.add_argument("--lookups", type=int, help="entities and claim ids drawn for the lookups (default 2000; "
                                                "quick 200)")
    ap.add_argument("--search-entities", type=int, help="entities in the search scenario (default 1000000; "
                                                        "quick 20000)")
    ap.add_argument("--workdir", default=os.path.join("/tmp", f"zorlet_bench_{os.getuid()}"),
                    help="where data, stores and SQLite files go (default %(default)s)")
    ap.add_argument("--phases", default="ingest,lookups,analytics,graph,search",
                    help="comma-separated subset of ingest,lookups,analytics,graph,search, and distributed "
                         "(the cluster job against a direct load; not run unless named)")
    ap.add_argument("--no-install", action="store_true", help="do not pip-install missing graph peers")
    ap.add_argument("--keep", action="store_true", help="keep the stores and SQLite files afterwards")
    ap.add_argument("--worker", nargs=2, metavar=("PHASE", "JOB"), help=argparse.SUPPRESS)
    args = ap.parse_args(argv)
    if args.worker:
        worker_main(*args.worker)
        return 0

    quick = args.quick
    args.claims = args.claims or (20000 if quick else 1_000_000)
    args.entities = args.entities or max(10, args.claims // 10)
    args.repeat = args.repeat or (1 if quick else 3)
    args.passes = args.passes or (1 if quick else 3)
    args.min_seconds = args.min_seconds if args.min_seconds is not None else (0.02 if quick else 1.0)
    args.min_calls = args.min_calls or (100 if quick else 2000)
    args.lookups = args.lookups or (200 if quick else 2000)
    args.search_entities = args.search_entities or (20000 if quick else 1_000_000)
    args.queries = 50 if quick else 200
    args.one_by_one = min(args.claims, 200 if quick else 2000)
    args.timeout = 900 if quick else 7200
    phases = set(args.phases.split(","))
    started = time.time()

    def log(msg: str) -> None:
        print(f"[{time.time() - started:7.1f}s] {msg}", file=sys.stderr, flush=True)

    try:
        import zorlet_native
        module = zorlet_native.__file__
    except ImportError as e:
        print(f"cannot import zorlet_native ({e}); install it (pip install .) or set PYTHONPATH to a build",
              file=sys.stderr)
        return 1
    env_path = os.path.dirname(module)
    os.environ["PYTHONPATH"] = os.pathsep.join([env_path, BENCH, os.environ.get("PYTHONPATH", "")])

    data, plan_path, plan = prepare_data(args, log)
    rows: list[Row] = []
    skipped: dict[str, str] = {}
    checks: list[str] = []
    store_dir = os.path.join(args.workdir, "ingest", "claims_batch")
    sqlite_path = os.path.join(args.workdir, "ingest", "objects.sqlite")
    read_floor, floor_note = build_read_floor(args.workdir, env_path, not quick, log)
    if floor_note:  # no floor at all, or one that inflates without decoding
        skipped["read floor" if not read_floor else "read floor decoding"] = floor_note
    objects_floor, why = build_objects_floor(args.workdir, log)
    if why:
        skipped["Python objects floor"] = why
    if "ingest" in phases:
        floor_exe, why = build_floor(args.workdir, log)
        if not floor_exe:
            skipped["lmdb floor"] = why
        store_dir, sqlite_path = ingest_phase(args, data, floor_exe, read_floor, rows, skipped, checks, log)
    job = {"store": store_dir, "sqlite": sqlite_path, "plan": plan_path, "passes": args.passes,
           "min_seconds": args.min_seconds, "min_calls": args.min_calls, "timeout": args.timeout,
           "read_floor": read_floor, "objects_floor": objects_floor, "floor_dir": args.workdir}
    if "lookups" in phases:
        query_phase("lookups", "lookup", job, rows, skipped, checks, LOOKUP_TARGETS, log)
    if "analytics" in phases:
        query_phase("analytics", "analytics", job, rows, skipped, checks, ANALYTICS_TARGETS, log)
    if "graph" in phases:
        if not quick and not args.no_install:
            ensure_graph_peers(log)
        gjob = dict(job, exact_nodes=300 if quick else 2000, budget=20 if quick else 120)
        query_phase("graph", "graph", gjob, rows, skipped, checks, GRAPH_TARGETS, log)
    if "search" in phases:
        log(f"search over {args.search_entities} entities")
        search_job = dict(job, store=os.path.join(args.workdir, "search", "store"),
                     sqlite=os.path.join(args.workdir, "search", "entities.sqlite"),
                     entities=args.search_entities, rare=10 if quick else 20, frequent=3, repeat=args.repeat)
        os.makedirs(os.path.dirname(search_job["sqlite"]), exist_ok=True)
        query_rows("search", run_worker("search", search_job, args.timeout), rows, skipped, checks, {})
    if "distributed" in phases:
        distributed_phase(args, rows, skipped, log)

    print(f"zorlet_native benchmark, {datetime.datetime.now():%Y-%m-%d %H:%M}, {platform.node()}: "
          f"{os.cpu_count()} cores, load average {os.getloadavg()[0]:.1f}, Python {platform.python_version()}, "
          f"SQLite {__import__('sqlite3').sqlite_version}")
    print(f"module {module}")
    print(f"data: {plan['claims']} claims over {plan['entities']} entities ({plan['alias_members']} in "
          f"{plan.get('alias_groups', '?')} alias groups, the largest {plan.get('largest_group', '?')} members), "
          f"search over {args.search_entities} entities")
    print(f"queries: each scenario in a fresh process, its files read through first; first pass apart, steady = median of {args.passes} "
          f"pass(es), store and peer alternating; a pass repeats whole sweeps of its inputs until "
          f"{args.min_seconds:g} s or {args.min_calls} calls")
    print(f"lookup inputs: {plan.get('lookup_rule', 'spread over entities by degree')}")
    print(f"ingest: {args.repeat} load(s) per kind, each in a fresh process and target; steady = median, first "
          f"= the first load; memory = RssAnon sampled by a watcher process, above the process with its input")
    print(f"command: {' '.join([os.path.basename(sys.executable)] + sys.argv)}")
    print("ratio = zorlet / peer in the row's unit (.../s: >1 is faster; s, MB, B/claim: <1 is better); "
          "the target judges the steady ratio")
    print()
    print(render(rows))
    if skipped:
        print("\nskipped:")
        for k, v in skipped.items():
            print(f"  {k}: {v}")
    print("\nanswer checks: " + ("store and peer gave the same answers where compared" if not checks else ""))
    for c in checks:
        print(f"  {c}")
    print(f"\ntotal {time.time() - started:.0f} s")
    if not args.keep:
        for sub in ("ingest", "search"):
            shutil.rmtree(os.path.join(args.workdir, sub), ignore_errors=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
