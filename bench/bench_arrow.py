#!/usr/bin/env python3
"""Ingest from Parquet through insert_arrow, against insert_bulk and insert_claims_batch; and the claims
of many entities read out as one Arrow stream, against claims_for dicts.

    python3 bench/bench_arrow.py [--rows N] [--entities N] [--only arrow|bulk|batch]
    python3 bench/bench_arrow.py --lookups 4000 [--rows 1000000 --entities 100000] [--repeats 5]

The generated data set (gen_claims.py, prepared as dataset.py prepares it) is written once
to a Parquet file in the columns of arrow_claims(), payloads on every tenth claim. Each
loader then runs in its own process on a fresh persistent store:

  arrow  insert_arrow over pq.ParquetFile(path).iter_batches() wrapped in a
         RecordBatchReader: the file is streamed, never held whole
  bulk   insert_bulk with the entity table and the 16-item rows (no payloads; it also
         registers the entities, which the other two do not)
  batch  insert_claims_batch with claim objects (payloads on every tenth claim)

For each: seconds for the call alone, claims per second, the process's anonymous
memory (RssAnon) before the call, and its peak growth during the call, sampled every
millisecond by a watcher process so that a loader holding the interpreter lock cannot
hide its peak.

--lookups N: the data set is loaded once (insert_arrow from the Parquet file) into a
persistent store kept next to it, and N entities with claims are drawn from it (seeded, uniform,
outside alias groups and the 20 hubs, as bench/dataset.py draws the lookup scenarios' entities).
Side by side in one process, the same entities each way, the ways interleaved in every
repeat (median of the repeats):

  dicts            claims_for(e) for each entity in a loop (the baseline)
  stream, summary  one arrow_claims(entity_id=[...], columns=<the 9 summary columns>) into a pyarrow Table
  stream, all      one arrow_claims(entity_id=[...]) into a pyarrow Table (selected_by + 29 columns)
  streams, 1 each  arrow_claims(entity_id=e) into a Table, per entity in a loop (summary columns)

Each stream row count is checked against the dicts' claim count.
"""
import argparse
import json
import os
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)

WATCHER = r"""
import select, sys
path, peak = f"/proc/{sys.argv[1]}/status", 0
def anon():
    with open(path) as f:
        for line in f:
            if line.startswith("RssAnon:"):
                return int(line.split()[1])
    return 0
print("ready", flush=True)
while True:
    peak = max(peak, anon())
    if select.select([sys.stdin], [], [], 0.001)[0]:
        break
print(peak, flush=True)
"""


def rss_anon_kib() -> int:
    with open("/proc/self/status") as f:
        for line in f:
            if line.startswith("RssAnon:"):
                return int(line.split()[1])
    return 0


class PeakWatcher:
    """Peak RssAnon of this process while the block runs, in KiB."""

    def __enter__(self):
        self.proc = subprocess.Popen([sys.executable, "-c", WATCHER, str(os.getpid())], stdin=subprocess.PIPE,
                                     stdout=subprocess.PIPE, text=True)
        self.proc.stdout.readline()
        return self

    def __exit__(self, *exc):
        self.proc.stdin.write("x\n")
        self.proc.stdin.flush()
        self.peak = int(self.proc.stdout.readline())
        self.proc.wait()
        return False


