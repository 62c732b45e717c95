"""Save-to-patched for a one-function edit of a 1,000-line module while the
program's main thread is idle and while it is busy in a pure-Python loop,
side by side in one run (the rounds interleaved in one program):

  quillon   a program under `quillon run` saves the module (a write to a
            temporary file renamed over it, as editors do) and waits for
            the new code: idle, asleep between looks; busy, calling the
            function in a tight loop until it answers the new value. The
            merge period is 0, so that the figure is the road from the
            file's event to the new code callable, where a busy thread
            costs the reload's thread each wait for the interpreter lock
  jurigged  the peer, the same program under `jurigged.watch`, in the
            bench's own venv (/work/bench-venv, `pip install jurigged`);
            its saves are written in place, since it never applies one
            written by rename

    python3 bench/reload_busy.py [repeats]
"""
from __future__ import annotations

import json
import os
import sys
import tempfile
from pathlib import Path

HERE = Path(__file__).resolve().parent
sys.path.insert(0, str(HERE.parent))

from bench.harness import quillon_env  # noqa: E402
from bench.reload_road import module_text, ms, run  # noqa: E402

BENCH_VENV = Path(os.environ.get("QN_BENCH_VENV", "/work/bench-venv"))
LINES = 1000

# The rounds: each save waits with the main thread idle, then busy (or the
# other way round on odd rounds, so that neither always goes first).
WAITS = r'''
import json, os, sys, time
from pathlib import Path

def save(path, text):
    if os.environ.get("SAVE_IN_PLACE"):
        path.write_text(text)
        return
    tmp = path.with_name(path.name + ".saving")
    tmp.write_text(text)
    os.replace(tmp, path)

def idle(fn, want, t0):
    while fn() != want:
        if time.perf_counter() - t0 > 30:
            raise SystemExit("not patched")
        time.sleep(0.0002)

def busy(fn, want, t0):
    n = 0
    while fn() != want:
        n += 1
        if n % 100000 == 0 and time.perf_counter() - t0 > 30:
            raise SystemExit("not patched")

def rounds(module, settle):
    path = Path(module.__file__)
    texts = json.loads(Path("texts.json").read_text())
    repeats = int(os.environ["REPEATS"])
    out = {"idle": [], "busy": []}
    version = 0
    for i in range(repeats + 1):
        order = ("idle", "busy") if i % 2 == 0 else ("busy", "idle")
        for mode in order:
            version += 1
            want = version % 2
            t0 = time.perf_counter()
            save(path, texts[want])
            (idle if mode == "idle" else busy)(module.edited, want, t0)
            took = time.perf_counter() - t0
            if i:  # the first round warms up
                out[mode].append(took)
            time.sleep(settle)
    print("RESULT " + json.dumps(out), flush=True)
'''

QUILLON_APP = WAITS + r'''
import big
rounds(big, 0.3)
'''

# The Core's reload alone, on a thread of its own (as the watcher's handler
# thread runs it), timed on that thread while the main thread idles or
# spins; the watcher stays out of the way (a merge period of minutes).
CORE_APP = r'''
import builtins, json, os, threading, time
from pathlib import Path
import big
core = builtins.__vd__.__vd_core__
path = Path(big.__file__)
texts = json.loads(Path("texts.json").read_text())
repeats = int(os.environ["REPEATS"])
out = {"idle": [], "busy": []}
go, done = threading.Event(), threading.Event()
took = []
def reloads():
    while True:
        go.wait(); go.clear()
        t0 = time.perf_counter()
        core.on_python_modified(path)
        took.append(time.perf_counter() - t0)
        done.set()
threading.Thread(target=reloads, daemon=True).start()
version = 0
for i in range(repeats + 1):
    for mode in (("idle", "busy") if i % 2 == 0 else ("busy", "idle")):
        version += 1
        path.write_text(texts[version % 2])
        done.clear(); go.set()
        if mode == "idle":
            done.wait()
        else:
            while not done.is_set():
                pass
        if i:
            out[mode].append(took[-1])
        time.sleep(0.1)
assert big.edited() == version % 2
print("RESULT " + json.dumps(out), flush=True)
'''

JURIGGED_APP = WAITS + r'''
sys.path.insert(0, os.getcwd())
import jurigged
import big
jurigged.watch(str(Path(big.__file__)), logger=lambda *a, **k: None)
time.sleep(1.0)
rounds(big, 0.3)
'''


def prepare(folder: Path):
    texts = [module_text(LINES, 0), module_text(LINES, 1)]
    (folder / "texts.json").write_text(json.dumps(texts))
    (folder / "big.py").write_text(texts[0])


def main(argv):
    repeats = int(argv[1]) if len(argv) > 1 else 15
    base_env = {k: v for k, v in os.environ.items() if not k.startswith("VD_")}
    base_env["REPEATS"] = str(repeats)
    rows = {}
    with tempfile.TemporaryDirectory() as tmp:
        folder = Path(tmp)
        prepare(folder)
        rows["quillon"] = run([sys.executable, "-m", "quillon", "run"], folder, QUILLON_APP,
                              quillon_env({**base_env, "VD_MERGE_EVENTS_PERIOD": "0"}))
    with tempfile.TemporaryDirectory() as tmp:
        folder = Path(tmp)
        prepare(folder)
        core = run([sys.executable, "-m", "quillon", "run"], folder, CORE_APP,
                   quillon_env({**base_env, "VD_MERGE_EVENTS_PERIOD": "600"}))
    jurigged_python = BENCH_VENV / "bin" / "python3"
    if jurigged_python.exists():
        with tempfile.TemporaryDirectory() as tmp:
            folder = Path(tmp)
            prepare(folder)
            try:
                # It never applies a save written by rename.
                rows["jurigged"] = run([str(jurigged_python)], folder, JURIGGED_APP,
                                       {**base_env, "PYTHONPATH": "", "SAVE_IN_PLACE": "1"})
            except RuntimeError as e:
                print(f"jurigged: not run ({str(e)[-300:]})")
    else:
        print(f"jurigged: not run (no {jurigged_python})")
    print(f"\n{LINES} lines, one-function save to the new code callable, median of {repeats}")
    for name, row in rows.items():
        idle, busy = ms(row["idle"]), ms(row["busy"])
        print(f"  {name:9} idle main thread {idle:8.2f} ms   busy {busy:8.2f} ms   busy/idle = {busy / idle:.2f}")
    idle, busy = ms(core["idle"]), ms(core["busy"])
    print(f"  the Core's reload alone, on its thread: idle {idle:8.2f} ms   busy {busy:8.2f} ms   busy/idle = {busy / idle:.2f}")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
