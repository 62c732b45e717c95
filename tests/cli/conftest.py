"""Helpers for the command-line tests: child interpreters and ANSI-free text."""
from __future__ import annotations

import re
import subprocess
import sys
import textwrap

import pytest

ANSI = re.compile(r"\x1b\[[0-9;?]*[A-Za-z]")


def visible(text: str) -> str:
    return ANSI.sub("", text)


@pytest.fixture
def child(python_env, tmp_path):
    """Runs Python code in a fresh interpreter (the patches and `start` change
    process-wide state) and returns the finished process."""
    def run(code: str, cwd=None, env=None, timeout=60) -> subprocess.CompletedProcess:
        return subprocess.run([sys.executable, "-c", textwrap.dedent(code)],
                              cwd=cwd or tmp_path, env={**python_env, **(env or {})},
                              capture_output=True, text=True, timeout=timeout)
    return run
