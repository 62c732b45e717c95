"""The restart of a suspended frame after a save, against save-to-patched of
the same edit without a debugger, side by side in one run. Both are timed
inside the program from the Core's entry for the saved file (where the file
watcher hands over after its merge period) to the new code's first
statement:

  patched    `quillon run app.py`: the reload, then a call of the function
  restarted  `quillon pydev_proxy pydevd.py ... --file app.py`: the main
             thread held at a breakpoint in the function, the reload run on
             a thread of the program; the held call restarts in the new code

    python3 bench/restart_frame.py [repeats] [runs]

The debugged run is driven by the tests' IDE stand-in (one breakpoint, then
run); the program's own thread waits for each stop, saves and reloads, and
resumes the stop the restarted call makes at the breakpoint again.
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

sys.path.insert(0, str(Path(__file__).resolve().parent))

from debugged import env, under_pydevd  # noqa: E402

WORK = textwrap.dedent('''\
    import time

    STAMPS = []


    def compute(x):
        STAMPS.append(time.perf_counter())
        y = x + 1  # breakpoint
        return y * {factor}
''')
BREAKPOINT_LINE = 8

APP = textwrap.dedent('''\
    import builtins, json, os, sys, threading, time
    from pathlib import Path
    import work

    core = builtins.__vd__.__vd_core__
    path = Path(work.__file__)
    texts = json.loads(Path("texts.json").read_text())
    repeats = int(os.environ["REPEATS"])
    times = []


    def wait(test):
        deadline = time.monotonic() + 30
        while not test():
            if time.monotonic() > deadline:
                raise RuntimeError("the bench's program waited in vain")
            time.sleep(0.0005)


    def reloader(main):
        sys.settrace(None)  # the runtime's own reload thread is not traced either
        held = None
        for i in range(repeats):
            wait(lambda: core.debugger.suspended_frame(main) not in (None, held))
            n = len(work.STAMPS)
            path.write_text(texts[(i + 1) % 2])
            started = time.perf_counter()
            core.on_python_modified(path)
            wait(lambda: len(work.STAMPS) > n)
            times.append(work.STAMPS[-1] - started)
            # The restarted call stops at the breakpoint again, in its new code.
            wait(lambda: len(work.STAMPS) > n and core.debugger.suspended_frame(main) is not None)
            held = core.debugger.suspended_frame(main)
            core.debugger.resume_thread(main)


    if os.environ.get("DEBUGGED"):
        helper = threading.Thread(target=reloader, args=(threading.main_thread(),), daemon=True)
        helper.start()
        for _ in range(repeats):
            work.compute(1)
        helper.join(60)
    else:
        for i in range(repeats):
            path.write_text(texts[(i + 1) % 2])
            started = time.perf_counter()
            core.on_python_modified(path)
            work.compute(1)
            times.append(work.STAMPS[-1] - started)
    print("RESULT " + json.dumps({"times": times, "answer": work.compute.__code__.co_consts}), flush=True)
''')



def result(output: str) -> list:
    for line in output.splitlines():
        if line.startswith("RESULT "):
            return json.loads(line[len("RESULT "):])["times"]
    raise RuntimeError("no result in:\n" + output)


def patched(folder: Path, repeats: int) -> list:
    out = subprocess.run([sys.executable, "-m", "quillon", "run", "app.py"], cwd=folder,
                         env=env({"REPEATS": str(repeats)}), capture_output=True, text=True, timeout=600)
    return result(out.stdout + out.stderr)


def restarted(folder: Path, repeats: int) -> list:
    return result(under_pydevd(folder, {"REPEATS": str(repeats), "DEBUGGED": "1"}, "work.py", BREAKPOINT_LINE))


def main(argv) -> int:
    repeats = int(argv[1]) if len(argv) > 1 else 20
    runs = int(argv[2]) if len(argv) > 2 else 3
    folder = Path(tempfile.mkdtemp(prefix="restart-bench-"))
    texts = [WORK.format(factor=10), WORK.format(factor=100)]
    (folder / "texts.json").write_text(json.dumps(texts))
    (folder / "app.py").write_text(APP)
    times = {"patched": [], "restarted": []}
    for _ in range(runs):
        (folder / "work.py").write_text(texts[0])
        times["patched"] += patched(folder, repeats)
        (folder / "work.py").write_text(texts[0])
        times["restarted"] += restarted(folder, repeats)
    med = {k: statistics.median(v) for k, v in times.items()}
    for k, v in times.items():
        q = statistics.quantiles(v, n=10)
        print(f"{k:10s} median {med[k] * 1000:7.2f} ms   p10 {q[0] * 1000:7.2f}   p90 {q[-1] * 1000:7.2f}   "
              f"({len(v)} saves)")
    print(f"restarted / patched: {med['restarted'] / med['patched']:.2f}x   (wanted <= 2)")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
