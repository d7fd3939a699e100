"""The timed phases. Each runs in its own process (bench/run.py --worker PHASE JOB_JSON),
so that the memory figures belong to one ingest and the phases cannot warm each other's
heaps. Query phases run one scenario per process (the job's "index"), so that every
scenario's first pass is the first in a fresh process, with the OS page cache warm (the
store's and the peer's files are read through before they are opened).

A pass sweeps all of a scenario's inputs, and sweeps them again until it has covered
"min_seconds" of work or "min_calls" calls. The first pass is kept apart from the
"passes" steady passes after it; the store's and each peer's passes alternate.

A scenario whose store method is not present in the module under test is reported as
skipped, with the missing method's name.
"""
from __future__ import annotations

import gc
import json
import math
import os
import shutil
import time
from typing import Any, Callable, Iterable, Optional

import dataset
import memwatch
import sqlite_peer


def anon_bytes() -> int:
    return memwatch.status(os.getpid())["anon"]


def missing_methods(store_cls: Any, names: Iterable[str]) -> list[str]:
    return [n for n in names if not hasattr(store_cls, n)]


def _fresh_dir(path: str) -> None:
    shutil.rmtree(path, ignore_errors=True)
    os.makedirs(os.path.dirname(path), exist_ok=True)


# --------------------------------------------------------------------------- ingest

# Python input of each ingest kind, built without intermediate garbage so that the
# resident-memory growth measures the input itself.
def _bulk_input(path: str, limit: int) -> tuple[dict, list]:
    import sys
    intern = sys.intern
    entities: dict = {}
    rows = []
    with open(path) as f:
        for line in f:
            if limit and len(rows) >= limit:
                break
            p = line.rstrip("\n").split("\t")
            s, o = intern(p[2]), intern(p[4])
            if s not in entities:
                entities[s] = (intern(p[3]), intern(p[13]), "{}")
            if o not in entities:
                entities[o] = (intern(p[5]), intern(p[14]), "{}")
            rows.append((s, o, p[0], p[1], intern(p[6]), intern(p[7]), float(p[8]), intern(p[9]),
                         intern(p[10]), None, None, None, None, None, int(p[11]), None))
    return entities, rows


def _raw_input(path: str, limit: int) -> tuple[dict, list]:
    rows = dataset.read_rows(path)
    if limit:
        del rows[limit:]
    return dataset.entity_table(rows), rows


INGEST_METHODS = {
    "bulk_normal": ["insert_bulk"],
    "bulk_load": ["insert_bulk", "set_bulk_load_mode", "rebuild_counters"],
    "claims_batch": ["insert_claims_batch", "upsert_entities_batch"],
    "arrow": ["insert_arrow"],
    "one_by_one": ["insert_claim"],
}


def _settle_disk() -> None:
    """Writes out every dirty page of the system before a timed load: a load's commits wait
    for the disk, and should not also wait for what earlier loads and the deletion of their
    targets left unwritten."""
    os.sync()


