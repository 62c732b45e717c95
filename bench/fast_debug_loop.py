"""A CPU loop under the IDE's debugger with a breakpoint elsewhere, in one
run, side by side (the loop's own time, measured inside the program):

  no debugger   `quillon run app.py`
  pydevd        `quillon pydev_proxy pydevd.py ... --file app.py`, plain tracing
  fast debug    the same with fast debug on (VD_FAST_DEBUG_WHOLE_PROJECT=1)

    python3 bench/fast_debug_loop.py [repeats]

Each debugged run is driven by the tests' IDE stand-in (a breakpoint in a
function that is never called, sent with the function's name as PyCharm
sends it, then run).
"""
from __future__ import annotations

import statistics
import subprocess
import sys
import tempfile
import textwrap
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent))

from debugged import env, under_pydevd  # noqa: E402

APP = textwrap.dedent('''\
    import time


    def never():
        return 1  # breakpoint


    def work(n):
        total = 0
        for i in range(n):
            total += i % 7
        return total


    started = time.perf_counter()
    work(3_000_000)
    print("loop", time.perf_counter() - started, flush=True)
''')
BREAKPOINT_LINE = 5



def loop_time(output: str) -> float:
    for line in output.splitlines():
        if line.startswith("loop "):
            return float(line.split()[1])
    raise RuntimeError("no loop time in:\n" + output)


def plain(folder: Path) -> float:
    out = subprocess.run([sys.executable, "-m", "quillon", "run", "app.py"], cwd=folder, env=env(),
                         capture_output=True, text=True, timeout=300)
    return loop_time(out.stdout + out.stderr)


def debugged(folder: Path, fast: bool) -> float:
    return loop_time(under_pydevd(folder, {"VD_FAST_DEBUG_WHOLE_PROJECT": "1"} if fast else None, "app.py",
                                  BREAKPOINT_LINE, func="never"))


def main(argv) -> int:
    repeats = int(argv[1]) if len(argv) > 1 else 3
    folder = Path(tempfile.mkdtemp(prefix="fast-debug-bench-"))
    (folder / "app.py").write_text(APP)
    times = {"no debugger": [], "pydevd": [], "fast debug": []}
    for _ in range(repeats):
        times["no debugger"].append(plain(folder))
        times["pydevd"].append(debugged(folder, fast=False))
        times["fast debug"].append(debugged(folder, fast=True))
    med = {k: statistics.median(v) for k, v in times.items()}
    for k, v in med.items():
        print(f"{k:12s} {v * 1000:9.1f} ms   (runs: {', '.join(f'{t * 1000:.0f}' for t in times[k])})")
    print(f"pydevd / fast debug:      {med['pydevd'] / med['fast debug']:.2f}x   (wanted >= 3)")
    print(f"fast debug / no debugger: {med['fast debug'] / med['no debugger']:.2f}x   (wanted <= 1.3)")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
