"""One store directory used by several processes at once: two writers keep each other's alias groups
and registrations whatever order they close in; a reader keeps answering while another process grows
the file past its map; and state registered after close() is never dropped silently.
ZORLET_LONG_TESTS=1 also grows a store past 1.2 GiB under a reader."""
import os
import subprocess
import sys
import textwrap

import pytest

from factory import make_claim
from test_crash import child_env
from zorlet_native import NativeStore

CLOSED = "LMDB environment already closed \u2014 check for double-close or use-after-close bugs"

# A writer that makes its changes, says "ready", and closes when told to.
WRITER = """
    import sys
    from factory import make_claim
    from zorlet_native import NativeStore
    k = {k!r}
    s = NativeStore({path!r})
    s.insert_claims_batch([make_claim(f"{{k}}-same", f"{{k}}1", "same_as", f"{{k}}2")] +
                          [make_claim(f"{{k}}-split", x, "not_same_as", "-") for x in {splits!r}])
    s.register_predicate(f"{{k}}_pred", {{"max": len(k)}})
    s.register_vocabulary(f"{{k}}_ns", {{"entity_types": [f"{{k}}_type"]}})
    print("ready", flush=True)
    sys.stdin.readline()
    s.close()
    print("closed", flush=True)
"""


def start(code):
    return subprocess.Popen([sys.executable, "-c", textwrap.dedent(code)], stdin=subprocess.PIPE,
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, env=child_env())


@pytest.mark.parametrize("order", [("a", "b"), ("b", "a")], ids=["a_closes_first", "b_closes_first"])
def test_two_writer_processes_keep_each_others_groups_and_registrations(tmp_path, order):
    path = str(tmp_path / "s")
    s = NativeStore(path)
    s.insert_claims_batch([make_claim("s12", "s1", "same_as", "s2"), make_claim("s23", "s2", "same_as", "s3")])
    s.register_predicate("shared_pred", {"max": 0})
    s.close()
    # b splits s3 off the group both loaded; the split must survive a's later close.
    writers = {"a": start(WRITER.format(k="a", path=path, splits=[])),
               "b": start(WRITER.format(k="b", path=path, splits=["s3"]))}
    for w in writers.values():
        assert w.stdout.readline().strip() == "ready", w.stderr.read()
    for k in order:
        w = writers[k]
        w.stdin.write("\n")
        w.stdin.flush()
        assert w.stdout.readline().strip() == "closed", w.stderr.read()
        assert w.wait(timeout=600) == 0

    s = NativeStore.open_read_only(path)
    assert s.get_alias_group_readonly("a1") == {"a1", "a2"}
    assert s.get_alias_group_readonly("b2") == {"b1", "b2"}
    assert s.get_alias_group_readonly("s1") == {"s1", "s2"}
    assert s.get_alias_group_readonly("s3") == {"s3"}
    assert s.get_predicate_constraints() == {"shared_pred": {"max": 0}, "a_pred": {"max": 1}, "b_pred": {"max": 1}}
    assert set(s.get_registered_vocabularies()) == {"a_ns", "b_ns"}
    assert s.get_registered_vocabularies()["b_ns"]["entity_types"] == ["b_type"]
    s.close()


def test_writer_adopts_what_another_instance_flushed(tmp_path):
    # Two instances of one process share the environment but not their copies.
    path = str(tmp_path / "s")
    a, b = NativeStore(path), NativeStore(path)
    a.insert_claim(make_claim("x", "x1", "same_as", "x2"))
    a.register_vocabulary("a_ns", {"entity_types": ["t"]})
    a.checkpoint()
    b.register_vocabulary("b_ns", {"entity_types": ["u"]})
    b.register_vocabulary("a_ns", {"entity_types": ["b_wins"]})  # b registered it later: b's value stays
    b.checkpoint()
    assert b.get_alias_group("x1") == {"x1", "x2"}
    assert b.get_registered_vocabularies()["a_ns"]["entity_types"] == ["b_wins"]
    a.close()
    b.close()
    s = NativeStore(path)
    assert set(s.get_registered_vocabularies()) == {"a_ns", "b_ns"}
    assert s.get_registered_vocabularies()["a_ns"]["entity_types"] == ["b_wins"]
    assert s.get_alias_group("x2") == {"x1", "x2"}
    s.close()


@pytest.mark.parametrize("register", [
    lambda s: s.register_vocabulary("late", {"entity_types": ["t"]}),
    lambda s: s.register_predicate("late", {"max": 1}),
    lambda s: s.register_payload_schema("late", {"type": "object"}),
], ids=["vocabulary", "predicate", "payload_schema"])
def test_registration_after_close_is_the_closed_fault_not_lost(tmp_path, register):
    s = NativeStore(str(tmp_path / "s"))
    s.close()
    assert s.close() is None  # nothing pending: a second close stays quiet
    register(s)
    with pytest.raises(BaseException) as e:
        s.close()
    assert type(e.value).__mro__[1] is BaseException
    assert str(e.value) == CLOSED


# ---- a reader while another process grows the file past its map ----

GROWER = """
    import base64, os
    from factory import make_claim, payload
    from zorlet_native import NativeStore
    s = NativeStore({path!r})
    total = 0
    for k in range({batches}):
        # Random bytes as base64 barely compress: each claim adds about its payload to the file.
        batch = [make_claim(f"g{{k}}-{{j}}", f"e{{j}}", obj="x", source_id=f"src{{k}}",
                            payload=payload("blob", base64.b64encode(os.urandom({blob})).decode()))
                 for j in range(16)]
        total += s.insert_claims_batch(batch)
    s.close()
    print(total)
"""


def grow_under_reader(tmp_path, target_bytes):
    path = str(tmp_path / "s")
    s = NativeStore(path)
    s.insert_claims_batch([make_claim(f"c{i}", f"e{i}") for i in range(100)])
    s.close()
    reader = NativeStore.open_read_only(path)  # its map: 1 GiB, fixed at open
    assert reader.count_claims() == 100
    blob = 4 << 20
    batches = target_bytes // (16 * blob) + 1
    child = subprocess.run([sys.executable, "-c", textwrap.dedent(GROWER).format(path=path, batches=batches,
                                                                                   blob=blob)],
                           capture_output=True, text=True, env=child_env(), timeout=600)
    assert child.returncode == 0, child.stderr
    assert int(child.stdout) == batches * 16
    assert os.path.getsize(os.path.join(path, "data.mdb")) > target_bytes
    assert reader.count_claims() == 100 + batches * 16
    for k in range(batches):
        assert len(reader.claims_by_source_id(f"src{k}")) == 16
    assert reader.get_claim(f"g{batches - 1}-15")["payload"]["schema_ref"] == "blob"
    assert reader.get_claim("c99")["claim_id"] == "c99"
    reader.close()


@pytest.mark.skipif(os.environ.get("ZORLET_LONG_TESTS") != "1", reason="writes 1.2 GiB; ZORLET_LONG_TESTS=1")
def test_reader_keeps_answering_after_another_process_grows_the_file_past_its_map(tmp_path):
    grow_under_reader(tmp_path, int(1.2 * (1 << 30)))
