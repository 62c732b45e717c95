"""The Core's costs: importing many modules under the runtime (the imports
alone, timed inside the program; the runtime's warm cache against python3's
warm .pyc files), a hook call through the injected namespace, and an
absorbed test-harness call."""
from __future__ import annotations

import atexit
import os
import shutil
import sys
import tempfile

from bench.harness import Case

PY = sys.executable
MODULES = 200


def _many_modules_project() -> str:
    root = tempfile.mkdtemp(prefix="quillon-bench-imports-")
    atexit.register(shutil.rmtree, root, ignore_errors=True)
    pkg = os.path.join(root, "many")
    os.makedirs(pkg)
    open(os.path.join(pkg, "__init__.py"), "w").close()
    for i in range(MODULES):
        with open(os.path.join(pkg, f"m{i}.py"), "w") as f:
            f.write(f"VALUE = {i}\n\ndef f(x):\n    return x + VALUE\n\nclass C:\n    def m(self):\n        return f(1)\n")
    with open(os.path.join(root, "app.py"), "w") as f:
        # Start-up is not part of it: the program times its imports itself.
        f.write("import importlib, time\n")
        f.write("start = time.perf_counter()\n")
        f.write(f"total = sum(importlib.import_module(f'many.m{{i}}').f(0) for i in range({MODULES}))\n")
        f.write("elapsed = time.perf_counter() - start\n")
        f.write(f"assert total == {sum(range(MODULES))}\n")
        f.write("print(elapsed)\n")
    return root


_ROOT = _many_modules_project()
# Both sides keep what they write: python3 its .pyc files, the runtime its
# cache (in a home of this run's own); the warm-up run of the case fills
# both, so every timed run is warm on both sides.
_HOME = tempfile.mkdtemp(prefix="quillon-bench-home-")
atexit.register(shutil.rmtree, _HOME, ignore_errors=True)
_ENV = {**{k: v for k, v in os.environ.items() if k != "PYTHONDONTWRITEBYTECODE"}, "HOME": _HOME}


def _hook_sides():
    from quillon.tarvine.builtin_hooks import injected

    def hook(x):
        return x

    injected.define("__bench_hook__", hook)
    ns = {"hook": hook}
    via_namespace = eval(compile("lambda: __vd__.__bench_hook__(1)", "<generated>", "eval"), ns)
    direct = eval(compile("lambda: hook(1)", "<plain>", "eval"), ns)
    return via_namespace, direct


def _harness_sides():
    from quillon.tarvine.dummy_value import Dummy

    class Plain:
        def record_message(self, event):
            return None

    absorbed, plain = Dummy(), Plain()
    event = {"ID": "X"}
    return (lambda: absorbed.record_message(event)), (lambda: plain.record_message(event))


_hook_q, _hook_b = _hook_sides()
_harness_q, _harness_b = _harness_sides()

CASES = [
    Case(f"import {MODULES} small modules (the imports alone, start-up excluded): warm cache against warm .pyc",
         quillon=[PY, "-m", "quillon", "run", "app.py"],
         baseline=[PY, "app.py"], baseline_name="python3 (.pyc)", repeat=15, cwd=_ROOT, env=_ENV,
         timed_by_program=True),
    Case("hook call through __vd__", quillon=_hook_q, baseline=_hook_b, baseline_name="global call",
         repeat=15, inner=200_000),
    Case("test-harness call on the absorbing value", quillon=_harness_q, baseline=_harness_b,
         baseline_name="no-op method", repeat=15, inner=200_000),
]
