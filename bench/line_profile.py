"""What the line profiler costs the program it measures, and what a
completion of a large module costs, in one run:

- a trivial loop (`for i in range(n): y = i`) and ordinary code (calls, dict
  and string work, a JSON round trip), each run plain, with the runtime's
  line profiler on (the file open in the IDE, its lines fed from a C trace
  function as the debugger's hooks feed them, the tick thread sending to a
  plugin stand-in that renders every event), and under line_profiler (the
  peer, a bench-only dependency: add_function + enable_by_count);
- a global completion of a module with 10,000 names.

    python3 bench/line_profile.py [repeats]
"""
from __future__ import annotations

import json
import statistics
import sys
import threading
import time
import types
from pathlib import Path

ROOT = Path(__file__).resolve().parent.parent
sys.path.insert(0, str(ROOT))
from bench.harness import use_stage  # noqa: E402

use_stage()

import builtins  # noqa: E402

import quillon.tarvine.core_access  # noqa: E402,F401
from quillon.tarvine import line_profiling as lp  # noqa: E402
from quillon.tarvine.ide.commands import completion  # noqa: E402


def loop(n):
    for i in range(n):
        y = i
    return y


def helper(record):
    return record["name"].upper() + str(record["n"])


def ordinary(n):
    records = []
    for i in range(n):
        records.append({"name": "item%d" % (i % 50), "n": i, "tags": ["a", "b"]})
    text = json.dumps(records)
    back = json.loads(text)
    seen = {}
    for record in back:
        key = helper(record)
        seen[key] = seen.get(key, 0) + 1
    return len(seen)


class Plugin:
    """Renders each event as the link does; keeps nothing."""

    def __init__(self):
        self.active_files = {__file__}
        self.sent = 0

    def send_event(self, event):
        json.dumps(event.to_wire(), default=str)
        self.sent += 1


def best(fn, repeat):
    times = []
    for _ in range(repeat):
        t0 = time.perf_counter()
        fn()
        times.append(time.perf_counter() - t0)
    return statistics.median(times), min(times)


def profiled_by_us(work, arg):
    ide = Plugin()
    core = types.SimpleNamespace(ide=ide, frames=None, user=None)
    manager = lp.LineProfilerManager(core, True)

    def run():
        lp._trace_into(manager)
        try:
            work(arg)
        finally:
            lp._stop_tracing()

    return run, manager, ide


def profiled_by_peer(work, arg):
    from line_profiler import LineProfiler
    profiler = LineProfiler()
    profiler.add_function(work)
    if work is ordinary:
        profiler.add_function(helper)

    def run():
        profiler.enable_by_count()
        try:
            work(arg)
        finally:
            profiler.disable_by_count()

    return run


def main(argv):
    repeat = int(argv[1]) if len(argv) > 1 else 7
    print(f"line profiler, median of {repeat} (best in brackets), one run")
    for name, work, arg, cap in [("trivial loop", loop, 1_000_000, 8.0), ("ordinary code", ordinary, 20_000, 1.5)]:
        plain = best(lambda: work(arg), repeat)
        ours_run, manager, ide = profiled_by_us(work, arg)
        ours = best(ours_run, repeat)
        manager.flush_now()
        peer = best(profiled_by_peer(work, arg), repeat)
        manager.running = False
        print(f"  {name}: plain {plain[0]*1e3:.1f} ms [{plain[1]*1e3:.1f}], "
              f"quillon {ours[0]*1e3:.1f} ms [{ours[1]*1e3:.1f}] = {ours[0]/plain[0]:.2f}x plain "
              f"(at most {cap}x), line_profiler {peer[0]*1e3:.1f} ms [{peer[1]*1e3:.1f}] = "
              f"{peer[0]/plain[0]:.2f}x plain; quillon / line_profiler {ours[0]/peer[0]:.2f} "
              f"({ide.sent} events sent)")

    # A completion of a module with 10,000 globals.
    module = types.ModuleType("big")
    module.__file__ = "/bench/big.py"
    for i in range(10_000):
        setattr(module, f"name_{i}", i)
    registry = types.SimpleNamespace(get_by_path=lambda p: [types.SimpleNamespace(py_obj=module)])
    core = types.SimpleNamespace(module_registry=registry)
    builtins.__vd__.__vd_core__ = core
    ide = types.SimpleNamespace(authenticated=True)

    def complete():
        cmd = completion.GetGlobalCompletion(core=core, ide=ide, fields={
            "ID": "GetGlobalCompletion", "file": module.__file__, "mode": 0, "prompt": ""})
        reply = cmd.perform()
        json.dumps(reply.to_wire())
        assert len(reply.suggestions) > 10_000

    took = best(complete, repeat)
    print(f"  completion of 10,000 module globals (built, gathered, sorted, rendered): "
          f"{took[0]*1e3:.1f} ms [{took[1]*1e3:.1f}] (at most 50 ms)")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
