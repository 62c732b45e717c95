"""A program run under `quillon run` that saves one of its own modules over and
over and hands each save to the Core as the file watcher does, then prints
one JSON report: live objects per type that grew in every round, allocated
blocks, RSS, threads and open files before and after.

SOAK_SAVES sets the number of saves (the bench runs 1,000)."""
import builtins
import json
import os
import sys
import threading
from pathlib import Path

from tests.helpers import leaks

import soaked

core = builtins.__vd__.__vd_core__
# The saves are handed to the Core here alone: the watcher's own reload of a
# write, landing late on a loaded machine, would be counted as growth.
core.file_watcher.stop()
core.file_watcher.observer.join()
PATH = Path(soaked.__file__)
TEXTS = [
    "X = 1\nD = {'a': 1}\n\n\ndef f():\n    return X + 1\n\n\nclass K:\n    A = 1\n\n    def m(self):\n        return 1\n",
    "X = 2\nD = {'a': 2, 'b': 3}\nY = [X]\n\n\ndef f():\n    return X + 2\n\n\ndef g():\n    return 5\n\n\n"
    "class K:\n    A = 2\n\n    def m(self):\n        return 2\n",
]
saves = 0


def rss_kb():
    with open("/proc/self/statm") as f:
        return int(f.read().split()[1]) * os.sysconf("SC_PAGE_SIZE") // 1024


def census():
    return {"rss_kb": rss_kb(), "threads": sorted(t.name for t in threading.enumerate()),
            "fds": len(os.listdir("/proc/self/fd"))}


def one_save():
    global saves
    saves += 1
    PATH.write_text(TEXTS[saves % 2])
    core.on_python_modified(PATH)


total = int(os.environ.get("SOAK_SAVES", "150"))
warmup = 20
repeat = max(10, (total - warmup) // 3)
for _ in range(warmup):  # caches, and the threads the first reloads start for good
    one_save()
before = census()
per_type, blocks = leaks.growth(one_save, warmup=0, repeat=repeat, rounds=3)
after = census()
report = {"saves": saves, "grown": per_type, "blocks": blocks, "before": before, "after": after,
          "X": soaked.X, "f": soaked.f()}
print("REPORT " + json.dumps(report), flush=True)
sys.stdout.flush()