def ingest(job: dict) -> dict:
    """One load of one kind into a fresh target; returns seconds, claims, memory and disk.

    Memory is anonymous memory (RssAnon) sampled by a watcher process: the input's own is
    what building it added; the peak and what is still held after the call are counted
    above the process with its input built. File-backed pages (RssFile) are the pages of
    the data file the process had mapped in, kept apart: they belong to the page cache."""
    kind, data, target, limit = job["kind"], job["data"], job["target"], job.get("limit", 0)
    import zorlet_native
    store_cls = zorlet_native.NativeStore
    if kind in INGEST_METHODS:
        missing = missing_methods(store_cls, INGEST_METHODS[kind])
        if missing:
            return {"skipped": "missing " + ", ".join(missing)}
    with memwatch.Watcher(os.getpid()) as watcher:
        gc.collect()
        base = anon_bytes()
        if kind == "arrow":
            entities, rows = {}, dataset.arrow_reader(job["parquet"])
        elif kind in ("bulk_normal", "bulk_load"):
            entities, rows = _bulk_input(data, limit)
        else:
            entities, raw = _raw_input(data, limit)
            rows = dataset.claim_objects(raw) if kind in ("claims_batch", "one_by_one") else raw
            if rows is not raw:
                del raw
        gc.collect()
        with_input = anon_bytes()
        n_rows = job.get("rows", 0) if kind == "arrow" else len(rows)

        if kind.startswith("sqlite"):
            path = target
            counters = kind != "sqlite_indexes"
            con = sqlite_peer.create(path, counters=counters)
            objects = kind in ("sqlite_objects", "sqlite_one_by_one")
            if objects:  # the claim-object loads register their entities beforehand, untimed
                con.execute("BEGIN")
                sqlite_peer.insert_entities(con, entities, dataset.ENTITY_TS)
                con.execute("COMMIT")
            _settle_disk()
            watcher.reset()
            t = time.perf_counter()
            if kind == "sqlite_one_by_one":
                stored = sqlite_peer.load_one_by_one(con, rows, entities)
            else:
                stored = sqlite_peer.load(con, rows, entities, register_entities=not objects, with_payload=objects,
                                          with_namespace=objects)
            seconds = time.perf_counter() - t
            peak = watcher.peak()
            gc.collect()
            held = anon_bytes() - with_input
            sqlite_peer.checkpoint(con)
            con.close()
            disk = sqlite_peer.size_on_disk(path)
        else:
            _fresh_dir(target)
            store = store_cls(target)
            if kind in ("claims_batch", "arrow", "one_by_one"):
                if kind == "arrow":  # the stream carries no entity table: register it beforehand, untimed
                    entities = _bulk_input(data, limit)[0]
                store.upsert_entities_batch(entities, dataset.ENTITY_TS)
                if kind == "arrow":
                    del entities
                    gc.collect()
                    with_input = anon_bytes()
            _settle_disk()
            watcher.reset()
            t = time.perf_counter()
            if kind == "bulk_normal":
                stored = store.insert_bulk(entities, rows, dataset.ENTITY_TS)
            elif kind == "bulk_load":
                store.set_bulk_load_mode(True)
                stored = store.insert_bulk(entities, rows, dataset.ENTITY_TS)
                inserted = time.perf_counter()
                store.rebuild_counters()
                store.set_bulk_load_mode(False)
                rebuild_seconds = time.perf_counter() - inserted
            elif kind == "claims_batch":
                stored = store.insert_claims_batch(rows)
            elif kind == "arrow":
                stored = store.insert_arrow(rows)
            else:
                stored = sum(1 for c in rows if store.insert_claim(c))
            seconds = time.perf_counter() - t
            peak = watcher.peak()
            gc.collect()
            held = anon_bytes() - with_input
            store.close()
            disk = os.path.getsize(os.path.join(target, "data.mdb"))
    result = {"seconds": seconds, "claims": stored, "rows": n_rows, "input_bytes": with_input - base,
              "peak_anon_bytes": peak["anon"] - with_input, "held_anon_bytes": held, "peak_file_bytes": peak["file"],
              "disk_bytes": disk}
    if kind == "bulk_load":
        result["rebuild_seconds"] = rebuild_seconds
    return result


# --------------------------------------------------------------------------- query phases

class Scenario:
    """One measured question: the store's answer and each peer's, over the same inputs."""

    def __init__(self, name: str, unit: str, inputs: list, ours: Callable, peers: dict[str, Callable],
                 count: Callable[[Any], int], key: Optional[Callable[[Any], Any]] = None) -> None:
        self.name, self.unit, self.inputs, self.ours, self.peers = name, unit, inputs, ours, peers
        self.count, self.key = count, key


def run_pass(fn: Callable, inputs: list, count: Callable, min_seconds: float, min_calls: int) -> list:
    """Whole sweeps of `inputs` until `min_seconds` or `min_calls` is reached:
    [seconds, calls, items]."""
    calls = items = 0
    t = time.perf_counter()
    while True:
        for x in inputs:
            items += count(fn(x))
        calls += len(inputs)
        seconds = time.perf_counter() - t
        if seconds >= min_seconds or calls >= min_calls or not inputs:
            return [seconds, calls, items]


