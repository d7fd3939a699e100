"""What a write keeps by its rules but not as given is named on the zorlet_native logger: values
the lenient fields of a claim empty, external-ids text that gives an entity none, and claims stored
without the object-side index entries of an object id over 490 bytes. One WARNING per call and
kind, naming up to ten ids, each with its reason."""
import logging

import pytest

from factory import as_object, entity, make_claim
from zorlet_native import NativeStore

LOGGER = "zorlet_native"


def warnings_of(caplog):
    return [r.getMessage() for r in caplog.records if r.name == LOGGER and r.levelno == logging.WARNING]


def with_provenance(claim, **fields):
    return {**claim, "provenance": {**claim["provenance"], **fields}}


# ---- values the lenient fields of a claim do not keep ---------------------------------------------------------

# (case, change of the claim, where the stored claim shows the value, what is stored, the reason logged)
LENIENT = [
    ("namespace surrogate", lambda c: {**c, "namespace": "ns\ud800"}, ("namespace",), "",
     "namespace: not valid text (a lone surrogate); read as ''"),
    ("namespace int", lambda c: {**c, "namespace": 5}, ("namespace",), "", "namespace: int, not a str; read as ''"),
    ("label surrogate", lambda c: with_provenance(c, labels={"k": "v", "bad": "\udc80"}), ("provenance", "labels"), {},
     "provenance.labels: a key or value is not valid text (a lone surrogate); read as {}"),
    ("label not a str", lambda c: with_provenance(c, labels={"k": 1}), ("provenance", "labels"), {},
     "provenance.labels: a key or value is not a str; read as {}"),
    ("labels a list", lambda c: with_provenance(c, labels=[("k", "v")]), ("provenance", "labels"), {},
     "provenance.labels: list, not a dict of str to str; read as {}"),
    ("chain surrogate", lambda c: with_provenance(c, chain=["ok", "\ud800"]), ("provenance", "chain"), [],
     "provenance.chain: item 1 is not valid text (a lone surrogate); read as []"),
    ("chain a str", lambda c: with_provenance(c, chain="c1"), ("provenance", "chain"), [],
     "provenance.chain: str, not a list of str; read as []"),
    ("external id surrogate", lambda c: {**c, "subject": entity("a", external_ids={"k": "\ud800", "ok": "1"})},
     ("subject", "external_ids"), {"ok": "1"},
     "subject.external_ids: 1 of 2 entries dropped (a key that is not a str, a value whose str() fails, "
     "or text with a lone surrogate)"),
    ("external ids a list", lambda c: {**c, "object": entity("b", external_ids=[("k", "v")])},
     ("object", "external_ids"), {}, "object.external_ids: list, not a dict; read as {}"),
    ("display name int", lambda c: {**c, "object": entity("b", display_name=7)}, ("object", "display_name"), "",
     "object.display_name: int, not a str; read as ''"),
    ("method int", lambda c: with_provenance(c, method=3), ("provenance", "method"), None,
     "provenance.method: int, not a str; read as None"),
    ("expiry 2**64-1", lambda c: {**c, "expires_at": 2**64 - 1}, ("expires_at",), 0,
     "expires_at: 18446744073709551615 is outside the signed 64-bit range; read as 0 (never expires)"),
    ("expiry -2**63-1", lambda c: {**c, "expires_at": -2**63 - 1}, ("expires_at",), 0,
     "expires_at: -9223372036854775809 is outside the signed 64-bit range; read as 0 (never expires)"),
    ("expiry float", lambda c: {**c, "expires_at": 1.5}, ("expires_at",), 0,
     "expires_at: float, not an int; read as 0 (never expires)"),
]


def stored_at(claim, path):
    for key in path:
        claim = claim[key]
    return claim


@pytest.mark.parametrize("change,path,stored,reason", [c[1:] for c in LENIENT], ids=[c[0] for c in LENIENT])
@pytest.mark.parametrize("write", ["insert_claim", "insert_claims_batch", "object"])
def test_each_value_not_kept_is_logged_with_claim_and_field(any_store, caplog, change, path, stored, reason, write):
    claim = change(make_claim("c1"))
    with caplog.at_level(logging.WARNING, logger=LOGGER):
        if write == "insert_claims_batch":
            assert any_store.insert_claims_batch([make_claim("fine"), claim]) == 2
        else:
            assert any_store.insert_claim(as_object(claim) if write == "object" else claim) is True
    assert stored_at(any_store.get_claim("c1"), path) == stored
    call = "insert_claims_batch" if write == "insert_claims_batch" else "insert_claim"
    assert warnings_of(caplog) == [f"{call}: 1 claim value not kept as given: 'c1' ({reason})"]


