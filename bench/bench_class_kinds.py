"""The class kinds: one edited method of a class with 100 methods and 10,000
live instances, as the method kind applies it (compiled in the live class,
its new code put into the live function), against replacing the function in
the class from Python, and against the temporary class that the Parts build
for every update.

The engine's actions need a running runtime, so a program under `quillon
run` measures all three sides itself, interleaved, and prints its samples;
each side of the case hands them out in turn (one run, so the ratios hold).

- quillon: the engine object of the method made from the class down, its
  actions built and performed (Method.Update: the definition compiled as
  class body code of the live class, checks, the code swap, and the INFO
  line every action logs);
- update only: the update's execute(), the method kind's own work;
- setattr: the floor, compiling the same edited definition (from the same
  syntax tree) and replacing the class's function by the new one, through
  setattr (which drops the type's method cache);
- temporary class: a method compiled in Python inside a temporary class (a template class
  statement with the live class's name, the deep-copied definition in it,
  run with the module's and the class's names merged as globals, the cells
  pointed at the live class), and then the same code swap.
"""
from __future__ import annotations

import atexit
import json
import os
import shutil
import subprocess
import sys
import tempfile

from bench.harness import Case, Timed, quillon_env

PY = sys.executable
ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
ROUNDS = 41  # the harness's warm-up call and 40 samples


def _class_source(edited: bool) -> str:
    lines = ["class Big:", "    def __init__(self):", "        self.a, self.b = 1, 2", ""]
    for i in range(100):
        body = "x * 3 + self.a" if (edited and i == 50) else "x * 2 + self.a"
        lines += [f"    def m{i}(self, x):", f"        y = {body}", f"        return y + {i}", ""]
    lines += ["", "", "ITEMS = [Big() for _ in range(10_000)]", ""]
    return "\n".join(lines)


DRIVER = r'''
import ast, builtins, copy, gc, json, sys, textwrap, time
from pathlib import Path

import klass
from quillon.fast.code_model.source import analysed_tree
from quillon.tarvine.code_model.change_detection import ChangeDetector

ROUNDS = int(sys.argv[1])
core = builtins.__vd__.__vd_core__
PATH = Path(klass.__file__)
EDITED = Path("edited.txt").read_text()
engine = core.module_registry.get_by_path(PATH)[0]

changes = [c for c in ChangeDetector(engine.symbol, analysed_tree(PATH, EDITED)).collect() if str(c.symbol.key) == "m50"]
assert len(changes) == 1, changes
change = changes[0]
Big = klass.Big
live = vars(Big)["m50"]
original_code = live.__code__
node = change.new_symbol.node_info.node
item = klass.ITEMS[0]


def object_of(symbol):
    chain = []
    while symbol.parent is not None:
        chain.append(symbol)
        symbol = symbol.parent
    obj = engine
    for s in reversed(chain):
        obj = obj.create_child(s)
    return obj


def quillon():
    obj = object_of(change.symbol)
    actions = obj.get_actions(change)
    for a in actions:
        a.perform()
    return actions


def floor():
    code = compile(ast.Module(body=[node], type_ignores=[]), str(PATH), "exec")
    ns = {}
    exec(code, vars(klass), ns)
    setattr(Big, "m50", ns["m50"])


def temporary_class():
    text = textwrap.dedent("\n                class " + str(engine.create_child(change.symbol.parent).symbol.name) +
                           ":\n                    def fun():\n                        pass\n                ")
    cls_node = ast.parse(text).body[0]
    cls_node.body[0] = copy.deepcopy(node)
    cls_node.lineno = cls_node.end_lineno = node.lineno
    code = compile(ast.Module(body=[cls_node], type_ignores=[]), str(PATH), "exec")
    merged = dict(vars(klass))
    merged.update(vars(Big))
    names = dict(vars(Big))
    exec(code, merged, names)
    made = names["Big"]
    fn = made.__dict__["m50"]
    for cell in fn.__closure__ or ():
        if cell.cell_contents is made:
            cell.cell_contents = Big
    live.__code__ = fn.__code__
    live.__defaults__, live.__kwdefaults__, live.__doc__ = fn.__defaults__, fn.__kwdefaults__, fn.__doc__


samples = {"quillon": [], "update only": [], "setattr": [], "temporary class": []}
for _ in range(ROUNDS):
    obj = object_of(change.symbol)
    update = obj.get_actions(change)[0]
    t0 = time.perf_counter()
    update.execute()
    samples["update only"].append(time.perf_counter() - t0)
    assert item.m50(1) == 3 + 1 + 50 and vars(Big)["m50"] is live
    update.rollback()
    assert live.__code__ is original_code

    t0 = time.perf_counter()
    actions = quillon()
    samples["quillon"].append(time.perf_counter() - t0)
    assert item.m50(1) == 3 + 1 + 50 and vars(Big)["m50"] is live
    for a in reversed(actions):
        a.rollback()
    assert live.__code__ is original_code

    t0 = time.perf_counter()
    floor()
    samples["setattr"].append(time.perf_counter() - t0)
    assert item.m50(1) == 3 + 1 + 50
    setattr(Big, "m50", live)

    t0 = time.perf_counter()
    temporary_class()
    samples["temporary class"].append(time.perf_counter() - t0)
    assert item.m50(1) == 3 + 1 + 50
    live.__code__ = original_code
gc.collect()
samples["instances"] = len(klass.ITEMS)
samples["methods"] = sum(callable(v) for v in vars(Big).values())
print("SAMPLES " + json.dumps(samples))
'''