class FloorPeer:
    """The C++ read floor (bench/read_floor.cpp serve) as a peer: one long-lived process
    that runs a pass of `lookup` over the scenario's inputs each time it is asked, so that
    its passes alternate with the store's like any peer's."""

    def __init__(self, exe: str, lookup: str, store_dir: str, inputs_file: str, min_seconds: float,
                 min_calls: int) -> None:
        import subprocess
        self.proc = subprocess.Popen([exe, "serve", lookup, store_dir, inputs_file, str(min_seconds),
                                      str(min_calls)], stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
        assert self.proc.stdout
        self.name = "C++ floor: " + json.loads(self.proc.stdout.readline())["work"]

    def run_pass(self) -> list:
        assert self.proc.stdin and self.proc.stdout
        self.proc.stdin.write("\n")
        self.proc.stdin.flush()
        return json.loads(self.proc.stdout.readline())

    def close(self) -> None:
        if self.proc.stdin:
            self.proc.stdin.close()
        self.proc.wait(timeout=60)


OBJECTS_FLOOR = "Python objects floor"
FLOORS_SUMMED = "C++ floor + Python objects floor"


def measure_one(sc: Scenario, job: dict, check_limit: int = 50, floor: Optional[FloorPeer] = None,
                objects: Any = None) -> dict:
    """The store's and each peer's first pass, then `passes` steady rounds in which they
    alternate; and a comparison of the answers on the first inputs (untimed).

    With `objects` (bench/objects_floor.cpp), the store's answers are captured once,
    untimed, and rebuilding them from the C API alone is timed as one more peer: the cost of
    the Python objects any extension must pay. Beside the C++ floor it also gives their sum,
    the fastest this lookup could be as a Python call over these files."""
    lo_s, lo_n, passes = job["min_seconds"], job["min_calls"], job["passes"]
    rec: dict = {"unit": sc.unit, "calls": len(sc.inputs),
                 "ours": {"first": run_pass(sc.ours, sc.inputs, sc.count, lo_s, lo_n), "steady": []},
                 "peers": {}}
    peers = dict(sc.peers)
    for name, fn in peers.items():
        rec["peers"][name] = {"first": run_pass(fn, sc.inputs, sc.count, lo_s, lo_n), "steady": []}
    if floor is not None:
        rec["peers"][floor.name] = {"first": floor.run_pass(), "steady": []}
    if objects is not None:
        answers = [sc.ours(x) for x in sc.inputs]
        programs = dict(zip(sc.inputs, objects.compile(answers)))
        gc.freeze()  # the captured answers stay out of every later collection, timed or not
        peers[OBJECTS_FLOOR] = lambda x: objects.run(programs[x])
        assert all(peers[OBJECTS_FLOOR](x) == a for x, a in zip(sc.inputs[:check_limit], answers)), \
            "the objects floor built other answers"
        del answers  # the programs keep what they share with the store's answers; the rest goes now
        rec["peers"][OBJECTS_FLOOR] = {"first": run_pass(peers[OBJECTS_FLOOR], sc.inputs, sc.count, lo_s, lo_n),
                                       "steady": []}
    for _ in range(passes):
        gc.collect()
        rec["ours"]["steady"].append(run_pass(sc.ours, sc.inputs, sc.count, lo_s, lo_n))
        for name, fn in peers.items():
            rec["peers"][name]["steady"].append(run_pass(fn, sc.inputs, sc.count, lo_s, lo_n))
        if floor is not None:
            rec["peers"][floor.name]["steady"].append(floor.run_pass())
    if floor is not None and objects is not None:
        f, o = rec["peers"][floor.name], rec["peers"][OBJECTS_FLOOR]
        rec["peers"][FLOORS_SUMMED] = {"first": _summed_pass(f["first"], o["first"]),
                                       "steady": [_summed_pass(a, b) for a, b in zip(f["steady"], o["steady"])]}
    if sc.key is not None:
        first_peer = next(iter(sc.peers.values()), None)
        if first_peer is not None:
            rec["check"] = _compare(sc, first_peer, check_limit)
    return rec


def _summed_pass(floor: list, objects: list) -> list:
    """The objects floor's pass [seconds, calls, items] with the time the C++ floor needs
    for as many items added: one pass of a lookup that paid both."""
    f_secs, _, f_items = floor
    secs, calls, items = objects
    return [secs + (f_secs * items / f_items if f_items else 0.0), calls, items]


def _compare(sc: Scenario, peer: Callable, limit: int) -> str:
    for x in sc.inputs[:limit]:
        a, b = sc.key(sc.ours(x)), sc.key(peer(x))
        if a != b:
            return f"differs for {x!r}: {_diff(a, b)}"
    return "same answers"


def _diff(a: Any, b: Any) -> str:
    if isinstance(a, list) and isinstance(b, list):
        if len(a) != len(b):
            return f"store {len(a)} items, peer {len(b)}"
        for x, y in zip(a, b):
            if x != y:
                return f"store {_short(x)} / peer {_short(y)}"
    return f"store {_short(a)} / peer {_short(b)}"


def _short(v: Any) -> str:
    s = repr(v)
    return s if len(s) < 300 else s[:300] + "..."


def _claims_key(claims: Optional[list]) -> list:
    return sorted(claims or [], key=lambda c: c["claim_id"])


def _close_enough(a: Any, b: Any) -> bool:
    if isinstance(a, float) or isinstance(b, float):
        return math.isclose(a, b, rel_tol=1e-9, abs_tol=1e-12)
    return a == b


class _Approx:
    """Wraps a value so that floats anywhere inside compare with a tolerance."""

    def __init__(self, v: Any) -> None:
        self.v = v

    def __eq__(self, other: object) -> bool:
        return _deep_eq(self.v, other.v if isinstance(other, _Approx) else other)

    def __repr__(self) -> str:
        return repr(self.v)


def _deep_eq(a: Any, b: Any) -> bool:
    if isinstance(a, (list, tuple)) and isinstance(b, (list, tuple)):
        return len(a) == len(b) and all(_deep_eq(x, y) for x, y in zip(a, b))
    if isinstance(a, dict) and isinstance(b, dict):
        return a.keys() == b.keys() and all(_deep_eq(a[k], b[k]) for k in a)
    return _close_enough(a, b)


def _warm_page_cache(paths: Iterable[str]) -> None:
    """Reads each existing file through once, so that the first pass finds the OS page cache
    warm as it says: pages written by the ingest phase can have been reclaimed since, and a
    first pass that faults them in from disk measures the disk, for the store and the peer
    alike."""
    for path in paths:
        if not os.path.isfile(path):
            continue
        with open(path, "rb", buffering=0) as f:
            while f.read(8 << 20):
                pass


def _open(job: dict) -> tuple[Any, Any, list[str]]:
    import zorlet_native
    _warm_page_cache([os.path.join(job["store"], "data.mdb"), job["sqlite"], job["sqlite"] + "-wal"])
    skipped = []
    store = zorlet_native.NativeStore(job["store"]) if os.path.isdir(job["store"]) else None
    con = sqlite_peer.connect(job["sqlite"]) if os.path.exists(job["sqlite"]) else None
    if store is None:
        skipped.append("no store was loaded")
    if con is None:
        skipped.append("no SQLite peer database was loaded")
    return store, con, skipped


# A query phase is a table of entries (label, store methods it needs, builder). A builder
# returns a Scenario, or for a measure of its own shape a ready {name: record} dict.
Entry = tuple[str, list[str], Callable[[], Any]]


def _run_entry(job: dict, store: Any, entries: list[Entry], check_limit: int = 50,
               floors: Optional[dict[str, Callable[[], Optional[FloorPeer]]]] = None) -> dict:
    """Measures the entry at job["index"]; the parent walks the indexes up to "count".
    `floors` maps an entry's label to the maker of its C++ floor peer, if it has one."""
    out: dict = {"results": {}, "skipped": {}, "count": len(entries)}
    idx = job.get("index", 0)
    if idx < len(entries):
        label, methods, build = entries[idx]
        missing = [m for m in methods if not hasattr(store, m)]
        if missing:
            out["skipped"][label] = "missing " + ", ".join(missing)
        else:
            built = build()
            if isinstance(built, Scenario):
                floor = (floors or {}).get(label, lambda: None)()
                # A stream's tables are not Python objects the objects floor rebuilds.
                objects = (_objects_floor(job) if label in (floors or {}) and not label.startswith(ARROW_ROWS)
                           else None)
                try:
                    out["results"][built.name] = measure_one(built, job, check_limit, floor, objects)
                finally:
                    if floor is not None:
                        floor.close()
            else:
                out["results"].update(built)
    return out


def _objects_floor(job: dict) -> Any:
    """bench/objects_floor.cpp as run.py built it into the work directory, or None."""
    where = job.get("objects_floor")
    if not where:
        return None
    import sys
    sys.path.insert(0, os.path.dirname(where))
    import objects_floor
    return objects_floor


SET_LABELS = {"lookup_entities": "uniform", "hub_entities": "hubs", "alias_small": "alias, small groups",
              "alias_largest": "alias, largest group"}


def _entity_rows(name: str, plan: dict, store_fn: Callable, peer: dict[str, Callable], count: Callable,
                 key: Optional[Callable], unit: str, sets: tuple[str, ...]) -> list[tuple[str, Callable]]:
    return [(f"{name}, {SET_LABELS[k]}",
             (lambda k=k: Scenario(f"{name}, {SET_LABELS[k]}", unit, plan[k], store_fn, peer, count, key)))
            for k in sets if plan.get(k)]


ENTITY_SETS = ("lookup_entities", "hub_entities", "alias_small", "alias_largest")


def lookups(job: dict) -> dict:
    plan = json.load(open(job["plan"]))
    store, con, skipped = _open(job)
    if skipped:
        return {"skipped": "; ".join(skipped)}
    q = sqlite_peer.Queries(con)
    ids, srcs = plan["claim_ids"], plan["sources"]
    ranges = [tuple(r) for r in plan["ranges"]]
    n_claims = len
    one = lambda _r: 1  # noqa: E731
    entries: list[Entry] = []
    for label, build in _entity_rows("claims_for", plan, store.claims_for, {"sqlite": q.claims_for}, n_claims,
                                     _claims_key, "claims/s", ENTITY_SETS):
        entries.append((label, ["claims_for"], build))
    entries += [
        ("get_claim", ["get_claim"], lambda: Scenario("get_claim", "calls/s", ids, store.get_claim,
                                                      {"sqlite": q.get_claim}, one, lambda c: c)),
        ("claims_by_source_id", ["claims_by_source_id"],
         lambda: Scenario("claims_by_source_id", "claims/s", srcs, store.claims_by_source_id,
                          {"sqlite": q.claims_by_source_id}, n_claims, _claims_key)),
        ("claims_in_range", ["claims_in_range"],
         lambda: Scenario("claims_in_range", "claims/s", ranges, lambda r: store.claims_in_range(*r),
                          {"sqlite": lambda r: q.claims_in_range(*r)}, n_claims, _claims_key)),
    ]
    for label, build in _entity_rows("neighbors", plan, store.neighbors, {"sqlite": q.neighbors}, one, sorted,
                                     "calls/s", ENTITY_SETS[:2]):
        entries.append((label, ["neighbors"], build))
    arrow, arrow_floors = _arrow_entries(job, store, q, plan)
    entries += arrow
    floors = {}
    if job.get("read_floor"):
        floors.update(arrow_floors)
        for k in ENTITY_SETS:
            floors[f"claims_for, {SET_LABELS[k]}"] = \
                lambda k=k: _floor_peer(job, "claims_for", _alias_groups(store, plan[k]), k)
        floors["claims_by_source_id"] = lambda: _floor_peer(job, "claims_by_source_id", [[s] for s in srcs],
                                                            "sources")
        floors["claims_in_range"] = lambda: _floor_peer(job, "claims_in_range",
                                                        [[str(lo), str(hi)] for lo, hi in ranges], "ranges")
        floors["get_claim"] = lambda: _floor_peer(job, "get_claim", [[i] for i in ids], "claim_ids")
    out = _run_entry(job, store, entries, floors=floors)
    store.close()
    return out


# ---- Lookups as Arrow streams (arrow_claims with a selector) ----

ARROW_ROWS = "arrow_claims"
SUMMARY_COLUMNS = ["claim_id", "namespace", "subject_id", "subject_type", "object_id", "object_type",
                   "predicate_id", "source_id", "confidence"]
# Rows per batch of the memory measure: the default batch size.
MEMORY_BATCH = 65536


def _ids_of(r: Any) -> list:
    """The claim ids of an answer, an Arrow table or a list of claim dicts, sorted."""
    if hasattr(r, "column"):
        return sorted(r.column("claim_id").to_pylist())
    return sorted(c["claim_id"] for c in r)


ARROW_IMPORT_FLOOR = "pyarrow floor: the same table through the C stream"


class _Exported:
    """A ready pyarrow Table behind __arrow_c_stream__, so that pa.table() imports it as it
    imports a store's stream."""

    def __init__(self, table: Any) -> None:
        self.table = table

    def __arrow_c_stream__(self, requested_schema: Any = None) -> Any:
        return self.table.__arrow_c_stream__()


def _with_import_floor(sc: Scenario) -> Scenario:
    """Adds the consumer's floor as a peer: the store's answers, captured once untimed, exported
    and imported again by pyarrow through the Arrow C stream interface into a Table. No producer
    of these tables through that interface can be faster than this."""
    import pyarrow as pa
    tables = {x: sc.ours(x) for x in sc.inputs}
    sc.peers[ARROW_IMPORT_FLOOR] = lambda x: pa.table(_Exported(tables[x]))
    return sc


def _arrow_entries(job: dict, store: Any, q: Any, plan: dict) -> tuple[list[Entry], dict]:
    """The stream rows: claims per second through pyarrow.Table, against the dict lookup of the
    same rows and against SQLite through ADBC answering the same rows and columns as Arrow; and
    the peak anonymous growth while a hub's stream is read batch by batch."""
    try:
        import pyarrow as pa
    except ImportError:
        return [], {}
    try:
        aq = sqlite_peer.ArrowQueries(job["sqlite"], q)
    except ImportError:
        aq = None
    summary = SUMMARY_COLUMNS

    def peers(dicts_name: str, dicts: Callable, adbc: Callable) -> dict:
        out = {dicts_name: dicts}
        if aq is not None:
            out["sqlite ADBC"] = adbc
        return out

    entries: list[Entry] = []
    floors: dict = {}
    methods = ["arrow_claims"]
    for k in ("lookup_entities", "hub_entities"):
        if not plan.get(k):
            continue
        label = SET_LABELS[k]
        for what, columns, sql in (("all columns", None, sqlite_peer.ARROW_ALL),
                                   ("summary columns", summary, sqlite_peer.ARROW_SUMMARY)):
            name = f"{ARROW_ROWS} entity, {what}, {label}"
            entries.append((name, methods, lambda k=k, name=name, columns=columns, sql=sql: _with_import_floor(
                Scenario(name, "claims/s", plan[k],
                         lambda e: pa.table(store.arrow_claims(entity_id=e, columns=columns)),
                         peers("claims_for dicts", store.claims_for, lambda e: aq.entity(e, sql)), len, _ids_of))))
            floors[name] = lambda k=k, columns=columns: _floor_peer(
                job, "claims_for" + ("_summaries" if columns else ""), _alias_groups(store, plan[k]), k)
    srcs, ranges = plan["sources"], [tuple(r) for r in plan["ranges"]]
    name = f"{ARROW_ROWS} source, summary columns"
    entries.append((name, methods, lambda: _with_import_floor(Scenario(
        name, "claims/s", srcs, lambda s: pa.table(store.arrow_claims(source_id=s, columns=summary)),
        peers("claims_by_source_id dicts", store.claims_by_source_id,
              lambda s: aq.source(s, sqlite_peer.ARROW_SUMMARY)), len, _ids_of))))
    floors[name] = lambda: _floor_peer(job, "claims_by_source_id_summaries", [[s] for s in srcs], "sources")
    wname = f"{ARROW_ROWS} time window, summary columns"
    entries.append((wname, methods, lambda: _with_import_floor(Scenario(
        wname, "claims/s", ranges,
        lambda r: pa.table(store.arrow_claims(min_timestamp=r[0], max_timestamp=r[1], columns=summary)),
        peers("claims_in_range dicts", lambda r: store.claims_in_range(*r),
              lambda r: aq.time_window(r[0], r[1], sqlite_peer.ARROW_SUMMARY)), len, _ids_of))))
    floors[wname] = lambda: _floor_peer(job, "claims_in_range_summaries",
                                        [[str(lo), str(hi)] for lo, hi in ranges], "ranges")
    hubs = plan.get("hub_entities", []) + plan.get("alias_largest", [])
    if hubs:
        entries.append((f"{ARROW_ROWS} memory", methods, lambda: _arrow_memory(store, hubs)))
    return entries, floors


def _arrow_memory(store: Any, hubs: list[str]) -> dict:
    """Peak anonymous growth while the largest stream among `hubs` (the hubs and the largest
    alias group, whose claims_for answers for the whole group) is read one batch at a time
    (each batch dropped before the next is read), against two of its largest batches."""
    import pyarrow as pa
    hub = max(hubs, key=lambda e: pa.table(store.arrow_claims(entity_id=e, columns=["claim_id"])).num_rows)
    results = {}
    for what, columns in (("all columns", None), ("summary columns", SUMMARY_COLUMNS)):
        gc.collect()
        with memwatch.Watcher(os.getpid()) as watcher:
            base = watcher.reset()["anon"]
            reader = pa.RecordBatchReader.from_stream(store.arrow_claims(MEMORY_BATCH, entity_id=hub,
                                                                         columns=columns))
            rows = largest = batches = 0
            while True:
                try:
                    batch = reader.read_next_batch()
                except StopIteration:
                    break
                rows, batches, largest = rows + batch.num_rows, batches + 1, max(largest, batch.nbytes)
                del batch
            peak = watcher.peak()["anon"] - base
            del reader
        mb = 1 / 1e6
        results[f"{ARROW_ROWS} memory, hub, {what}: peak anonymous growth"] = {
            "unit": "MB", "ours": {"first": [1, 1, peak * mb], "steady": []},
            "peers": {"two of its largest batches": {"first": [1, 1, 2 * largest * mb], "steady": []}},
            "notes": {"two of its largest batches": f"{batches} batches of <= {MEMORY_BATCH} rows, {rows} claims"}}
    return results


def _alias_groups(store: Any, entities: list[str]) -> list[list[str]]:
    """Each entity as its whole alias group: the store's `claims_for` answers for the group."""
    group = getattr(store, "get_alias_group_readonly", None)
    return [sorted(group(e)) if group else [e] for e in entities]


def _floor_peer(job: dict, lookup: str, calls: list[list[str]], key: str) -> FloorPeer:
    """The read floor running `lookup` over `calls`, the arguments of one call each."""
    path = os.path.join(job["floor_dir"], f"floor_inputs_{key}.tsv")
    with open(path, "w") as f:
        for args in calls:
            f.write("\t".join(args) + "\n")
    return FloorPeer(job["read_floor"], lookup, job["store"], path, job["min_seconds"], job["min_calls"])


def analytics(job: dict) -> dict:
    plan = json.load(open(job["plan"]))
    store, con, skipped = _open(job)
    if skipped:
        return {"skipped": "; ".join(skipped)}
    q = sqlite_peer.Queries(con)
    one = lambda _r: 1  # noqa: E731
    as_set = lambda r: sorted(r)  # noqa: E731
    by_first = lambda r: _Approx(sorted(tuple(x) for x in r))  # noqa: E731
    gaps = lambda r: sorted((e, sorted(m)) for e, m in r)  # noqa: E731
    plan["lookup_entities"] = plan["analytics_entities"]
    entries: list[Entry] = [
        ("predicate_counts", ["predicate_counts"], lambda: Scenario(
            "predicate_counts", "calls/s", [None] * 10, lambda _x: store.predicate_counts(),
            {"sqlite GROUP BY": lambda _x: q.predicate_counts(),
             "sqlite counter table": lambda _x: q.predicate_counts_counters()}, one, lambda d: d))]
    for name, fn, peers in (
            ("entity_source_counts", store.entity_source_counts,
             {"sqlite GROUP BY": q.entity_source_counts, "sqlite counter table": q.entity_source_counts_counters}),
            ("entity_predicate_counts", store.entity_predicate_counts,
             {"sqlite GROUP BY": q.entity_predicate_counts,
              "sqlite counter table": q.entity_predicate_counts_counters})):
        for label, build in _entity_rows(name, plan, fn, peers, one, by_first, "calls/s",
                                         ("lookup_entities", "hub_entities")):
            entries.append((label, [name], build))
    entries += [
        ("find_contradictions", ["find_contradictions"], lambda: Scenario(
            "find_contradictions", "calls/s", [tuple(p) for p in plan["contradictions"]],
            lambda p: store.find_contradictions(*p), {"sqlite GROUP BY": lambda p: q.find_contradictions(*p)},
            one, by_first)),
        ("find_single_source_entities", ["find_single_source_entities"], lambda: Scenario(
            "find_single_source_entities", "calls/s", [5], store.find_single_source_entities,
            {"sqlite GROUP BY": q.find_single_source_entities}, one, as_set)),
        ("gap_analysis", ["gap_analysis"], lambda: Scenario(
            "gap_analysis", "calls/s", [(t, p) for t, p in plan["gaps"]], lambda a: store.gap_analysis(*a),
            {"sqlite GROUP BY": lambda a: q.gap_analysis(*a)}, one, gaps)),
    ]
    out = _run_entry(job, store, entries)
    store.close()
    return out


def _betweenness(job: dict, store: Any) -> dict:
    """Exact and sampled betweenness against the graph libraries, on the store's graph.
    Figures are seconds per computation: the first run, then `passes` more."""
    import graph_peers
    results: dict = {}
    peers, absent = graph_peers.available(job["budget"])
    adjacency = store.get_adjacency_list()
    for label, args in (("exact", dict(sample_size=0, seed=42, adaptive=False, max_nodes=job["exact_nodes"])),
                        ("sampled", dict(sample_size=200, seed=42, adaptive=True, max_nodes=10000))):
        ours, scores = [], {}
        for _ in range(1 + job["passes"]):
            t = time.perf_counter()
            scores = store.compute_betweenness_centrality(**args)
            ours.append(time.perf_counter() - t)
        nodes = sorted(scores)
        edges = graph_peers.edge_list(nodes, adjacency)
        k = len(nodes) if label == "exact" else graph_peers.sample_count(len(nodes), len(edges), 200, True)
        rec = {"unit": "s", "ours": {"first": [ours[0], 1, 1], "steady": [[x, 1, 1] for x in ours[1:]]},
               "peers": {}, "notes": {}, "graph": f"{len(nodes)} nodes, {len(edges)} edges, {k} sources"}
        for p in peers:
            times, note = [], None
            for _ in range(1 + job["passes"]):
                secs, note = p.exact(len(nodes), edges) if label == "exact" else p.sampled(len(nodes), edges, k)
                times.append(secs)
                if note or sum(times) > job["budget"]:  # a slow peer gets fewer steady runs
                    break
            rec["peers"][p.name] = {"first": [times[0], 1, 1], "steady": [[x, 1, 1] for x in times[1:]]}
            if note:
                rec["notes"][p.name] = note
        if label == "exact":
            bad = graph_peers.check_exact_against_igraph(scores, nodes, edges)
            rec["check"] = bad or "same scores as igraph"
        results[f"betweenness {label}"] = rec
    results["_absent"] = {f"betweenness peer {n}": f"not importable ({why})" for n, why in absent.items()}
    return results


def graph(job: dict) -> dict:
    plan = json.load(open(job["plan"]))
    store, con, skipped = _open(job)
    if skipped:
        return {"skipped": "; ".join(skipped)}
    q = sqlite_peer.Queries(con)
    hub, ordinary, causal = plan["hub"], plan["ordinary"], plan["causal"]

    def bfs_key(r):
        return sorted((c["claim_id"], d) for c, d in r)

    entries: list[Entry] = [
        ("bfs_claims, hub", ["bfs_claims"], lambda: Scenario(
            "bfs_claims depth 2, hub", "claims/s", [hub], lambda e: store.bfs_claims(e, 2),
            {"sqlite": lambda e: q.bfs_claims(e, 2)}, len, bfs_key)),
        ("bfs_claims, ordinary", ["bfs_claims"], lambda: Scenario(
            "bfs_claims depth 2, ordinary", "claims/s", [ordinary], lambda e: store.bfs_claims(e, 2),
            {"sqlite": lambda e: q.bfs_claims(e, 2)}, len, bfs_key)),
        ("transitive_closure, hub", ["transitive_closure"], lambda: Scenario(
            "transitive_closure depth 3, hub", "calls/s", [hub], lambda e: store.transitive_closure(e, causal, 3),
            {}, lambda _r: 1)),
        ("transitive_closure, ordinary", ["transitive_closure"], lambda: Scenario(
            "transitive_closure depth 3, ordinary", "calls/s", [ordinary],
            lambda e: store.transitive_closure(e, causal, 3), {}, lambda _r: 1)),
        ("compute_betweenness_centrality", ["compute_betweenness_centrality", "get_adjacency_list"],
         lambda: _betweenness(job, store)),
    ]
    out = _run_entry(job, store, entries, check_limit=1)
    out["skipped"].update(out["results"].pop("_absent", {}))
    store.close()
    return out


def search(job: dict) -> dict:
    """Registration (one timed load per repeat, alternating with SQLite's) and then the
    two query scenarios, in one process: the registration is what makes the store."""
    import zorlet_native
    store_cls = zorlet_native.NativeStore
    missing = missing_methods(store_cls, ["upsert_entities_batch", "search_entities"])
    table, words = dataset.search_entities(job["entities"])
    queries = dataset.search_queries(table, words, job["rare"], job["frequent"])
    results: dict = {}
    ours, peer = [], []
    for _ in range(job["repeat"]):
        if not missing:
            _fresh_dir(job["store"])
            store = store_cls(job["store"])
            t = time.perf_counter()
            store.upsert_entities_batch(table, dataset.ENTITY_TS)
            ours.append([time.perf_counter() - t, 1, len(table)])
            store.close()
        con = sqlite_peer.create(job["sqlite"], counters=True, fts=True)
        t = time.perf_counter()
        con.execute("BEGIN")
        sqlite_peer.insert_entities(con, table, dataset.ENTITY_TS, fts=True)
        con.execute("COMMIT")
        peer.append([time.perf_counter() - t, 1, len(table)])
        con.close()
    if missing:
        return {"results": {}, "skipped": {"search_entities": "missing " + ", ".join(missing)}}
    # Every registration is a fresh load, so all of them count towards the median.
    results["upsert_entities_batch"] = {"unit": "entities/s", "ours": {"first": ours[0], "steady": ours},
                                        "peers": {"sqlite + FTS5": {"first": peer[0], "steady": peer}}}
    store = store_cls(job["store"])
    q = sqlite_peer.Queries(sqlite_peer.connect(job["sqlite"]))

    def ids_if_complete(r):
        return sorted(e["id"] for e in r) if len(r) < 10 else None

    for sc in (
            Scenario("search_entities rare token", "calls/s", queries["rare"], lambda w: store.search_entities(w, 10),
                     {"sqlite FTS5 bm25": lambda w: q.search_entities(w, 10)}, lambda _r: 1, ids_if_complete),
            Scenario("search_entities frequent token", "calls/s", queries["frequent"],
                     lambda w: store.search_entities(w, 10),
                     {"sqlite FTS5 bm25": lambda w: q.search_entities(w, 10)}, lambda _r: 1, None)):
        results[sc.name] = measure_one(sc, job)
    store.close()
    return {"results": results, "skipped": {}, "queries": queries}


PHASES = {"ingest": ingest, "lookups": lookups, "analytics": analytics, "graph": graph, "search": search}
