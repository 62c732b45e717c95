"""A program that imports 200 small modules of its own, under `quillon run`
against plain `python3`: the whole run, start-up included (bench_core times
the imports alone); and start-up with the debugger unimportable."""
from __future__ import annotations

import atexit
import os
import shutil
import sys
import tempfile

from bench.harness import Case

PY = sys.executable
COUNT = 200


def _make_project() -> str:
    root = tempfile.mkdtemp(prefix="quillon-bench-imports-")
    atexit.register(shutil.rmtree, root, True)
    pkg = os.path.join(root, "mods")
    os.mkdir(pkg)
    open(os.path.join(pkg, "__init__.py"), "w").close()
    for i in range(COUNT):
        with open(os.path.join(pkg, f"m{i:03d}.py"), "w") as f:
            f.write(f"VALUE = {i}\n\n\ndef get(x):\n    return x + VALUE\n\n\n"
                    f"class Thing{i}:\n    def method(self):\n        return get(1)\n")
    with open(os.path.join(root, "main.py"), "w") as f:
        f.write("import importlib\n"
                f"total = sum(importlib.import_module(f'mods.m{{i:03d}}').get(0) for i in range({COUNT}))\n"
                f"assert total == {sum(range(COUNT))}\n")
    return root


def _hide_pydevd() -> str:
    """A folder that, first on PYTHONPATH, makes the debugger unimportable."""
    root = tempfile.mkdtemp(prefix="quillon-bench-nopydevd-")
    atexit.register(shutil.rmtree, root, True)
    for name in ("_pydev_bundle", "_pydevd_bundle"):
        os.mkdir(os.path.join(root, name))
        with open(os.path.join(root, name, "__init__.py"), "w") as f:
            f.write("raise ImportError('hidden for the benchmark')\n")
    with open(os.path.join(root, "pydevd.py"), "w") as f:
        f.write("raise ImportError('hidden for the benchmark')\n")
    return root


_ROOT = _make_project()
_NO_PYDEVD = dict(os.environ)
_NO_PYDEVD["PYTHONPATH"] = os.pathsep.join(
    [_hide_pydevd()] + [p for p in os.environ.get("PYTHONPATH", "").split(os.pathsep) if p])
_HELLO = os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "examples", "hello.py")

CASES = [
    Case(f"run a program importing {COUNT} modules (whole process)",
         quillon=[PY, "-m", "quillon", "run", "main.py"],
         baseline=[PY, "main.py"], repeat=15, cwd=_ROOT),
    Case("start-up without pydevd: run examples/hello.py",
         quillon=[PY, "-m", "quillon", "run", _HELLO],
         baseline=[PY, _HELLO], repeat=20, cwd=_ROOT, env=_NO_PYDEVD),
]
