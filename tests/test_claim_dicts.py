"""Claims given as mappings: the dict a lookup returns can be inserted again, a hand-written
dict needs only the keys that identify a claim, and errors name the key path."""
import copy
import json
import types

import pytest

from zorlet_native import NativeStore

# Only the keys that identify a claim.
MINIMAL = {
    "claim_id": "c1",
    "content_id": "tp53|inhibits|mdm2",
    "subject": {"id": "tp53"},
    "predicate": {"id": "inhibits"},
    "object": {"id": "mdm2"},
    "confidence": 0.9,
    "provenance": {"source_type": "paper", "source_id": "pmid:1"},
    "timestamp": 5,
}

FULL = {
    "claim_id": "full",
    "content_id": "cnt-1",
    "subject": {"id": "tnf", "entity_type": "gene", "display_name": "TNF", "external_ids": {"hgnc": "11892"}},
    "predicate": {"id": "activates", "predicate_type": "causal"},
    "object": {"id": "nfkb1", "entity_type": "protein", "display_name": "NF-kB", "external_ids": {"uniprot": "P1"}},
    "confidence": 0.75,
    "provenance": {"source_type": "paper", "source_id": "pmid:7", "method": "nlp", "chain": ["c0", "c1"],
                   "model_version": "m2", "organization": "org", "project": "proj", "agent_id": "agent",
                   "source_version": "v3", "labels": {"k": "v"}},
    "payload": {"schema_ref": "dose/v1", "data_json": '{"a":[true,null],"big":18446744073709551615,"b":1.5}'},
    "timestamp": -5,
    "status": "disputed",
    "namespace": "bio",
    "expires_at": 99,
}


def with_change(path, value=None, delete=False):
    """MINIMAL with the key at the dotted `path` set to `value` or deleted."""
    claim = copy.deepcopy(MINIMAL)
    *parents, last = path.split(".")
    at = claim
    for key in parents:
        at = at[key]
    if delete:
        del at[last]
    else:
        at[last] = value
    return claim


@pytest.fixture(params=["lmdb", "memory"])
def other(request, tmp_path):
    s = NativeStore(str(tmp_path / "copy")) if request.param == "lmdb" else NativeStore.in_memory()
    yield s
    s.close()


def test_a_returned_claim_copies_exactly_into_another_store(any_store, other):
    assert any_store.insert_claim(FULL) is True
    original = any_store.get_claim("full")
    assert original["payload"]["data_json"] == '{"a":[true,null],"b":1.5,"big":18446744073709551615}'
    assert other.insert_claim(original) is True
    assert other.get_claim("full") == original


def test_returned_claims_copy_through_a_batch(any_store, other):
    any_store.insert_claims_batch([FULL, MINIMAL, {**MINIMAL, "claim_id": "c2", "status": "tombstoned"}])
    any_store.set_include_retracted(True)
    claims = any_store.all_claims()
    assert other.insert_claims_batch(claims) == 3
    other.set_include_retracted(True)
    assert other.all_claims() == claims


def test_missing_keys_take_the_claim_defaults(any_store):
    assert any_store.insert_claim(MINIMAL) is True
    assert any_store.get_claim("c1") == {
        "claim_id": "c1", "content_id": "tp53|inhibits|mdm2",
        "subject": {"id": "tp53", "entity_type": "", "display_name": "", "external_ids": {}},
        "predicate": {"id": "inhibits", "predicate_type": ""},
        "object": {"id": "mdm2", "entity_type": "", "display_name": "", "external_ids": {}},
        "confidence": 0.9,
        "provenance": {"source_type": "paper", "source_id": "pmid:1", "method": None, "chain": [],
                       "model_version": None, "organization": None, "project": None, "agent_id": None,
                       "source_version": None, "labels": {}},
        "payload": None, "timestamp": 5, "status": "active", "namespace": "", "expires_at": 0,
    }


