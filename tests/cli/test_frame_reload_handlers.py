"""The outside reload handlers that restarted frames hand over to."""
from __future__ import annotations

import re
import subprocess
import sys
from pathlib import Path

import pytest

CHECKS = Path(__file__).with_name("frame_reload_checks.py")
NAMES = re.findall(r"^def (test_\w+)", CHECKS.read_text(), re.M)


def test_reload_handlers(python_env, tmp_path):
    pytest.importorskip("quillon.tarvine.builtin_hooks")
    done = subprocess.run([sys.executable, str(CHECKS)], env=python_env, cwd=tmp_path,
                          capture_output=True, text=True, timeout=60)
    assert done.returncode == 0, done.stderr
    assert done.stdout.split() == [w for n in NAMES for w in ("passed", n)]
