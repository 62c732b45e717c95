"""Programs run twice in child interpreters, plainly and with every module of
their folder instrumented by the Injector, so that a test can compare the two.

The instrumented side stands in for the instrumenting loader: a path hook for
the program's folder compiles each module through `Injector.get_code`, and the
main script runs the same way as `__main__`. The frame hooks are the runtime's
own, registered by creating a frame reloader.
"""
from __future__ import annotations

import re
import subprocess
import sys
import textwrap
from dataclasses import dataclass
from pathlib import Path
from typing import Dict, Optional

import pytest

RUNNER = r'''
import ast, builtins, importlib.machinery, importlib.util, os, sys, types
import tokenize  # decode_source's, loaded before the program can replace what it needs
from pathlib import Path
from quillon.tarvine.instrumentation.frame_reloader import FrameReloader
from quillon.fast.instrumentation.injector import Injector
from quillon.fast.code_model.source import ReturnFromModule

FrameReloader(None, frames=None, debugger=None)
main = Path(sys.argv[1]).absolute()
root = main.parent
for name in os.environ.get("FRESH_MODULES", "").split():
    for loaded in [m for m in sys.modules if m == name or m.startswith(name + ".")]:
        del sys.modules[loaded]

class Symbol:
    def __init__(self, path):
        self.path = path

def instrumented(text, path):
    return Injector(Symbol(Path(path))).get_code(ast.parse(text, path))

class Loader(importlib.machinery.SourceFileLoader):
    def get_code(self, fullname):
        path = self.get_filename(fullname)
        return instrumented(importlib.util.decode_source(self.get_data(path)), path)
    def exec_module(self, module):
        try:
            super().exec_module(module)
        except ReturnFromModule:
            pass

def hook(path):
    if Path(path or ".").absolute() != root:
        raise ImportError("not the program's folder")
    return importlib.machinery.FileFinder(path, (Loader, [".py"]))

sys.path_hooks.insert(0, hook)
sys.path_importer_cache.clear()
sys.argv = sys.argv[1:]
sys.path[0] = str(root)
module = types.ModuleType("__main__")
module.__file__ = str(main)
module.__builtins__ = builtins
sys.modules["__main__"] = module
try:
    exec(instrumented(main.read_text(), str(main)), module.__dict__)
except ReturnFromModule:
    pass
except SystemExit:
    raise
except BaseException as exc:
    # Without this runner's own frame, as the interpreter prints it.
    exc.__traceback__ = exc.__traceback__.tb_next
    sys.excepthook(type(exc), exc, exc.__traceback__)
    sys.exit(1)
'''


@dataclass
class Outcome:
    code: int
    stdout: str
    stderr: str


@dataclass
class Pair:
    plain: Outcome
    instrumented: Outcome

    def assert_same(self) -> None:
        assert self.instrumented.stdout == self.plain.stdout
        assert self.instrumented.stderr == self.plain.stderr
        assert self.instrumented.code == self.plain.code


ANSI = re.compile(r"\x1b\[[0-9;?]*[A-Za-z]")


def _outcome(proc: subprocess.CompletedProcess) -> Outcome:
    # The runtime colours the user's tracebacks.
    return Outcome(proc.returncode, ANSI.sub("", proc.stdout), ANSI.sub("", proc.stderr))


def _quillon_env(env: Dict[str, str], folder: Path, mock_debugger: bool = True) -> Dict[str, str]:
    """`quillon run` in the mock-debugger mode (or without a debugger), with
    its home in `folder`."""
    from tests.settings.overrides import env_with
    home = folder / "home"
    (home / ".quillon").mkdir(parents=True, exist_ok=True)
    preset = folder / ("preset" if mock_debugger else "preset-plain")
    return {**env_with(env, preset, mock_debugger=mock_debugger, import_watcher=False), "HOME": str(home)}


@pytest.fixture(params=["quillon run", "injector"])
def run_both(request, tmp_path, python_env):
    """Writes `files` (name -> text) beside `main` and runs `main` plainly and
    instrumented (under `quillon run` with the mock debugger, or with the
    Injector alone); returns both outcomes. With `mock_debugger=False` the
    `quillon run` side runs without a debugger, so nothing is instrumented."""
    def run(main: str, files: Optional[Dict[str, str]] = None, env: Optional[Dict[str, str]] = None,
            timeout: float = 120, folder: Optional[Path] = None, mock_debugger: bool = True) -> Pair:
        root = folder or tmp_path / "app"
        root.mkdir(exist_ok=True)
        for name, text in (files or {}).items():
            (root / name).parent.mkdir(parents=True, exist_ok=True)
            (root / name).write_text(textwrap.dedent(text))
        script = root / "main.py"
        script.write_text(textwrap.dedent(main))
        child_env = {**python_env, **(env or {})}
        common = dict(cwd=root, env=child_env, capture_output=True, text=True, timeout=timeout)
        plain = subprocess.run([sys.executable, "main.py"], **common)
        if request.param == "injector":
            instrumented = subprocess.run([sys.executable, "-c", RUNNER, str(script)], **common)
        else:
            common["env"] = _quillon_env(child_env, tmp_path, mock_debugger)
            instrumented = subprocess.run([sys.executable, "-m", "quillon", "run", "main.py"], **common)
        return Pair(_outcome(plain), _outcome(instrumented))
    return run