REQUIRED = ["claim_id", "content_id", "subject.id", "predicate.id", "object.id", "confidence",
            "provenance.source_type", "provenance.source_id", "timestamp",
            # the containers of required keys
            "subject", "predicate", "object", "provenance"]


@pytest.mark.parametrize("path", REQUIRED)
def test_every_missing_required_key_is_named(any_store, path):
    with pytest.raises(AttributeError, match=f"^missing required key '{path}'$"):
        any_store.insert_claim(with_change(path, delete=True))
    with pytest.raises(AttributeError, match=f"'{path}'"):
        any_store.insert_claims_batch([MINIMAL, with_change(path, delete=True)])
    assert any_store.count_claims() == 0


# (key path, value, exception, start of its message)
WRONG = [
    ("claim_id", 5, TypeError, "claim_id: expected str, got int"),
    ("provenance.source_id", 7, TypeError, "provenance.source_id: expected str, got int"),
    ("subject.entity_type", None, TypeError, "subject.entity_type: expected str, got NoneType"),
    ("predicate.predicate_type", b"causal", TypeError, "predicate.predicate_type: expected str, got bytes"),
    ("confidence", "high", TypeError, "confidence: "),
    ("timestamp", 1.5, TypeError, "timestamp: "),
    ("timestamp", 2**63, OverflowError, "timestamp: "),
    ("subject", "tp53", AttributeError, "subject: expected a mapping, got str"),
    ("provenance", types.SimpleNamespace(source_type="paper", source_id="x"), AttributeError,
     "provenance: expected a mapping, got types.SimpleNamespace"),
    ("payload", "text", AttributeError, "payload: expected a mapping or None, got str"),
    ("payload", {"data_json": 5}, TypeError, "payload.data_json: expected str, got int"),
    ("payload", {"schema_ref": 5, "data": 1}, TypeError, "payload.schema_ref: expected str, got int"),
    ("payload", {"data": {1, 2}}, TypeError, "payload.data: Object of type set is not JSON serializable"),
    ("status", 0, AttributeError, "status: expected a status name or a mapping, got int"),
    ("status", {"value": 0}, TypeError, "status.value: expected str, got int"),
    ("status", "Active", ValueError, "invalid claim status: unknown ClaimStatus: Active"),
    ("status", "retracted", ValueError, "invalid claim status: unknown ClaimStatus: retracted"),
]


@pytest.mark.parametrize("path, value, error, text", WRONG, ids=[f"{w[0]}={w[1]!r}" for w in WRONG])
def test_wrong_types_name_the_key_path(any_store, path, value, error, text):
    with pytest.raises(error) as info:
        any_store.insert_claim(with_change(path, value))
    assert str(info.value).startswith(text)
    assert any_store.count_claims() == 0


@pytest.mark.parametrize("status", ["verified", {"value": "verified"}])
def test_status_is_a_name_or_a_mapping_with_its_value(any_store, status):
    assert any_store.insert_claim({**MINIMAL, "status": status}) is True
    assert any_store.get_claim("c1")["status"] == "verified"


@pytest.mark.parametrize("payload, data_json", [
    ({"schema_ref": "s", "data": {"b": 1, "a": [True, None]}}, '{"a":[true,null],"b":1}'),
    ({"schema_ref": "s", "data_json": '{ "b": 1, "a": [true, null] }'}, '{"a":[true,null],"b":1}'),
    ({"schema_ref": "s", "data": "text"}, '"text"'),
    ({"schema_ref": "s", "data_json": '"text"'}, '"text"'),
    ({"schema_ref": "s"}, "null"),
    ({"data": 2**64 - 1}, "18446744073709551615"),
])
def test_payload_data_or_its_json_text_store_the_same(any_store, payload, data_json):
    assert any_store.insert_claim({**MINIMAL, "payload": payload}) is True
    got = any_store.get_claim("c1")["payload"]
    assert got == {"schema_ref": payload.get("schema_ref", ""), "data_json": data_json}


