"""Past one machine: a store built by a Dask cluster from a Parquet data set, shard by shard.

    python distributed.py --claims 2000000 --shards 4 --workers 2 --base /data/zorlet
    python distributed.py --claims 2000000 --shards 4 --scheduler tcp://head:8786 --base /mnt/cluster/zorlet

Without --scheduler it starts a LocalCluster of --workers worker processes; with it, the same job
runs on that cluster (see "Running on a cluster" in the README). Every step is a Dask task, so the
client only schedules and compares:

1. Data: a Parquet data set of the claims partitioned by shard (BASE/claims/shard=I/), and the
   entities each partition names alongside (BASE/entities/shard=I/); generated when missing, read
   when present.
2. Shards: one task per partition bulk-loads it (`insert_arrow` in bulk-load mode) and registers its
   entities, in a store on its worker's local disk. Its counters are not rebuilt: the assembly
   counts them from the claims.
3. Assembly: the shards are combined by `NativeStore.assemble`, which copies their sorted tables into
   a new store in one pass. It runs on the first worker; a shard another worker built is moved to
   BASE/staging/ as soon as it is done and read from there. Past --fan-in shards, each worker first
   assembles its own shards and the last assembly combines one store per worker.
4. Result: the last store is moved to BASE/store and checked against one pass over the Parquet
   (counts, predicate_counts, source_id_counts, entity_source_counts for a sample of entities,
   stats()["entity_count"]).
5. Analytics: the store is exported to Parquet (BASE/export/) and a dask.dataframe computes the same
   group-bys from it.

Each store call runs in a child process of the worker, so the worker answers its heartbeats however
long a call holds the interpreter lock, and the store's memory goes back to the system after each
step. The job exits with status 1 if any check fails.
"""
import argparse
import errno
import glob
import json
import math
import os
import random
import resource
import shutil
import subprocess
import sys
import tempfile
import time
import uuid
from collections import Counter
from typing import Any, Callable, Dict, Iterator, List, Optional, Tuple

# This file shares its name with the `distributed` package that dask.distributed imports, so its own
# directory must not come first on the import path.
_HERE = os.path.dirname(os.path.abspath(__file__))
sys.path[:] = [p for p in sys.path if os.path.abspath(p or os.curdir) != _HERE]

import pyarrow as pa  # noqa: E402
import pyarrow.parquet as pq  # noqa: E402

Part = Dict[str, Any]  # a store a task produced: path, worker, claims, level, timings

BATCH_ROWS = 65536
GENERATE_CHUNK = 1_000_000
EXPORT_FILE_ROWS = 1_000_000
SAMPLE_ENTITIES = 60
MEMORY = ("peak_rss_mb", "peak_anon_mb", "peak_file_mb")  # of each store step's process
# One assembly of every shard up to this many shards; past it, one per worker first (two levels).
FAN_IN = 64


# --------------------------------------------------------------------------- data

TYPES = ["gene", "protein", "disease", "chemical", "pathway", "cell_type"]
CAUSAL = ["activates", "inhibits", "upregulates", "downregulates", "causes", "prevents", "promotes",
          "suppresses", "regulates", "increases", "decreases", "enables", "blocks"]
OTHER = ["associated_with", "interacts_with", "expresses", "targets", "treats", "encodes", "participates_in",
         "binds", "located_in", "part_of", "coexpressed_with", "resembles", "mediates", "induces", "modulates",
         "phosphorylates", "same_as"]
PREDICATE_WEIGHTS = [8, 8, 5, 5, 6, 3, 3, 3, 4, 3, 3, 2, 2, 10, 9, 4, 5, 5, 3, 3, 3, 2, 2, 2, 2, 2, 2, 2, 1, 1]
SOURCE_TYPES = ["paper", "database", "model_inference", "curation"]
NAMESPACES = ["", "bio", "chem", "clin"]


def entity_universe(n_entities: int) -> Tuple[pa.Array, pa.Array, pa.Array]:
    """(ids, types, display names) of every entity the claims may name, the same on every worker."""
    rng = random.Random(7)
    letters = "ABCDEFGHIJKLMNOPQRSTUVWXYZ"
    names = [f"{rng.choice(letters)}{rng.choice(letters)}{i}" for i in range(n_entities)]
    types = [TYPES[i % len(TYPES)] for i in range(n_entities)]
    ids = [f"{t}:{name.lower()}" for t, name in zip(types, names)]
    return pa.array(ids), pa.array(types), pa.array(names)


