"""What the debugger benches share: a clean environment for the program, and
a run of it under `quillon pydev_proxy` inside real pydevd, driven by the
tests' IDE stand-in with one breakpoint set."""
from __future__ import annotations

import importlib.util
import os
import subprocess
import sys
from pathlib import Path
from typing import Optional

ROOT = Path(__file__).resolve().parents[1]
if str(ROOT) not in sys.path:
    sys.path.insert(0, str(ROOT))

from tests.debugger.ide import LegacyIde  # noqa: E402


def env(extra=None):
    e = {k: v for k, v in os.environ.items() if not k.startswith("VD_")}
    e.update({"PYDEVD_DISABLE_FILE_VALIDATION": "1", "PYTHONUNBUFFERED": "1", "PYTHONDONTWRITEBYTECODE": "1"})
    e.update(extra or {})
    return e


def under_pydevd(folder: Path, extra_env: Optional[dict], breakpoint_file: str, line: int,
                 func: Optional[str] = None) -> str:
    """Runs folder/app.py under pydevd with a breakpoint at `line` of
    `breakpoint_file`; answers what the program printed."""
    launcher = importlib.util.find_spec("pydevd").origin
    ide = LegacyIde("LINE")
    proc = subprocess.Popen([sys.executable, "-m", "quillon", "pydev_proxy", launcher, "--client", "127.0.0.1",
                             "--port", str(ide.port), "--file", "app.py"], cwd=folder, env=env(extra_env),
                            stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
    try:
        ide.accept(alive=lambda: proc.poll() is None)
        ide.version()
        breakpoint_path = str((folder / breakpoint_file).resolve())
        if func is None:
            ide.add_breakpoint(breakpoint_path, line)
        else:
            ide.add_breakpoint(breakpoint_path, line, func=func)
        ide.run()
        out, _ = proc.communicate(timeout=600)
    finally:
        ide.close()
        if proc.poll() is None:
            proc.kill()
    return out
