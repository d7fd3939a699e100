"""Arrow streams out (arrow_claims, arrow_entities) and in (insert_arrow), checked against the dict API."""
import json

import pytest

import zorlet_native
from factory import make_claim, payload, replace

pa = pytest.importorskip("pyarrow")
pl = pytest.importorskip("polars")
duckdb = pytest.importorskip("duckdb")

TEXT_MAP = pa.map_(pa.string(), pa.string())
CLAIM_SCHEMA = pa.schema(
    [pa.field(name, pa.string(), nullable=False) for name in
     ("claim_id", "content_id", "subject_id", "subject_type", "subject_name")]
    + [pa.field("subject_external_ids", TEXT_MAP, nullable=False)]
    + [pa.field(name, pa.string(), nullable=False) for name in
       ("predicate_id", "predicate_type", "object_id", "object_type", "object_name")]
    + [pa.field("object_external_ids", TEXT_MAP, nullable=False),
       pa.field("confidence", pa.float64(), nullable=False),
       pa.field("source_type", pa.string(), nullable=False),
       pa.field("source_id", pa.string(), nullable=False),
       pa.field("method", pa.string()),
       pa.field("chain", pa.list_(pa.string()), nullable=False)]
    + [pa.field(name, pa.string()) for name in
       ("model_version", "organization", "project", "agent_id", "source_version")]
    + [pa.field("labels", TEXT_MAP, nullable=False),
       pa.field("payload_schema", pa.string()),
       pa.field("payload_json", pa.string()),
       pa.field("timestamp", pa.int64(), nullable=False),
       pa.field("status", pa.string(), nullable=False),
       pa.field("namespace", pa.string(), nullable=False),
       pa.field("expires_at", pa.int64(), nullable=False)])
ENTITY_SCHEMA = pa.schema([pa.field("id", pa.string(), nullable=False), pa.field("name", pa.string(), nullable=False),
                           pa.field("entity_type", pa.string(), nullable=False),
                           pa.field("external_ids", TEXT_MAP, nullable=False),
                           pa.field("claim_count", pa.uint64(), nullable=False)])
REQUIRED = ["claim_id", "content_id", "subject_id", "predicate_id", "object_id", "confidence", "source_type",
            "source_id", "timestamp"]


def row_of(claim):
    """The Arrow row arrow_claims() gives for one claim dict."""
    s, p, o, prov, pay = claim["subject"], claim["predicate"], claim["object"], claim["provenance"], claim["payload"]
    return {"claim_id": claim["claim_id"], "content_id": claim["content_id"],
            "subject_id": s["id"], "subject_type": s["entity_type"], "subject_name": s["display_name"],
            "subject_external_ids": s["external_ids"], "predicate_id": p["id"], "predicate_type": p["predicate_type"],
            "object_id": o["id"], "object_type": o["entity_type"], "object_name": o["display_name"],
            "object_external_ids": o["external_ids"], "confidence": claim["confidence"],
            **{k: prov[k] for k in ("source_type", "source_id", "method", "chain", "model_version", "organization",
                                    "project", "agent_id", "source_version", "labels")},
            "payload_schema": pay and pay["schema_ref"], "payload_json": pay and pay["data_json"],
            "timestamp": claim["timestamp"], "status": claim["status"], "namespace": claim["namespace"],
            "expires_at": claim["expires_at"]}


def rows(table):
    """to_pylist() with maps as dicts, as the claim dicts hold them."""
    out = table.to_pylist()
    for r in out:
        for k, v in r.items():
            if isinstance(v, list) and v and isinstance(v[0], tuple):
                r[k] = dict(v)
            elif isinstance(v, list) and k != "chain":
                r[k] = {}
    return out


