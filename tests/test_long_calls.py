"""The long calls leave Python running, report progress, and every write tells `logging` what it did
not store.

The lock test builds one store of 200k claims per module (insert_bulk in bulk mode) and watches a
ticker thread during each long call. It asserts no figure of speed: a call that held the
interpreter lock would stop the ticker for the whole call, so the longest gap is compared with the
call's own duration, which a busy machine stretches alike."""
import logging
import pathlib
import threading
import time

import pytest

from factory import make_claim
from zorlet_native import NativeStore

CLAIMS = 200_000
LOGGER = "zorlet_native"
CAUSAL = ("inhibits", "activates", "causes", "upregulates")


def bulk_rows(n, prefix="c", entities=4000):
    return [(f"e{i % entities}", f"e{(i * 7 + 1) % entities}", f"{prefix}{i}", f"cnt{i % 50000}",
             CAUSAL[i % len(CAUSAL)], "causal", 0.5 + (i % 5) / 10, "paper", f"pmid:{i % 997}",
             None, None, None, None, None, 1000 + i, None) for i in range(n)]


@pytest.fixture(scope="module")
def big_store_path(tmp_path_factory):
    path = tmp_path_factory.mktemp("big") / "store"
    with NativeStore(path) as s:
        s.set_bulk_load_mode(True)
        assert s.insert_bulk({}, bulk_rows(CLAIMS), 0) == CLAIMS
        s.set_bulk_load_mode(False)
    return path


class Ticker:
    """A thread that notes the time every few milliseconds while a call runs."""

    def __init__(self):
        self.ticks = []
        self._stop = threading.Event()
        self._thread = threading.Thread(target=self._run, daemon=True)

    def _run(self):
        while not self._stop.is_set():
            self.ticks.append(time.perf_counter())
            time.sleep(0.002)

    def __enter__(self):
        self._thread.start()
        while not self.ticks:
            time.sleep(0.001)
        self.start = time.perf_counter()
        return self

    def __exit__(self, *exc):
        self.end = time.perf_counter()
        self._stop.set()
        self._thread.join()

    def longest_gap(self):
        inside = [t for t in self.ticks if self.start <= t <= self.end] + [self.end]
        points = [self.start] + inside
        return max(b - a for a, b in zip(points, points[1:])), len(inside)


# In this order: the backfills find the tables of the bulk load empty and fill them.
LONG_CALLS = {
    "backfill_pred_id_counts": lambda s, tmp: s.backfill_pred_id_counts(),
    "backfill_claim_summaries": lambda s, tmp: s.backfill_claim_summaries(),
    "backfill_analytics_counters": lambda s, tmp: s.backfill_analytics_counters(),
    "rebuild_counters": lambda s, tmp: s.rebuild_counters(),
    "rebuild_causal_adj": lambda s, tmp: s.rebuild_causal_adj(),
    "predict_causal": lambda s, tmp: s.predict_causal("e1", list(CAUSAL), {}, {}, 10_000, 1, 1_000_000),
    "compact": lambda s, tmp: s.compact(),
}


@pytest.mark.parametrize("call", [*LONG_CALLS, "merge_from"])
def test_long_calls_let_other_threads_run(big_store_path, tmp_path, call):
    if call == "merge_from":
        store, run = NativeStore(tmp_path / "target"), lambda s: s.merge_from(big_store_path)
    else:
        store, run = NativeStore(big_store_path), lambda s: LONG_CALLS[call](s, tmp_path)
    with store:
        with Ticker() as ticker:
            run(store)
        gap, ticks = ticker.longest_gap()
    duration = ticker.end - ticker.start
    print(f"{call}: {duration:.3f} s, longest ticker gap {gap * 1000:.1f} ms over {ticks} ticks")
    # Held for the whole call, the gap would equal the call's duration.
    assert gap <= max(0.1, duration / 5), (gap, duration)


