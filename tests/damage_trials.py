"""Damaged-copy trials: a small store, copies of it with one random byte or one 4 KiB page
overwritten, and a fixed set of lookups run on each copy in a child process.

A trial's outcome for each lookup is one of:
  same     the answer equals the undamaged store's;
  warned   the answer differs and the call logged a WARNING;
  raised   the call raised an exception;
  silent   the answer differs with neither: the fault this module hunts.
A child that dies by a signal names the trial it was in; the remaining trials of its group
run in a fresh child.

Run as a script (`python3 tests/damage_trials.py --trials 400`) for a tally on standard output.
"""
import hashlib
import json
import os
import random
import shutil
import signal
import subprocess
import sys
import textwrap

HERE = os.path.dirname(os.path.abspath(__file__))
N_CLAIMS = 3000
N_ENTITIES = 50


def build_store(path):
    """A store of N_CLAIMS claims over N_ENTITIES entities, with entity records for the searches."""
    sys.path.insert(0, HERE)
    from factory import make_claim
    from zorlet_native import NativeStore

    s = NativeStore(str(path))
    s.insert_claims_batch([
        make_claim(f"c{i}", f"e{i % N_ENTITIES}", "activates" if i % 3 == 0 else "binds",
                   f"e{(i + 7) % N_ENTITIES}", source_id=f"src{i % 7}", timestamp=1000 + i,
                   confidence=(i % 10) / 10, payload={"schema_ref": "s", "data": {"n": i, "note": "x" * (i % 40)}})
        for i in range(N_CLAIMS)])
    s.upsert_entities_batch({f"e{i}": ("gene", f"Entity number {i}", "{}") for i in range(N_ENTITIES)}, 1)
    s.close()
    return path


# The lookups of a trial, each answered as a short, comparable value.
LOOKUPS = """
def digest(rows):
    return hashlib.sha256(json.dumps(rows, sort_keys=True, default=str).encode()).hexdigest()[:16]

def arrow_rows(s):
    import pyarrow as pa
    reader = pa.RecordBatchReader.from_stream(s.arrow_claims(batch_size=500))
    return reader.read_all().column("claim_id").to_pylist()

LOOKUPS = [
    ("all_claims", lambda s: digest(s.all_claims())),
    ("claims_for", lambda s: digest(s.claims_for("e3"))),
    ("claims_by_source_id", lambda s: digest(s.claims_by_source_id("src3"))),
    ("claims_in_range", lambda s: digest(s.claims_in_range(1500, 1600))),
    ("get_claim", lambda s: digest([s.get_claim("c1500"), s.get_claim("c7"), s.get_claim("c2999")])),
    ("count_claims", lambda s: s.count_claims()),
    ("search_entities", lambda s: digest(s.search_entities("entity number 7", top_k=60))),
    ("list_entities", lambda s: digest(s.list_entities())),
    ("arrow_claims", lambda s: digest(arrow_rows(s))),
]
"""

CHILD = """
import hashlib, json, logging, os, shutil, sys
from zorlet_native import NativeStore
{lookups}

class Tally(logging.Handler):
    def __init__(self):
        super().__init__(logging.WARNING)
        self.count = 0
    def emit(self, record):
        self.count += 1

tally = Tally()
logging.getLogger().addHandler(tally)
logging.getLogger().setLevel(logging.WARNING)

def damage(path, offset, data):
    with open(path, "r+b") as f:
        f.seek(offset)
        f.write(bytes(data))

def run(trial, work):
    store = os.path.join(work, "t%d" % trial["id"])
    shutil.rmtree(store, ignore_errors=True)
    os.makedirs(store)
    shutil.copyfile(os.path.join(trial["source"], "data.mdb"), os.path.join(store, "data.mdb"))
    damage(os.path.join(store, "data.mdb"), trial["offset"], trial["data"])
    answers = {{}}
    tally.count = 0
    try:
        s = NativeStore.open_read_only(store) if trial["read_only"] else NativeStore(store)
    except Exception as e:
        return {{"open": "raised " + type(e).__name__}}
    opened_warned = tally.count
    for name, call in LOOKUPS:
        tally.count = 0
        try:
            answers[name] = ["ok", call(s), tally.count]
        except Exception as e:
            answers[name] = ["raised", type(e).__name__ + ": " + str(e)[:200], tally.count]
    try:
        s.close()
    except Exception:
        pass
    shutil.rmtree(store, ignore_errors=True)
    return {{"open_warned": opened_warned, "answers": answers}}

work = sys.argv[1]
for line in sys.stdin:
    trial = json.loads(line)
    print("start", trial["id"], flush=True)
    print("done", trial["id"], json.dumps(run(trial, work)), flush=True)
"""