@pytest.mark.parametrize("fields", [
    {"namespace": None, "expires_at": None},
    {"provenance": {"source_type": "paper", "source_id": "s", "chain": None, "labels": None, "method": None}},
    {"subject": entity("a", display_name=None, external_ids=None)},
    {"expires_at": 2**63 - 1, "namespace": "ns"},
], ids=["top", "provenance", "entity", "in range"])
def test_none_and_values_kept_are_not_logged(any_store, caplog, fields):
    with caplog.at_level(logging.WARNING, logger=LOGGER):
        assert any_store.insert_claim({**make_claim("c1"), **fields})
    assert warnings_of(caplog) == []


def test_one_record_per_call_names_ten_values_and_counts_the_rest(any_store, caplog):
    claims = [{**make_claim(f"c{i}"), "namespace": 1, "expires_at": 2**64} for i in range(6)]
    with caplog.at_level(logging.WARNING, logger=LOGGER):
        assert any_store.insert_claims_batch(claims) == 6
    [record] = warnings_of(caplog)
    assert record.startswith("insert_claims_batch: 12 claim values not kept as given: 'c0' (namespace: ")
    assert "'c4' (namespace: " in record and "'c4' (expires_at: " in record and "'c5'" not in record
    assert record.endswith(", and 2 more")


def test_a_batch_past_one_chunk_notes_each_claim_once(mem_store, caplog):
    # The claims after the first chunk of 100000 are read twice: checked up front, and built
    # again for their chunk. Only the reading they are written from is noted.
    claims = [make_claim(f"c{i}") for i in range(100_001)]
    claims[0]["namespace"] = claims[100_000]["namespace"] = 3
    with caplog.at_level(logging.WARNING, logger=LOGGER):
        assert mem_store.insert_claims_batch(claims) == 100_001
    assert warnings_of(caplog) == ["insert_claims_batch: 2 claim values not kept as given: "
                                   "'c0' (namespace: int, not a str; read as ''), "
                                   "'c100000' (namespace: int, not a str; read as '')"]


# ---- external-ids text of the entity tables -------------------------------------------------------------------

BULK_ROW = ("a", "b", "r1", "cnt-1", "relates_to", "relation", 0.5, "paper", "pmid:1", 0, 0, 0, 0, 0, 1000)

EXTERNAL_IDS = [
    ('{"a": 1}', "the value of \"a\" is not a string"),
    ('{"a": "1", "b": 2}', "the value of \"b\" is not a string"),
    ('{"a": {"b": "c"}}', "the value of \"a\" is not a string"),
    ("[1, 2]", "not a JSON object"),
    ('"text"', "not a JSON object"),
    ("null", "not a JSON object"),
    ("not json", "not valid JSON: "),
    ('{"a": "1"', "not valid JSON: "),
]


@pytest.mark.parametrize("text,reason", EXTERNAL_IDS)
@pytest.mark.parametrize("call", ["upsert_entities_batch", "insert_bulk"])
def test_external_ids_text_that_is_not_an_object_of_strings_gives_none(any_store, caplog, text, reason, call):
    table = {"e0": ("gene", "Fine", '{"hgnc": "1"}'), "e1": ("gene", "Bad", text)}
    with caplog.at_level(logging.WARNING, logger=LOGGER):
        if call == "insert_bulk":
            assert any_store.insert_bulk(table, [BULK_ROW], 1) == 1
        else:
            assert any_store.upsert_entities_batch(table, 1) == 2
    assert any_store.get_entity("e1")["external_ids"] == {}
    assert any_store.get_entity("e0")["external_ids"] == {"hgnc": "1"}
    [record] = warnings_of(caplog)
    assert record.startswith(f"{call}: 1 entity stored without external ids: 'e1' ({reason}")


def test_dropped_external_ids_leave_stored_ones_alone(any_store, caplog):
    any_store.upsert_entities_batch({"e": ("gene", "E", '{"x": "1"}')}, 0)
    any_store.upsert_entities_batch({"e": ("gene", "E", "{oops")}, 0)
    assert any_store.get_entity("e")["external_ids"] == {"x": "1"}


