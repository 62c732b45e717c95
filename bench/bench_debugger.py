"""A program under the IDE's debugger with no breakpoint hit in its hot
loop: Quillon started as the IDE starts it (`pydev_proxy`) against the same
program under plain pydevd with the same pure-Python tracer
(`PYDEVD_USE_CYTHON=NO`, which the runtime sets), and both against pydevd's
compiled tracer. The program times its own hot loop (a call per pass, so
the tracer's per-call work counts). Two shapes:

- the loop's functions hold no breakpoint: a breakpoint in a function it
  never calls, in the same file, keeps pydevd tracing the file, and pydevd
  drops the loop's frames at their call;
- the loop's own function holds a breakpoint on a line it never reaches:
  pydevd traces every line of the loop, through its frame tracer (which the
  runtime wraps), and drops only the called function's frames.
"""
from __future__ import annotations

import importlib.util
import os
import re
import subprocess
import sys
import tempfile

from bench.harness import Case, Timed, quillon_env

sys.path.insert(0, os.path.dirname(os.path.dirname(os.path.abspath(__file__))))

from tests.debugger.ide import LegacyIde  # noqa: E402  (the project's own IDE stand-in)

PY = sys.executable

APP = """\
import sys
import time

def never():
    return 0  # breakpoint

def step(i):
    return i % 7

def hot(n):
    total = 0
    for i in range(n):
        total += step(i)
    return total

def hot_traced(n):
    total = 0
    for i in range(n):
        if i < 0:
            total = -1  # traced breakpoint
        total += step(i)
    return total

loop = hot_traced if sys.argv[1:] == ["traced"] else hot
loop(100)
start = time.perf_counter()
for _ in range(20):
    loop(10000)
print("HOT", time.perf_counter() - start)
"""


def _project() -> str:
    folder = tempfile.mkdtemp(prefix="debug-bench-")
    with open(os.path.join(folder, "app.py"), "w") as f:
        f.write(APP)
    return folder


def _side(launcher: str, folder: str, quillon: bool, cython: str, marker: str, args=(), stage=None) -> Timed:
    app = os.path.realpath(os.path.join(folder, "app.py"))
    line = APP.splitlines().index(next(l for l in APP.splitlines() if l.endswith("# " + marker))) + 1
    base_env = {**os.environ, "PYDEVD_DISABLE_FILE_VALIDATION": "1", "PYTHONUNBUFFERED": "1",
                "PYDEVD_USE_CYTHON": cython}

    def measure() -> float:
        ide = LegacyIde("LINE")
        if quillon:
            cmd = [PY, "-m", "quillon", "pydev_proxy", launcher]
            env = quillon_env(base_env) if stage is None else {**base_env, "PYTHONPATH": stage}
        else:
            cmd = [PY, launcher]
            env = base_env
        cmd += ["--client", "127.0.0.1", "--port", str(ide.port), "--file", "app.py", *args]
        proc = subprocess.Popen(cmd, cwd=folder, env=env, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        try:
            ide.accept(alive=lambda: proc.poll() is None)
            ide.start([(app, line)])
            out, err = proc.communicate(timeout=300)
        finally:
            ide.close()
            if proc.poll() is None:
                proc.kill()
        found = re.search(r"^HOT ([0-9.e-]+)$", out, re.M)
        if not found:
            raise RuntimeError(f"{' '.join(cmd)}: no timing ({proc.returncode}): {err[-2000:]}")
        return float(found.group(1))

    return Timed(measure)


def _cases():
    spec = importlib.util.find_spec("pydevd")
    if spec is None or not spec.origin:
        print("debugger: pydevd is not installed for this interpreter; no case", file=sys.stderr)
        return []
    launcher = spec.origin
    folder = _project()

    def summary(r):
        text = (f"quillon / compiled tracer: x{r['quillon'] / r['pydevd compiled']:.2f}; "
                f"pydevd (pure Python) / compiled tracer: x{r['pydevd'] / r['pydevd compiled']:.2f}")
        if "other build" in r:
            text += f"; quillon / other build: x{r['quillon'] / r['other build']:.2f}"
        return text

    # QN_BENCH_OTHER_STAGE: another build's stage folder, measured in the
    # same run (a before/after pair).
    other = os.environ.get("QN_BENCH_OTHER_STAGE")

    def case(name, marker, args=()):
        peers = {"pydevd compiled": _side(launcher, folder, False, "YES", marker, args)}
        if other:
            peers["other build"] = _side(launcher, folder, True, "NO", marker, args, stage=other)
        return Case(name,
                    quillon=_side(launcher, folder, True, "NO", marker, args),
                    baseline=_side(launcher, folder, False, "NO", marker, args), baseline_name="pydevd",
                    peers=peers, repeat=5, summary=summary)

    return [case("debugger: hot loop, no breakpoint in it", "breakpoint"),
            case("debugger: hot loop traced line by line, its breakpoint never hit", "traced breakpoint",
                 ["traced"])]


CASES = _cases()