def test_the_instance_stays_borrowed_during_a_long_call(big_store_path, tmp_path):
    seen = []
    with NativeStore(tmp_path / "target") as store:
        def other():
            while not seen or seen[-1] is None:
                try:
                    store.count_claims()
                    seen.append(None)
                except RuntimeError as e:
                    seen.append(str(e))
                time.sleep(0.001)
        thread = threading.Thread(target=other)
        seen.append(None)
        thread.start()
        store.merge_from(big_store_path)
        thread.join(timeout=600)
    assert "Already mutably borrowed" in seen


def test_log_records_made_without_the_lock_reach_logging(big_store_path, caplog):
    with caplog.at_level(logging.INFO), NativeStore(big_store_path) as store:
        store.rebuild_counters()
    assert any(r.getMessage().startswith(f"rebuild_counters: processed {CLAIMS} claims") for r in caplog.records)


# ---- progress ------------------------------------------------------------------------------------------------

class Recorder:
    def __init__(self, stop_at=None):
        self.calls, self.stop_at, self.threads = [], stop_at, set()

    def __call__(self, done, total):
        self.threads.add(threading.get_ident())
        self.calls.append((done, total))
        if self.stop_at is not None and len(self.calls) >= self.stop_at:
            raise KeyError("stop")

    def check_in_order(self, total_known=True):
        assert self.calls, "never called"
        assert self.threads == {threading.get_ident()}
        dones = [d for d, _ in self.calls]
        assert dones == sorted(dones)
        done, total = self.calls[-1]
        if total_known:
            assert done == total
        else:
            assert total is None
        return done


@pytest.mark.parametrize("kind", ["lmdb", "memory"])
def test_batch_writes_report_claims_in_order(tmp_path, kind):
    store = NativeStore(tmp_path / "s") if kind == "lmdb" else NativeStore.in_memory()
    p = Recorder()
    assert store.insert_bulk({}, bulk_rows(250_000), 0, progress=p) == 250_000
    assert p.check_in_order() == 250_000
    p = Recorder()
    claims = [make_claim(f"d{i}") for i in range(1000)]
    assert store.insert_claims_batch(claims, progress=p) == 1000
    assert p.check_in_order() == 1000
    pa = pytest.importorskip("pyarrow")
    p = Recorder()
    table = pa.table(store.arrow_claims())
    fresh = NativeStore(tmp_path / "f") if kind == "lmdb" else NativeStore.in_memory()
    assert fresh.insert_arrow(table, progress=p) == 251_000
    assert p.check_in_order(total_known=False) == 251_000


def test_maintenance_calls_report_in_order(big_store_path, tmp_path):
    with NativeStore(tmp_path / "target") as target:
        p = Recorder()
        assert target.merge_from(big_store_path, progress=p) == CLAIMS
        assert p.check_in_order() == CLAIMS
        p = Recorder()
        target.rebuild_counters(progress=p)
        assert p.check_in_order() == CLAIMS
        p = Recorder()
        report = target.verify(progress=p)
        assert report["ok"] and p.check_in_order() == sum(report["checked"].values())
        p = Recorder()
        target.compact(progress=p)
        assert p.check_in_order(total_known=False) > 0


@pytest.mark.parametrize("call", ["insert_bulk", "merge_from", "rebuild_counters", "verify", "compact"])
def test_a_raising_callback_stops_the_call_and_leaves_a_sound_store(big_store_path, tmp_path, call):
    with NativeStore(tmp_path / "target") as store:
        if call != "insert_bulk":
            store.insert_bulk({}, bulk_rows(1000), 0)
        run = {
            "insert_bulk": lambda p: store.insert_bulk({}, bulk_rows(250_000, "x"), 0, progress=p),
            "merge_from": lambda p: store.merge_from(big_store_path, progress=p),
            "rebuild_counters": lambda p: store.rebuild_counters(progress=p),
            "verify": lambda p: store.verify(progress=p),
            "compact": lambda p: store.compact(progress=p),
        }[call]
        with pytest.raises(KeyError, match="stop"):
            run(Recorder(stop_at=1))
        if call in ("insert_bulk", "merge_from"):
            assert store.count_claims() in (100_000, 101_000)  # the first chunk committed and stays
        report = store.verify()
        assert report["ok"], report["problems"]


