"""insert_bulk and insert_arrow into a store without claims are built in key order; every
answer must then be what the batch insert's store gives for the same call. The
database-by-database byte comparison of the two routes is tests/cpp/key_order_load_test.cpp;
here the Python entry points, in both counter modes, with ZORLET_KEY_ORDER_LOAD=0 as the
batch insert."""
import logging
import os
import subprocess
import sys

import pytest

from zorlet_native import NativeStore

pa = pytest.importorskip("pyarrow")

ENTITIES = [f"e{i}" for i in range(60)] + ["x" * 495]  # the last is past the object index cut
PREDICATES = ["activates", "inhibits", "relates_to", "same_as", "not_same_as", "binds"]
CAUSAL = ["activates", "inhibits"]


def claim_rows(n=2500):
    """(claim_id, subject, object, predicate, confidence, source, timestamp) with repeated ids,
    claims refused for an id LMDB cannot hold as a key, self loops and alias claims."""
    out = []
    for i in range(n):
        cid = f"c{(i * 7) % (i + 1) if i % 11 == 5 else i}"  # one in eleven repeats an earlier id
        s, o = ENTITIES[(i * 13) % 60], ENTITIES[(i * 29) % len(ENTITIES)]
        if i % 37 == 0:
            o = s
        if i % 101 == 0:
            s = "s" * 600  # refused: no LMDB key
        out.append((cid, s, o, PREDICATES[i % len(PREDICATES)], ((i * 37) % 100) / 101, f"src{i % 17}",
                    1_700_000_000 + (i * 7919) % 3000))
    return out


def load_bulk(store, rows):
    entities = {e: ("gene", e.upper(), "{}") for e in ENTITIES[:30]}
    bulk = [(s, o, cid, f"cnt{cid}", p, "causal" if p in CAUSAL else "relation", conf, "paper", src,
             None, None, None, None, None, ts, None) for (cid, s, o, p, conf, src, ts) in rows]
    return store.insert_bulk(entities, bulk, 1_600_000_000)


def load_arrow(store, rows):
    cols = list(zip(*rows))
    table = pa.table({
        "claim_id": list(cols[0]), "content_id": [f"cnt{c}" for c in cols[0]], "subject_id": list(cols[1]),
        "object_id": list(cols[2]), "predicate_id": list(cols[3]), "confidence": list(cols[4]),
        "source_type": ["paper"] * len(rows), "source_id": list(cols[5]), "timestamp": list(cols[6]),
        "namespace": [("ns" if i % 3 else "") for i in range(len(rows))],
        "payload_schema": [("s1" if i % 5 == 0 else None) for i in range(len(rows))],
        "payload_json": [('{"k": [1, 2.5]}' if i % 5 == 0 else None) for i in range(len(rows))],
    })
    # Batches of 700 rows: duplicates meet across the stream's chunks.
    return store.insert_arrow(pa.RecordBatchReader.from_batches(table.schema, table.to_batches(max_chunksize=700)))


def counter_answers(store, rows):
    """The answers of the counters and indexes, without reading every claim back."""
    entities = sorted({r[1] for r in rows} | {r[2] for r in rows})
    return {
        "claim_ids": pa.table(store.arrow_claims(columns=["claim_id"])).column("claim_id").to_pylist(),
        "stats": store.stats(),
        "predicate_counts": store.predicate_counts(),
        "source_id_counts": store.source_id_counts(),
        "per_entity": [(store.entity_predicate_counts(e), store.entity_source_counts(e), store.neighbors(e),
                        store.outgoing_causal_edges(e, CAUSAL)) for e in entities],
    }


def answers(store, rows):
    entities = sorted({r[1] for r in rows} | {r[2] for r in rows})
    return {
        "claims": pa.table(store.arrow_claims()).to_pylist(),
        "stats": store.stats(),
        "predicate_counts": store.predicate_counts(),
        "source_id_counts": store.source_id_counts(),
        "range": [c["claim_id"] for c in store.claims_in_range(1_700_000_100, 1_700_001_500)],
        "per_entity": [(store.entity_predicate_counts(e), store.entity_source_counts(e),
                        [c["claim_id"] for c in store.claims_for(e)], store.neighbors(e),
                        sorted(store.get_alias_group(e)), store.outgoing_causal_edges(e, CAUSAL)) for e in entities],
    }


@pytest.mark.parametrize("load", [load_bulk, load_arrow], ids=["insert_bulk", "insert_arrow"])
@pytest.mark.parametrize("bulk_mode", [False, True], ids=["normal", "bulk-load"])
def test_a_fresh_store_answers_as_the_batch_insert_leaves_it(tmp_path, monkeypatch, caplog, load, bulk_mode):
    rows = claim_rows()
    got = {}
    for route in ("0", "1"):
        monkeypatch.setenv("ZORLET_KEY_ORDER_LOAD", route)
        caplog.clear()
        with caplog.at_level(logging.INFO), NativeStore(str(tmp_path / f"route{route}")) as store:
            store.set_bulk_load_mode(bulk_mode)
            stored = load(store, rows)
            if bulk_mode:
                store.set_bulk_load_mode(False)
                store.rebuild_counters()
            got[route] = (stored, answers(store, rows))
            # A second call adds to a store that holds claims: the batch insert, on both.
            assert load(store, rows[:50] + [("late", "e1", "e2", "binds", 0.5, "src1", 1_700_000_001)]) == 1
            got[route] += (answers(store, rows),)
        built = any("built in key order" in r.getMessage() for r in caplog.records)
        assert built == (route == "1")
    assert got["1"][0] == got["0"][0] < len(rows)
    assert got["1"] == got["0"]
    assert not [p for p in (tmp_path / "route1").iterdir() if p.name.startswith("load-spill")]


