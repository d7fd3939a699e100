"""The store on filesystems that do not simply work: a full disk, links planted in a store
directory, and read-only media. Every step that mounts, fills a disk or drops privileges runs
in a child process."""
import hashlib
import json
import os
import shutil
import subprocess
import sys
import textwrap

import pytest

from factory import make_claim
from test_crash import child_env
from zorlet_native import NativeStore


def run_child(code, prefix=(), **values):
    """Runs `code` (with @NAME@ replaced by repr(values[NAME])) in a fresh interpreter behind
    the command `prefix`; returns (returncode, last stdout line as JSON or None, stderr)."""
    code = textwrap.dedent(code)
    for name, value in values.items():
        code = code.replace(f"@{name}@", repr(value))
    proc = subprocess.run([*prefix, sys.executable, "-c", code], capture_output=True, text=True,
                          env=child_env(), timeout=600)
    lines = proc.stdout.strip().splitlines()
    return proc.returncode, json.loads(lines[-1]) if lines else None, proc.stderr


def namespace_prefix(script, *args):
    """Runs `script` (sh, its arguments as $1, $2, ...) in a fresh mount namespace, then the program."""
    return ["unshare", "-m", "--propagation", "private", "sh", "-c",
            script + f' && shift {len(args)} && exec "$@"', "sh", *args]


@pytest.fixture(scope="module")
def can_mount(tmp_path_factory):
    if shutil.which("unshare") is None:
        pytest.skip("unshare is not installed: no mount namespace for a small filesystem")
    where = str(tmp_path_factory.mktemp("probe"))
    probe = subprocess.run(namespace_prefix('mount -t tmpfs -o size=1m tmpfs "$1"', where) + ["true"],
                           capture_output=True, text=True)
    if probe.returncode != 0:
        pytest.skip(f"mounting a tmpfs in a mount namespace is not allowed here: {probe.stderr.strip()}")


# ---- a full disk ----

# Opens a store on a 64 MB tmpfs, stores claims with long ids, then fills the filesystem up to
# 128 KiB with a file of its own; the call under test then meets the full disk. The claims'
# random ids keep every index entry its full size.
FULL_DISK = """
    import json, logging, os, sys
    from factory import make_claim, payload
    from zorlet_native import NativeStore

    records = []
    class Keep(logging.Handler):
        def emit(self, record):
            records.append([record.levelname, record.getMessage()])
    logger = logging.getLogger("zorlet_native")
    logger.addHandler(Keep())
    logger.setLevel(logging.INFO)

    mnt = @mnt@
    path = os.path.join(mnt, "store")
    def long_id(prefix, i):
        return f"{prefix}{i}-" + os.urandom(150).hex()
    def claims(prefix, n):
        return [make_claim(long_id(prefix, i), f"e{i % 50}", obj=f"e{(i + 1) % 50}",
                           content_id=long_id("k", i), source_id=long_id("s", i)) for i in range(n)]
    store = NativeStore(path)
    kept = claims("pre", 2000)
    assert store.insert_claims_batch(kept) == 2000
    store.upsert_entities_batch({f"e{i}": ("gene", f"E{i}", "") for i in range(50)}, 1)
    st = os.statvfs(mnt)
    with open(os.path.join(mnt, "filler"), "wb") as f:
        os.posix_fallocate(f.fileno(), 0, st.f_bavail * st.f_frsize - 128 * 1024)
    fresh = claims("new", 3000)
    out = {}
    @call@
    out["count"] = store.count_claims()
    out["fresh_found"] = sum(store.get_claim(c["claim_id"]) is not None for c in fresh)
    out["kept_status"] = sorted({store.get_claim(c["claim_id"])["status"] for c in kept[:50]})
    out["path"] = path
    out["records"] = records
    print(json.dumps(out))
"""

ROW = """[(c["subject"]["id"], c["object"]["id"], c["claim_id"], c["content_id"], "relates_to", "relation",
        0.9, "paper", c["provenance"]["source_id"], None, None, None, None, None, 1000, None) for c in fresh]"""

# The batch writers: each returns the claims stored before the failed transaction (none here,
# the whole call is one transaction), writes its standard-error line and one ERROR record.
BATCH_CALLS = {
    "insert_claims_batch": 'out["returned"] = store.insert_claims_batch(fresh)',
    "insert_bulk": f'out["returned"] = store.insert_bulk({{}}, {ROW}, 0)',
    "insert_arrow": textwrap.dedent("""\
        import pyarrow
        columns = {"claim_id": [c["claim_id"] for c in fresh], "content_id": [c["content_id"] for c in fresh],
                   "subject_id": [c["subject"]["id"] for c in fresh], "predicate_id": ["relates_to"] * len(fresh),
                   "object_id": [c["object"]["id"] for c in fresh], "confidence": [0.9] * len(fresh),
                   "source_type": ["paper"] * len(fresh),
                   "source_id": [c["provenance"]["source_id"] for c in fresh], "timestamp": [1000] * len(fresh)}
        out["returned"] = store.insert_arrow(pyarrow.table(columns))"""),
}


