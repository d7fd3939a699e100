"""Values no store keeps, refused before anything is stored, on both backends: non-finite
confidences, booleans as confidences, payloads nested past the depth limit; and external ids that
are not a JSON object of strings, which give the entity none and refuse nothing."""
import math

import pyarrow as pa
import pytest

from factory import make_claim

DEPTH_LIMIT = 2048


def nested(depth):
    return {"schema_ref": "s", "data_json": "[" * depth + "]" * depth}


BAD_VALUES = [
    ("nan", {"confidence": math.nan}, ValueError, "confidence must be a finite number, got nan"),
    ("inf", {"confidence": math.inf}, ValueError, "confidence must be a finite number, got inf"),
    ("-inf", {"confidence": -math.inf}, ValueError, "confidence must be a finite number, got -inf"),
    ("True", {"confidence": True}, TypeError, "confidence: expected float, got bool"),
    ("False", {"confidence": False}, TypeError, "confidence: expected float, got bool"),
    ("deep", {"payload": nested(DEPTH_LIMIT + 1)}, ValueError, "payload: data nests deeper than 2048 levels"),
    ("very deep", {"payload": nested(100_000)}, ValueError, "payload: data nests deeper than 2048 levels"),
]


@pytest.mark.parametrize("change,error,text", [c[1:] for c in BAD_VALUES], ids=[c[0] for c in BAD_VALUES])
def test_insert_claim_refuses_value_and_stores_nothing(any_store, change, error, text):
    with pytest.raises(error, match=text):
        any_store.insert_claim({**make_claim("bad"), **change})
    assert any_store.count_claims() == 0 and any_store.get_claim("bad") is None


@pytest.mark.parametrize("change", [c[1] for c in BAD_VALUES if c[2] is ValueError],
                         ids=[c[0] for c in BAD_VALUES if c[2] is ValueError])
def test_batch_refuses_the_claim_and_stores_the_rest(any_store, change, capfd):
    claims = [make_claim("a"), {**make_claim("bad"), **change}, make_claim("b")]
    assert any_store.insert_claims_batch(claims) == 2
    assert {c["claim_id"] for c in any_store.all_claims()} == {"a", "b"}
    assert "write_claim failed: ValidationError: claim bad: " in capfd.readouterr().err


def test_batch_with_a_boolean_confidence_is_a_type_error(any_store):
    with pytest.raises(TypeError, match="confidence: expected float, got bool"):
        any_store.insert_claims_batch([make_claim("a"), make_claim("bad", confidence=True)])
    assert any_store.count_claims() == 0


@pytest.mark.parametrize("confidence", [-1.0, 5, 1e300, -0.0])
def test_finite_confidence_outside_unit_range_is_kept(any_store, confidence):
    assert any_store.insert_claim(make_claim("c", confidence=confidence))
    assert any_store.get_claim("c")["confidence"] == confidence


def test_payload_at_the_depth_limit_round_trips(any_store):
    assert any_store.insert_claim({**make_claim("d"), "payload": nested(DEPTH_LIMIT)})
    for claims in (any_store.claims_for("a"), any_store.all_claims(), [any_store.get_claim("d")]):
        assert claims[0]["payload"]["data_json"] == "[" * DEPTH_LIMIT + "]" * DEPTH_LIMIT
    assert pa.table(any_store.arrow_claims()).num_rows == 1


BULK_ROW = ("a", "b", "r1", "cnt-1", "relates_to", "relation", 0.5, "paper", "pmid:1", 0, 0, 0, 0, 0, 1000)


@pytest.mark.parametrize("confidence,error,text", [
    (math.nan, ValueError, "claim row 1: confidence must be a finite number, got nan"),
    (-math.inf, ValueError, "claim row 1: confidence must be a finite number, got -inf"),
    (True, TypeError, "confidence: expected float, got bool"),
])
def test_insert_bulk_names_the_row_and_stores_nothing(any_store, confidence, error, text):
    bad = BULK_ROW[:2] + ("r2",) + BULK_ROW[3:6] + (confidence,) + BULK_ROW[7:]
    with pytest.raises(error, match=text):
        any_store.insert_bulk({"a": ("gene", "A", "{}")}, [BULK_ROW, bad], 1)
    assert any_store.count_claims() == 0 and any_store.count_entities() == 0


@pytest.mark.parametrize("confidence", [math.nan, math.inf])
def test_insert_arrow_names_the_row_and_stores_nothing(any_store, tmp_path, confidence):
    from zorlet_native import NativeStore
    source = NativeStore.in_memory()
    source.insert_claims_batch([make_claim(f"c{i}") for i in range(3)])
    table = pa.table(source.arrow_claims())
    column = table.schema.get_field_index("confidence")
    table = table.set_column(column, "confidence", pa.array([0.5, confidence, 0.5], pa.float64()))
    with pytest.raises(ValueError, match="column 'confidence', row 1: confidence must be a finite number"):
        any_store.insert_arrow(table)
    assert any_store.count_claims() == 0


@pytest.mark.parametrize("ext", ["{nope", "[1, 2]", '{"pmid": 5}', "null"])
@pytest.mark.parametrize("call", ["upsert_entities_batch", "insert_bulk"])
def test_invalid_external_ids_json_gives_the_entity_none_and_stores_the_rest(any_store, ext, call):
    table = {"e0": ("gene", "Fine", '{"hgnc": "1"}'), "e1": ("gene", "Bad", ext)}
    if call == "insert_bulk":
        assert any_store.insert_bulk(table, [BULK_ROW], 1) == 1
    else:
        assert any_store.upsert_entities_batch(table, 1) == 2
    assert any_store.get_entity("e1")["external_ids"] == {} and any_store.get_entity("e1")["name"] == "Bad"
    assert any_store.get_entity("e0")["external_ids"] == {"hgnc": "1"}


@pytest.mark.parametrize("ext", ["", "{}", '{"hgnc": "1"}'])
def test_valid_external_ids_json_is_stored(any_store, ext):
    assert any_store.upsert_entities_batch({"e1": ("gene", "One", ext)}, 1) == 1
    assert any_store.get_entity("e1")["external_ids"] == ({"hgnc": "1"} if "hgnc" in ext else {})
