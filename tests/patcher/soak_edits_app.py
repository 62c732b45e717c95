"""A program run under `quillon run` that saves one of its own modules over and
over, every save a new text (tests/patcher/soak_texts.py: functions, methods,
classes and variables edited, added and removed), and hands each save to the
Core as the file watcher does. At each mark it takes RSS, live objects per
type, allocated blocks, threads and open files; then it prints one JSON report.

SOAK_SAVES sets the number of saves, SOAK_LINES the module's size, SOAK_MARKS
the saves at which to measure (the last save is always one), SOAK_VOCABULARY
how many names per definition the added ones are drawn from (0: every added
name is new). SOAK_TRACE=1 also compares tracemalloc snapshots between the
last two marks (slow)."""
import builtins
import gc
import json
import os
import sys
import threading
from collections import Counter
from pathlib import Path

from tests.patcher.soak_texts import EditedModule

import soaked

core = builtins.__vd__.__vd_core__
# The saves are handed to the Core here alone: the watcher's own reload of a
# write, landing late on a loaded machine, would be counted as growth.
core.file_watcher.stop()
core.file_watcher.observer.join()
PATH = Path(soaked.__file__)
total = int(os.environ.get("SOAK_SAVES", "1000"))
marks = sorted({int(m) for m in os.environ.get("SOAK_MARKS", "100,500").split(",") if int(m) < total} | {total})
trace = os.environ.get("SOAK_TRACE") == "1"
module = EditedModule(int(os.environ.get("SOAK_LINES", "1000")), seed=int(os.environ.get("SOAK_SEED", "1")),
                      vocabulary=int(os.environ.get("SOAK_VOCABULARY", "3")))


def rss_kb():
    with open("/proc/self/statm") as f:
        return int(f.read().split()[1]) * os.sysconf("SC_PAGE_SIZE") // 1024


def census():
    gc.collect()
    gc.collect()
    return {"rss_kb": rss_kb(), "blocks": sys.getallocatedblocks(),
            "threads": sorted(t.name for t in threading.enumerate()),
            "fds": len(os.listdir("/proc/self/fd"))}, Counter(type(o).__qualname__ for o in gc.get_objects())


if trace:
    import tracemalloc
snapshots = []
report = {"saves": 0, "lines": 0, "marks": {}, "grown": {}}
from quillon.tarvine import sanitizing  # noqa: E402  (its pseudonyms: one per distinct name, for the run)
types = None
for save in range(1, total + 1):
    text = module.save()
    PATH.write_text(text)
    core.on_python_modified(PATH)
    if save in marks:
        counts, by_type = census()
        # The least of three looks per type: what another thread of the
        # runtime holds for a moment at one look (likelier on a loaded
        # machine) is no growth; what a save left behind is in all three.
        for _ in range(2):
            by_type &= census()[1]
        counts["objects"] = sum(by_type.values())
        counts["aliases"] = len(sanitizing.sanitizer.mapping)
        report["marks"][save] = counts
        if types is not None:
            report["grown"] = {k: n - types.get(k, 0) for k, n in by_type.items() if n > types.get(k, 0)}
        types = by_type
        if trace:
            if not tracemalloc.is_tracing():
                tracemalloc.start(12)
            snapshots.append(tracemalloc.take_snapshot())
report["saves"] = total
report["lines"] = text.count("\n")
(first, a), (last, b) = list(report["marks"].items())[-2:] if len(marks) > 1 else [(0, {}), (0, {})]
if last > first:
    report["rss_per_save_b"] = (b["rss_kb"] - a["rss_kb"]) * 1024 / (last - first)
    report["blocks_per_save"] = (b["blocks"] - a["blocks"]) / (last - first)
live = {}
for name in module.expected():
    owner, _, method = name.partition(".")
    live[name] = getattr(getattr(soaked, owner)(), method)() if method else getattr(soaked, owner)()
report["wrong"] = {k: (live[k], v) for k, v in module.expected().items() if live[k] != v}
if trace and len(snapshots) >= 2:
    diff = snapshots[-1].compare_to(snapshots[-2], "traceback")
    report["traced"] = [{"size_b": d.size_diff, "count": d.count_diff,
                         "where": [f"{fr.filename}:{fr.lineno}" for fr in d.traceback][-6:]}
                        for d in diff[:12]]
print("REPORT " + json.dumps(report), flush=True)
sys.stdout.flush()