def partition_rows(n_claims: int, shards: int, shard: int) -> Tuple[int, int]:
    """(first claim number, number of claims) of a partition."""
    size, extra = divmod(n_claims, shards)
    return shard * size + min(shard, extra), size + (1 if shard < extra else 0)


def generate_partition(base: str, n_claims: int, shards: int, shard: int) -> Dict[str, Any]:
    """Writes one partition's claims and the entities they name: Zipf-popular entities (a few hubs,
    a long tail), 30 predicates, 1000 sources, four source types, namespaces."""
    import numpy as np
    import pyarrow.compute as pc

    started = time.time()
    n_entities = max(10, n_claims // 10)
    ids, types, names = entity_universe(n_entities)
    cum = np.cumsum(1.0 / np.arange(1, n_entities + 1) ** 1.1)
    predicates = pa.array(CAUSAL + OTHER)
    predicate_types = pa.array(["causal"] * len(CAUSAL) + ["relation"] * len(OTHER))
    weights = np.array(PREDICATE_WEIGHTS[:len(CAUSAL) + len(OTHER)], dtype=float)
    sources = pa.array([f"pmid:{30000000 + i * 37}" for i in range(1000)])
    rng = np.random.default_rng([7, shard])
    first, count = partition_rows(n_claims, shards, shard)
    named = np.zeros(n_entities, dtype=bool)
    claims_path = os.path.join(base, "claims", f"shard={shard}", "part-0.parquet")
    entities_path = os.path.join(base, "entities", f"shard={shard}", "part-0.parquet")
    os.makedirs(os.path.dirname(claims_path), exist_ok=True)
    os.makedirs(os.path.dirname(entities_path), exist_ok=True)
    writer: Optional[pq.ParquetWriter] = None
    for start in range(0, count, GENERATE_CHUNK):
        n = min(GENERATE_CHUNK, count - start)
        s = np.minimum(np.searchsorted(cum, rng.random(n) * cum[-1]), n_entities - 1)
        o = np.minimum(np.searchsorted(cum, rng.random(n) * cum[-1]), n_entities - 1)
        p = rng.choice(len(weights), n, p=weights / weights.sum())
        named[s] = True
        named[o] = True
        numbers = range(first + start, first + start + n)
        subject, predicate, obj = ids.take(s), predicates.take(p), ids.take(o)
        table = pa.table({
            "claim_id": pa.array([f"clm-{i:012x}" for i in numbers]),
            "content_id": pc.binary_join_element_wise("cnt", subject, predicate, obj, "|"),
            "subject_id": subject, "subject_type": types.take(s), "subject_name": names.take(s),
            "predicate_id": predicate, "predicate_type": predicate_types.take(p),
            "object_id": obj, "object_type": types.take(o), "object_name": names.take(o),
            "confidence": pa.array(np.round(rng.random(n), 4)),
            "source_type": pa.array(SOURCE_TYPES).take(rng.integers(0, len(SOURCE_TYPES), n)),
            "source_id": sources.take(rng.integers(0, len(sources), n)),
            "namespace": pa.array(NAMESPACES).take(rng.integers(0, len(NAMESPACES), n)),
            "timestamp": pa.array(1_600_000_000 + 2 * np.arange(first + start, first + start + n, dtype=np.int64)),
        })
        if writer is None:
            writer = pq.ParquetWriter(claims_path + ".part", table.schema)
        writer.write_table(table, row_group_size=BATCH_ROWS)
    if writer is not None:
        writer.close()
        os.replace(claims_path + ".part", claims_path)
    chosen = pa.array(np.flatnonzero(named))
    entities = pa.table({"id": ids.take(chosen), "entity_type": types.take(chosen),
                         "display_name": names.take(chosen),
                         "external_ids": pa.array(['{"local": "E%d"}' % i for i in chosen.to_pylist()],
                                                  pa.utf8())})
    pq.write_table(entities, entities_path + ".part")
    os.replace(entities_path + ".part", entities_path)
    return {"shard": shard, "claims": count, "entities": len(entities), "seconds": time.time() - started}


def partition_files(base: str, kind: str, shard: int) -> List[str]:
    return sorted(glob.glob(os.path.join(base, kind, f"shard={shard}", "*.parquet")))


def read_batches(files: List[str]) -> Iterator[pa.RecordBatch]:
    for path in files:
        yield from pq.ParquetFile(path).iter_batches(batch_size=BATCH_ROWS)


# --------------------------------------------------------------------------- store steps (child processes)

def bulk_load(base: str, shards: List[int], path: str, counters: bool = True) -> Dict[str, Any]:
    """Bulk-loads the partitions `shards` into a new store at `path` (a local disk), registers the
    entities they name and, with `counters`, rebuilds the counters. A shard skips the rebuild: the
    assembly counts every counter and makes every summary from the claims themselves, so a shard's
    own would be made only to be left unread."""
    from zorlet_native import NativeStore

    shutil.rmtree(path, ignore_errors=True)
    files = [f for shard in shards for f in partition_files(base, "claims", shard)]
    schema = pq.ParquetFile(files[0]).schema_arrow
    t0 = time.time()
    with NativeStore(path) as store:
        store.set_bulk_load_mode(True)
        loaded = store.insert_arrow(pa.RecordBatchReader.from_batches(schema, read_batches(files)))
        t1 = time.time()
        entities: Dict[str, Tuple[str, str, str]] = {}
        for batch in read_batches([f for shard in shards for f in partition_files(base, "entities", shard)]):
            for row in batch.to_pylist():
                entities[row["id"]] = (row["entity_type"], row["display_name"], row["external_ids"])
        store.upsert_entities_batch(entities, int(time.time()))
        store.set_bulk_load_mode(False)
        t2 = time.time()
        if counters:
            store.rebuild_counters()
        t3 = time.time()
    return {"claims": loaded, "entities": len(entities), "load_s": t1 - t0, "entities_s": t2 - t1,
            "rebuild_s": t3 - t2, "seconds": t3 - t0}


def assemble_stores(path: str, sources: List[str]) -> Dict[str, Any]:
    """Makes the store at `path` from the stores at `sources` and deletes them."""
    from zorlet_native import NativeStore

    t0 = time.time()
    with NativeStore.assemble(path, sources) as store:
        claims = store.count_claims()
    t1 = time.time()
    for source in sources:
        shutil.rmtree(source, ignore_errors=True)
    return {"claims": claims, "assemble_s": t1 - t0}


def store_answers(path: str, entities: List[str]) -> Dict[str, Any]:
    """What the finished store answers to the checks, read through a read-only instance."""
    from zorlet_native import NativeStore

    store = NativeStore.open_read_only(path)
    try:
        return {"claims": store.count_claims(), "predicates": store.predicate_counts(),
                "sources": store.source_id_counts(), "entity_count": store.stats()["entity_count"],
                "entity_sources": {e: {s: (c, m) for s, c, m in store.entity_source_counts(e)} for e in entities}}
    finally:
        store.close()


def export_store(path: str, out_dir: str) -> Dict[str, Any]:
    """The store's claims as Parquet files of up to EXPORT_FILE_ROWS rows, written batch by batch."""
    from zorlet_native import NativeStore

    shutil.rmtree(out_dir, ignore_errors=True)
    os.makedirs(out_dir)
    t0 = time.time()
    store = NativeStore.open_read_only(path)
    rows, files = 0, 0
    writer: Optional[pq.ParquetWriter] = None
    try:
        for batch in pa.RecordBatchReader.from_stream(store.arrow_claims()):
            if writer is None or rows >= EXPORT_FILE_ROWS * files:
                if writer is not None:
                    writer.close()
                writer = pq.ParquetWriter(os.path.join(out_dir, f"part-{files:05d}.parquet"), batch.schema)
                files += 1
            writer.write_batch(batch)
            rows += batch.num_rows
    finally:
        if writer is not None:
            writer.close()
        store.close()
    return {"rows": rows, "files": files, "export_s": time.time() - t0}


# The child process: reads (function, arguments, result path) pickled on stdin, writes the result
# with its own peak resident set.
CHILD = """
import pickle, resource, sys
fn, args, out = pickle.loads(sys.stdin.buffer.read())
result = fn(*args)
result["peak_rss_mb"] = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss / 1024  # file pages included
with open(out, "wb") as f:
    pickle.dump(result, f)
"""


def rss_now(pid: int) -> Tuple[int, int]:
    """(RssAnon, RssFile) of a process in bytes: what it holds itself, and the file pages (mostly the
    store's mapped data file, which belong to the page cache) it has mapped in."""
    anon = file = 0
    try:
        with open(f"/proc/{pid}/status") as f:
            for line in f:
                if line.startswith("RssAnon:"):
                    anon = int(line.split()[1]) * 1024
                elif line.startswith("RssFile:"):
                    file = int(line.split()[1]) * 1024
    except OSError:  # gone, or no /proc here
        pass
    return anon, file


def in_child(fn: Callable[..., Dict[str, Any]], *args: Any) -> Dict[str, Any]:
    """Runs fn(*args) in a fresh Python process that imports what this one imports, sampling its
    memory from here every few milliseconds (its own thread may be held inside a store call)."""
    import pickle

    import cloudpickle

    env = dict(os.environ, PYTHONPATH=os.pathsep.join(p for p in sys.path if p))
    peak_anon = peak_file = 0
    with tempfile.TemporaryDirectory() as tmp:
        out = os.path.join(tmp, "result")
        with open(os.path.join(tmp, "stderr"), "w+b") as err:
            proc = subprocess.Popen([sys.executable, "-c", CHILD], stdin=subprocess.PIPE, cwd=tmp, env=env,
                                    stdout=subprocess.DEVNULL, stderr=err)
            assert proc.stdin is not None
            proc.stdin.write(cloudpickle.dumps((fn, args, out)))
            proc.stdin.close()
            while True:
                anon, file = rss_now(proc.pid)
                peak_anon, peak_file = max(peak_anon, anon), max(peak_file, file)
                try:
                    proc.wait(timeout=0.005)
                    break
                except subprocess.TimeoutExpired:
                    pass
            err.seek(0)
            text = err.read().decode(errors="replace")
        sys.stderr.write(text)
        if proc.returncode != 0:
            tail = text.strip().splitlines()[-1:] or ["no output"]
            raise RuntimeError(f"{fn.__name__} failed (exit {proc.returncode}): {tail[0]}")
        with open(out, "rb") as f:
            result: Dict[str, Any] = pickle.load(f)
    return dict(result, peak_anon_mb=peak_anon / 2**20, peak_file_mb=peak_file / 2**20)


def move_store(src: str, dest: str) -> None:
    """Moves a closed store directory: a rename on one filesystem; across filesystems a copy of its
    data file to DEST.part, renamed to DEST when complete (lock.mdb is recreated at the next open)."""
    os.makedirs(os.path.dirname(dest), exist_ok=True)
    shutil.rmtree(dest, ignore_errors=True)
    try:
        os.rename(src, dest)
        return
    except OSError as failure:
        if failure.errno != errno.EXDEV:  # only another filesystem calls for a copy
            raise
    tmp = dest + ".part"
    shutil.rmtree(tmp, ignore_errors=True)
    os.makedirs(tmp)
    with open(os.path.join(src, "data.mdb"), "rb") as fin, open(os.path.join(tmp, "data.mdb"), "wb") as fout:
        shutil.copyfileobj(fin, fout, 16 << 20)
        fout.flush()
        os.fsync(fout.fileno())
    os.rename(tmp, dest)
    shutil.rmtree(src)


# --------------------------------------------------------------------------- tasks (worker processes)

def local_store(run: str, name: str) -> str:
    from dask.distributed import get_worker

    return os.path.join(get_worker().local_directory, f"zorlet-{run}", name)


def remove_local_stores(run: str, dask_worker: Any) -> None:
    """What a run left on a worker's local disk (directories its stores were moved out of); run by
    `client.run`, which passes the worker."""
    shutil.rmtree(os.path.join(dask_worker.local_directory, f"zorlet-{run}"), ignore_errors=True)


def this_worker() -> str:
    from dask.distributed import get_worker

    return str(get_worker().address)


def task_generate(base: str, n_claims: int, shards: int, shard: int) -> Dict[str, Any]:
    return in_child(generate_partition, base, n_claims, shards, shard)


def task_build(base: str, run: str, shard: int) -> Part:
    path = local_store(run, f"shard-{shard}")
    started = time.time()
    result = in_child(bulk_load, base, [shard], path, False)
    return dict(result, path=path, worker=this_worker(), level=0, name=f"shard-{shard}", started=started,
                ended=time.time(), kind="build")


def task_move(part: Part, dest: str) -> Part:
    """Moves a finished store off its worker's local disk so that another worker can read it."""
    started = time.time()
    move_store(part["path"], dest)
    return dict(part, path=dest, move_s=time.time() - started)


def task_assemble(parts: List[Part], run: str, name: str) -> Part:
    """Assembles `parts` (on this worker's disk or in staging) into a store on this worker's disk."""
    started = time.time()
    path = local_store(run, name)
    result = in_child(assemble_stores, path, [p["path"] for p in parts])
    return dict(result, path=path, worker=this_worker(), level=max(p["level"] for p in parts) + 1, name=name,
                inputs=len(parts), started=started, ended=time.time(), kind="assemble")


def task_in_child(fn: Callable[..., Dict[str, Any]], *args: Any) -> Dict[str, Any]:
    return in_child(fn, *args)


def peak_rss_mb() -> float:
    return resource.getrusage(resource.RUSAGE_SELF).ru_maxrss / 1024


def worker_facts() -> Dict[str, Any]:
    import zorlet_native

    return {"module": zorlet_native.__file__, "peak_rss_mb": peak_rss_mb()}


# --------------------------------------------------------------------------- the client

def wait_for(client: Any, futures: List[Any]) -> List[Any]:
    """The futures' results, failing when a worker left the cluster (its pinned tasks would wait
    forever, and the stores on its local disk are gone)."""
    from dask.distributed import wait

    workers = set(client.scheduler_info()["workers"])
    while True:
        try:
            wait(futures, timeout=5)
            return [f.result() for f in futures]
        except TimeoutError:
            lost = workers - set(client.scheduler_info()["workers"])
            if lost:
                raise RuntimeError(f"worker(s) {sorted(lost)} left the cluster; run the job again") from None


def build_and_assemble(client: Any, base: str, run: str, shards: int) -> Tuple[Part, List[Part]]:
    """Builds the shards, spread over the workers in turn, and assembles them on the first worker.
    A shard built elsewhere moves to staging as soon as it is done (Dask runs the move when its
    build ends), so moves overlap the builds still running. Past FAN_IN shards each worker first
    assembles its own, in parallel, and the stores of the workers are assembled last."""
    workers = sorted(client.scheduler_info()["workers"])
    home = workers[0]

    def on(worker: str, fn: Callable[..., Part], *args: Any) -> Any:
        return client.submit(fn, *args, workers=[worker], allow_other_workers=False, pure=False)

    builds: Dict[str, List[Any]] = {w: [] for w in workers}  # worker -> futures of the shards it builds
    for shard in range(shards):
        worker = workers[shard % len(workers)]
        builds[worker].append(on(worker, task_build, base, run, shard))
    inputs: Dict[str, List[Any]]
    if shards <= FAN_IN:
        inputs = dict(builds)
    else:
        inputs = {w: [on(w, task_assemble, futures, run, f"worker-{i}")]
                  for i, (w, futures) in enumerate(builds.items()) if futures}
    final_inputs: List[Any] = []
    for worker, futures in inputs.items():
        for i, future in enumerate(futures):
            if worker != home:
                staged = os.path.join(base, "staging", run, f"{worker_tag(worker)}-{i}")
                future = on(worker, task_move, future, staged)
            final_inputs.append(future)
    last = on(home, task_assemble, final_inputs, run, "assembled")
    result: Part = wait_for(client, [last])[0]
    parts = wait_for(client, [f for futures in builds.values() for f in futures])
    if shards > FAN_IN:
        parts += wait_for(client, [f for futures in inputs.values() for f in futures])
    return result, parts + [result]


def worker_tag(address: str) -> str:
    return "".join(c if c.isalnum() else "_" for c in address)


def expected_group_bys(claims: Any, entities: Any, sample: List[str]) -> Dict[str, Any]:
    """The checks' answers from Parquet, in one pass of dask.dataframe group-bys."""
    import dask.dataframe as dd
    from dask.base import compute

    as_subject = claims[claims["subject_id"].isin(sample)][["subject_id", "source_id", "confidence"]]
    as_subject = as_subject.rename(columns={"subject_id": "entity"})
    # A claim counts for its object too, when that is another entity.
    others = claims[claims["object_id"].isin(sample) & (claims["object_id"] != claims["subject_id"])]
    as_object = others[["object_id", "source_id", "confidence"]].rename(columns={"object_id": "entity"})
    both = dd.concat([as_subject, as_object])  # type: ignore[no-untyped-call]  # dask leaves it unannotated
    computed = compute(  # type: ignore[no-untyped-call]  # dask leaves it unannotated
        claims.shape[0], claims.groupby("predicate_id").size(), claims.groupby("source_id").size(),
        both.groupby(["entity", "source_id"])["confidence"].agg(["count", "sum"]),
        entities["id"].nunique() if entities is not None else 0)
    n, per_predicate, per_source, per_entity, n_entities = computed
    entity_sources: Dict[str, Dict[str, Tuple[int, float]]] = {e: {} for e in sample}
    for (entity, source), row in per_entity.iterrows():
        entity_sources[str(entity)][str(source)] = (int(row["count"]), float(row["sum"]) / int(row["count"]))
    return {"claims": int(n), "predicates": {str(k): int(v) for k, v in per_predicate.items()},
            "sources": {str(k): int(v) for k, v in per_source.items()}, "entity_count": int(n_entities),
            "entity_sources": entity_sources}


def compare(label: str, want: Dict[str, Any], got: Dict[str, Any], failures: List[str]) -> None:
    for key in ("claims", "predicates", "sources", "entity_count"):
        if key in want and key in got and want[key] != got[key]:
            failures.append(f"{label}: {key} differs")
    for entity, sources in want["entity_sources"].items():
        answer = got["entity_sources"][entity]
        if answer.keys() != sources.keys() or not all(
                answer[s][0] == sources[s][0] and math.isclose(answer[s][1], sources[s][1], rel_tol=1e-9)
                for s in sources):
            failures.append(f"{label}: entity_source_counts({entity!r}) differs")


def have_data(base: str, n_claims: int, shards: int) -> bool:
    try:
        with open(os.path.join(base, "claims", "_manifest.json")) as f:
            manifest = json.load(f)
    except (OSError, ValueError):
        return False
    return bool(manifest == {"claims": n_claims, "shards": shards})


def run(client: Any, base: str, n_claims: int, shards: int) -> int:
    import dask.dataframe as dd

    timings: Dict[str, float] = {}
    failures: List[str] = []
    run_id = uuid.uuid4().hex[:8]
    facts = client.run(worker_facts)
    print(f"{len(facts)} workers import zorlet_native from", sorted({f["module"] for f in facts.values()}))

    t = time.time()
    if not have_data(base, n_claims, shards):
        for kind in ("claims", "entities"):
            shutil.rmtree(os.path.join(base, kind), ignore_errors=True)
        client.gather(client.map(task_generate, [base] * shards, [n_claims] * shards, [shards] * shards,
                                 list(range(shards)), pure=False))
        with open(os.path.join(base, "claims", "_manifest.json"), "w") as f:
            json.dump({"claims": n_claims, "shards": shards}, f)
        print(f"wrote {n_claims} claims in {shards} partitions to {base}/claims, entities alongside")
    else:
        print(f"reading the {shards} partitions in {base}/claims")
    timings["data"] = time.time() - t

    store_path = os.path.join(base, "store")
    t = time.time()
    last, parts = build_and_assemble(client, base, run_id, shards)
    timings["build and assemble"] = time.time() - t
    t = time.time()
    client.submit(task_move, last, store_path, workers=[last["worker"]], allow_other_workers=False,
                  pure=False).result()
    shutil.rmtree(os.path.join(base, "staging", run_id), ignore_errors=True)
    client.run(remove_local_stores, run_id)
    timings["move to base"] = time.time() - t
    builds = [p for p in parts if p["kind"] == "build"]
    assemblies = [p for p in parts if p["kind"] == "assemble"]
    rounds = max(p["level"] for p in parts)
    print(f"built {len(builds)} shards and assembled them in {len(assemblies)} assemblies over {rounds} level(s) "
          f"into {store_path}: {last['claims']} claims")

    # The source side: one pass over the Parquet data set.
    t = time.time()
    claims_dir = os.path.join(base, "claims")
    claim_columns = ["subject_id", "object_id", "predicate_id", "source_id", "confidence"]
    first_partition = pq.read_table(partition_files(base, "claims", 0)[0], columns=["subject_id"])["subject_id"]
    rng = random.Random(3)  # drawn by claim, so hubs are likelier than the long tail
    sample = sorted({first_partition[rng.randrange(len(first_partition))].as_py() for _ in range(SAMPLE_ENTITIES)})
    want = expected_group_bys(dd.read_parquet(claims_dir, columns=claim_columns),
                              dd.read_parquet(os.path.join(base, "entities"), columns=["id"]), sample)
    timings["source pass"] = time.time() - t
    t = time.time()
    got = client.submit(task_in_child, store_answers, store_path, sample, pure=False).result()
    compare("assembled store", want, got, failures)
    timings["store checks"] = time.time() - t

    t = time.time()
    export_dir = os.path.join(base, "export")
    exported = client.submit(task_in_child, export_store, store_path, export_dir, pure=False).result()
    timings["export"] = time.time() - t
    t = time.time()
    analytics = expected_group_bys(dd.read_parquet(export_dir, columns=claim_columns), None, sample)
    timings["analytics"] = time.time() - t
    compare("dask over the export", dict(want, entity_count=0), analytics, failures)
    print(f"checked count_claims, predicate_counts ({len(want['predicates'])} predicates), source_id_counts "
          f"({len(want['sources'])} sources), entity_source_counts for {len(sample)} entities and entity_count "
          f"({want['entity_count']}) against the Parquet data set, and the same group-bys by dask over "
          f"{exported['files']} exported Parquet file(s)")

    facts = client.run(worker_facts)
    summary = {
        "claims": n_claims, "shards": shards, "workers": len(facts), "rounds": rounds, "timings": timings,
        "builds": [{k: p[k] for k in ("name", "worker", "claims", "load_s", "entities_s", "rebuild_s", "started",
                                      "ended", *MEMORY)} for p in builds],
        "assemblies": [{k: p[k] for k in ("name", "worker", "inputs", "claims", "assemble_s", "started", "ended",
                                          *MEMORY)} for p in assemblies],
        "export": exported,
        "peak_mb": {"client RSS": peak_rss_mb(), "worker RSS": max(f["peak_rss_mb"] for f in facts.values()),
                    **{f"store step {k[5:-3].replace('_', ' ')}": max(p[k] for p in parts) for k in MEMORY}},
        "failures": failures,
    }
    with open(os.path.join(base, "summary.json"), "w") as f:
        json.dump(summary, f, indent=1)
    print("timings:", ", ".join(f"{k} {v:.1f} s" for k, v in timings.items()))
    for p in builds:
        print(f"  {p['name']}: {p['claims']} claims, load {p['load_s']:.1f} s, rebuild {p['rebuild_s']:.1f} s")
    for p in assemblies:
        print(f"  assembly {p['name']}: {p['claims']} claims from {p['inputs']} stores in {p['assemble_s']:.1f} s")
    print("peak memory per process (MB):", ", ".join(f"{k} {v:.0f}" for k, v in summary["peak_mb"].items()))
    for failure in failures:
        print("CHECK FAILED:", failure)
    print("all checks passed" if not failures else f"{len(failures)} check(s) failed")
    return 1 if failures else 0


def main() -> int:
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("--claims", type=int, default=3000, help="claims in the data set (default %(default)s)")
    ap.add_argument("--shards", type=int, default=4, help="shards, one per partition (default %(default)s)")
    ap.add_argument("--workers", type=int, default=2, help="LocalCluster worker processes (default %(default)s)")
    ap.add_argument("--scheduler", help="address of a running scheduler (default: start a LocalCluster)")
    ap.add_argument("--base", help="directory for the data set, the store and the export, on a filesystem "
                                   "every worker sees (default: a temporary directory)")
    args = ap.parse_args()
    if args.scheduler and not args.base:
        ap.error("--scheduler needs --base: a directory that every worker and this process see")
    from dask.distributed import Client, LocalCluster

    with tempfile.TemporaryDirectory() as tmp:
        base = os.path.abspath(args.base or tmp)
        os.makedirs(base, exist_ok=True)
        try:
            if args.scheduler:
                with Client(args.scheduler) as client:
                    return run(client, base, args.claims, args.shards)
            with LocalCluster(n_workers=args.workers, threads_per_worker=1, processes=True,
                              dashboard_address=None, silence_logs=40) as cluster, Client(cluster) as client:
                return run(client, base, args.claims, args.shards)
        except RuntimeError as failure:  # a store step failed, or a worker left with its stores
            print("job failed:", failure, file=sys.stderr)
            return 2


if __name__ == "__main__":
    sys.exit(main())
