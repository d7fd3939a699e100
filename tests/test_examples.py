"""The examples run, and the shipped type information checks against them."""
import json
import os
import shutil
import subprocess
import sys
from pathlib import Path

import pytest

ROOT = Path(__file__).resolve().parent.parent
EXAMPLES = sorted(p for p in (ROOT / "examples").glob("*.py") if p.name != "claims.py")


def _env():
    env = dict(os.environ)
    # Run against the module under test, not an older installed copy.
    import zorlet_native
    env["PYTHONPATH"] = os.pathsep.join([str(Path(zorlet_native.__file__).parent), env.get("PYTHONPATH", "")])
    return env


@pytest.mark.parametrize("script", EXAMPLES, ids=lambda p: p.name)
def test_example_runs(script):
    out = subprocess.run([sys.executable, str(script)], cwd=script.parent, capture_output=True, text=True,
                         timeout=600, env=_env())
    assert out.returncode == 0, out.stderr
    assert out.stdout.strip()


@pytest.mark.parametrize("claims, shards", [(20000, 4), (9000, 3)], ids=["4 shards", "3 shards"])
def test_distributed_job_builds_assembles_and_checks_on_worker_processes(tmp_path, claims, shards):
    """The cluster job on a process-based LocalCluster: its worker processes import the module under
    test, the shards are assembled into one store, every check of that store and of the export
    passes, and a second run reads the data set the first one wrote."""
    import zorlet_native
    base = tmp_path / "base"
    cmd = [sys.executable, str(ROOT / "examples" / "distributed.py"), "--claims", str(claims), "--shards",
           str(shards), "--workers", "2", "--base", str(base)]
    for run in ("writes the data set", "reads it"):
        # The timeout only stops a hang: a run takes well under a minute.
        out = subprocess.run(cmd, cwd=tmp_path, capture_output=True, text=True, timeout=600, env=_env())
        assert out.returncode == 0, f"{run}:\n{out.stdout}\n{out.stderr}"
        assert f"2 workers import zorlet_native from ['{zorlet_native.__file__}']" in out.stdout
        assert ("wrote" if run == "writes the data set" else "reading") in out.stdout
        assert "all checks passed" in out.stdout
        summary = json.loads((base / "summary.json").read_text())
        assert (len(summary["builds"]), len(summary["assemblies"]), summary["rounds"]) == (shards, 1, 1)
        assert summary["assemblies"][0]["inputs"] == shards
        assert not summary["failures"]
    store = zorlet_native.NativeStore.open_read_only(str(base / "store"))
    try:
        assert store.count_claims() == claims
        assert store.stats()["entity_count"] > 0
    finally:
        store.close()
    assert not list((base / "staging").glob("*/*")), "moved inputs are deleted once assembled"


def test_type_information_checks_against_examples(tmp_path):
    pytest.importorskip("mypy")
    env = _env()
    # The stub-only package as an installed wheel lays it out is found in site-packages; from the
    # checkout the same file is given as the module's stub.
    (tmp_path / "zorlet_native.pyi").write_text((ROOT / "zorlet-py" / "zorlet_native-stubs" / "__init__.pyi").read_text())
    env["MYPYPATH"] = str(tmp_path)
    out = subprocess.run([sys.executable, "-m", "mypy", "--strict", "--no-incremental", "--ignore-missing-imports",
                          "--cache-dir", os.devnull, *map(str, EXAMPLES), str(ROOT / "examples" / "claims.py")],
                         cwd=ROOT / "examples", capture_output=True, text=True, timeout=300, env=env)
    assert out.returncode == 0, out.stdout + out.stderr


def test_stub_lists_exactly_the_class_methods():
    import ast
    import zorlet_native
    tree = ast.parse((ROOT / "zorlet-py" / "zorlet_native-stubs" / "__init__.pyi").read_text())
    cls = next(n for n in tree.body if isinstance(n, ast.ClassDef) and n.name == "NativeStore")
    stubbed = {n.name for n in cls.body if isinstance(n, ast.FunctionDef)} - {"__init__"}
    real = {n for n, v in vars(zorlet_native.NativeStore).items()
            if callable(v) or isinstance(v, staticmethod)} - {"__new__", "__init__"}
    assert stubbed == real
    assert len(real) == 83