class _Run:
    """One run of the driver under `quillon run`, its samples handed out per side."""

    def __init__(self):
        self.samples = None
        self.root = tempfile.mkdtemp(prefix="quillon-bench-classes-")
        atexit.register(shutil.rmtree, self.root, ignore_errors=True)
        with open(os.path.join(self.root, "klass.py"), "w") as f:
            f.write(_class_source(False))
        with open(os.path.join(self.root, "edited.txt"), "w") as f:
            f.write(_class_source(True))
        with open(os.path.join(self.root, "app.py"), "w") as f:
            f.write(DRIVER)

    def _load(self):
        env = quillon_env({k: v for k, v in os.environ.items() if not k.startswith("VD_")})
        env["PYTHONPATH"] = os.pathsep.join(p for p in (env.get("PYTHONPATH", ""), ROOT) if p)
        env["PYTHONDONTWRITEBYTECODE"] = "1"
        done = subprocess.run([PY, "-m", "quillon", "run", "app.py", str(ROUNDS)], cwd=self.root, env=env,
                              capture_output=True, text=True, timeout=600)
        line = next((l for l in done.stdout.splitlines() if l.startswith("SAMPLES ")), None)
        if line is None:
            raise RuntimeError(f"the class bench driver failed: {done.stdout[-2000:]}{done.stderr[-2000:]}")
        self.samples = json.loads(line[len("SAMPLES "):])
        assert self.samples["instances"] == 10_000 and self.samples["methods"] >= 100, self.samples

    def side(self, name):
        def measure():
            if self.samples is None:
                self._load()
            return self.samples[name].pop(0)
        return Timed(measure)


_RUN = _Run()

CASES = [
    Case("class kinds: one method of a class with 100 methods and 10,000 instances",
         quillon=_RUN.side("quillon"), baseline=_RUN.side("setattr"), baseline_name="setattr",
         peers={"update only": _RUN.side("update only"), "temporary class": _RUN.side("temporary class")},
         repeat=ROUNDS - 1,
         summary=lambda r: f"target: the update at most 2x setattr; got {r['update only'] / r['setattr']:.2f}x "
                           f"(with its engine object, its action and the action's log line: "
                           f"{r['quillon'] / r['setattr']:.2f}x); "
                           f"a temporary class per update: {r['temporary class'] / r['setattr']:.2f}x setattr"),
]