def child_env():
    env = dict(os.environ)
    env["PYTHONPATH"] = os.pathsep.join(p for p in [env.get("PYTHONPATH", ""), HERE] if p)
    return env


def baseline(source):
    """The undamaged answers, computed the same way as a trial's."""
    code = LOOKUPS + textwrap.dedent("""
        import hashlib, json, sys
        from zorlet_native import NativeStore
        s = NativeStore.open_read_only(sys.argv[1])
        print(json.dumps({name: call(s) for name, call in LOOKUPS}))
        s.close()
    """)
    out = subprocess.run([sys.executable, "-c", "import hashlib, json\n" + code, str(source)], capture_output=True,
                         text=True, env=child_env(), timeout=600, check=True).stdout
    return json.loads(out)


def make_trials(source, count, seed):
    """`count` trials, half writable and half read-only opens; single bytes and whole pages alternate.
    The two meta pages are left alone (their damage is LMDB's own business: it picks the other one)."""
    rng = random.Random(seed)
    size = os.path.getsize(os.path.join(source, "data.mdb"))
    page = 4096
    trials = []
    for i in range(count):
        if i % 2 == 0:
            offset = rng.randrange(2 * page, size)
            data = [rng.randrange(256)]
        else:
            offset = rng.randrange(2, size // page) * page
            data = [rng.randrange(256) for _ in range(page)]
        trials.append({"id": i, "source": str(source), "offset": offset, "data": data,
                       "read_only": bool((i // 2) % 2)})
    return trials


def run_trials(trials, work, group=25):
    """Runs the trials in children of `group` trials each; a child killed by a signal is restarted
    after the trial it died in. Returns {id: result}, where a dead trial's result is {"signal": n}."""
    results = {}
    pending = list(trials)
    code = LOOKUPS + CHILD.format(lookups="")
    while pending:
        batch, pending = pending[:group], pending[group:]
        while batch:
            proc = subprocess.run([sys.executable, "-c", "import hashlib, json\n" + code, str(work)],
                                  input="".join(json.dumps(t) + "\n" for t in batch), capture_output=True,
                                  text=True, env=child_env(), timeout=1800)  # stops only a hang
            started = None
            for line in proc.stdout.splitlines():
                word, rest = line.split(" ", 1)
                if word == "start":
                    started = int(rest)
                elif word == "done":
                    tid, payload = rest.split(" ", 1)
                    results[int(tid)] = json.loads(payload)
            done = {t["id"] for t in batch if t["id"] in results}
            if proc.returncode != 0:
                if started is None or started in done:
                    raise RuntimeError(f"trial child failed outside a trial: {proc.returncode} {proc.stderr[-2000:]}")
                sig = -proc.returncode if proc.returncode < 0 else proc.returncode
                results[started] = {"signal": sig, "stderr": proc.stderr[-400:]}
                done.add(started)
            batch = [t for t in batch if t["id"] not in done]
    return results


def classify(results, expected):
    """Per-trial outcomes: lists of (trial id, lookup, outcome, detail)."""
    signals, silent, tally = [], [], {"same": 0, "warned": 0, "raised": 0, "silent": 0, "refused_open": 0}
    for tid, r in sorted(results.items()):
        if "signal" in r:
            signals.append((tid, r["signal"], r.get("stderr", "")))
            continue
        if "open" in r:
            tally["refused_open"] += 1
            continue
        for name, (kind, answer, warnings) in r["answers"].items():
            if kind == "raised":
                tally["raised"] += 1
            elif answer == expected[name]:
                tally["same"] += 1
            elif warnings:
                tally["warned"] += 1
            else:
                tally["silent"] += 1
                silent.append((tid, name))
    return signals, silent, tally


if __name__ == "__main__":
    import argparse
    import tempfile

    ap = argparse.ArgumentParser()
    ap.add_argument("--trials", type=int, default=400)
    ap.add_argument("--seed", type=int, default=31)
    ap.add_argument("--group", type=int, default=25)
    args = ap.parse_args()
    with tempfile.TemporaryDirectory() as tmp:
        source = build_store(os.path.join(tmp, "healthy"))
        expected = baseline(source)
        trials = make_trials(source, args.trials, args.seed)
        results = run_trials(trials, os.path.join(tmp, "work"), args.group)
        signals, silent, tally = classify(results, expected)
        by_id = {t["id"]: t for t in trials}
        print("file size", os.path.getsize(os.path.join(source, "data.mdb")), "tally", tally)
        for tid, sig, err in signals:
            t = by_id[tid]
            print("signal", tid, sig, "ro" if t["read_only"] else "rw", t["offset"], len(t["data"]), err.strip()[-200:])
        for tid, name in silent:
            t = by_id[tid]
            print("silent", tid, name, "ro" if t["read_only"] else "rw", t["offset"], len(t["data"]))