def prepared(rows: int, entities: int) -> tuple[str, str]:
    """data.tsv and the Parquet file of the generated set, made once per size."""
    import dataset
    import pyarrow as pa
    import pyarrow.parquet as pq

    base = os.path.join(tempfile.gettempdir(), f"zorlet_bench_arrow_{rows}_{entities}")
    os.makedirs(base, exist_ok=True)
    raw, tsv, parquet = (os.path.join(base, n) for n in ("raw.tsv", "data.tsv", "claims.parquet"))
    if not os.path.exists(parquet):
        subprocess.run([sys.executable, os.path.join(HERE, "gen_claims.py"), str(rows), str(entities), raw],
                       check=True)
        dataset.prepare(raw, tsv, os.path.join(base, "plan.json"), 10)
        data = dataset.read_rows(tsv)
        col = lambda i: [p[i] for p in data]  # noqa: E731
        payload = [json.dumps(dataset.payload_data(i, p)) if dataset.has_payload(i) else None
                   for i, p in enumerate(data)]
        table = pa.table({
            "claim_id": col(0), "content_id": col(1), "subject_id": col(2), "subject_type": col(3),
            "subject_name": col(13), "predicate_id": col(6), "predicate_type": col(7), "object_id": col(4),
            "object_type": col(5), "object_name": col(14), "confidence": col(8), "source_type": col(9),
            "source_id": col(10),
            "payload_schema": ["evidence/v1" if p else None for p in payload], "payload_json": payload,
            "timestamp": col(11), "namespace": col(12)})
        pq.write_table(table, parquet, row_group_size=65536)
    return tsv, parquet


def run_one(mode: str, tsv: str, parquet: str) -> dict:
    """One load in this process."""
    from zorlet_native import NativeStore

    import dataset
    if mode == "arrow":
        import pyarrow as pa
        import pyarrow.parquet as pq
        file = pq.ParquetFile(parquet)
        data = pa.RecordBatchReader.from_batches(file.schema_arrow, file.iter_batches(batch_size=65536))
        call = lambda s: s.insert_arrow(data)  # noqa: E731
    elif mode == "bulk":
        rows = dataset.read_rows(tsv)
        entities, bulk = dataset.entity_table(rows), dataset.bulk_rows(rows)
        del rows
        call = lambda s: s.insert_bulk(entities, bulk, dataset.ENTITY_TS)  # noqa: E731
    else:
        claims = dataset.claim_objects(dataset.read_rows(tsv))
        call = lambda s: s.insert_claims_batch(claims)  # noqa: E731
    with tempfile.TemporaryDirectory() as tmp:
        store = NativeStore(os.path.join(tmp, "s"))
        before = rss_anon_kib()
        with PeakWatcher() as watch:
            t = time.perf_counter()
            n = call(store)
            seconds = time.perf_counter() - t
        store.close()
    return {"mode": mode, "claims": n, "seconds": round(seconds, 3), "claims_per_s": round(n / seconds),
            "anon_before_mib": round(before / 1024), "peak_growth_mib": round((watch.peak - before) / 1024)}


SUMMARY = ["claim_id", "namespace", "subject_id", "subject_type", "object_id", "object_type", "predicate_id",
           "source_id", "confidence"]


def lookup_store(parquet: str) -> str:
    """A persistent store of the Parquet file's claims, loaded once next to it."""
    from zorlet_native import NativeStore
    import pyarrow.parquet as pq

    path = os.path.join(os.path.dirname(parquet), "store")
    done = path + ".loaded"
    if not os.path.exists(done):
        import shutil
        shutil.rmtree(path, ignore_errors=True)
        with NativeStore(path) as store:
            file = pq.ParquetFile(parquet)
            import pyarrow as pa
            store.insert_arrow(pa.RecordBatchReader.from_batches(file.schema_arrow, file.iter_batches(65536)))
        open(done, "w").close()
    return path


def lookup_entities(tsv: str, n: int) -> list[str]:
    """A seeded uniform draw of n entities with claims, as the lookup scenarios draw theirs: outside
    alias groups (an alias member's lookup answers for its whole group) and the 20 hubs."""
    from collections import Counter
    import random

    degree: Counter = Counter()
    grouped = set()
    with open(tsv) as f:
        for line in f:
            p = line.split("\t", 7)
            degree[p[2]] += 1
            if p[4] != p[2]:
                degree[p[4]] += 1
            if p[6] == "same_as":
                grouped.update((p[2], p[4]))
    hubs = {e for e, _ in degree.most_common(20)}
    pool = sorted(e for e in degree if e not in grouped and e not in hubs)
    return random.Random(37).sample(pool, min(n, len(pool)))