def full_disk_child(tmp_path, call, **values):
    mnt = str(tmp_path / "mnt")
    os.mkdir(mnt)
    prefix = namespace_prefix('mount -t tmpfs -o size=64m tmpfs "$1"', mnt)
    code = textwrap.dedent(FULL_DISK).replace("@call@", textwrap.dedent(call))
    rc, out, err = run_child(code, prefix, mnt=mnt, **values)
    assert rc == 0 and out is not None, err
    return out, err


@pytest.mark.parametrize("method", list(BATCH_CALLS))
def test_a_full_disk_stops_a_batch_naming_the_cause_in_an_error_record(can_mount, tmp_path, method):
    out, err = full_disk_child(tmp_path, BATCH_CALLS[method])
    note = f"(no space left on device for the store at {out['path']})"
    # Nothing of the failed transaction is stored; what was stored before stays.
    assert out["returned"] == 0
    assert out["count"] == 2000 and out["fresh_found"] == 0
    assert "[zorlet-store] commit failed: ProvenanceError: " in err and note in err, err
    errors = [text for level, text in out["records"] if level == "ERROR"]
    assert len(errors) == 1, out["records"]
    assert errors[0].startswith(f"{method}: stopped: commit failed: ProvenanceError: ") and note in errors[0]


# Writes that raise: the exception's text names the full disk and the store.
RAISING_CALLS = {
    "update_claim_status_batch": """\
        try:
            store.update_claim_status_batch([(c["claim_id"], "archived") for c in kept])
        except RuntimeError as e:
            out["error"] = str(e)""",
    "upsert_entities_batch": """\
        try:
            store.upsert_entities_batch({long_id("x", i): ("gene", long_id("n", i), "") for i in range(3000)}, 1)
        except RuntimeError as e:
            out["error"] = str(e)""",
    "rebuild_counters": """\
        try:
            store.rebuild_counters()
        except RuntimeError as e:
            out["error"] = str(e)""",
    "compact": """\
        try:
            store.compact()
        except RuntimeError as e:
            out["error"] = str(e)""",
    "merge_from": """\
        try:
            store.merge_from(@source@)
        except RuntimeError as e:
            out["error"] = str(e)""",
}


@pytest.fixture(scope="module")
def merge_source(tmp_path_factory):
    path = str(tmp_path_factory.mktemp("source") / "store")
    with NativeStore(path) as s:
        s.insert_claims_batch([make_claim(f"m{i}-" + "x" * 300, f"e{i % 50}", obj=f"e{(i + 1) % 50}")
                               for i in range(3000)])
    return path


@pytest.mark.parametrize("method", list(RAISING_CALLS))
def test_a_full_disk_names_itself_and_the_store_on_every_raising_write(can_mount, tmp_path, merge_source, method):
    out, err = full_disk_child(tmp_path, textwrap.dedent(RAISING_CALLS[method]), source=merge_source)
    assert "error" in out, (out, err)
    assert f"(no space left on device for the store at {out['path']})" in out["error"]
    assert out["error"].startswith("ProvenanceError: ")
    assert out["count"] == 2000 and out["kept_status"] == ["active"]


def test_a_full_disk_refuses_a_single_claim_with_a_warning_naming_it(can_mount, tmp_path):
    call = """\
        big = make_claim("big", payload=payload("blob", os.urandom(400000).hex()))
        out["returned"] = store.insert_claim(big)"""
    out, _ = full_disk_child(tmp_path, textwrap.dedent(call))
    assert out["returned"] is False and out["count"] == 2000
    warnings = [text for level, text in out["records"] if level == "WARNING"]
    assert len(warnings) == 1 and warnings[0].startswith("insert_claim: 1 claim not stored: 'big' (failed put; ")
    assert f"(no space left on device for the store at {out['path']})" in warnings[0]


# ---- links and other files in a store directory ----

def plant(file, kind, victim):
    file.unlink()
    if kind == "symlink":
        file.symlink_to(victim)
    elif kind == "dangling symlink":
        file.symlink_to(victim.parent / "absent")  # an open that follows it creates the target
    elif kind == "fifo":
        os.mkfifo(file)
    else:
        file.mkdir()


def merge_into_a_new_store(path):
    with NativeStore(path + "-target") as target:
        target.merge_from(path)


