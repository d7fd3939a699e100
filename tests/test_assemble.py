"""NativeStore.assemble: a store made from stores answers every lookup as merging the same
stores in order into an empty store does; a stopped call leaves nothing at the path; the
refusals. (tests/cpp/assemble_test.cpp compares the two stores database by database.)"""
import os

import pytest

from factory import make_claim
from zorlet_native import NativeStore

PREDICATES = ["inhibits", "binds", "activates", "regulates", "same_as"]


def spread(prefix, n, salt):
    return [make_claim(f"{prefix}{i}", f"g{(i * 7 + salt) % 23}", PREDICATES[i % 4], f"g{(i * 3 + salt) % 19}",
                       confidence=0.1 + 0.037 * ((i + salt) % 23), timestamp=1000 + 5 * i + salt,
                       source_id=f"src{i % 6}", namespace="lab" if i % 2 else "",
                       project=f"p{i % 4}" if i % 3 == 0 else None)
            for i in range(n)]


def make_sources(base):
    """Three stores sharing claim ids, an entity with different external ids and alias groups;
    b retracts and purges, c is loaded in bulk-load mode."""
    paths = [str(base / name) for name in "abc"]
    with NativeStore(paths[0]) as a:
        a.insert_claims_batch(spread("a", 300, 1) + [
            make_claim("alias1", "x1", "same_as", "x2"), make_claim("shared1", "g1", "inhibits", "g2")])
        a.upsert_entity("g1", "gene", "Gene one", {"hgnc": "1", "ncbi": "7"})
        a.retract_claim("a5")
    with NativeStore(paths[1]) as b:
        b.insert_claims_batch(spread("b", 250, 5) + [
            make_claim("shared1", "g9", "activates", "g8", source_id="src9"),
            make_claim("alias2", "x2", "same_as", "x3"), make_claim("alias3", "y1", "same_as", "y2"),
            make_claim("purged1", "g3", "inhibits", "g17", source_id="gone")])
        b.upsert_entity("g1", "protein", "Other name", {"hgnc": "2", "uniprot": "P1"})
        b.upsert_entity("g3", "gene", "Gene three")
        b.update_display_name("g3", "Renamed three")
        b.purge_source("gone")
        b.update_claim_status("b3", "archived")
        b.update_claim_status("a7", "disputed")
        b.retract_claim("shared1")
    with NativeStore(paths[2]) as c:
        c.set_bulk_load_mode(True)
        c.insert_claims_batch(spread("c", 200, 11) + [make_claim("alias4", "x3", "not_same_as", "x9"),
                                                      make_claim("b9", "g6", "binds", "g7")])
        c.upsert_entity("g1", "gene", "Third", {"ncbi": "8"})
        c.upsert_entity("z1", "cell", "Zeta cell")
        c.set_bulk_load_mode(False)
        c.update_claim_status("c4", "verified")
    return paths


def answers(s):
    """What every group of lookups answers (entities without created_at)."""
    def entity(e):
        return e and {k: v for k, v in e.items() if k != "created_at"}
    ids = [f"g{i}" for i in range(24)] + ["x1", "x2", "x3", "x9", "y1", "y2", "z1"]
    out = {
        "count": s.count_claims(), "all": s.all_claims(), "recent": s.most_recent_claims(50),
        "stats": {k: v for k, v in s.stats().items() if "size" not in k and "bytes" not in k},
        "predicate_counts": s.predicate_counts(), "source_id_counts": s.source_id_counts(),
        "adjacency": s.get_adjacency_list(),
        "contradictions": s.find_contradictions("inhibits", "activates"),
        "single": s.find_single_source_entities(2),
        "gaps": s.gap_analysis("gene", ["inhibits", "binds", "causes"], 50),
        "entities": [entity(e) for e in s.list_entities(None, 0, 0, 1000)],
        "search": [entity(e) for e in s.search_entities("three gene name", 10)],
        "range": s.claims_in_range(1000, 1500),
    }
    for i in ids:
        out[i] = (s.claims_for(i), s.neighbors(i), s.bfs_claims(i, 2), entity(s.get_entity(i)),
                  s.entity_predicate_counts(i), s.entity_source_counts(i), s.resolve_readonly(i),
                  sorted(s.get_alias_group_readonly(i)), s.transitive_closure(i, ["inhibits", "activates"], 3),
                  s.outgoing_causal_edges(i, ["inhibits", "activates", "regulates"]))
    for cid in ["a1", "a5", "a7", "b3", "shared1", "b9", "c4", "purged1", "alias4"]:
        out[cid] = (s.get_claim(cid), s.claim_exists(cid), s.get_claim_provenance_chain(cid))
    for src in [f"src{i}" for i in range(10)] + ["gone"]:
        out[src] = s.claims_by_source_id(src)
    for p in PREDICATES + ["not_same_as"]:
        out[p] = s.claims_by_predicate_id(p)
    for c in {c["content_id"] for c in out["all"]}:
        out[c] = (s.claims_by_content_id(c), s.corroboration_count(c))
    return out


