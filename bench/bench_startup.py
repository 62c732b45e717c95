"""Start-up: the interpreter plus Quillon against the interpreter alone."""
from __future__ import annotations

import os
import importlib.util
import sys

from bench.harness import ROOT, Case

HELLO = os.path.join(ROOT, "examples", "hello.py")
PY = sys.executable

# A hot-reloading peer is compared only when it is installed for this
# interpreter (it is started as `python -m jurigged`, so that is what counts).
_peers = {}
if importlib.util.find_spec("jurigged") is not None:
    _peers["jurigged"] = [PY, "-m", "jurigged", HELLO]
else:
    print("start-up: jurigged is not installed for this interpreter; no peer case", file=sys.stderr)

CASES = [
    Case("import quillon.tarvine, quillon.fast",
         quillon=[PY, "-c", "import quillon.tarvine, quillon.fast"],
         baseline=[PY, "-c", "pass"], repeat=20),
    Case("start-up: run examples/hello.py",
         quillon=[PY, "-m", "quillon", "run", HELLO],
         baseline=[PY, HELLO], peers=_peers, repeat=20, cwd=ROOT),
]
