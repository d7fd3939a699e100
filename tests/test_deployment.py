"""Running the store as an operator does: damaged files, verify(), fork and multiprocessing, and
hostile inputs at the edges. Every step that could crash the interpreter runs in a child process."""
import json
import multiprocessing
import os
import shutil
import subprocess
import sys
import textwrap

import pytest

from factory import make_claim, payload
from test_crash import child_env
from zorlet_native import NativeStore

N = 3000


def build_store(path, n=N):
    s = NativeStore(str(path))
    s.insert_claims_batch([make_claim(f"c{i}", f"e{i % 50}", obj=f"e{(i + 1) % 50}", source_id=f"src{i % 7}")
                           for i in range(n)])
    s.close()
    return path


def run_child(code, **fmt):
    """Runs `code` in a fresh interpreter; returns (returncode, stdout)."""
    proc = subprocess.run([sys.executable, "-c", textwrap.dedent(code).format(**fmt)], capture_output=True,
                          text=True, env=child_env(), timeout=300)
    return proc.returncode, proc.stdout.strip(), proc.stderr


@pytest.fixture(scope="module")
def healthy(tmp_path_factory):
    return build_store(tmp_path_factory.mktemp("healthy") / "store")


# ---- damaged files ----

OPEN_AND_COUNT = """
    from zorlet_native import NativeStore
    try:
        s = NativeStore.open_read_only({path!r}) if {read_only} else NativeStore({path!r})
        print("opened", s.count_claims(), len(s.claims_by_source_id("src3")))
    except Exception as e:
        print(type(e).__name__, e)
"""

