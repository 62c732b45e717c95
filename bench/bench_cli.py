"""A program that imports 200 small modules of its own, under `quillon run`
against plain `python3`: the cost the runtime adds per import."""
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


_ROOT = _make_project()

CASES = [
    Case(f"run a program importing {COUNT} modules",
         quillon=[PY, "-m", "quillon", "run", "main.py"],
         baseline=[PY, "main.py"], repeat=15, cwd=_ROOT),
]
