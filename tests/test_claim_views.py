"""The lookups that build claim dicts straight from stored records (get_claim, claims_for,
claims_by_*_id, claims_in_range, bfs_claims) must give exactly the dicts the claim-by-claim
conversion gives (all_claims, claims_for_with_inverse): same keys, order, values, types and
payload text, under every view setting, on both backends."""
from __future__ import annotations

import pytest

from factory import make_claim, payload

AWKWARD_PAYLOADS = [
    None,
    {},
    [],
    {"b": 1, "a": [True, None, 1e300, -0.0, 0.1, 1e-7, 12345678901234567890, -1]},
    {"\u00e9": "\u2603\n\t\"\\/", "emoji": "\U0001F600", "nested": {"z": {"y": [[], {}]}, "a": 1.5}},
    "plain text",
    3.25,
]


def _tricky_claims() -> list[dict]:
    claims = []
    for i, data in enumerate(AWKWARD_PAYLOADS):
        c = make_claim(f"c{i}", "hub", "inhibits" if i % 2 else "binds", f"e{i % 3}",
                       source_id=f"src{i % 2}", timestamp=100 + i, namespace=["", "ns1", "ns\u00e9"][i % 3],
                       chain=["step", "\u00fcber", ""][: i % 4], project="" if i % 2 else None,
                       payload=None if data is None else payload(f"schema/{i}", data), expires_at=i * 7)
        c["subject"]["display_name"] = "Hub \u00e9"
        c["subject"]["external_ids"] = {"z": "1", "a": "\u00e9", "m": ""} if i % 2 else None
        c["provenance"]["labels"] = {"k2": "v", "k1": "\u2603"} if i % 3 == 0 else {}
        c["provenance"]["method"] = "nlp" if i % 2 else None
        c["provenance"]["agent_id"] = "agent-\u00df" if i == 4 else None
        claims.append(c)
    # Reached from the hub's neighbours only, for the second level of bfs_claims.
    claims.append(make_claim("far", "e1", "binds", "far-away", source_id="src0", timestamp=99))
    return claims


VIEWS = [
    ("defaults", [], False),
    ("namespace filter", ["ns1", ""], False),
    ("retracted shown", [], True),
]


@pytest.mark.parametrize("name,namespaces,include_retracted", VIEWS)
def test_lookups_built_from_records_equal_the_claim_conversion(any_store, name, namespaces, include_retracted):
    s = any_store
    assert s.insert_claims_batch(_tricky_claims()) == len(AWKWARD_PAYLOADS) + 1
    s.retract_claim("c3")
    s.set_namespace_filter(namespaces)
    s.set_include_retracted(include_retracted)

    converted = s.all_claims()
    assert converted, name
    by_id = {c["claim_id"]: c for c in converted}

    for c in converted:
        assert s.get_claim(c["claim_id"]) == c
    assert s.get_claim("missing") is None

    for entity in ["hub", "e0", "e1", "far-away", "missing"]:
        assert s.claims_for(entity) == s.claims_for_with_inverse(entity, None, None, 0.0, False), entity
        assert s.claims_for(entity, "causal", "paper", 0.5, 2) == \
            s.claims_for_with_inverse(entity, "causal", "paper", 0.5, False)[:2], entity

    for source in ["src0", "src1", "missing"]:
        assert s.claims_by_source_id(source) == \
            [c for c in converted if c["provenance"]["source_id"] == source], source
    assert s.claims_by_predicate_id("inhibits") == [c for c in converted if c["predicate"]["id"] == "inhibits"]
    assert s.claims_by_content_id("cnt-hub-binds-e0") == \
        [c for c in converted if c["content_id"] == "cnt-hub-binds-e0"]
    assert s.claims_in_range(99, 104) == sorted((c for c in converted if 99 <= c["timestamp"] <= 104),
                                                key=lambda c: c["timestamp"])

    found = s.bfs_claims("hub", 2)
    assert [d for _, d in found] == sorted(d for _, d in found)
    for claim, depth in found:
        assert claim == by_id[claim["claim_id"]]
        assert isinstance(depth, int) and depth in (1, 2)


def test_get_claim_shows_status_overrides_with_the_same_dict(any_store):
    s = any_store
    s.insert_claims_batch(_tricky_claims())
    assert s.update_claim_status("c4", "archived")
    before = next(c for c in s.all_claims() if c["claim_id"] == "c4")
    got = s.get_claim("c4")
    assert got["status"] == "archived"
    assert {**got, "status": before["status"]} == before
    assert list(got) == list(before)
