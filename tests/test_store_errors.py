"""Store errors say what they are: the method's class and its text, plus `kind`, `code` and
`context` on the raised exception, so a caller tells the failures apart without reading text."""
import errno
import json
import subprocess
import sys
import textwrap

import pytest

from factory import make_claim
from test_crash import child_env
from zorlet_native import NativeStore

LMDB, MEMORY = "lmdb", "memory"


def described(err):
    return type(err).__name__, str(err), err.kind, err.code, err.context


def reopened_read_only(tmp, store):
    store.close()
    return NativeStore.open_read_only(str(tmp / "store"))


def a_file(tmp):
    f = tmp / "a_file"
    f.write_text("not a store")
    return str(f)


def not_lmdb(tmp):
    d = tmp / "not_lmdb"
    d.mkdir()
    (d / "data.mdb").write_bytes(b"\0" * 16384)
    return str(d)


# (name, backends, call(tmp, store), class, text with {tmp}, kind, code, context). `store` holds
# claim c1 on the named backend (a directory store at {tmp}/store).
CASES = [
    ("read-only store", [LMDB], lambda t, s: reopened_read_only(t, s).retract_claim("c1"),
     RuntimeError, "ReadOnlyError: store is read-only", "ReadOnlyError", None, None),
    ("unknown status name", [LMDB, MEMORY], lambda t, s: s.update_claim_status("c1", "bogus"),
     RuntimeError, "ValidationError: Unknown claim status: bogus", "ValidationError", None, None),
    ("missing store", [LMDB], lambda t, s: NativeStore.open_read_only(str(t / "nope")),
     RuntimeError, "ProvenanceError: database not found: {tmp}/nope", "ProvenanceError", errno.ENOENT, None),
    ("missing merge source", [LMDB], lambda t, s: s.merge_from(str(t / "nope")),
     RuntimeError, "ProvenanceError: merge_from: source database not found: {tmp}/nope", "ProvenanceError",
     errno.ENOENT, None),
    ("merge into an in-memory store", [MEMORY], lambda t, s: s.merge_from(str(t / "nope")),
     RuntimeError, "ProvenanceError: merge_from is only supported on LMDB backends", "ProvenanceError", None, None),
    ("merge into a read-only store", [LMDB], lambda t, s: reopened_read_only(t, s).merge_from(str(t / "nope")),
     RuntimeError, "ProvenanceError: cannot merge into a read-only store", "ProvenanceError", None, None),
    ("not an LMDB file", [LMDB], lambda t, s: NativeStore(not_lmdb(t)),
     ValueError, "ProvenanceError: open LMDB environment: MDB_INVALID: File is not an LMDB file", "ProvenanceError",
     -30793, "open LMDB environment"),
    ("not an LMDB file, read-only", [LMDB], lambda t, s: NativeStore.open_read_only(not_lmdb(t)),
     RuntimeError, "ProvenanceError: open read-only LMDB: MDB_INVALID: File is not an LMDB file", "ProvenanceError",
     -30793, "open read-only LMDB"),
    ("directory under a file", [LMDB], lambda t, s: NativeStore(a_file(t) + "/store"),
     ValueError, "ProvenanceError: create directory: Not a directory", "ProvenanceError", errno.ENOTDIR,
     "create directory"),
    ("legacy file", [LMDB], lambda t, s: NativeStore(a_file(t)),
     ValueError, "ProvenanceError: Legacy database format detected at {tmp}/a_file. Only LMDB databases are "
     "supported. Please re-create the database.", "ProvenanceError", None, None),
    ("writable and read-only in one process", [LMDB], lambda t, s: NativeStore.open_read_only(str(t / "store")),
     RuntimeError, "ProvenanceError: open read-only LMDB: an environment is already opened with different options",
     "ProvenanceError", None, "open read-only LMDB"),
]


@pytest.mark.parametrize("case, backend", [pytest.param(c, b, id=f"{c[0]}-{b}") for c in CASES for b in c[1]])
def test_a_store_error_carries_its_kind_code_and_context(tmp_path, case, backend):
    _, _, call, cls, text, kind, code, context = case
    store = NativeStore(str(tmp_path / "store")) if backend == LMDB else NativeStore.in_memory()
    assert store.insert_claim(make_claim("c1"))
    with pytest.raises(cls) as info:
        call(tmp_path, store)
    assert type(info.value) is cls
    assert described(info.value) == (cls.__name__, text.format(tmp=tmp_path), kind, code, context)


# A write step the file system refuses: the file may not grow past its size, so the commit of
# the status changes fails with EFBIG. Runs in a child: the file-size limit is process-wide.
FILE_TOO_LARGE = """
    import json, os, resource, signal, sys
    from factory import make_claim
    from zorlet_native import NativeStore
    path = sys.argv[1]
    s = NativeStore(path)
    s.insert_claims_batch([make_claim(f"c{{i}}", f"a{{i % 50}}", "causes", f"b{{i}}") for i in range(3000)])
    s.close()
    size = os.path.getsize(os.path.join(path, "data.mdb"))
    s = NativeStore(path)
    signal.signal(signal.SIGXFSZ, signal.SIG_IGN)
    resource.setrlimit(resource.RLIMIT_FSIZE, (size, size))
    try:
        s.{call}
    except Exception as err:
        print(json.dumps([type(err).__name__, str(err), err.kind, err.code, err.context]))
    print(json.dumps(os.path.getsize(os.path.join(path, "data.mdb")) == size))
"""


@pytest.mark.parametrize("call, context", [
    ('update_claim_status_batch([(f"c{i}", "retracted") for i in range(3000)])', "commit"),
    ('purge_source("pmid:1")', "purge commit"),
])
def test_a_write_the_file_system_refuses_carries_the_errno_and_step(tmp_path, call, context):
    proc = subprocess.run([sys.executable, "-c", textwrap.dedent(FILE_TOO_LARGE).format(call=call),
                           str(tmp_path / "store")], capture_output=True, text=True, env=child_env(), timeout=300)
    assert proc.returncode == 0, proc.stderr
    error, unchanged = (json.loads(line) for line in proc.stdout.splitlines())
    assert error == ["RuntimeError", f"ProvenanceError: {context}: File too large", "ProvenanceError",
                     errno.EFBIG, context]
    assert unchanged

