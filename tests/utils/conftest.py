"""Fixtures of the runtime-utilities tests."""
from __future__ import annotations

import subprocess
import sys
import textwrap

import pytest


@pytest.fixture
def sleeps(monkeypatch):
    """Captures the sleeps of retry/wait_for without waiting."""
    import quillon.tarvine.helpers.common as waits

    seen = []
    monkeypatch.setattr(waits, "_sleep", seen.append)
    return seen


@pytest.fixture
def run_python(python_env, tmp_path):
    """Runs a snippet in a fresh interpreter with stdout and stderr piped."""

    def run(code: str, timeout: float = 60) -> subprocess.CompletedProcess:
        return subprocess.run([sys.executable, "-c", textwrap.dedent(code)], env=python_env,
                              cwd=tmp_path, capture_output=True, text=True, timeout=timeout)

    return run
