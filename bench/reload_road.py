"""Save-to-patched for a one-function edit, and for a line added at the top
(every definition below moves), in modules of 1,000 and 10,000 lines, side
by side in one run:

  quillon   the Core's entry for a saved file (where the file watcher hands
            over after its merge period) to the new code callable, measured
            inside a program run by `quillon run`, with the breakdown of one
            reload (parse and symbols, imports and exports, compare, the rest)
  reload    importlib.reload of the same module after the same edit, in
            plain python3 (its bytecode cache on, as python3 runs by default)
  jurigged  the peer, from the write to the new code callable, in the
            bench's own venv (/work/bench-venv, `pip install jurigged`)

    python3 bench/reload_road.py [repeats] [edit ...]

where an edit is `one-function` or `line-at-top` (both by default). The
program's own watcher reloads each save as well, 30 ms after the write, in
the middle of the timed reload; with QN_BENCH_APART=1 set it waits until
the timed reload is over, so that only the one reload is timed.
"""
from __future__ import annotations

import json
import os
import statistics
import subprocess
import sys
import tempfile
import textwrap
from pathlib import Path

ROOT = Path(__file__).resolve().parents[1]
BENCH_VENV = Path(os.environ.get("QN_BENCH_VENV", "/work/bench-venv"))


def module_text(lines: int, version: int) -> str:
    """Functions and a class, about `lines` lines; `edited` returns `version`."""
    out = ["import math", "", "", "def edited():", f"    return {version}", "", ""]
    i = 0
    while len(out) < lines:
        out += [f"def f_{i}(a, b=2):", f"    x = a * b + {i}", "    if x > 10:", "        return math.sqrt(x)",
                "    return [x for _ in range(b)]", "", ""]
        if i % 10 == 0:
            out += [f"class C_{i}:", f"    A = {i}", "", "    def m(self, v):", "        return v + self.A", "", ""]
        i += 1
    return "\n".join(out) + "\n"


QUILLON_APP = r'''
import builtins, json, os, sys, time
from pathlib import Path
import big
core = builtins.__vd__.__vd_core__
from quillon.fast.code_model.source import ShadowSourceModule
from quillon.tarvine.code_model.change_detection import ChangeDetector
path = Path(big.__file__)
texts = json.loads(Path("texts.json").read_text())
repeats = int(os.environ["REPEATS"])
total, cpu, parts = [], [], {"parse and symbols": [], "imports and exports": [], "compare": [], "code map rescan": []}
for i in range(repeats):
    version = i + 1
    path.write_text(texts[version % 2])
    old = core.source_modules.get_module_symbol(path)
    t0, c0 = time.perf_counter(), time.thread_time()
    core.on_python_modified(path)
    t1 = time.perf_counter()
    total.append(t1 - t0)
    cpu.append(time.thread_time() - c0)
    # The watcher reloads the same save too, once its merge period is
    # over: with a long period that reload waits until this one is timed.
    time.sleep(float(os.environ["WATCHER_PAUSE"]))
    # One reload's parts, timed alone on the same text, from the same last
    # analysis as the reload's.
    s = ShadowSourceModule(path, "big", old)
    a = time.perf_counter(); s.load(); b = time.perf_counter(); s.process(store=False); c = time.perf_counter()
    ChangeDetector(symbol=old, new_symbol=s.symbol).collect(); d = time.perf_counter()
    core.module_registry.get_by_path(path)[0].code_functions.rescan(); e = time.perf_counter()
    parts["parse and symbols"].append(b - a)
    parts["imports and exports"].append(c - b)
    parts["compare"].append(d - c)
    parts["code map rescan"].append(e - d)
print("RESULT " + json.dumps({"total": total, "cpu": cpu, "parts": parts, "answer": big.edited()}), flush=True)
'''

RELOAD_APP = r'''
import importlib, json, os, sys, time
from pathlib import Path
sys.path.insert(0, os.getcwd())
import big
path = Path(big.__file__)
texts = json.loads(Path("texts.json").read_text())
total, cpu = [], []
for i in range(int(os.environ["REPEATS"])):
    path.write_text(texts[(i + 1) % 2])
    st = path.stat()
    os.utime(path, ns=(st.st_mtime_ns + (i + 1) * 1_000_000_000, st.st_mtime_ns + (i + 1) * 1_000_000_000))
    t0, c0 = time.perf_counter(), time.thread_time()
    importlib.reload(big)
    total.append(time.perf_counter() - t0)
    cpu.append(time.thread_time() - c0)
print("RESULT " + json.dumps({"total": total, "cpu": cpu, "answer": big.edited()}), flush=True)
'''