OPENERS = {
    "NativeStore": (ValueError, NativeStore),
    "open_read_only": (RuntimeError, NativeStore.open_read_only),
    "merge_from": (RuntimeError, merge_into_a_new_store),
}

FILE_KINDS = [("symlink", "is a symbolic link; refused"), ("dangling symlink", "is a symbolic link; refused"),
              ("fifo", "is a named pipe; refused"), ("directory", "is a directory; refused")]


@pytest.mark.parametrize("opener", list(OPENERS))
@pytest.mark.parametrize("name", ["lock.mdb", "data.mdb"])
@pytest.mark.parametrize("kind, says", FILE_KINDS, ids=[k for k, _ in FILE_KINDS])
def test_a_store_file_that_is_not_a_regular_file_is_refused_before_the_open(tmp_path, opener, name, kind, says):
    path = tmp_path / "store"
    with NativeStore(str(path)) as s:
        s.insert_claim(make_claim("c1"))
    victim = tmp_path / "victim"
    victim.write_bytes(os.urandom(1000))
    before = victim.read_bytes()
    plant(path / name, kind, victim)
    error, open_it = OPENERS[opener]
    with pytest.raises(error) as info:
        open_it(str(path))
    assert f"{path / name} {says}" in str(info.value)
    assert victim.read_bytes() == before and victim.stat().st_size == 1000
    assert not (tmp_path / "absent").exists()


def test_a_linked_store_directory_opens_as_before(tmp_path):
    path = tmp_path / "store"
    with NativeStore(str(path)) as s:
        s.insert_claim(make_claim("c1"))
    link = tmp_path / "link"
    link.symlink_to(path)
    with NativeStore(str(link)) as s:
        assert s.get_claim("c1")["claim_id"] == "c1"
    ro = NativeStore.open_read_only(str(link))
    assert ro.count_claims() == 1
    ro.close()


# ---- read-only media ----

@pytest.fixture(scope="module")
def without_write_access(tmp_path_factory):
    """The command prefix under which this user cannot write what the file modes forbid: root
    without its capabilities (CAP_DAC_OVERRIDE overrides the modes), any other user as is.
    Probed on a read-only file first."""
    prefix = []
    if os.geteuid() == 0:
        if shutil.which("setpriv") is None:
            pytest.skip("setpriv is not installed: cannot drop root's capabilities in a child")
        prefix = ["setpriv", "--inh-caps=-all", "--bounding-set=-all"]
        dropped = subprocess.run([*prefix, "true"], capture_output=True, text=True)
        if dropped.returncode != 0:
            pytest.skip(f"setpriv cannot drop capabilities here: {dropped.stderr.strip()}")
    probe = tmp_path_factory.mktemp("probe") / "read-only"
    probe.write_text("")
    probe.chmod(0o444)
    wrote = subprocess.run([*prefix, "sh", "-c", 'echo x >> "$0"', str(probe)], capture_output=True, text=True)
    if wrote.returncode == 0 or probe.read_text():
        pytest.skip(f"a child here can still write a file of mode 0444: {wrote.stderr.strip()}")
    return prefix


READ_ONLY_MEDIA = """
    import json, logging, os, pyarrow
    from zorlet_native import NativeStore

    records = []
    class Keep(logging.Handler):
        def emit(self, record):
            records.append(record.getMessage())
    logging.getLogger("zorlet_store").addHandler(Keep())
    logging.getLogger("zorlet_store").setLevel(logging.INFO)

    path = @path@
    out = {}
    try:
        NativeStore(path)
    except ValueError as e:
        out["writable_open"] = str(e)
    s = NativeStore.open_read_only(path)
    again = NativeStore.open_read_only(path)  # shares the environment
    out["count"] = s.count_claims()
    out["again"] = again.count_claims()
    out["claim"] = s.get_claim("c7")["claim_id"]
    out["claims_for"] = len(s.claims_for("e3"))
    out["arrow"] = pyarrow.table(s.arrow_claims(entity_id="e3")).num_rows
    out["predicates"] = s.predicate_counts()
    report = s.verify()
    out["verify"] = [report["ok"], report["problems"]]
    refusals = {}
    for call in ("rebuild_counters", "compact", "backfill_claim_summaries", "backfill_pred_id_counts",
                 "backfill_analytics_counters"):
        try:
            getattr(s, call)()
        except RuntimeError as e:
            refusals[call] = str(e)
    out["refusals"] = refusals
    out["logged"] = records
    again.close()
    s.close()
    print(json.dumps(out))
"""


def build_read_only_store(path):
    with NativeStore(str(path)) as s:
        s.insert_claims_batch([make_claim(f"c{i}", f"e{i % 10}", obj=f"e{(i + 1) % 10}") for i in range(300)])
    return path