def test_progress_must_be_callable_and_given_by_keyword(store):
    with pytest.raises(TypeError, match="argument 'progress': expected a callable or None, got int"):
        store.rebuild_counters(progress=3)
    with pytest.raises(TypeError, match="positional"):
        store.insert_claims_batch([], print)
    assert NativeStore.insert_bulk.__text_signature__ == "($self, entities, claim_rows, timestamp, *, progress=None)"


# ---- refusals and skipped ids reach logging ------------------------------------------------------------------

def nested_json(depth):
    return "[" * depth + "]" * depth


REFUSALS = [
    ("size limit", make_claim("x" * 600)),
    ("empty id: subject.id", make_claim("no-subject", subject="")),
    ("empty id: object.id", make_claim("no-object", obj="")),
    ("size limit", make_claim("long-source", source_id="s" * 600)),
    ("nesting", {**make_claim("deep"), "payload": {"schema_ref": "s", "data_json": nested_json(3000)}}),
]


def refusal_records(caplog):
    return [r for r in caplog.records if r.name == LOGGER and r.levelno == logging.WARNING
            and "not stored" in r.getMessage()]


@pytest.mark.parametrize("reason,claim", REFUSALS, ids=[c["claim_id"][:12] for _, c in REFUSALS])
@pytest.mark.parametrize("write", ["insert_claim", "insert_claims_batch"])
def test_each_refusal_is_logged_with_its_id_and_reason(store, caplog, capfd, reason, claim, write):
    with caplog.at_level(logging.INFO, logger=LOGGER):
        if write == "insert_claim" and reason == "nesting":
            # A payload too deep is the caller's error on a single insert, not a refusal.
            with pytest.raises(ValueError, match="payload"):
                store.insert_claim(claim)
            return
        if write == "insert_claim":
            assert store.insert_claim(claim) is False
        else:
            assert store.insert_claims_batch([make_claim("fine"), claim]) == 1
    records = refusal_records(caplog)
    assert len(records) == 1
    text = records[0].getMessage()
    assert text.startswith(f"{write}: 1 claim not stored: '{claim['claim_id'][:64]}'")
    assert f"({reason}; " in text
    if write == "insert_claims_batch":  # the standard-error line stays
        assert "[zorlet-store] write_claim failed: " in capfd.readouterr().err


def test_one_record_per_call_lists_ten_ids_and_counts_the_rest(store, caplog):
    bad = [make_claim(f"bad{i}", subject="") for i in range(12)]
    with caplog.at_level(logging.WARNING, logger=LOGGER):
        assert store.insert_claims_batch(bad) == 0
    [record] = refusal_records(caplog)
    text = record.getMessage()
    assert text.startswith("insert_claims_batch: 12 claims not stored: 'bad0'")
    assert "'bad9'" in text and "'bad10'" not in text and text.endswith(", and 2 more")


def test_refusals_of_bulk_arrow_and_merge_are_logged(tmp_path, caplog):
    source = tmp_path / "source"
    with NativeStore(source) as s:
        s.insert_claim(make_claim("m1"))
    rows = [("" if i == 1 else f"e{i}", "o", f"b{i}", "cnt", "p", "relation", 0.5, "paper", "s",
             None, None, None, None, None, 1, None) for i in range(3)]
    with caplog.at_level(logging.INFO, logger=LOGGER), NativeStore(tmp_path / "target") as store:
        assert store.insert_bulk({}, rows, 0) == 2
        store.insert_claim(make_claim("m1"))
        assert store.merge_from(source) == 0
    messages = [r.getMessage() for r in caplog.records if r.name == LOGGER]
    assert any(m.startswith("insert_bulk: 1 claim not stored: 'b1' (empty id: subject.id; ") for m in messages), messages
    assert "merge_from: 1 claim skipped: the claim_id is stored already or came earlier in the call" in messages


