"""The benchmark command keeps working: a reduced run completes and prints its table, and
the measuring tools it relies on report what they claim. No figure is checked here;
timings belong to bench/ alone."""
import json
import os
import subprocess
import sys
from pathlib import Path

import pytest

ROOT = Path(__file__).resolve().parent.parent
sys.path.insert(0, str(ROOT / "bench"))


def test_quick_benchmark_prints_its_table(tmp_path):
    import zorlet_native
    env = dict(os.environ)
    env["PYTHONPATH"] = os.pathsep.join([str(Path(zorlet_native.__file__).parent), env.get("PYTHONPATH", "")])
    out = subprocess.run(
        [sys.executable, str(ROOT / "bench" / "run.py"), "--quick", "--repeat", "1", "--claims", "2000",
         "--search-entities", "2000", "--no-install", "--workdir", str(tmp_path)],
        capture_output=True, text=True, timeout=600, env=env)  # only stops a hang: ~10x a loaded run
    assert out.returncode == 0, out.stderr[-3000:]
    header = out.stdout.splitlines()
    assert any(line.split()[:3] == ["scenario", "unit", "zorlet"] for line in header), out.stdout
    assert "ingest: insert_bulk, normal mode" in out.stdout
    assert "worker failed" not in out.stdout, out.stdout
    # The rows that replaced figures which misled: first pass apart from steady state,
    # the asked entities split by kind, anonymous memory, and LMDB's own page counts.
    for text in ("zorlet first", "lookup: claims_for, uniform", "lookup: claims_for, hubs",
                 "insert_bulk normal: peak anonymous growth", "LMDB live pages", "LMDB free pages", "file-backed pages at peak",
                 "C++ floor: walk, read, zstd", "Python objects floor", "C++ floor + Python objects floor",
                 "rebuild_counters after the bulk-load insert", "lookup inputs: uniform"):
        assert text in out.stdout, text


def test_distributed_bench_runs_the_job_beside_a_direct_load(tmp_path):
    import zorlet_native
    env = dict(os.environ)
    env["PYTHONPATH"] = os.pathsep.join([str(Path(zorlet_native.__file__).parent), env.get("PYTHONPATH", "")])
    out = subprocess.run(
        [sys.executable, str(ROOT / "bench" / "bench_distributed.py"), "--claims", "8000", "--workdir", str(tmp_path),
         "--json"], capture_output=True, text=True, timeout=600, env=env)  # only stops a hang
    assert out.returncode == 0, out.stdout + out.stderr[-3000:]
    result = json.loads(next(line for line in out.stdout.splitlines() if line.startswith("@@RESULT "))[9:])
    (direct,), (job,) = result["direct"], result["job"]
    assert direct["claims"] == job["claims"] == 8000
    assert not job["failures"]
    for text in ("direct bulk load + rebuild_counters", "build shard-0", "assembly assembled: 8000 claims from 4 stores"):
        assert text in out.stdout, text


WATCHER_CHECK = """
import memwatch
with memwatch.Watcher(__import__("os").getpid()) as w:
    start = w.reset()["anon"]
    block = b"x" * (64 << 20)  # touched pages, anonymous
    held = w.peak()["anon"]
    del block
    after = w.peak()["anon"]
    fresh = w.reset()["anon"]
assert held - start >= 60 << 20, (start, held)
assert after >= held, (held, after)  # released memory does not lower the window's peak
assert fresh < held - (32 << 20), (held, fresh)  # a new window starts from what is held now
"""


def test_memory_watcher_keeps_the_peak_of_its_window():
    # In a fresh interpreter: in this one, memory that earlier tests freed but the allocator
    # kept could serve the block without a single new page.
    run = subprocess.run([sys.executable, "-c", WATCHER_CHECK], cwd=ROOT / "bench", capture_output=True, text=True)
    assert run.returncode == 0, run.stderr


def test_parquet_data_set_has_the_arrow_columns(tmp_path):
    pq = pytest.importorskip("pyarrow.parquet")
    import dataset
    rows = [["clm-%d" % i, "cnt-%d" % i, "gene:a%d" % i, "gene", "protein:b", "protein", "activates", "causal",
             "0.5", "paper", "pmid:1", str(1600000000 + i), "bio" if i % 2 else "", "gene:A%d" % i, "protein:B"]
            for i in range(12)]
    tsv = tmp_path / "data.tsv"
    tsv.write_text("".join("\t".join(r) + "\n" for r in rows))
    assert dataset.write_parquet(str(tsv), str(tmp_path / "d.parquet"), batch_rows=5) == 12
    table = dataset.arrow_reader(str(tmp_path / "d.parquet"), batch_rows=5).read_all()
    assert table.schema == dataset.arrow_schema()
    got = table.to_pylist()
    assert [r["claim_id"] for r in got] == [r[0] for r in rows]
    with_payload = [i for i, r in enumerate(got) if r["payload_json"] is not None]
    assert with_payload == [0, 10]
    assert json.loads(got[10]["payload_json"]) == dataset.payload_data(10, rows[10])
    assert got[1]["namespace"] == "bio" and got[1]["subject_name"] == "gene:A1" and got[1]["status"] == "active"
    assert got[1]["confidence"] == 0.5 and got[1]["timestamp"] == 1600000001 and got[1]["chain"] == []