def test_runs_past_the_budget_spill_beside_the_store_and_are_removed(tmp_path, monkeypatch, caplog):
    monkeypatch.setenv("ZORLET_LOAD_MEMORY_MIB", "1")
    rows = claim_rows(210_000)  # three runs of insert_bulk: spills before the second and the third
    got = {}
    for route in ("0", "1"):
        monkeypatch.setenv("ZORLET_KEY_ORDER_LOAD", route)
        with caplog.at_level(logging.INFO), NativeStore(str(tmp_path / f"route{route}")) as store:
            got[route] = (load_bulk(store, rows), counter_answers(store, rows))
    spilled = [r.getMessage() for r in caplog.records if "built in key order" in r.getMessage()]
    assert spilled and " 0 runs spilled" not in spilled[0]
    assert got["1"] == got["0"]
    assert not [p for p in (tmp_path / "route1").iterdir() if p.name.startswith("load-spill")]


def test_a_load_stopped_by_its_progress_callback_keeps_what_was_taken(tmp_path, monkeypatch):
    rows = [(s, o, cid, "cnt", p, "relation", conf, "paper", src, None, None, None, None, None, ts, None)
            for (cid, s, o, p, conf, src, ts) in claim_rows(250_000)]

    def stop_at_second_report(done, total):
        if done:  # the second report comes after the first run of 100000 claims
            raise KeyError("stop")

    got = {}
    for route in ("0", "1"):
        monkeypatch.setenv("ZORLET_KEY_ORDER_LOAD", route)
        with NativeStore(str(tmp_path / f"route{route}")) as store:
            with pytest.raises(KeyError, match="stop"):
                store.insert_bulk({}, rows, 0, progress=stop_at_second_report)
            got[route] = (store.count_claims(), store.predicate_counts(), store.stats())
    assert got["1"] == got["0"]
    assert 0 < got["0"][0] < len(rows)


# Killed by SIGKILL from its own progress callback once the first run of 100000 claims is in:
# their records are committed, their indexes not yet.
KILLED_LOAD = """
import os, signal, sys
from zorlet_native import NativeStore

def kill_at_second_report(done, total):
    if done:
        os.kill(os.getpid(), signal.SIGKILL)

rows = [(f"e{i % 500}", f"e{(i * 7) % 500}", f"c{i}", f"cnt{i}", "binds" if i % 3 else "same_as", "relation",
         0.5, "paper", f"src{i % 9}", None, None, None, None, None, 1_700_000_000 + i, None) for i in range(250_000)]
store = NativeStore(sys.argv[1])
store.insert_bulk({"e1": ("gene", "E1", "{}")}, rows, 0, progress=kill_at_second_report)
"""


def test_a_load_killed_part_way_is_dropped_by_the_next_writable_open(tmp_path, caplog):
    path = str(tmp_path / "store")
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path))
    env.pop("ZORLET_KEY_ORDER_LOAD", None)  # the default route
    child = subprocess.run([sys.executable, "-c", KILLED_LOAD, path], env=env, capture_output=True, timeout=600)
    assert child.returncode == -9, child.stderr.decode()[-2000:]

    # A reader reports the interrupted load and leaves the store as it is.
    with NativeStore.open_read_only(path) as reader:
        report = reader.verify()
        assert not report["ok"]
        assert any("key_order_load" in p and "interrupted" in p for p in report["problems"])
        assert reader.count_claims() > 0

    caplog.clear()
    with caplog.at_level(logging.WARNING), NativeStore(path) as store:
        warned = [r for r in caplog.records if "interrupted" in r.getMessage()]
        assert len(warned) == 1 and warned[0].levelno == logging.WARNING
        assert "claims" in warned[0].getMessage() and "entity_claims_idx" in warned[0].getMessage()
        assert store.count_claims() == 0
        assert store.predicate_counts() == {} and store.claims_for("e1") == []
        assert store.get_entity("e1") is not None  # entities written before the claims stay
        report = store.verify()
        assert report["ok"], report["problems"]
        # The emptied store takes a load again, on the key-order route, from the first number.
        rows = [("e1", "e2", "again", "cnt", "binds", "relation", 0.5, "paper", "src", None, None, None, None,
                 None, 1_700_000_000, None)]
        assert store.insert_bulk({}, rows, 0) == 1
        assert [c["claim_id"] for c in store.claims_for("e1")] == ["again"]
    with NativeStore(path) as store:
        assert store.verify()["ok"] and store.count_claims() == 1
