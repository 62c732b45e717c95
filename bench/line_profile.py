"""What the line profiler costs the program it measures, and what a
completion of a large module costs, in one run of a program under
`quillon run` connected to a fake IDE plugin (tests/ide/plugin.py) that
reads every line:

- a trivial loop (`for i in range(n): y = i`) and ordinary code (calls, dict
  and string work, a JSON round trip), each timed plain, with the runtime's
  line profiler on (the file open in the IDE, its lines fed from a C trace
  function as the debugger's hooks feed them, the tick thread sending
  LineProfile events to the plugin), and under line_profiler (the peer, a
  bench-only dependency: add_function + enable_by_count), interleaved;
- a global completion of a module with 10,000 names, from the command
  object to its reply's wire form.

    python3 bench/line_profile.py [repeats]
"""
from __future__ import annotations

import json
import os
import subprocess
import sys
import tempfile
from pathlib import Path

ROOT = Path(__file__).resolve().parent.parent
sys.path.insert(0, str(ROOT))
from bench.harness import quillon_env  # noqa: E402
from tests.ide.plugin import FakePlugin  # noqa: E402

APP = r'''
import json, statistics, sys, time
from quillon.tarvine.core_access import state
from quillon.tarvine import line_profiling as lp
from quillon.tarvine.ide.commands import completion
import big

REPEAT = int(sys.argv[1])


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


core = state.core
manager = lp.LineProfilerManager(core, True)

from line_profiler import LineProfiler
peer = LineProfiler()
peer.add_function(loop)
peer.add_function(ordinary)
peer.add_function(helper)


def plain(work, arg):
    work(arg)


def ours(work, arg):
    lp._trace_into(manager)
    try:
        work(arg)
    finally:
        lp._stop_tracing()


def theirs(work, arg):
    peer.enable_by_count()
    try:
        work(arg)
    finally:
        peer.disable_by_count()


out = {}
for name, work, arg in [("loop", loop, 1_000_000), ("ordinary", ordinary, 20_000)]:
    times = {"plain": [], "quillon": [], "line_profiler": []}
    for _ in range(REPEAT):
        for side, run in (("plain", plain), ("quillon", ours), ("line_profiler", theirs)):
            t0 = time.perf_counter()
            run(work, arg)
            times[side].append(time.perf_counter() - t0)
    out[name] = {k: statistics.median(v) for k, v in times.items()}

done, encoded = [], []
for _ in range(REPEAT):
    t0 = time.perf_counter()
    command = completion.GetGlobalCompletion(core=core, ide=core.ide, fields={
        "ID": "GetGlobalCompletion", "file": big.__file__, "mode": 0, "prompt": ""})
    reply = command.perform()
    wire = reply.to_wire()
    t1 = time.perf_counter()
    json.dumps(wire)
    t2 = time.perf_counter()
    done.append(t1 - t0)
    encoded.append(t2 - t0)
    assert len(reply.suggestions) > 10_000
out["completion"] = statistics.median(done)
out["completion_encoded"] = statistics.median(encoded)
print("RESULT " + json.dumps(out), flush=True)
'''


def main(argv):
    repeat = int(argv[1]) if len(argv) > 1 else 7
    with tempfile.TemporaryDirectory() as folder:
        app = Path(folder) / "app.py"
        app.write_text(APP)
        (Path(folder) / "big.py").write_text("".join(f"name_{i} = {i}\n" for i in range(10_000)))
        plugin = FakePlugin()
        env = quillon_env({**os.environ, **plugin.env(VD_ACTIVE_FILES=str(app))})
        for key in [k for k in env if k.startswith("VD_") and k not in plugin.env(VD_ACTIVE_FILES="")]:
            env.pop(key)
        proc = subprocess.Popen([sys.executable, "-m", "quillon", "run", "app.py", str(repeat)], cwd=folder,
                                env=env, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        plugin.accept()
        out, err = proc.communicate(timeout=600)
        plugin.close()
    result = next((json.loads(line[7:]) for line in out.splitlines() if line.startswith("RESULT ")), None)
    if result is None:
        print(out, err, file=sys.stderr)
        return 1
    sent = sum(1 for m in plugin.messages if m["ID"] == "LineProfile")
    print(f"line profiler under quillon run, medians of {repeat}, one run ({sent} LineProfile events sent)")
    for name, cap in (("loop", 8.0), ("ordinary", 1.5)):
        r = result[name]
        print(f"  {name}: plain {r['plain']*1e3:.1f} ms, quillon {r['quillon']*1e3:.1f} ms "
              f"= {r['quillon']/r['plain']:.2f}x plain (at most {cap}x), line_profiler "
              f"{r['line_profiler']*1e3:.1f} ms = {r['line_profiler']/r['plain']:.2f}x plain; "
              f"quillon / line_profiler = {r['quillon']/r['line_profiler']:.2f}")
    print(f"  completion of 10,000 module globals, command to reply's wire object: "
          f"{result['completion']*1e3:.1f} ms (at most 50 ms); with the JSON text of the reply: "
          f"{result['completion_encoded']*1e3:.1f} ms")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
