"""Start-up: the interpreter plus Quillon against the interpreter alone."""
from __future__ import annotations

import os
import shutil
import sys

from bench.harness import ROOT, Case

HELLO = os.path.join(ROOT, "examples", "hello.py")
PY = sys.executable

_peers = {}
if shutil.which("jurigged") or os.path.exists(os.path.join(os.path.dirname(PY), "jurigged")):
    _peers["jurigged"] = [PY, "-m", "jurigged", HELLO]

CASES = [
    Case("import quillon.tarvine, quillon.fast",
         quillon=[PY, "-c", "import quillon.tarvine, quillon.fast"],
         baseline=[PY, "-c", "pass"], repeat=30),
    Case("start-up: run examples/hello.py",
         quillon=[PY, "-m", "quillon", "run", HELLO],
         baseline=[PY, HELLO], peers=_peers, repeat=20, cwd=ROOT),
]