def digest(path, skip=()):
    return {p.name: hashlib.sha256(p.read_bytes()).hexdigest() for p in sorted(path.iterdir()) if p.name not in skip}


# How each case takes write access away: file modes (the lock file removed, kept read-only, or
# kept writable), or a read-only mount of the store's directory.
MEDIA = {
    "files 0444, directory 0555, no lock.mdb": ("modes", True, 0o444),
    "files 0444 with lock.mdb, directory 0555": ("modes", False, 0o444),
    "data.mdb 0444, lock.mdb and directory writable": ("modes", False, None),
    "read-only mount": ("mount", False, None),
}


@pytest.mark.parametrize("case", list(MEDIA))
def test_open_read_only_reads_a_store_it_cannot_write(tmp_path, request, case):
    how, drop_lock, lock_mode = MEDIA[case]
    path = build_read_only_store(tmp_path / "store")
    if drop_lock:
        (path / "lock.mdb").unlink()
    if how == "mount":
        request.getfixturevalue("can_mount")
        prefix = namespace_prefix('mount --bind "$1" "$1" && mount -o remount,bind,ro "$1"', str(path))
    else:
        prefix = request.getfixturevalue("without_write_access")
        (path / "data.mdb").chmod(0o444)
        if (path / "lock.mdb").exists() and lock_mode is not None:
            (path / "lock.mdb").chmod(lock_mode)
        if lock_mode is not None:
            path.chmod(0o555)
    # A lock file the reader may write is LMDB's to change; nothing else may change.
    skip = ("lock.mdb",) if how == "modes" and lock_mode is None else ()
    before = digest(path, skip)
    try:
        rc, out, err = run_child(READ_ONLY_MEDIA, prefix, path=str(path))
    finally:
        path.chmod(0o755)
    assert rc == 0 and out is not None, err
    assert "Permission denied" in out["writable_open"] or "Read-only file system" in out["writable_open"]
    assert out["count"] == out["again"] == 300 and out["claim"] == "c7"
    assert out["claims_for"] == 60 and out["arrow"] == 60
    assert out["predicates"] == {"relates_to": 300}
    assert out["verify"] == [True, []]
    refused = f"ReadOnlyError: store is read-only: {{}} cannot run: {path} was opened without write access"
    assert sorted(out["refusals"]) == sorted(["rebuild_counters", "compact", "backfill_claim_summaries",
                                              "backfill_pred_id_counts", "backfill_analytics_counters"])
    for call, text in out["refusals"].items():
        assert text.startswith(refused.format(call)), text
    assert any("no writer may run on it meanwhile" in line for line in out["logged"]), out["logged"]
    # Nothing was written or created.
    assert digest(path, skip) == before


def test_a_read_only_instance_with_write_access_keeps_running_maintenance(tmp_path):
    path = build_read_only_store(tmp_path / "store")
    ro = NativeStore.open_read_only(str(path))
    assert ro.rebuild_counters() is None
    assert ro.backfill_claim_summaries() == 0
    assert ro.compact() is False
    ro.close()


HOLDER = """
    import time
    from zorlet_native import NativeStore
    s = NativeStore(@path@)
    s.count_claims()
    print("ready", flush=True)
    time.sleep(600)
"""

OPEN_AND_COUNT = """
    import json
    from zorlet_native import NativeStore
    try:
        print(json.dumps({"count": NativeStore.open_read_only(@path@).count_claims()}))
    except RuntimeError as e:
        print(json.dumps({"error": str(e)}))
"""


def test_without_its_lock_file_a_reader_waits_until_no_other_process_has_the_store_open(
        tmp_path, without_write_access):
    path = build_read_only_store(tmp_path / "store")
    holder = subprocess.Popen([sys.executable, "-c", textwrap.dedent(HOLDER).replace("@path@", repr(str(path)))],
                              stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, env=child_env())
    try:
        assert holder.stdout.readline().strip() == "ready", holder.stderr.read()
        for name in ("data.mdb", "lock.mdb"):
            (path / name).chmod(0o444)
        path.chmod(0o555)
        _, held, err = run_child(OPEN_AND_COUNT, without_write_access, path=str(path))
        holder.kill()
        holder.communicate()
        _, free, err = run_child(OPEN_AND_COUNT, without_write_access, path=str(path))
    finally:
        holder.kill()
        path.chmod(0o755)
    lock = path / "lock.mdb"
    assert held == {"error": f"ProvenanceError: open read-only LMDB: no write access to {lock}, which another "
                             "process holds: this process cannot take part in the store's locking, so it cannot "
                             "read safely while that process has the store open; open it where "
                             f"{lock} may be written, or once no other process has it open"}, err
    assert free == {"count": 300}, err
