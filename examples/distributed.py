"""Past one machine: claims out to a partitioned Parquet dataset that Dask aggregates on a cluster,
and back in from several worker processes, each loading one partition into its own shard, merged into one store.

The cluster here is a small LocalCluster; point `Client` at a real scheduler and the same code runs there.
Run with an argument to change the size: python distributed.py 20000
"""
import math
import os
import random
import sys
import tempfile
from collections import Counter
from concurrent.futures import ProcessPoolExecutor
from multiprocessing import get_context
from typing import Any, Dict, List, Tuple

# This file shares its name with the `distributed` package that dask.distributed imports, so its own
# directory must not come first on the import path.
_HERE = os.path.dirname(os.path.abspath(__file__))
sys.path[:] = [p for p in sys.path if os.path.abspath(p or os.curdir) != _HERE]

import pyarrow as pa  # noqa: E402
import pyarrow.dataset as pads  # noqa: E402
from zorlet_native import NativeStore  # noqa: E402

PARTITION = "source_type"


def make_claims(n: int) -> pa.Table:
    """A deterministic claim table in the columns insert_arrow reads (the optional ones left out)."""
    rng = random.Random(7)
    entities = [f"gene:g{i}" for i in range(max(10, n // 20))]
    predicates = ["activates", "inhibits", "binds", "expresses", "causes"]
    subjects = [rng.choice(entities) for _ in range(n)]
    objects = [rng.choice(entities) for _ in range(n)]
    chosen = [rng.choice(predicates) for _ in range(n)]
    return pa.table({
        "claim_id": [f"clm-{i:08d}" for i in range(n)],
        "content_id": [f"{s}|{p}|{o}" for s, p, o in zip(subjects, chosen, objects)],
        "subject_id": subjects, "subject_type": ["gene"] * n,
        "predicate_id": chosen, "predicate_type": ["causal" if p != "binds" else "relation" for p in chosen],
        "object_id": objects, "object_type": ["gene"] * n,
        "confidence": [round(rng.random(), 3) for _ in range(n)],
        "source_type": [rng.choice(["paper", "database", "curation"]) for _ in range(n)],
        "source_id": [f"pmid:{rng.randrange(40)}" for _ in range(n)],
        "timestamp": [1_700_000_000 + i for i in range(n)],
    })


def export_parquet(store: NativeStore, base_dir: str) -> None:
    """One Parquet directory per source type (hive style: source_type=paper/...), streamed batch by batch."""
    reader = pa.RecordBatchReader.from_stream(store.arrow_claims())
    pads.write_dataset(reader, base_dir, format="parquet", partitioning=[PARTITION], partitioning_flavor="hive")


def aggregate_with_dask(base_dir: str) -> Tuple[Dict[str, int], Dict[Tuple[str, str], Tuple[int, float]]]:
    """Claims per predicate, and per (entity, source) the count and mean confidence, computed on a cluster."""
    import dask.dataframe as dd
    from dask.distributed import Client, LocalCluster

    cluster = LocalCluster(n_workers=2, threads_per_worker=1, processes=False, dashboard_address=None)
    client = Client(cluster)  # or Client("tcp://scheduler:8786") for a real cluster
    try:
        claims = dd.read_parquet(base_dir)
        per_predicate = claims.groupby("predicate_id").size().compute()
        # A claim counts for its subject, and for its object when that is another entity.
        as_subject = claims[["subject_id", "source_id", "confidence"]].rename(columns={"subject_id": "entity"})
        others = claims[claims["object_id"] != claims["subject_id"]]
        as_object = others[["object_id", "source_id", "confidence"]].rename(columns={"object_id": "entity"})
        both = dd.concat([as_subject, as_object])  # type: ignore[no-untyped-call]  # dask leaves it unannotated
        per_source = both.groupby(["entity", "source_id"])["confidence"].agg(["count", "mean"]).compute()
    finally:
        client.close()
        cluster.close()
    predicates = {str(k): int(v) for k, v in per_predicate.items()}
    sources = {(str(e), str(s)): (int(row["count"]), float(row["mean"])) for (e, s), row in per_source.iterrows()}
    return predicates, sources


def load_partition(base_dir: str, source_type: str, shard_path: str) -> int:
    """A worker process: stream one partition into a shard of its own."""
    dataset = pads.dataset(base_dir, format="parquet", partitioning="hive")
    reader = dataset.scanner(filter=pads.field(PARTITION) == source_type).to_reader()
    with NativeStore(shard_path) as shard:
        loaded = shard.insert_arrow(reader)
    return loaded


def by_claim_id(store: NativeStore) -> List[Any]:
    return sorted(store.all_claims(), key=lambda c: c["claim_id"])


def same_source_counts(got: Dict[str, Tuple[int, float]], store: NativeStore, entity: str) -> bool:
    """Equal counts and, up to the order the confidences were summed in, equal means."""
    expected = {s: (c, avg) for s, c, avg in store.entity_source_counts(entity)}
    return got.keys() == expected.keys() and all(
        got[s][0] == expected[s][0] and math.isclose(got[s][1], expected[s][1], rel_tol=1e-9) for s in got)


def main(n: int) -> None:
    table = make_claims(n)
    with tempfile.TemporaryDirectory() as tmp:
        direct = NativeStore(os.path.join(tmp, "direct"))
        print("loaded", direct.insert_arrow(table), "claims directly")

        base_dir = os.path.join(tmp, "parquet")
        export_parquet(direct, base_dir)
        partitions = sorted(name.split("=", 1)[1] for name in os.listdir(base_dir))
        print("exported to Parquet partitions", partitions)

        predicates, sources = aggregate_with_dask(base_dir)
        assert predicates == direct.predicate_counts(), (predicates, direct.predicate_counts())
        entities = sorted({entity for entity, _ in sources})
        for entity in entities:
            assert same_source_counts({s: v for (e, s), v in sources.items() if e == entity}, direct, entity), entity
        print("dask agrees with predicate_counts and entity_source_counts for", len(entities), "entities:",
              dict(Counter(predicates).most_common(3)))

        shard_paths = [os.path.join(tmp, f"shard-{p}") for p in partitions]
        with ProcessPoolExecutor(max_workers=2, mp_context=get_context("spawn")) as pool:
            loaded = list(pool.map(load_partition, [base_dir] * len(partitions), partitions, shard_paths))
        print("workers loaded", dict(zip(partitions, loaded)))

        with NativeStore(os.path.join(tmp, "merged")) as merged:
            for path in shard_paths:
                merged.merge_from(path)
            assert merged.count_claims() == direct.count_claims() == n
            assert by_claim_id(merged) == by_claim_id(direct)
            assert merged.predicate_counts() == direct.predicate_counts()
            for entity in entities:
                shard_view = {s: (c, avg) for s, c, avg in merged.entity_source_counts(entity)}
                assert same_source_counts(shard_view, direct, entity), entity
            print("merged store of", len(shard_paths), "shards answers as the directly loaded one:",
                  merged.count_claims(), "claims")
        direct.close()


if __name__ == "__main__":
    main(int(sys.argv[1]) if len(sys.argv) > 1 else 3000)
