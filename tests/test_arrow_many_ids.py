"""arrow_claims with a sequence of ids: one stream of each id's single-id stream in turn, led by selected_by."""
import pytest

from factory import make_claim
from test_arrow import SUMMARY, fill_for_lookups, row_of, rows

pa = pytest.importorskip("pyarrow")

# (selector, ids, filters): unknown ids, ids given twice, an alias group member and a spelling that
# normalises to another id among them.
MANY = {
    "entity": ("entity_id", ["solo", "e1", "nobody", "SOLO", "e3", "solo"], {}),
    "entity, filters": ("entity_id", ["e2", "solo", "e2"], {"predicate_type": "causal", "source_type": "paper",
                                                            "min_confidence": 0.5}),
    "entity, confidence only": ("entity_id", ["e2", "solo"], {"min_confidence": 0.4}),
    "source": ("source_id", ["src1", "none", "src0", "src1"], {}),
    "source, filters": ("source_id", ["src0", "src1"], {"source_type": "db", "min_confidence": 0.2}),
    "content": ("content_id", ["k1", "k0", "k1", "zz"], {}),
    "predicate": ("predicate_id", ["binds", "causes", "x", "binds"], {}),
    "predicate, type filter": ("predicate_id", ["causes", "same_as"], {"predicate_type": "causal"}),
}
VIEWS = [([], False), (["ns-a", ""], True)]


def concatenated(store, selector, ids, columns=None, **filters):
    """The single-id streams one after the other, each row led by the id that selected it."""
    out = []
    for i in ids:
        single = store.arrow_claims(**{selector: i}, **filters, **({"columns": columns} if columns else {}))
        out += [{"selected_by": i, **r} for r in rows(pa.table(single))]
    return out


@pytest.mark.parametrize("selector, ids, filters", MANY.values(), ids=MANY.keys())
def test_many_ids_stream_the_single_id_streams_one_after_the_other(any_store, selector, ids, filters):
    fill_for_lookups(any_store)
    for namespaces, include_retracted in VIEWS:
        any_store.set_namespace_filter(namespaces)
        any_store.set_include_retracted(include_retracted)
        table = pa.table(any_store.arrow_claims(batch_size=2, **{selector: ids}, **filters))
        assert table.schema.field(0) == pa.field("selected_by", pa.string(), nullable=False)
        assert rows(table) == concatenated(any_store, selector, ids, **filters)
        # The summary columns (read from the summaries where they are stored), selected_by among them.
        columns = SUMMARY[:3] + ["selected_by"] + SUMMARY[3:]
        summary = pa.table(any_store.arrow_claims(columns=columns, **{selector: tuple(ids)}, **filters))
        assert summary.column_names == columns
        assert summary.to_pylist() == [{k: r[k] for k in columns}
                                       for r in concatenated(any_store, selector, ids, SUMMARY, **filters)]


def test_batches_run_across_ids_and_an_empty_sequence_streams_no_rows(any_store):
    fill_for_lookups(any_store)
    ids = ["e1", "solo", "nobody", "e2"]
    expected = concatenated(any_store, "entity_id", ids)
    for batch_size in (1, 3, 65536):
        batches = list(pa.RecordBatchReader.from_stream(any_store.arrow_claims(entity_id=ids, batch_size=batch_size)))
        assert all(b.num_rows <= batch_size for b in batches)
        assert rows(pa.Table.from_batches(batches)) == expected
    empty = pa.table(any_store.arrow_claims(entity_id=[]))
    assert empty.num_rows == 0
    assert empty.column_names == pa.table(any_store.arrow_claims(entity_id=["e1"])).column_names


def test_columns_may_leave_selected_by_out_and_a_single_id_may_ask_for_it(any_store):
    fill_for_lookups(any_store)
    without = pa.table(any_store.arrow_claims(entity_id=["e1", "solo"], columns=["claim_id"]))
    assert without.to_pylist() == [{"claim_id": r["claim_id"]} for r in concatenated(any_store, "entity_id",
                                                                                        ["e1", "solo"])]
    single = pa.table(any_store.arrow_claims(source_id="src1", columns=["claim_id", "selected_by"]))
    assert single.to_pylist() == [{"claim_id": c["claim_id"], "selected_by": "src1"}
                                  for c in any_store.claims_by_source_id("src1")]
    # A single id keeps the columns it always had.
    assert "selected_by" not in pa.table(any_store.arrow_claims(entity_id="e1")).column_names


@pytest.mark.parametrize("kwargs, error, text", [
    ({"columns": ["selected_by"]}, ValueError, "needs entity_id, source_id, content_id or predicate_id"),
    ({"columns": ["selected_by"], "min_timestamp": 0}, ValueError, "needs entity_id"),
    ({"entity_id": ["e1"], "source_id": ["src1"]}, ValueError, "got entity_id and source_id"),
    ({"entity_id": ["e1"], "max_timestamp": 3}, ValueError, "got entity_id and the time window"),
    ({"entity_id": {"e1", "e2"}}, TypeError, "argument 'entity_id': expected str or a sequence of str, got set"),
    ({"source_id": b"src1"}, TypeError, "argument 'source_id': expected str or a sequence of str, got bytes"),
    ({"content_id": ["k1", 2]}, TypeError, "argument 'content_id': expected str, got int"),
    ({"columns": ["claim_id", "nope"]}, ValueError, "and selected_by for a selection by id"),
])
def test_bad_many_id_selections_raise_a_clear_error(any_store, kwargs, error, text):
    with pytest.raises(error, match=text):
        any_store.arrow_claims(**kwargs)


def test_many_ids_read_the_snapshot_of_their_making(any_store):
    fill_for_lookups(any_store)
    ids = ["e1", "solo", "e1"]
    expected = rows(pa.table(any_store.arrow_claims(entity_id=ids)))
    reader = pa.RecordBatchReader.from_stream(any_store.arrow_claims(batch_size=2, entity_id=ids))
    any_store.insert_claims_batch([make_claim(f"late{i}", "solo", "binds", "e2") for i in range(5)])
    first = reader.read_next_batch()
    any_store.insert_claim(make_claim("later", "e1", "binds", "e3"))
    assert rows(pa.Table.from_batches([first])) + rows(reader.read_all()) == expected


def test_thousands_of_rows_scattered_over_the_store_come_in_the_lookups_order(any_store):
    # Each id's claims lie all over the store, so one batch reads thousands of them in another order than it
    # walks them; an id given twice reads the same claims twice.
    any_store.insert_claims_batch([make_claim(f"x{i:05d}", f"g{i % 37}", "binds", f"g{i * 7 % 41}",
                                              confidence=i % 10 / 10) for i in range(3000)])
    ids = [f"g{i}" for i in range(40, -1, -1)] + ["g3"]
    expected = [{"selected_by": i, **row_of(c)} for i in ids for c in any_store.claims_for(i)]
    assert len(expected) > 4096
    assert rows(pa.table(any_store.arrow_claims(entity_id=ids))) == expected
    summary = pa.table(any_store.arrow_claims(entity_id=ids, columns=["selected_by"] + SUMMARY))
    assert summary.to_pylist() == [{k: r[k] for k in ["selected_by"] + SUMMARY} for r in expected]