def fill(store):
    """A dozen claims covering every column kind, two namespaces and one retracted claim."""
    claims = [make_claim(f"c{i:02d}", f"e{i % 4}", ["causes", "binds", "same_as"][i % 3], f"e{(i + 1) % 5}",
                         confidence=i / 12, timestamp=1000 + i, source_id=f"src{i % 3}",
                         namespace="ns-b" if i % 4 == 0 else "ns-a", chain=["x", "y"][: i % 3],
                         project="p" if i % 2 else None, expires_at=i * 7,
                         payload=payload("schema/v1", {"n": i, "b": [1, "two"], "a": None}) if i % 3 else None)
              for i in range(12)]
    claims[1]["subject"]["external_ids"] = {"hgnc": "1", "ncbi": "9"}
    claims[2]["subject"]["display_name"] = "Gene Two"
    claims[3]["provenance"]["labels"] = {"batch": "7"}
    claims[4]["provenance"]["method"] = "manual"
    claims[5] = replace(claims[5], status="disputed")
    assert store.insert_claims_batch(claims) == 12
    store.upsert_entities_batch({f"e{i}": ("gene", f"Gene {i}", json.dumps({"k": str(i)}) if i % 2 else "")
                                 for i in range(5)}, 1)
    store.retract_claim("c07")


@pytest.fixture
def filled(any_store):
    fill(any_store)
    return any_store


def test_claims_have_the_documented_columns_and_the_values_of_all_claims(filled):
    table = pa.table(filled.arrow_claims())
    assert table.schema == CLAIM_SCHEMA
    assert rows(table) == [row_of(c) for c in filled.all_claims()]


def test_entities_have_the_documented_columns_and_the_values_of_list_entities(filled):
    table = pa.table(filled.arrow_entities())
    assert table.schema == ENTITY_SCHEMA
    assert rows(table) == filled.list_entities()


@pytest.mark.parametrize("namespaces, include_retracted", [([], False), (["ns-a"], False), (["ns-b"], True),
                                                           ([], True)])
def test_visibility_follows_the_view_settings(filled, namespaces, include_retracted):
    filled.set_namespace_filter(namespaces)
    filled.set_include_retracted(include_retracted)
    ids = pa.table(filled.arrow_claims()).column("claim_id").to_pylist()
    assert ids == [c["claim_id"] for c in filled.all_claims()]