JURIGGED_APP = r'''
import json, os, sys, time
from pathlib import Path
sys.path.insert(0, os.getcwd())
import jurigged
import big
watcher = jurigged.watch(str(Path(big.__file__)), logger=lambda *a, **k: None)
time.sleep(1.0)
path = Path(big.__file__)
texts = json.loads(Path("texts.json").read_text())
total = []
for i in range(int(os.environ["REPEATS"])):
    version = i + 1
    want = version % 2
    path.write_text(texts[want])
    t0 = time.perf_counter()
    while big.edited() % 2 != want:
        if time.perf_counter() - t0 > 30:
            raise SystemExit("jurigged did not patch")
        time.sleep(0.0002)
    total.append(time.perf_counter() - t0)
    time.sleep(0.3)
print("RESULT " + json.dumps({"total": total, "answer": big.edited()}), flush=True)
'''


def run(args, folder, app, env):
    (folder / "app.py").write_text(app)
    done = subprocess.run(args + ["app.py"], cwd=folder, env=env, capture_output=True, text=True, timeout=900)
    line = next((l for l in done.stdout.splitlines() if l.startswith("RESULT ")), None)
    if not line:
        raise RuntimeError(done.stdout[-2000:] + done.stderr[-2000:])
    return json.loads(line[len("RESULT "):])


EDITS = {
    # The two texts differ in one function's body only.
    "one-function": lambda lines: [module_text(lines, 0), module_text(lines, 1)],
    # The second text has one line more at the top, so every definition
    # moves and none changes (the answer is the same in both).
    "line-at-top": lambda lines: [module_text(lines, 1), "# added\n" + module_text(lines, 1)],
}


def prepare(folder: Path, lines: int, edit: str = "one-function"):
    texts = EDITS[edit](lines)
    (folder / "texts.json").write_text(json.dumps(texts))
    (folder / "big.py").write_text(texts[0])


def ms(values):
    return statistics.median(values) * 1000


def main(argv):
    repeats = int(argv[1]) if len(argv) > 1 else 9
    edits = argv[2:] or list(EDITS)
    base_env = {k: v for k, v in os.environ.items() if not k.startswith("VD_")}
    base_env["REPEATS"] = str(repeats)
    for edit in edits:
        for lines in (1000, 10000):
            bench_one(edit, lines, repeats, base_env)
    return 0


def bench_one(edit, lines, repeats, base_env):
    rows = {}
    with tempfile.TemporaryDirectory() as tmp:
        folder = Path(tmp)
        prepare(folder, lines, edit)
        # Apart, the watcher's reload of each save comes after the timed
        # one and has ended before the next save.
        period, pause = ("1500", "2.5") if os.environ.get("QN_BENCH_APART") else ("30", "0")
        q = run([sys.executable, "-m", "quillon", "run"], folder, QUILLON_APP,
                {**base_env, "VD_MERGE_EVENTS_PERIOD": period, "WATCHER_PAUSE": pause})
        rows["quillon"] = q
    with tempfile.TemporaryDirectory() as tmp:
        folder = Path(tmp)
        prepare(folder, lines, edit)
        rows["reload"] = run([sys.executable], folder, RELOAD_APP, {**base_env, "PYTHONPATH": ""})
    jurigged_python = BENCH_VENV / "bin" / "python3"
    # The peer is timed by watching the answer change, which a line added
    # at the top does not do.
    if jurigged_python.exists() and edit == "one-function":
        with tempfile.TemporaryDirectory() as tmp:
            folder = Path(tmp)
            prepare(folder, lines, edit)
            try:
                rows["jurigged"] = run([str(jurigged_python)], folder, JURIGGED_APP, {**base_env, "PYTHONPATH": ""})
            except RuntimeError as e:
                print(f"jurigged: not run ({str(e)[-300:]})")
    q, r = ms(rows["quillon"]["total"]), ms(rows["reload"]["total"])
    print(f"\n{lines} lines, {edit} edit, median of {repeats}")
    print(f"  quillon save-to-patched   {q:8.2f} ms")
    print(f"  importlib.reload          {r:8.2f} ms   quillon/reload = {q / r:.2f}")
    # The calling thread's CPU time: what a loaded machine adds by making
    # either side wait is left out.
    qc, rc = ms(rows["quillon"]["cpu"]), ms(rows["reload"]["cpu"])
    print(f"  CPU of the thread         {qc:8.2f} ms / {rc:8.2f} ms   quillon/reload = {qc / rc:.2f}")
    if "jurigged" in rows:
        j = ms(rows["jurigged"]["total"])
        print(f"  jurigged                  {j:8.2f} ms   jurigged/quillon = {j / q:.2f}")
    print("  one reload's parts (timed alone):")
    for name, values in rows["quillon"]["parts"].items():
        print(f"    {name:22} {ms(values):8.2f} ms")


if __name__ == "__main__":
    sys.exit(main(sys.argv))
