"""Programs under `quillon` inside a real pydevd, driven by the IDE stand-in
of `ide.py`, started as an IDE starts them:

- legacy (PyCharm): the IDE listens, then runs
  `python -m quillon pydev_proxy <pydevd.py> --client 127.0.0.1 --port P --file app.py`;
- DAP (VS Code): `python -m debugpy --connect 127.0.0.1:P --wait-for-client -m quillon run app.py`.

The program's files stay editable as in `tests/patcher/live.py`.
"""
from __future__ import annotations

import importlib.metadata
import importlib.util
import os
import re
import subprocess
import sys
from pathlib import Path
from typing import Dict, Optional

import pytest

from tests.debugger.ide import DapIde, LegacyIde
from tests.patcher.live import Live

DEBUG_ENV = {"PYDEVD_DISABLE_FILE_VALIDATION": "1", "PYTHONUNBUFFERED": "1",
             "VD_MERGE_EVENTS_PERIOD": "0.05", "VD_VERBOSE": "1"}


def pycharm_build() -> bool:
    """Whether the installed pydevd is the IDE's own build."""
    try:
        importlib.metadata.distribution("pydevd-pycharm")
    except importlib.metadata.PackageNotFoundError:
        return False
    return True


def require(module: str, module_level: bool = False) -> str:
    """The file of an installed module. Missing, it skips the test (or the
    test file, `module_level`), except in CI, where the debugger tests must
    run and so fail."""
    spec = importlib.util.find_spec(module)
    if spec is None or not spec.origin:
        message = f"{module} is not installed (the test extras bring it)"
        if os.environ.get("CI"):
            pytest.fail(message, pytrace=False)
        pytest.skip(message, allow_module_level=module_level)
    return spec.origin


def line_of(text: str, marker: str) -> int:
    """The 1-based line of `text` that carries the comment `# <marker>`."""
    for n, line in enumerate(text.splitlines(), 1):
        if line.rstrip().endswith("# " + marker):
            return n
    raise AssertionError(f"no line marked {marker!r}")


def last_traceback(stderr: str) -> str:
    """The last traceback in a program's stderr, colours taken out."""
    text = re.sub(r"\x1b\[[0-9;]*m", "", stderr)
    at = text.rfind("Traceback (most recent call last):")
    assert at >= 0, stderr
    return text[at:].rstrip("\n")


def python3_traceback(debugged: "Debugged", main: str) -> str:
    """The traceback python3 ends `main` of the project with (its files as
    they are now)."""
    done = subprocess.run([sys.executable, main], cwd=debugged.path(main).parent, capture_output=True, text=True,
                          timeout=60, env={**os.environ, "PYTHONDONTWRITEBYTECODE": "1"})
    assert done.returncode != 0, done.stdout
    return last_traceback(done.stderr)


class Debugged(Live):
    """A program under the debugger, its IDE stand-in and its files."""

    def __init__(self, project, tmp_path: Path):
        super().__init__(project, tmp_path)
        self.ide = None

    def file(self, name: str) -> str:
        """The path pydevd reports for a file of the project."""
        return str(self.path(name).resolve())

    def _alive(self) -> bool:
        return self.run is not None and self.run.proc.poll() is None

    def legacy(self, mode: str = "LINE", main: str = "app.py", args=(), env: Optional[Dict[str, str]] = None,
               python3: bool = False) -> LegacyIde:
        """Starts `main` under `pydev_proxy` with the installed pydevd.py (or,
        `python3`, as the IDE starts a plain program: `python pydevd.py ...`)
        and answers the stand-in, connected (nothing sent yet)."""
        launcher = require("pydevd")
        self.ide = LegacyIde(mode)
        words = ["--client", "127.0.0.1", "--port", str(self.ide.port), "--file", main, *args]
        env = {**DEBUG_ENV, **(env or {})}
        if python3:
            self.run = self.project.start(*words, env=env, command=[sys.executable, launcher])
        else:
            self.run = self.project.start("pydev_proxy", launcher, *words, env=env)
        self.ide.accept(alive=self._alive)
        return self.ide

    def dap(self, main: str = "app.py", args=(), env: Optional[Dict[str, str]] = None,
            python3: bool = False) -> DapIde:
        """Starts `quillon run main` (or, `python3`, the plain program) under
        debugpy, connecting to the stand-in."""
        require("debugpy")
        self.ide = DapIde()
        command = [sys.executable, "-m", "debugpy", "--connect", f"127.0.0.1:{self.ide.port}", "--wait-for-client"]
        env = {**DEBUG_ENV, **(env or {})}
        if python3:
            self.run = self.project.start(main, *args, env=env, command=command)
        else:
            self.run = self.project.start("run", main, *args, env=env, command=[*command, "-m", "quillon"])
        self.ide.accept(alive=self._alive)
        return self.ide

    def ended(self, timeout: float = 30.0) -> int:
        """Waits for the program's end; answers its exit code."""
        return self.run.wait(timeout)

    def output(self) -> str:
        return self.run.stdout + self.run.stderr


@pytest.fixture
def debugged(project, tmp_path):
    d = Debugged(project, tmp_path)
    yield d
    if d.ide is not None:
        d.ide.close()
    for run in project.runs:
        run.kill()


@pytest.fixture(params=["LINE", "ID"])
def mode(request):
    """Both of the legacy protocol's breakpoint modes."""
    return request.param