def test_a_failed_entity_write_logs_no_dropped_ids(store, store_path, caplog):
    store.close()
    with NativeStore.open_read_only(store_path) as ro, caplog.at_level(logging.WARNING, logger=LOGGER):
        with pytest.raises(RuntimeError, match="read-only"):
            ro.upsert_entities_batch({"e": ("gene", "E", "{oops")}, 0)
    assert warnings_of(caplog) == []


# ---- object ids over 490 bytes ----------------------------------------------------------------------------------

LONG = "o" * 495
LEFT_OUT = "object id of 495 bytes is over 490: no object-side entries, lookups by the object miss the claim"


def write_one(store, tmp_path, call, claim):
    """Stores `claim` through one write path of `store`; the record's call name."""
    if call == "insert_claim":
        assert store.insert_claim(claim)
    elif call == "insert_claims_batch":
        assert store.insert_claims_batch([claim]) == 1
    elif call == "insert_bulk":
        row = (claim["subject"]["id"], claim["object"]["id"], claim["claim_id"], "cnt", claim["predicate"]["id"],
               "relation", 0.5, "paper", "s", None, None, None, None, None, 1)
        assert store.insert_bulk({}, [row], 0) == 1
    elif call == "insert_arrow":
        pa = pytest.importorskip("pyarrow")
        source = NativeStore.in_memory()
        source.insert_claim(claim)
        assert store.insert_arrow(pa.table(source.arrow_claims())) == 1
    elif call == "merge_from":
        with NativeStore(tmp_path / "source") as source:
            source.insert_claim(claim)
        assert store.merge_from(tmp_path / "source") == 1


WRITES = ["insert_claim", "insert_claims_batch", "insert_bulk", "insert_arrow", "merge_from"]


@pytest.mark.parametrize("call", WRITES)
def test_a_claim_without_object_side_entries_is_logged_by_every_write(store, tmp_path, caplog, call):
    with caplog.at_level(logging.WARNING, logger=LOGGER):
        write_one(store, tmp_path, call, make_claim("long", "a", "relates_to", LONG, content_id="cnt"))
    records = [m for m in warnings_of(caplog) if not m.startswith("insert_claim:") or call == "insert_claim"]
    assert records == [f"{call}: 1 claim stored without some index entries: 'long' ({LEFT_OUT})"]
    # The rule stays: the subject finds the claim, the object does not.
    assert [c["claim_id"] for c in store.claims_for("a")] == ["long"]
    assert store.claims_for(LONG) == []
    report = store.verify()
    assert report["ok"] is True and report["partly_indexed_claims"] == 1


@pytest.mark.parametrize("subject,predicate,obj,reason", [
    ("a", "relates_to", "o" * 490, None),
    ("a", "relates_to", "o" * 491, "object id of 491 bytes is over 490: no object-side entries, "
                                   "lookups by the object miss the claim"),
    ("o" * 495, "relates_to", "o" * 495, None),  # object equal to the subject: the subject side covers it
    ("s" * 480, "activates", "b", None),  # causal key of 490 bytes
    ("s" * 481, "activates", "b", "causal key (subject|predicate) of 491 bytes is over 490: no causal edge, "
                                  "causal predictions miss the claim"),
    ("a", "activates", LONG, LEFT_OUT + "; no causal edge"),
])
def test_what_the_490_byte_rule_leaves_out_is_named(store, caplog, subject, predicate, obj, reason):
    with caplog.at_level(logging.WARNING, logger=LOGGER):
        assert store.insert_claim(make_claim("c", subject, predicate, obj, content_id="cnt"))
    assert warnings_of(caplog) == ([f"insert_claim: 1 claim stored without some index entries: 'c' ({reason})"]
                                   if reason else [])
    assert store.verify()["partly_indexed_claims"] == (1 if reason else 0)


def test_the_in_memory_store_indexes_long_objects_and_says_nothing(mem_store, caplog):
    with caplog.at_level(logging.WARNING, logger=LOGGER):
        assert mem_store.insert_claims_batch([make_claim("long", "a", "relates_to", LONG, content_id="cnt")]) == 1
    assert warnings_of(caplog) == []
    assert [c["claim_id"] for c in mem_store.claims_for(LONG)] == ["long"]