CUTS = [("8192", lambda size: 8192), ("12288", lambda size: 12288), ("25%", lambda size: size // 4),
        ("50%", lambda size: size // 2), ("90%", lambda size: size * 9 // 10),
        ("size-4096", lambda size: size - 4096)]


@pytest.mark.parametrize("read_only", [False, True], ids=["writable", "read_only"])
@pytest.mark.parametrize("cut", [c[1] for c in CUTS], ids=[c[0] for c in CUTS])
def test_truncated_data_file_is_refused_naming_file_and_sizes(healthy, tmp_path, cut, read_only):
    store = tmp_path / "store"
    shutil.copytree(healthy, store)
    data = store / "data.mdb"
    full = data.stat().st_size
    with open(data, "r+b") as f:
        f.truncate(cut(full))
    damaged = data.read_bytes()
    code, out, err = run_child(OPEN_AND_COUNT, path=str(store), read_only=read_only)
    assert code == 0, f"child died: {code} {err}"
    kind = "RuntimeError" if read_only else "ValueError"
    assert out.startswith(kind) and "is truncated" in out, out
    assert str(data) in out and str(cut(full)) in out and str(full) in out, out
    assert data.read_bytes() == damaged  # nothing written to the refused file


@pytest.mark.parametrize("read_only", [False, True], ids=["writable", "read_only"])
def test_empty_data_file_opens_as_empty_store(tmp_path, read_only):
    store = tmp_path / "store"
    store.mkdir()
    (store / "data.mdb").write_bytes(b"")
    code, out, err = run_child(OPEN_AND_COUNT, path=str(store), read_only=read_only)
    assert (code, out) == (0, "opened 0 0"), err


# ---- verify() ----

def test_verify_healthy_store_checks_every_database(tmp_path):
    s = NativeStore(str(tmp_path / "store"))
    s.insert_claims_batch([make_claim(f"c{i}", source_id=f"s{i % 3}", project="p", namespace="ns")
                           for i in range(200)])
    s.upsert_entity("a", "gene", "Alpha", None)
    s.insert_claim(make_claim("same", "a", "same_as", "b"))
    s.retract_claim("c5")
    s.register_predicate("binds", {"domain": "gene"})
    s.checkpoint()
    report = s.verify()
    assert report == {"ok": True, "problems": [], "checked": report["checked"], "purged_leftovers": 0,
                      "partly_indexed_claims": 0}
    assert len(report["checked"]) == 24
    assert report["checked"]["claims"] == 201 and report["checked"]["claim_summaries"] == 201
    # The walk runs beside this instance, which keeps working, and on a read-only instance too.
    assert s.count_claims() == 201
    s.close()
    ro = NativeStore.open_read_only(str(tmp_path / "store"))
    assert ro.verify()["ok"] is True
    ro.close()


def test_verify_counts_purge_leftovers_without_reporting_them(tmp_path):
    s = NativeStore(str(tmp_path / "store"))
    s.insert_claims_batch([make_claim(f"c{i}", source_id=f"s{i % 2}", project="p") for i in range(100)])
    s.retract_claim("c0")
    assert s.purge_source("s0") == 50
    report = s.verify()
    assert report["ok"] is True, report["problems"]
    # Per purged claim: content, entity (2), timestamp, source, predicate and project entries,
    # and the retracted one's status override.
    assert report["purged_leftovers"] == 50 * 7 + 1
    assert report["checked"]["claims"] == 50
    s.close()


def test_verify_in_memory_and_after_close(tmp_path):
    assert NativeStore.in_memory().verify() == {"ok": True, "problems": [], "checked": {}, "purged_leftovers": 0,
                                                "partly_indexed_claims": 0}
    s = NativeStore(str(tmp_path / "store"))
    s.close()
    with pytest.raises(BaseException, match="LMDB environment already closed"):
        s.verify()


def test_verify_reports_an_undecodable_claim(tmp_path):
    """A flipped byte inside one compressed claim value: found, named, and not fatal."""
    path = tmp_path / "store"
    s = NativeStore(str(path))
    s.insert_claim(make_claim("only", payload=payload("schema", {"text": "x" * 3000})))
    s.checkpoint()
    data = bytearray((path / "data.mdb").read_bytes())
    frame = data.find(b"\x01\x28\xb5\x2f\xfd")  # value tag and zstd frame magic
    assert frame > 0
    data[frame + 40] ^= 0xFF
    (path / "data.mdb").write_bytes(bytes(data))
    report = s.verify()
    assert report["ok"] is False
    assert any(p.startswith("claims: seq 0: record does not decode") for p in report["problems"]), report


FLIP_PAGES = """
    import json, os
    from zorlet_native import NativeStore
    s = NativeStore({path!r})
    page = os.sysconf("SC_PAGE_SIZE")
    with open({path!r} + "/data.mdb", "r+b") as f:
        size = os.fstat(f.fileno()).st_size
        for at in range(2 * page, size, page):
            if {mode!r} == "headers":
                f.seek(at); f.write(b"\\xff" * 16)
            else:
                f.seek(at + page // 2); body = f.read(512)
                f.seek(at + page // 2); f.write(bytes(b ^ 0x5A for b in body))
    print(json.dumps(s.verify()))
    os._exit(0)  # the instance's own reads would meet the damage; only verify() is under test
"""


@pytest.mark.parametrize("mode", ["headers", "bodies"])
def test_verify_survives_damaged_btree_pages(healthy, tmp_path, mode):
    store = tmp_path / "store"
    shutil.copytree(healthy, store)
    code, out, err = run_child(FLIP_PAGES, path=str(store), mode=mode)
    assert code == 0, f"the caller died: {code} {err}"
    report = json.loads(out)
    assert report["ok"] is False and report["problems"], report


# ---- fork ----

FORK_MESSAGE = "opened before fork"


def _child(body):
    """Runs body() in a fork child; returns its exit code (0 when body returned without raising)."""
    pid = os.fork()
    if pid == 0:
        code = 1
        try:
            body()
            code = 0
        finally:
            os._exit(code)
    _, status = os.waitpid(pid, 0)
    return os.waitstatus_to_exitcode(status)


@pytest.mark.parametrize("read_only", [False, True], ids=["writable", "read_only"])
def test_inherited_instance_refuses_every_method_but_close(healthy, read_only):
    opener = NativeStore.open_read_only if read_only else NativeStore
    s = opener(str(healthy))

    def child():
        for call in (lambda: s.count_claims(), lambda: s.get_claim("c1"), lambda: s.verify(),
                     lambda: s.insert_claim(make_claim("new")), lambda: s.checkpoint()):
            with pytest.raises(RuntimeError, match=FORK_MESSAGE):
                call()
        assert s.close() is None
        with pytest.raises(RuntimeError, match=FORK_MESSAGE):
            s.count_claims()
        # A fresh open in the child gets its own environment and exact answers.
        fresh = opener(str(healthy))
        assert fresh.count_claims() == N
        assert len(fresh.claims_by_source_id("src3")) == len(range(3, N, 7))
        fresh.close()

    assert _child(child) == 0
    # The parent is undisturbed: exact answers, and its reader slots still work.
    assert s.count_claims() == N
    assert len(s.claims_by_source_id("src3")) == len(range(3, N, 7))
    s.close()


def test_in_memory_instance_keeps_working_in_a_fork_child():
    s = NativeStore.in_memory()
    s.insert_claim(make_claim("m"))

    def child():
        assert s.count_claims() == 1

    assert _child(child) == 0


_INHERITED = None
_INHERITED_PATH = None


def _pool_worker(k):
    try:
        _INHERITED.count_claims()
        refused = False
    except RuntimeError as e:
        refused = FORK_MESSAGE in str(e)
    own = NativeStore.open_read_only(_INHERITED_PATH)
    try:
        return refused, own.count_claims(), len(own.claims_by_source_id(f"src{k % 7}"))
    finally:
        own.close()


def test_fork_pool_workers_open_their_own_and_parent_stays_exact(healthy):
    global _INHERITED, _INHERITED_PATH
    _INHERITED_PATH = str(healthy)
    _INHERITED = NativeStore(str(healthy))
    try:
        with multiprocessing.get_context("fork").Pool(2) as pool:
            pending = pool.map_async(_pool_worker, range(16))
            while not pending.ready():  # the parent keeps reading while the workers run
                assert _INHERITED.count_claims() == N
                assert len(_INHERITED.claims_by_source_id("src1")) == len(range(1, N, 7))
                pending.wait(0.01)
            results = pending.get()
        assert results == [(True, N, len(range(k % 7, N, 7))) for k in range(16)]
        assert _INHERITED.count_claims() == N
    finally:
        _INHERITED.close()
        _INHERITED = None


# ---- hostile inputs at the edges ----

@pytest.mark.parametrize("value", [10 ** 400, -(10 ** 400), {"x": [10 ** 309]}])
def test_out_of_range_numbers_are_value_errors(mem_store, value):
    with pytest.raises(ValueError, match="out_of_range"):
        mem_store.register_predicate("binds", {"domain": value})
    with pytest.raises(ValueError, match="out_of_range"):
        mem_store.register_payload_schema("s", value)
    with pytest.raises(ValueError, match="out_of_range"):
        mem_store.insert_claim(make_claim("c", payload=payload("s", value)))
    assert mem_store.count_claims() == 0


@pytest.mark.parametrize("opener", [NativeStore, NativeStore.open_read_only], ids=["new", "open_read_only"])
def test_nul_in_path_is_refused_and_creates_nothing(tmp_path, opener):
    with pytest.raises(ValueError, match="embedded null byte"):
        opener(str(tmp_path / "a") + "\0evil")
    assert list(tmp_path.iterdir()) == []


def test_open_read_only_on_directory_without_data_file(tmp_path):
    with pytest.raises(RuntimeError) as e:
        NativeStore.open_read_only(str(tmp_path))
    assert str(e.value) == f"ProvenanceError: database not found: {tmp_path}"
    assert list(tmp_path.iterdir()) == []
