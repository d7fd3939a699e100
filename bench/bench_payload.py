#!/usr/bin/env python3
"""Writing and reading claims that carry a payload, one build beside another.

Every claim carries a JSON payload (an evidence record with text, integers, floats,
a list and a nested object). Each build named by --build runs the same steps in a
child process of its own, the builds taking turns, best of --rounds:
  insert_claims_batch   claims/s written (batches of 10,000, normal mode)
  claims_for            claims/s returned as dicts (payload text included)
  get_claim             claims/s, one call per claim id
  rebuild_counters      claims/s, after the same claims were loaded in bulk-load mode
  read dicts            claims/s read from dicts: a batch already stored in an in-memory
                        store is read claim by claim and skipped, so the time is the reader's
  read objects          the same for the claims as attribute objects
Each figure is given by wall-clock time and by the process's CPU time (all its threads),
which a busy machine disturbs less; the ratios are each build's figure over the first build's.

Usage:
  python3 bench/bench_payload.py --build base=/path/to/old/build --build new=build/rel --n 100000
"""
import argparse
import json
import os
import random
import shutil
import subprocess
import sys
import tempfile
import time
from types import SimpleNamespace

HERE = os.path.dirname(os.path.abspath(__file__))


def claims(n: int) -> list[dict]:
    rng = random.Random(7)
    out = []
    for i in range(n):
        data = {"evidence": f"gene{i % 500} binds protein{i % 700} in assay {i % 97}",
                "pmids": [30000000 + i, 30000000 + 2 * i], "score": rng.random(), "rank": i % 1000,
                "curated": i % 3 == 0, "assay": {"kind": "western blot", "replicates": i % 5, "p": 0.001 * (i % 50)}}
        out.append({
            "claim_id": f"c{i}", "content_id": f"k{i}",
            "subject": {"id": f"gene{i % 500}", "entity_type": "gene"},
            "predicate": {"id": "binds", "predicate_type": "physical"},
            "object": {"id": f"protein{i % 700}", "entity_type": "protein"},
            "confidence": 0.5 + (i % 50) / 100, "timestamp": 1_700_000_000 + i,
            "provenance": {"source_type": "paper", "source_id": f"pmid{i % 3000}"},
            "payload": {"schema_ref": "evidence/v1", "data": data},
        })
    return out


def as_object(claim: dict) -> SimpleNamespace:
    """The claim with every field an attribute, as the attribute reader wants it."""
    def entity(e: dict) -> SimpleNamespace:
        return SimpleNamespace(id=e["id"], entity_type=e.get("entity_type", ""), display_name="", external_ids={})
    p = claim["provenance"]
    return SimpleNamespace(
        claim_id=claim["claim_id"], content_id=claim["content_id"], confidence=claim["confidence"],
        timestamp=claim["timestamp"], subject=entity(claim["subject"]), object=entity(claim["object"]),
        predicate=SimpleNamespace(**claim["predicate"]),
        provenance=SimpleNamespace(source_type=p["source_type"], source_id=p["source_id"], method=None, chain=[],
                                   model_version=None, organization=None, project=None, agent_id=None,
                                   source_version=None, labels={}),
        payload=SimpleNamespace(**claim["payload"]), status=SimpleNamespace(value="active"), namespace="",
        expires_at=0)


class Timer:
    """Wall-clock and CPU seconds of one step."""

    def __enter__(self):
        self.t0, self.c0 = time.perf_counter(), time.process_time()
        return self

    def __exit__(self, *exc):
        self.wall, self.cpu = time.perf_counter() - self.t0, time.process_time() - self.c0


def rates(count: int, t: Timer) -> list[float]:
    return [count / t.wall, count / max(t.cpu, 1e-9)]


def child(n: int) -> dict:
    import zorlet_native  # from the PYTHONPATH the parent set
    work = tempfile.mkdtemp(prefix="zorlet_bench_payload_")
    try:
        batch = claims(n)
        store = zorlet_native.NativeStore(os.path.join(work, "s"))
        with Timer() as t:
            for i in range(0, n, 10000):
                store.insert_claims_batch(batch[i:i + 10000])
        write = rates(n, t)
        subjects = [f"gene{i}" for i in range(500)]
        returned = 0
        with Timer() as t:
            for s in subjects:
                returned += len(store.claims_for(s, limit=0))
        claims_for = rates(returned, t)
        ids = [f"c{i}" for i in random.Random(1).sample(range(n), min(n, 20000))]
        with Timer() as t:
            for i in ids:
                store.get_claim(i)
        get_claim = rates(len(ids), t)
        store.close()
        bulk = zorlet_native.NativeStore(os.path.join(work, "bulk"))
        bulk.set_bulk_load_mode(True)
        for i in range(0, n, 10000):
            bulk.insert_claims_batch(batch[i:i + 10000])
        bulk.set_bulk_load_mode(False)
        with Timer() as t:
            bulk.rebuild_counters()
        rebuild = rates(n, t)
        bulk.close()
        memory = zorlet_native.NativeStore.in_memory()
        memory.insert_claims_batch(batch)
        read = {}
        for form, given in (("read dicts", batch), ("read objects", [as_object(c) for c in batch])):
            with Timer() as t:
                memory.insert_claims_batch(given)
            read[form] = rates(n, t)
        return {"insert_claims_batch": write, "claims_for": claims_for, "get_claim": get_claim,
                "rebuild_counters": rebuild, **read}
    finally:
        shutil.rmtree(work, ignore_errors=True)


def main() -> None:
    ap = argparse.ArgumentParser()
    ap.add_argument("--build", action="append", required=False, default=[], help="label=module directory")
    ap.add_argument("--n", type=int, default=100000)
    ap.add_argument("--rounds", type=int, default=3)
    ap.add_argument("--child", action="store_true")
    args = ap.parse_args()
    if args.child:
        print(json.dumps(child(args.n)))
        return
    builds = [b.split("=", 1) for b in args.build] or [["this", os.environ.get("PYTHONPATH", "")]]
    best: dict[str, dict] = {label: {} for label, _ in builds}
    for _ in range(args.rounds):
        for label, path in builds:
            env = dict(os.environ, PYTHONPATH=os.path.abspath(path))
            out = subprocess.run([sys.executable, __file__, "--child", "--n", str(args.n)], env=env, check=True,
                                 capture_output=True, text=True).stdout
            for k, (wall, cpu) in json.loads(out).items():
                old = best[label].get(k, [0.0, 0.0])
                best[label][k] = [max(old[0], wall), max(old[1], cpu)]
    first = builds[0][0]
    print(f"{args.n} claims, every one with a payload; best of {args.rounds} rounds (claims/s)")
    print(f"  {'':20s} {'':6s} {'wall':>12s}  {'ratio':>6s} {'cpu':>12s}  {'ratio':>6s}")
    for row in ("insert_claims_batch", "claims_for", "get_claim", "rebuild_counters", "read dicts", "read objects"):
        for label, _ in builds:
            (w, c), (w0, c0) = best[label][row], best[first][row]
            print(f"  {row:20s} {label:6s} {w:12,.0f}  x{w / w0:<5.2f} {c:12,.0f}  x{c / c0:<5.2f}")


if __name__ == "__main__":
    main()
