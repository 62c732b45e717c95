"""The code swap of one edited function in a module of 1,000 lines, from the
change to the new code in place (parsing and change detection excluded),
against the same steps written in Python: compile the new definition, find
the function objects with one `gc.get_objects()` walk, assign `__code__`.

Both sides run in one program under `quillon run` (the engine needs the
running Core and the module the runtime's loader loaded), interleaved, on a
heap that also holds 200,000 objects of program data. The program prints
each side's samples; the sides here hand them out one per measurement. A
third side, "python, no walk", compiles and assigns with the function in
hand: the floor under both."""
from __future__ import annotations

import json
import os
import shutil
import subprocess
import sys
import tempfile
from pathlib import Path

from bench.harness import Case, Timed, quillon_env

ROOT = Path(__file__).resolve().parents[1]
PY = sys.executable
REPEAT = 25


def _module_text() -> str:
    lines = ["import functools", ""]
    n = 0
    while len(lines) < 990:
        lines += [f"def f{n}(a, b=1):", f"    total = a + b + {n}", "    for i in range(3):",
                  "        if i % 2:", "            total += i", "        else:", "            total -= i",
                  "    return total", "", ""]
        n += 1
    while len(lines) < 1000:
        lines.append("# padding")
    return "\n".join(lines) + "\n"


MODULE = _module_text()
EDITED = "f50"

PROGRAM = r'''
import ast, builtins, gc, json, sys, time
import big
from pathlib import Path
from quillon.fast.code_model.source import analysed_tree
from quillon.tarvine.code_model.change_detection import ChangeDetector, Update

REPEAT = int(sys.argv[1])
NAME = sys.argv[2]
core = builtins.__vd__.__vd_core__
PATH = Path(big.__file__)
TEXT = PATH.read_text()
NEW = TEXT.replace("    total = a + b + 50\n", "    total = a + b + 5000\n")
engine = core.module_registry.get_by_path(PATH)[0]

class Row:
    pass

DATA = []
for i in range(40_000):  # program data: 200,000 tracked objects
    r = Row(); r.tags = [i, i + 1]
    d = {"id": i, "items": ["a"]}
    DATA.extend((r, r.tags, d, d["items"], (i, r)))
gc.collect()

# Parsing and change detection are not timed.
tree = analysed_tree(PATH, NEW)
(change,) = [c for c in ChangeDetector(engine.symbol, tree).collect() if isinstance(c, Update) and c.symbol.name == NAME]
node = change.new_symbol.node_info.node
filename = str(PATH)
ns = vars(big)

def quillon():
    (obj,) = [o for o in [engine.create_child(change.symbol)] if o is not None]
    (action,) = obj.get_actions(change)
    action.perform()
    return action

def python():
    code = compile(ast.Module(body=[node], type_ignores=[]), filename, "exec")
    made = {}
    exec(code, ns, made)
    new_code = made[NAME].__code__
    found = [o for o in gc.get_objects()
             if type(o) is type(python) and o.__globals__ is ns and o.__code__.co_name == NAME]
    old = [f.__code__ for f in found]
    for f in found:
        f.__code__ = new_code
    return found, old

def python_no_walk():
    code = compile(ast.Module(body=[node], type_ignores=[]), filename, "exec")
    made = {}
    exec(code, ns, made)
    f = ns[NAME]
    old = f.__code__
    f.__code__ = made[NAME].__code__
    return [f], [old]

def undo_python(result):
    for f, c in zip(*result):
        f.__code__ = c

before = getattr(big, NAME).__code__
samples = {"quillon": [], "python": [], "python, no walk": []}
checks = set()
for i in range(REPEAT + 3):
    for side in samples:
        gc.collect()
        start = time.perf_counter()
        done = quillon() if side == "quillon" else python() if side == "python" else python_no_walk()
        took = time.perf_counter() - start
        value = getattr(big, NAME)(1)  # the new body: 1 + 1 + 5000, then -0 +1 -2
        if side == "quillon":
            done.rollback()
        else:
            undo_python(done)
        assert getattr(big, NAME).__code__ is before
        if i >= 3:
            samples[side].append(took)
        checks.add(value)
print("SAMPLES " + json.dumps({**samples, "checks": sorted(checks), "objects": len(gc.get_objects())}))
'''

_samples: dict = {}


def _run_program() -> dict:
    if _samples:
        return _samples
    work = Path(tempfile.mkdtemp(prefix="quillon-bench-members-"))
    try:
        (work / "big.py").write_text(MODULE)
        (work / "app.py").write_text(PROGRAM)
        env = quillon_env({k: v for k, v in os.environ.items() if not k.startswith("VD_")})
        env["HOME"] = str(work)  # the runtime's folder and cache, fresh
        done = subprocess.run([PY, "-m", "quillon", "run", "app.py", str(REPEAT + 1), EDITED], cwd=work, env=env,
                              capture_output=True, text=True, timeout=600)
        line = next((l for l in done.stdout.splitlines() if l.startswith("SAMPLES ")), None)
        if line is None:
            raise RuntimeError(done.stdout[-2000:] + done.stderr[-2000:])
        _samples.update(json.loads(line[len("SAMPLES "):]))
        checks = set(_samples.pop("checks"))
        assert checks == {5001}, checks  # every side ran the new body
    finally:
        shutil.rmtree(work, ignore_errors=True)
    return _samples


def _side(name: str) -> Timed:
    def measure() -> float:
        return _run_program()[name].pop()
    return Timed(measure)


assert MODULE.count("\n") == 1000


CASES = [
    Case("function code swap: one edited function of a 1,000-line module, change to new code in place",
         quillon=_side("quillon"), baseline=_side("python"), baseline_name="python",
         peers={"python, no walk": _side("python, no walk")}, repeat=REPEAT,
         summary=lambda r: f"target: at least 3x faster than python; got {r['python'] / r['quillon']:.1f}x; "
                           f"{r['quillon'] / r['python, no walk']:.2f}x the floor without a walk; "
                           f"tracked objects: {_samples.get('objects', 0):,}"),
]