@pytest.mark.parametrize("payload, text", [
    ({"schema_ref": "s", "data_json": "{not json"}, "invalid payload JSON: "),
    ({"schema_ref": "s", "data_json": "NaN"}, "invalid payload JSON: "),
    ({"schema_ref": "s", "data": float("nan")}, "invalid payload JSON: "),
    ({"schema_ref": "s", "data": 1, "data_json": "1"}, "payload: give either 'data' or 'data_json', not both"),
])
def test_bad_payload_text_is_a_value_error(any_store, payload, text):
    with pytest.raises(ValueError) as info:
        any_store.insert_claim({**MINIMAL, "payload": payload})
    assert str(info.value).startswith(text)
    assert any_store.count_claims() == 0


def test_any_mapping_reads_as_a_claim(any_store):
    claim = types.MappingProxyType({**MINIMAL, "subject": types.MappingProxyType(MINIMAL["subject"])})
    assert any_store.insert_claim(claim) is True
    assert any_store.get_claim("c1")["subject"]["id"] == "tp53"


def test_a_mapping_inside_an_attribute_object_is_not_read(any_store):
    claim = types.SimpleNamespace(**{**MINIMAL, "payload": None, "status": types.SimpleNamespace(value="active")})
    with pytest.raises(AttributeError, match="'dict' object has no attribute 'id'"):
        any_store.insert_claim(claim)
    assert any_store.count_claims() == 0


def test_lists_of_claims_keep_every_text_of_every_claim(any_store):
    # One lookup builds all its dicts together, sharing the str of texts that
    # repeat; texts that differ, that collide or that are too long to share
    # must still come back exactly as stored, claim by claim.
    long_text = "x" * 300
    payloads = [None, {"schema_ref": "s", "data": {"z": "é😀", "a": [2**64 - 1, -2**63, 0.1, 1e300, {"b": None}]}},
                {"schema_ref": "s", "data": [1.5, "ü", {"k": {"j": [True, False]}}]}]
    claims = []
    for i in range(1200):
        claim = copy.deepcopy(FULL)
        claim.update(claim_id=f"c{i}", content_id=f"cnt-{i % 7}", confidence=i / 1200, timestamp=i,
                     namespace=["", "bio", "chém"][i % 3], status=["active", "verified"][i % 2])
        claim["subject"] = {"id": "hub", "entity_type": "gene", "display_name": ["Hub", "HÜB", long_text][i % 3],
                            "external_ids": {} if i % 4 else {"hgnc": f"h{i % 5}", long_text: "é"}}
        claim["object"] = {"id": f"o{i % 600}", "entity_type": ["gene", "protein"][i % 2],
                           "display_name": f"O{i % 600}", "external_ids": {}}
        claim["predicate"] = {"id": ["binds", "activates", long_text][i % 3], "predicate_type": "relation"}
        claim["provenance"] = {"source_type": "paper", "source_id": f"pmid:{i}", "method": [None, "nlp"][i % 2],
                               "chain": [f"c{i % 3}", "c1"], "model_version": None, "organization": "org",
                               "project": None, "agent_id": long_text if i % 5 == 0 else None,
                               "source_version": "v", "labels": {"k": f"v{i % 3}"} if i % 2 else {}}
        claim["payload"] = payloads[i % 3]
        claims.append(claim)
    any_store.insert_claims_batch(claims)

    listed = sorted(any_store.claims_for("hub"), key=lambda d: int(d["claim_id"][1:]))
    assert [d["claim_id"] for d in listed] == [c["claim_id"] for c in claims]
    for got, given in zip(listed, claims):
        assert got == any_store.get_claim(given["claim_id"])
        assert {k: v for k, v in got.items() if k != "payload"} == \
            {k: v for k, v in given.items() if k != "payload"}
        if given["payload"] is None:
            assert got["payload"] is None
        else:
            assert json.loads(got["payload"]["data_json"]) == given["payload"]["data"]
