"""Peak memory of a process, sampled from outside it.

`ru_maxrss` counts every page of the memory-mapped data file the process touched; those
belong to the OS page cache, not to the process. The watcher reads `RssAnon` (heap,
stacks, anonymous maps: what the process itself holds) and `RssFile` (file-backed pages
it has mapped in, mostly the store's data file) from /proc/PID/status every millisecond
or so, in a process of its own so that sampling costs the measured process nothing.

    with Watcher(os.getpid()) as w:
        w.reset()               # start a window
        ...work...
        peak = w.peak()         # {"anon": bytes, "file": bytes} since reset()
"""
from __future__ import annotations

import json
import os
import select
import subprocess
import sys

INTERVAL = 0.001


def status(pid: int) -> dict[str, int]:
    """Current RssAnon and RssFile of `pid`, in bytes."""
    out = {"anon": 0, "file": 0}
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("RssAnon:"):
                out["anon"] = int(line.split()[1]) * 1024
            elif line.startswith("RssFile:"):
                out["file"] = int(line.split()[1]) * 1024
    return out


class Watcher:
    """The parent side: starts the sampling process and asks it for the peaks."""

    def __init__(self, pid: int) -> None:
        self.proc = subprocess.Popen([sys.executable, os.path.abspath(__file__), str(pid)],
                                     stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True, bufsize=1)

    def _ask(self, word: str) -> dict:
        assert self.proc.stdin and self.proc.stdout
        self.proc.stdin.write(word + "\n")
        self.proc.stdin.flush()
        return json.loads(self.proc.stdout.readline())

    def reset(self) -> dict:
        """Starts a new window; returns the current figures."""
        return self._ask("reset")

    def peak(self) -> dict:
        """Highest figures since the last reset (sampled once more on the way)."""
        return self._ask("peak")

    def close(self) -> None:
        if self.proc.stdin:
            self.proc.stdin.close()
        self.proc.wait(timeout=10)

    def __enter__(self) -> "Watcher":
        return self

    def __exit__(self, *exc) -> None:
        self.close()


def watch(pid: int) -> None:
    peak = status(pid)
    while True:
        ready, _, _ = select.select([sys.stdin], [], [], INTERVAL)
        try:
            now = status(pid)
        except (FileNotFoundError, ProcessLookupError):
            return
        peak = {k: max(peak[k], now[k]) for k in now}
        if ready:
            word = sys.stdin.readline().strip()
            if not word:
                return
            if word == "reset":
                peak = now
                print(json.dumps(now), flush=True)
            else:
                print(json.dumps(peak), flush=True)


if __name__ == "__main__":
    watch(int(sys.argv[1]))