def test_assemble_answers_as_merging_in_order(tmp_path):
    paths = make_sources(tmp_path)
    with NativeStore(str(tmp_path / "reference")) as ref:
        merged = sum(ref.merge_from(p) for p in paths)
        want = answers(ref)
    with NativeStore.assemble(tmp_path / "made", [tmp_path / "a", paths[1], paths[2]]) as made:
        assert not made.is_read_only()
        got = answers(made)
        assert made.count_claims() == merged
        made.insert_claim(make_claim("new1"))  # open for writing
    assert got == want
    assert sorted(os.listdir(tmp_path)) == ["a", "b", "c", "made", "reference"]


def test_a_stopped_assemble_leaves_nothing_at_path(tmp_path):
    paths = make_sources(tmp_path)
    seen = []

    def stop(done, total):
        seen.append(done)
        raise KeyError("stop here")

    with pytest.raises(KeyError, match="stop here"):
        NativeStore.assemble(tmp_path / "made", paths, progress=stop)
    assert seen
    assert sorted(os.listdir(tmp_path)) == ["a", "b", "c"]


def test_progress_reaches_the_total(tmp_path):
    paths = make_sources(tmp_path)
    reports = []
    NativeStore.assemble(tmp_path / "made", paths, progress=lambda d, t: reports.append((d, t))).close()
    assert reports and reports[-1][0] == reports[-1][1]


@pytest.mark.parametrize("case, message", [
    ("target_has_claims", "already holds a store with claims"),
    ("target_has_entities", "already holds a store that is not empty"),
    ("target_is_file", "is not a store directory"),
    ("target_has_files", "holds other files"),
    ("source_missing", "source is not a store"),
    ("source_not_store", "source is not a store"),
    ("source_twice", "source given twice"),
    ("source_is_target", "source is the store being made"),
])
def test_refusals(tmp_path, case, message):
    src = tmp_path / "src"
    with NativeStore(str(src)) as s:
        s.insert_claim(make_claim("c1"))
    target, sources = tmp_path / "out", [src]
    if case == "target_has_claims":
        with NativeStore(str(target)) as t:
            t.insert_claim(make_claim("t1"))
    elif case == "target_has_entities":
        with NativeStore(str(target)) as t:
            t.upsert_entity("e1", "gene", "E")
    elif case == "target_is_file":
        target.write_text("x")
    elif case == "target_has_files":
        target.mkdir()
        (target / "notes.txt").write_text("x")
    elif case == "source_missing":
        sources = [src, tmp_path / "nowhere"]
    elif case == "source_not_store":
        (tmp_path / "plain").mkdir()
        sources = [tmp_path / "plain"]
    elif case == "source_twice":
        sources = [src, str(src) + "/"]
    elif case == "source_is_target":
        target = src
    before = sorted(os.listdir(tmp_path))
    with pytest.raises(RuntimeError, match=message):
        NativeStore.assemble(target, sources)
    assert sorted(os.listdir(tmp_path)) == before


def test_assemble_replaces_an_empty_store_and_takes_no_sources(tmp_path):
    NativeStore(str(tmp_path / "out")).close()
    with NativeStore.assemble(str(tmp_path / "out") + "/", []) as s:
        assert s.count_claims() == 0
    assert sorted(os.listdir(tmp_path)) == ["out"]