def run_lookups(n: int, tsv: str, parquet: str, repeats: int) -> None:
    import statistics

    import pyarrow as pa
    from zorlet_native import NativeStore

    ids = lookup_entities(tsv, n)
    store = NativeStore.open_read_only(lookup_store(parquet))
    expected = sum(len(store.claims_for(e)) for e in ids)

    def dicts():
        return sum(len(store.claims_for(e)) for e in ids)

    def stream(columns):
        return lambda: pa.table(store.arrow_claims(entity_id=ids, columns=columns)).num_rows

    def each():
        return sum(pa.table(store.arrow_claims(entity_id=e, columns=SUMMARY)).num_rows for e in ids)

    ways = {"dicts": dicts, "stream, summary": stream(SUMMARY), "stream, all": stream(None),
            "streams, 1 each": each}
    wall = {name: [] for name in ways}
    cpu = {name: [] for name in ways}
    for _ in range(repeats):
        for name, way in ways.items():
            t, c = time.perf_counter(), time.process_time()
            got = way()
            wall[name].append(time.perf_counter() - t)
            cpu[name].append(time.process_time() - c)
            assert got == expected, (name, got, expected)
    store.close()
    base, base_cpu = statistics.median(wall["dicts"]), statistics.median(cpu["dicts"])
    print(f"{len(ids)} entities of a {store_claims(parquet)}-claim store, {expected} claim rows; "
          f"median of {repeats}; CPU: the process's CPU time, which a busy machine's waits do not inflate")
    print(f"{'way':<18}{'seconds':>9}{'rows/s':>12}{'vs dicts':>10}{'CPU s':>9}{'CPU vs dicts':>14}")
    for name in ways:
        m, mc = statistics.median(wall[name]), statistics.median(cpu[name])
        print(f"{name:<18}{m:>9.3f}{expected / m:>12.0f}{base / m:>9.2f}x{mc:>9.3f}{base_cpu / mc:>13.2f}x")


def store_claims(parquet: str) -> int:
    import pyarrow.parquet as pq
    return pq.ParquetFile(parquet).metadata.num_rows


def main() -> None:
    ap = argparse.ArgumentParser()
    ap.add_argument("--rows", type=int, default=200_000)
    ap.add_argument("--entities", type=int, default=20_000)
    ap.add_argument("--only", choices=["arrow", "bulk", "batch"], help="run one loader")
    ap.add_argument("--run", help=argparse.SUPPRESS)
    ap.add_argument("--lookups", type=int, help="read this many entities out instead of loading")
    ap.add_argument("--repeats", type=int, default=5)
    args = ap.parse_args()
    if args.lookups:
        if "--rows" not in sys.argv:
            args.rows, args.entities = 1_000_000, 100_000
        tsv, parquet = prepared(args.rows, args.entities)
        run_lookups(args.lookups, tsv, parquet, args.repeats)
        return
    tsv, parquet = prepared(args.rows, args.entities)
    if args.run:
        print(json.dumps(run_one(args.run, tsv, parquet)))
        return
    print(f"{args.rows} claims, Parquet file {os.path.getsize(parquet) / 2**20:.1f} MiB")
    print(f"{'loader':<8}{'seconds':>9}{'claims/s':>11}{'anon before MiB':>17}{'peak growth MiB':>17}")
    for mode in [args.only] if args.only else ["arrow", "bulk", "batch"]:
        out = subprocess.run([sys.executable, __file__, "--rows", str(args.rows), "--entities", str(args.entities),
                              "--run", mode], check=True, capture_output=True, text=True)
        r = json.loads(out.stdout.strip().splitlines()[-1])
        print(f"{mode:<8}{r['seconds']:>9}{r['claims_per_s']:>11}{r['anon_before_mib']:>17}{r['peak_growth_mib']:>17}")


if __name__ == "__main__":
    main()