@pytest.mark.parametrize("kind", ["lmdb", "memory"])
def test_skipped_ids_are_counted_at_info(tmp_path, caplog, kind):
    store = NativeStore(tmp_path / "s") if kind == "lmdb" else NativeStore.in_memory()
    store.insert_claim(make_claim("a"))
    with caplog.at_level(logging.INFO, logger=LOGGER):
        assert store.insert_claims_batch([make_claim("a"), make_claim("b"), make_claim("b")]) == 1
    infos = [r for r in caplog.records if r.name == LOGGER and r.levelno == logging.INFO]
    assert [r.getMessage() for r in infos] == [
        "insert_claims_batch: 2 claims skipped: the claim_id is stored already or came earlier in the call"]


def test_refusals_made_in_arrow_reach_logging(store, caplog):
    pa = pytest.importorskip("pyarrow")
    source = NativeStore.in_memory()
    source.insert_claims_batch([make_claim("ok1"), make_claim("z" * 600)])
    with caplog.at_level(logging.WARNING, logger=LOGGER):
        assert store.insert_arrow(pa.table(source.arrow_claims())) == 1
    [record] = refusal_records(caplog)
    assert record.getMessage().startswith("insert_arrow: 1 claim not stored: '" + "z" * 64 + "'... (600 bytes) (size limit")


# ---- ids that lookups normalise --------------------------------------------------------------------------------

@pytest.mark.parametrize("kind", ["lmdb", "memory"])
def test_ids_out_of_normal_form_warn_once_per_call(tmp_path, caplog, kind):
    store = NativeStore(tmp_path / "s") if kind == "lmdb" else NativeStore.in_memory()
    claims = [make_claim(f"c{i}", subject="TP53" if i < 3 else "tp53", obj="mdm2") for i in range(1000)]
    claims[5]["object"]["id"] = "TNF-\u03b1"
    with caplog.at_level(logging.WARNING, logger=LOGGER):
        store.insert_claims_batch(claims)
        store.insert_claim(make_claim("x", subject="tp53", obj="two  spaces"))
        store.insert_claim(make_claim("y", subject="tp53", obj="tnf-alpha"))
    messages = [r.getMessage() for r in caplog.records if r.name == LOGGER]
    assert messages == [
        "insert_claims_batch: 4 of 1000 claims carry entity ids that lookups normalise, "
        "e.g. 'TP53' is looked up as 'tp53': write normalised ids",
        "insert_claim: 1 of 1 claims carry entity ids that lookups normalise, "
        "e.g. 'two  spaces' is looked up as 'two spaces': write normalised ids",
    ]


# ---- store directories as paths ------------------------------------------------------------------------------

def test_store_directories_take_os_pathlike(tmp_path):
    path = tmp_path / "p"
    with NativeStore(path) as s:
        s.insert_claim(make_claim("a"))
    with NativeStore.open_read_only(path) as r:
        assert r.count_claims() == 1
    with NativeStore(str(tmp_path / "q")) as t:
        assert t.merge_from(path) == 1

    class Custom:
        def __fspath__(self):
            return str(path).encode()
    with NativeStore(Custom()) as s:
        assert s.count_claims() == 1


@pytest.mark.parametrize("call,name", [
    (lambda bad: NativeStore(bad), "db_path"),
    (lambda bad: NativeStore.open_read_only(bad), "db_path"),
    (lambda bad: NativeStore.in_memory().merge_from(bad), "source_path"),
])
@pytest.mark.parametrize("bad", [3, None, b"bytes", ["x"]])
def test_other_path_types_raise_naming_the_argument(call, name, bad):
    with pytest.raises(TypeError, match=f"argument '{name}': expected str or os.PathLike, got "):
        call(bad)
