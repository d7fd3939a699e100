"""Damaged copies of a small store, each opened and read in a child process: no lookup may end
the process, and none may answer differently from the undamaged store without a WARNING or an
exception. The trials are seeded, so a failure names a trial that can be run again
(`python3 tests/damage_trials.py --trials 320` prints every trial that went wrong)."""
import os

import pytest

import damage_trials

TRIALS = 320  # half single bytes, half 4 KiB pages; half writable, half read-only opens
SEED = 31


@pytest.fixture(scope="module")
def outcome(tmp_path_factory):
    root = tmp_path_factory.mktemp("damage")
    source = damage_trials.build_store(root / "healthy")
    expected = damage_trials.baseline(source)
    trials = damage_trials.make_trials(source, TRIALS, SEED)
    results = damage_trials.run_trials(trials, root / "work")
    return trials, results, expected


def test_every_trial_ran_to_its_end(outcome):
    trials, results, _ = outcome
    assert len(results) == len(trials)
    signals, _, _ = damage_trials.classify(results, outcome[2])
    assert signals == [], f"trials ended by a signal (id, signal, stderr): {signals}"


def test_no_answer_differs_without_a_warning_or_an_error(outcome):
    _, results, expected = outcome
    _, silent, tally = damage_trials.classify(results, expected)
    assert silent == [], f"silently wrong answers (trial, lookup): {silent}; tally {tally}"


def test_the_trials_meet_damage(outcome):
    # A trial set that never disturbs a lookup would prove nothing.
    _, results, expected = outcome
    _, _, tally = damage_trials.classify(results, expected)
    assert tally["warned"] + tally["raised"] + tally["refused_open"] > 50, tally
    assert os.path.getsize(os.path.join(outcome[0][0]["source"], "data.mdb")) > 100 * 4096
