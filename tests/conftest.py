"""Shared fixtures: a throw-away project and `quillon run` on it in a subprocess."""
from __future__ import annotations

import os
import signal
import subprocess
import sys
import textwrap
import threading
import time
from pathlib import Path
from typing import Dict, List, Optional, Sequence

import pytest

pytest_plugins = ["tests.helpers.leaks"]


def pytest_configure(config):
    config.addinivalue_line(
        "markers", "debugger: needs pydevd (either build); `python -m pytest -m debugger` runs these under "
        "the IDE's build")

# A shell that starts the suite in the background leaves SIGINT and SIGQUIT
# ignored, and an ignored signal is inherited: the programs tests interrupt
# would never see their Ctrl-C. They start as from a terminal.
for _sig in (signal.SIGINT, signal.SIGQUIT):
    if signal.getsignal(_sig) == signal.SIG_IGN:
        signal.signal(_sig, signal.default_int_handler if _sig == signal.SIGINT else signal.SIG_DFL)


@pytest.fixture(autouse=True)
def _forced_colours(monkeypatch):
    """Output in tests goes to pipes and buffers: colours are forced so that
    tests see them; tests of the colour rule itself unset this."""
    monkeypatch.setenv("FORCE_COLOR", "1")
    monkeypatch.delenv("NO_COLOR", raising=False)


def _child_env(extra: Optional[Dict[str, str]] = None) -> Dict[str, str]:
    env = dict(os.environ)
    # No settings of the developer's own session leak into the tests.
    for key in list(env):
        if key.startswith("VD_") or key in ("QUILLONPATH", "QUILLONIGNORE", "PYTHONSTARTUP"):
            del env[key]
    env["PYTHONDONTWRITEBYTECODE"] = "1"
    env["FORCE_COLOR"] = "1"
    env.pop("NO_COLOR", None)
    env.update(extra or {})
    return env


class Run:
    """A program running under `quillon` in a subprocess, with its output
    collected on background threads so that it can be awaited line by line."""

    def __init__(self, args: Sequence[str], cwd: Path, env: Dict[str, str],
                 command: Optional[Sequence[str]] = None) -> None:
        self.args = list(args)
        # `command` starts the program otherwise (a debugger's launcher).
        self.proc = subprocess.Popen(
            [*(command or [sys.executable, "-m", "quillon"]), *self.args],
            cwd=cwd, env=env, stdin=subprocess.DEVNULL,
            stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, bufsize=1,
        )
        self._out: List[str] = []
        self._err: List[str] = []
        self._cond = threading.Condition()
        self._readers = [
            threading.Thread(target=self._pump, args=(self.proc.stdout, self._out), daemon=True),
            threading.Thread(target=self._pump, args=(self.proc.stderr, self._err), daemon=True),
        ]
        for t in self._readers:
            t.start()

    def _pump(self, stream, sink: List[str]) -> None:
        for line in stream:
            with self._cond:
                sink.append(line)
                self._cond.notify_all()
        with self._cond:
            self._cond.notify_all()

    @property
    def stdout(self) -> str:
        with self._cond:
            return "".join(self._out)

    @property
    def stderr(self) -> str:
        with self._cond:
            return "".join(self._err)

    def wait_for_output(self, text: str, timeout: float = 20.0, stream: str = "stdout") -> str:
        """Waits until `text` appears in the stream; fails with what was seen."""
        sink = self._out if stream == "stdout" else self._err
        deadline = time.monotonic() + timeout
        with self._cond:
            while text not in "".join(sink):
                left = deadline - time.monotonic()
                if left <= 0 or (self.proc.poll() is not None and not any(t.is_alive() for t in self._readers)):
                    raise AssertionError(
                        f"{text!r} not seen in {stream} within {timeout}s\n"
                        f"--- stdout\n{''.join(self._out)}\n--- stderr\n{''.join(self._err)}")
                self._cond.wait(min(left, 0.1))
            return "".join(sink)

    def wait(self, timeout: float = 30.0) -> int:
        try:
            code = self.proc.wait(timeout)
        except subprocess.TimeoutExpired:
            self.kill()
            raise AssertionError(f"quillon {' '.join(self.args)} did not end within {timeout}s\n"
                                 f"--- stdout\n{self.stdout}\n--- stderr\n{self.stderr}")
        for t in self._readers:
            t.join(5)
        return code

    def interrupt(self) -> None:
        self.proc.send_signal(signal.SIGINT)

    def kill(self) -> None:
        if self.proc.poll() is None:
            self.proc.kill()
            self.proc.wait(5)


class Project:
    """A small project in a temporary folder that programs run in."""

    def __init__(self, root: Path) -> None:
        self.root = root
        self.runs: List[Run] = []
        self.env: Dict[str, str] = {}

    def write(self, relpath: str, text: str) -> Path:
        path = self.root / relpath
        path.parent.mkdir(parents=True, exist_ok=True)
        path.write_text(textwrap.dedent(text).lstrip("\n"))
        return path

    def edit(self, relpath: str, text: str) -> Path:
        """Rewrites a file as an editor's save does, with a new mtime even
        within the file system's time resolution."""
        path = self.root / relpath
        before = path.stat().st_mtime_ns if path.exists() else 0
        self.write(relpath, text)
        if path.stat().st_mtime_ns <= before:
            os.utime(path, ns=(before + 1_000_000, before + 1_000_000))
        return path

    def start(self, *args: str, env: Optional[Dict[str, str]] = None,
              command: Optional[Sequence[str]] = None) -> Run:
        run = Run(args, self.root, _child_env({**self.env, **(env or {})}), command)
        self.runs.append(run)
        return run

    def run(self, *args: str, timeout: float = 30.0, env: Optional[Dict[str, str]] = None) -> Run:
        """Runs to the end and returns the finished run (`.code`, `.stdout`, `.stderr`)."""
        run = self.start(*args, env=env)
        run.code = run.wait(timeout)
        return run


@pytest.fixture
def project(tmp_path: Path):
    proj = Project(tmp_path / "project")
    proj.root.mkdir()
    yield proj
    for run in proj.runs:
        run.kill()


@pytest.fixture
def python_env():
    """Environment for child interpreters started directly by a test."""
    return _child_env()
