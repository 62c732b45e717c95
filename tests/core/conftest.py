"""A Core built in a child interpreter, around a target the test controls."""
import subprocess
import sys
import textwrap

import pytest

PRELUDE = """
import sys, os, json
from pathlib import Path
import quillon.tarvine.core as core_module
from quillon.tarvine.core import Core

class Target:
    def __init__(self, body=None):
        self.body = body
        self.argv = ["app.py"]
    def log_fields(self):
        return {"kind": "test"}
    def exec_code(self):
        if self.body:
            self.body()

def make_core(body=None):
    return Core(Path(".").absolute(), Target(body))
"""


@pytest.fixture
def core_script(tmp_path, python_env):
    """Runs `code` after PRELUDE in a child interpreter in a fresh folder."""
    def run(code, env=None, files=None, timeout=60):
        for name, text in (files or {}).items():
            (tmp_path / name).write_text(textwrap.dedent(text))
        script = tmp_path / "script.py"
        script.write_text(PRELUDE + textwrap.dedent(code))
        return subprocess.run([sys.executable, str(script)], cwd=tmp_path, capture_output=True,
                              text=True, env={**python_env, **(env or {})}, timeout=timeout)
    return run
