"""User-facing failures under `quillon run`."""
from __future__ import annotations

import re

import pytest

ANSI = re.compile(r"\x1b\[[0-9;]*m")


def test_user_traceback_shows_only_user_frames(project):
    project.write("lib.py", "#\n" * 9999 + "def injected(f):\n    return f()\n")
    project.write("app.py", (
        "import lib\n"
        "def inner():\n"
        "    raise ValueError('user failure')\n"
        "print('before', flush=True)\n"
        "lib.injected(inner)\n"
    ))
    run = project.run("run", "app.py")
    assert run.code == 1, run.stderr
    assert run.stdout == "before\n"
    err = ANSI.sub("", run.stderr)
    assert "Traceback (most recent call last):" in err and err.count("Traceback") == 1
    # Absolute, as python3 gives the main script's path.
    assert f'File "{project.root / "app.py"}", line 5, in <module>' in err and 'line 3, in inner' in err
    assert "lib.py" not in err and "<frozen" not in err and "quillon" not in err
    assert err.rstrip().endswith("ValueError: user failure")


@pytest.mark.parametrize("code, status", [("3", 3), ("None", 0)])
def test_sys_exit_keeps_output_and_status(project, code, status):
    project.write("app.py", f"import sys\nprint('printed before exit')\nsys.exit({code})\n")
    run = project.run("run", "app.py")
    assert run.code == status, run.stderr
    assert run.stdout == "printed before exit\n"