@pytest.mark.parametrize("batch_size", [1, 7, None])
def test_batches_hold_at_most_batch_size_rows_and_cover_every_claim(filled, batch_size):
    stream = filled.arrow_claims() if batch_size is None else filled.arrow_claims(batch_size=batch_size)
    batches = list(pa.RecordBatchReader.from_stream(stream))
    expected = [c["claim_id"] for c in filled.all_claims()]
    assert all(0 < b.num_rows <= (batch_size or 65536) for b in batches)
    assert len(batches) == -(-len(expected) // (batch_size or 65536))
    assert [i for b in batches for i in b.column("claim_id").to_pylist()] == expected


@pytest.mark.parametrize("nulls", [{0}, {11, 18}, {8, 9}, {15}])
def test_an_optional_column_marks_exactly_its_nulls_wherever_the_first_one_comes(any_store, nulls):
    # A column holds no validity bits until its first null: the rows before it, whole bytes and a part
    # byte of them, must then read as values.
    any_store.insert_claims_batch([make_claim(f"n{i:02d}", project=None if i in nulls else f"p{i}")
                                   for i in range(19)])
    table = pa.table(any_store.arrow_claims(columns=["project", "claim_id"]))
    assert table.column("project").to_pylist() == [None if i in nulls else f"p{i}" for i in range(19)]
    assert table.column("project").null_count == len(nulls)


def test_round_trip_through_arrow_gives_the_same_claims(filled, tmp_path):
    filled.set_include_retracted(True)
    for target in (zorlet_native.NativeStore.in_memory(), zorlet_native.NativeStore(str(tmp_path / "copy"))):
        target.set_include_retracted(True)
        assert target.insert_arrow(filled.arrow_claims(batch_size=5)) == 12
        assert target.all_claims() == filled.all_claims()
        assert target.insert_arrow(filled.arrow_claims()) == 0  # duplicate ids are skipped
        target.close()


def test_polars_reads_the_stream_and_writes_it_back(filled):
    df = pl.DataFrame(filled.arrow_claims())
    assert df.columns == CLAIM_SCHEMA.names and df.height == len(filled.all_claims())
    target = zorlet_native.NativeStore.in_memory()
    assert target.insert_arrow(df) == df.height  # polars hands out string_view and large_list columns
    assert target.all_claims() == filled.all_claims()


def test_duckdb_group_by_matches_predicate_counts(filled):
    filled.set_include_retracted(True)
    claims = filled.arrow_claims()
    grouped = dict(duckdb.sql("SELECT predicate_id, count(*) FROM claims GROUP BY predicate_id").fetchall())
    assert grouped == filled.predicate_counts()


def minimal(n=3, **columns):
    """A table of the required columns, n rows, with columns replaced or added."""
    data = {"claim_id": [f"m{i}" for i in range(n)], "content_id": ["h"] * n, "subject_id": ["a"] * n,
            "predicate_id": ["binds"] * n, "object_id": ["b"] * n, "confidence": [0.5] * n,
            "source_type": ["paper"] * n, "source_id": ["s"] * n, "timestamp": [7] * n}
    data.update(columns)
    return pa.table({k: v for k, v in data.items() if v is not None})


def test_missing_optional_columns_take_the_claim_defaults(any_store):
    assert any_store.insert_arrow(minimal(1)) == 1
    claim = any_store.get_claim("m0")
    assert claim["subject"] == {"id": "a", "entity_type": "", "display_name": "", "external_ids": {}}
    assert claim["provenance"]["method"] is None and claim["provenance"]["chain"] == []
    assert (claim["payload"], claim["status"], claim["namespace"], claim["expires_at"]) == (None, "active", "", 0)


ACCEPTED_INPUTS = {
    # name: (columns given, the values arrow_claims() gives back for rows m0 and m1)
    "large_utf8 and large_list": (dict(subject_id=pa.array(["a", "b"], pa.large_string()),
                                       chain=pa.array([["x"], []], pa.large_list(pa.large_string()))),
                                  {"subject_id": ["a", "b"], "chain": [["x"], []]}),
    "string_view": (dict(subject_id=pa.array(["a-long-identifier-past-twelve", "b"], pa.string_view())),
                    {"subject_id": ["a-long-identifier-past-twelve", "b"]}),
    "dictionary strings": (dict(status=pa.array(["disputed", "active"]).dictionary_encode()),
                           {"status": ["disputed", "active"]}),
    "int32 timestamp, float32 confidence": (dict(timestamp=pa.array([5, 6], pa.int32()),
                                                 confidence=pa.array([0.25, 1.0], pa.float32())),
                                            {"timestamp": [5, 6], "confidence": [0.25, 1.0]}),
    "timestamps of any unit, as whole seconds": (
        dict(timestamp=pa.array([1_700_000_000_999, -1], pa.timestamp("ms")),
             expires_at=pa.array([1_800_000_000_000_000_000, 0], pa.timestamp("ns", tz="UTC"))),
        {"timestamp": [1_700_000_000, -1], "expires_at": [1_800_000_000, 0]}),
    "maps as lists of key/value structs, empty lists of null": (
        dict(labels=pa.array([[{"key": "k", "value": "v"}], []],
                             pa.list_(pa.struct([("key", pa.large_string()), ("value", pa.large_string())]))),
             subject_external_ids=pa.array([[], []], pa.list_(pa.null())),
             chain=pa.array([[], []], pa.list_(pa.null()))),
        {"labels": [{"k": "v"}, {}], "subject_external_ids": [{}, {}], "chain": [[], []]}),
    "nulls in optional columns": (dict(method=pa.array([None, "m"]), payload_schema=pa.array([None, "s"]),
                                       payload_json=pa.array([None, '{"z": 1, "a": 2.5}']),
                                       labels=pa.array([None, [("k", "v")]], TEXT_MAP)),
                                  {"method": [None, "m"], "payload_schema": [None, "s"],
                                   "payload_json": [None, '{"a":2.5,"z":1}'], "labels": [{}, {"k": "v"}]}),
}


@pytest.mark.parametrize("columns, expected", ACCEPTED_INPUTS.values(), ids=ACCEPTED_INPUTS.keys())
def test_accepted_arrow_types_read_as_their_values(any_store, columns, expected):
    assert any_store.insert_arrow(minimal(2, **columns)) == 2
    back = {r["claim_id"]: r for r in rows(pa.table(any_store.arrow_claims()))}
    assert {name: [back[i][name] for i in ("m0", "m1")] for name in expected} == expected


def test_a_sliced_table_reads_from_its_offset(any_store):
    assert any_store.insert_arrow(minimal(5).slice(2, 2)) == 2
    assert sorted(c["claim_id"] for c in any_store.all_claims()) == ["m2", "m3"]


BAD_INPUTS = [
    # (input, exception, every text the message must hold)
    (42, TypeError, ["__arrow_c_stream__"]),
    ([{"claim_id": "x"}], TypeError, ["__arrow_c_stream__"]),
    (minimal(source_id=None), ValueError, ["'source_id'", "missing"]),
    (minimal(confidence=["high"] * 3), ValueError, ["'confidence'", "float64"]),
    (minimal(timestamp=[1.5] * 3), ValueError, ["'timestamp'", "integer"]),
    (minimal(labels=[["a"]] * 3), ValueError, ["'labels'", "map"]),
    (minimal(claim_id=["m0", None, "m2"]), ValueError, ["'claim_id'", "row 1", "null"]),
    (minimal(confidence=[0.1, 0.2, None]), ValueError, ["'confidence'", "row 2", "null"]),
    (minimal(status=["active", "active", "retracted"]), ValueError,
     ["'status'", "row 2", "invalid claim status: unknown ClaimStatus: retracted"]),
    (minimal(payload_json=["{}", "{nope", "{}"]), ValueError, ["'payload_json'", "row 1", "invalid payload JSON"]),
    (minimal(payload_json=["{}", "{}", "[333e66666666]"]), ValueError,
     ["'payload_json'", "row 2", "invalid payload JSON"]),
    (minimal(timestamp=pa.array([1, 2, 2 ** 63], pa.uint64())), ValueError, ["'timestamp'", "row 2", "range"]),
    # Types are named in Arrow's words, never in their C format strings.
    (minimal(confidence=pa.array([1, 2, 3], pa.uint16())), ValueError, ["'confidence'", "Arrow type uint16;"]),
    (minimal(claim_id=pa.array([1, 2, 3], pa.timestamp("ms"))), ValueError, ["'claim_id'", "timestamp[ms]"]),
    (minimal(timestamp=pa.array([1, 2, 3], pa.date32())), ValueError, ["'timestamp'", "date32[day]"]),
    (minimal(labels=pa.array([["a"]] * 3, pa.list_(pa.string()))), ValueError, ["'labels'", "list<string>"]),
]


@pytest.mark.parametrize("data, error, texts", BAD_INPUTS)
def test_bad_input_raises_a_clear_error_and_writes_nothing(any_store, data, error, texts):
    with pytest.raises(error) as e:
        any_store.insert_arrow(data)
    assert all(t in str(e.value) for t in texts), str(e.value)
    assert any_store.count_claims() == 0


def test_a_bad_row_leaves_earlier_chunks_committed_and_nothing_of_its_own(any_store):
    n = 100_003
    status = pa.array(["active"] * (n - 1) + ["bogus"])
    table = minimal(n, status=status)
    with pytest.raises(ValueError) as e:
        any_store.insert_arrow(table.to_reader(max_chunksize=30_000))
    assert f"row {n - 1}" in str(e.value) and "100000 rows written before this chunk" in str(e.value)
    assert any_store.count_claims() == 100_000


def test_a_failing_stream_leaves_earlier_chunks_committed_and_says_where_it_failed(any_store):
    tables = [minimal(30_000, claim_id=[f"t{t}-{i}" for i in range(30_000)]) for t in range(4)]

    def batches():
        for table in tables:
            yield from table.to_batches()
        raise RuntimeError("producer gave up")

    with pytest.raises(ValueError) as e:
        any_store.insert_arrow(pa.RecordBatchReader.from_batches(tables[0].schema, batches()))
    message = str(e.value)
    assert "failed after row 120000" in message and "producer gave up" in message, message
    assert "(100000 rows written before it)" in message, message
    assert any_store.count_claims() == 100_000


def test_bulk_load_mode_is_respected(store):
    store.set_bulk_load_mode(True)
    assert store.insert_arrow(minimal(3, predicate_type=["relation"] * 3)) == 3
    store.set_bulk_load_mode(False)
    assert store.stats()["predicate_types"] == {}  # the counters were skipped
    store.rebuild_counters()
    assert store.stats()["predicate_types"] == {"relation": 3}


def test_a_stream_is_read_once(filled):
    stream = filled.arrow_claims()
    assert pa.table(stream).num_rows > 0
    with pytest.raises(RuntimeError, match="already read"):
        pa.table(stream)


def test_a_stream_reads_the_snapshot_of_its_making(filled):
    """Writes made after arrow_claims()/arrow_entities(), before or between batches, are not in the stream."""
    claims, entities = [c["claim_id"] for c in filled.all_claims()], filled.list_entities()
    claim_reader = pa.RecordBatchReader.from_stream(filled.arrow_claims(batch_size=4))
    entity_stream = filled.arrow_entities(batch_size=2)
    filled.insert_claim(make_claim("late1", "e0", "binds", "fresh1"))
    first = claim_reader.read_next_batch()
    filled.insert_claims_batch([make_claim(f"late{i}", "e1", "binds", f"fresh{i}") for i in range(2, 40)])
    filled.upsert_entity("fresh-entity", "gene", "Fresh")
    assert first.column("claim_id").to_pylist() + claim_reader.read_all().column("claim_id").to_pylist() == claims
    assert rows(pa.table(entity_stream)) == entities  # no new entity, claim counts as they were
    assert len(filled.all_claims()) == len(claims) + 39  # the writes themselves went through


def read_half(store):
    reader = pa.RecordBatchReader.from_stream(store.arrow_claims(batch_size=2))
    reader.read_next_batch()
    return reader


def read_half_beside_a_lookup(store):
    """A stream holding its snapshot halfway while the store answers another read beside it."""
    reader = read_half(store)
    assert store.count_claims() > 0
    return reader


def release_half_read(store):
    read_half(store)


def drop_unread(store):
    store.arrow_entities()


def read_to_the_end_and_keep(store):
    reader = pa.RecordBatchReader.from_stream(store.arrow_claims(batch_size=5))
    reader.read_all()
    return reader


@pytest.mark.parametrize("leave_stream", [release_half_read, drop_unread, read_to_the_end_and_keep])
def test_an_ended_stream_frees_its_read_transaction(store, leave_stream):
    # reader_info()'s first number counts the reader slots ever taken: a slot
    # still held by the left stream would make the second pair take a third.
    fill(store)
    held = read_half_beside_a_lookup(store)
    slots = store.reader_info()[0]
    del held
    kept = leave_stream(store)  # noqa: F841  (alive through the check)
    held = read_half_beside_a_lookup(store)
    assert store.reader_info()[0] == slots


def test_compact_leaves_a_store_with_an_open_stream_alone(store):
    store.insert_claims_batch([make_claim(f"big{i}", source_id="bulk" if i % 10 else "keep") for i in range(3000)])
    reader = read_half(store)
    store.purge_source("bulk")  # space that compaction would reclaim
    assert store.compact() is False  # the file cannot be swapped under the stream's snapshot
    assert reader.read_all().num_rows == 3000 - 2
    del reader
    assert store.compact() is True


def test_a_stream_kept_past_close_fails_cleanly(tmp_path):
    s = zorlet_native.NativeStore(str(tmp_path / "s"))
    fill(s)
    reader = pa.RecordBatchReader.from_stream(s.arrow_claims(batch_size=2))
    unread = s.arrow_claims()
    assert reader.read_next_batch().num_rows == 2
    s.close()
    for read in (reader.read_next_batch, lambda: pa.table(unread)):
        with pytest.raises(OSError, match="store was closed while this Arrow stream was open"):
            read()


def test_a_stream_keeps_its_store_alive():
    s = zorlet_native.NativeStore.in_memory()
    fill(s)
    expected = [c["claim_id"] for c in s.all_claims()]
    stream = s.arrow_claims()
    del s
    assert pa.table(stream).column("claim_id").to_pylist() == expected


def test_insert_arrow_into_a_read_only_store_returns_zero(store_path):
    zorlet_native.NativeStore(store_path).close()
    ro = zorlet_native.NativeStore.open_read_only(store_path)
    assert ro.insert_arrow(minimal(2)) == 0
    assert ro.count_claims() == 0
    ro.close()


def test_a_read_only_store_exports(store_path):
    s = zorlet_native.NativeStore(store_path)
    fill(s)
    expected = [row_of(c) for c in s.all_claims()]
    s.close()
    ro = zorlet_native.NativeStore.open_read_only(store_path)
    assert rows(pa.table(ro.arrow_claims(batch_size=4))) == expected
    ro.close()


@pytest.mark.parametrize("kind", ["lmdb", "memory"])
def test_a_pandas_round_trip_loads_back_equal(filled, tmp_path, kind):
    pytest.importorskip("pandas")
    filled.set_include_retracted(True)
    table = pa.Table.from_pandas(pa.table(filled.arrow_claims()).to_pandas())
    target = zorlet_native.NativeStore(tmp_path / "t") if kind == "lmdb" else zorlet_native.NativeStore.in_memory()
    assert target.insert_arrow(table) == filled.count_claims()
    target.set_include_retracted(True)
    assert target.all_claims() == filled.all_claims()


# ---- Lookups as streams: selectors, filters, projection ----

SUMMARY = ["claim_id", "namespace", "subject_id", "subject_type", "object_id", "object_type", "predicate_id",
           "source_id", "confidence"]


def fill_for_lookups(store):
    """fill() (one alias group over e0..e4), plus an entity of its own with claims of two source types and a
    negative timestamp."""
    fill(store)
    store.insert_claims_batch([make_claim(f"s{i}", "solo", ["causes", "binds"][i % 2], f"o{i % 3}",
                                          source_type=["paper", "db"][i % 3 == 0], source_id=f"src{i % 2}",
                                          confidence=(i % 5) / 4, timestamp=-5 + i, content_id=f"k{i % 2}")
                               for i in range(9)])
    store.retract_claim("s4")


def kept(claims, predicate_type=None, source_type=None, min_confidence=0.0):
    """claims_for's filters applied to another lookup's dicts."""
    return [c for c in claims if (predicate_type is None or c["predicate"]["predicate_type"] == predicate_type)
            and (source_type is None or c["provenance"]["source_type"] == source_type)
            and (not min_confidence or c["confidence"] >= min_confidence)]


# (stream keywords, the dict lookup whose rows it must hold)
LOOKUPS = {
    "all": ({}, lambda s: s.all_claims()),
    "entity": ({"entity_id": "SOLO"}, lambda s: s.claims_for("SOLO")),
    "entity, alias group": ({"entity_id": "e1"}, lambda s: s.claims_for("e1")),
    "entity, filters": ({"entity_id": "solo", "predicate_type": "causal", "source_type": "paper",
                         "min_confidence": 0.5},
                        lambda s: s.claims_for("solo", predicate_type="causal", source_type="paper",
                                               min_confidence=0.5)),
    "entity, confidence only": ({"entity_id": "e2", "min_confidence": 0.4},
                                lambda s: s.claims_for("e2", min_confidence=0.4)),
    "source": ({"source_id": "src1"}, lambda s: s.claims_by_source_id("src1")),
    "source, filters": ({"source_id": "src0", "source_type": "db", "min_confidence": 0.2},
                        lambda s: kept(s.claims_by_source_id("src0"), source_type="db", min_confidence=0.2)),
    "content": ({"content_id": "k1"}, lambda s: s.claims_by_content_id("k1")),
    "predicate": ({"predicate_id": "binds"}, lambda s: s.claims_by_predicate_id("binds")),
    "predicate, type filter": ({"predicate_id": "causes", "predicate_type": "causal"},
                               lambda s: kept(s.claims_by_predicate_id("causes"), predicate_type="causal")),
    "time window": ({"min_timestamp": -3, "max_timestamp": 1004}, lambda s: s.claims_in_range(-3, 1004)),
    "time window, open below": ({"max_timestamp": 0}, lambda s: s.claims_in_range(-2**63, 0)),
    "time window, open above": ({"min_timestamp": 1009, "min_confidence": 0.5},
                                lambda s: kept(s.claims_in_range(1009, 2**63 - 1), min_confidence=0.5)),
    "no selector, filters": ({"source_type": "db"}, lambda s: kept(s.all_claims(), source_type="db")),
}


@pytest.mark.parametrize("kwargs, lookup", LOOKUPS.values(), ids=LOOKUPS.keys())
def test_each_selector_streams_the_rows_of_its_lookup(any_store, kwargs, lookup):
    fill_for_lookups(any_store)
    for namespaces, include_retracted in (([], False), (["ns-a", ""], True)):
        any_store.set_namespace_filter(namespaces)
        any_store.set_include_retracted(include_retracted)
        expected = [row_of(c) for c in lookup(any_store)]
        assert rows(pa.table(any_store.arrow_claims(batch_size=2, **kwargs))) == expected
        # The summary columns alone (read from the summaries where they are stored), in another order.
        summary = pa.table(any_store.arrow_claims(columns=SUMMARY[::-1], **kwargs))
        assert summary.column_names == SUMMARY[::-1]
        assert summary.to_pylist() == [{k: r[k] for k in SUMMARY[::-1]} for r in expected]


@pytest.mark.parametrize("columns", [["timestamp", "claim_id", "labels"], ["payload_json"], ["confidence"],
                                     ["status", "object_id", "chain", "subject_external_ids"]])
def test_projection_holds_just_the_asked_columns_in_their_order(filled, columns):
    table = pa.table(filled.arrow_claims(columns=columns, source_id="src1"))
    assert table.schema == pa.schema([CLAIM_SCHEMA.field(c) for c in columns])
    assert rows(table) == [{k: row_of(c)[k] for k in columns} for c in filled.claims_by_source_id("src1")]


def test_summary_columns_of_claims_written_without_summaries(store):
    """Bulk-load mode skips the summaries: those claims are read whole instead."""
    store.set_bulk_load_mode(True)
    store.insert_claims_batch([make_claim(f"b{i}", "hub", "binds", f"t{i}", source_id="bulk") for i in range(5)])
    store.set_bulk_load_mode(False)
    store.insert_claim(make_claim("late", "hub", "binds", "t9", source_id="bulk"))
    table = pa.table(store.arrow_claims(columns=["claim_id", "object_id"], entity_id="hub"))
    assert table.to_pylist() == [{"claim_id": c["claim_id"], "object_id": c["object"]["id"]}
                                 for c in store.claims_for("hub")]


@pytest.mark.parametrize("kwargs, texts", [
    ({"entity_id": "e1", "source_id": "src1"}, ["entity_id", "source_id"]),
    ({"content_id": "k", "min_timestamp": 1}, ["content_id", "min_timestamp"]),
    ({"max_timestamp": 1, "predicate_id": "binds"}, ["predicate_id", "max_timestamp"]),
    ({"columns": ["claim_id", "nope"]}, ["'nope'", "claim_id, content_id", "expires_at"]),
    ({"columns": ["source_id", "claim_id", "source_id"]}, ["'source_id'", "twice", "claim_id, content_id"]),
])
def test_bad_selections_raise_a_clear_error(any_store, kwargs, texts):
    with pytest.raises(ValueError) as e:
        any_store.arrow_claims(**kwargs)
    assert all(t in str(e.value) for t in texts), str(e.value)


@pytest.mark.parametrize("kwargs", [{"entity_id": "e1"}, {"source_id": "src1", "columns": SUMMARY},
                                    {"min_timestamp": 0}])
def test_a_lookup_stream_reads_the_snapshot_of_its_making(filled, kwargs):
    expected = rows(pa.table(filled.arrow_claims(**kwargs)))
    reader = pa.RecordBatchReader.from_stream(filled.arrow_claims(batch_size=2, **kwargs))
    filled.insert_claims_batch([make_claim(f"late{i}", "e1", "binds", "e2", source_id="src1", timestamp=1001)
                                for i in range(20)])
    first = reader.read_next_batch()
    filled.insert_claim(make_claim("later", "e1", "binds", "e3", source_id="src1", timestamp=1002))
    assert rows(pa.Table.from_batches([first])) + rows(reader.read_all()) == expected


def test_a_lookup_stream_kept_past_close_fails_cleanly(tmp_path):
    s = zorlet_native.NativeStore(str(tmp_path / "s"))
    fill(s)
    reader = pa.RecordBatchReader.from_stream(s.arrow_claims(batch_size=2, entity_id="e1"))
    unread = s.arrow_claims(source_id="src1", columns=SUMMARY)
    assert reader.read_next_batch().num_rows == 2
    s.close()
    for read in (reader.read_next_batch, lambda: pa.table(unread)):
        with pytest.raises(OSError, match="store was closed while this Arrow stream was open"):
            read()


FORK_CHILD = r"""
import os, sys
import pyarrow as pa
import zorlet_native
s = zorlet_native.NativeStore(sys.argv[1])
s.insert_claims_batch([{"claim_id": f"c{i}", "content_id": "k", "subject": {"id": "a"}, "predicate": {"id": "p"},
                        "object": {"id": "b"}, "confidence": 0.5,
                        "provenance": {"source_type": "paper", "source_id": "s"}, "timestamp": i} for i in range(5)])
for kwargs in ({}, {"entity_id": "a", "columns": ["claim_id"]}):
    reader = pa.RecordBatchReader.from_stream(s.arrow_claims(batch_size=2, **kwargs))
    reader.read_next_batch()
    pid = os.fork()
    if pid == 0:
        try:
            reader.read_next_batch()
            print("read in the child")
        except OSError as e:
            print("child:", e)
        sys.stdout.flush()
        os._exit(0)
    os.waitpid(pid, 0)
    print("parent rows:", 2 + reader.read_all().num_rows)
s.close()
"""


def test_a_stream_read_in_a_fork_child_says_it_was_opened_before_fork(tmp_path):
    import subprocess
    import sys
    out = subprocess.run([sys.executable, "-c", FORK_CHILD, str(tmp_path / "s")], capture_output=True, text=True,
                         timeout=300)
    assert out.returncode == 0, out.stderr
    lines = out.stdout.splitlines()
    assert len(lines) == 4, out.stdout
    for child, parent in (lines[0:2], lines[2:4]):
        assert child.startswith("child:") and "opened before fork()" in child and "closed" not in child, child
        assert parent == "parent rows: 5"
