"""Ctrl-C at a terminal: the whole foreground group gets SIGINT. python3 dies
of an unhandled interrupt by that signal, after its clean-up, so a shell
loop around it stops; `quillon run` ends the same way."""
from __future__ import annotations

import os
import signal
import subprocess
import sys
import textwrap

import pytest

APP = textwrap.dedent("""
    import atexit, sys, time
    atexit.register(lambda: print("atexit ran", flush=True))
    print("ready", flush=True)
    time.sleep(30)
""")

# Each line the loop prints after a run tells that the shell went on.
LOOP = 'for i in 1 2; do {command} app.py; echo "after $?"; done; echo "loop ended"'


def run_loop_and_press_ctrl_c(project, python_env, command):
    project.write("app.py", APP)
    shell = subprocess.Popen(["bash", "-c", LOOP.format(command=command)], cwd=project.root, env=python_env,
                             stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, start_new_session=True)
    try:
        assert shell.stdout.readline() == "ready\n", shell.stderr.read()
        # As a terminal's Ctrl-C: the signal to the shell and its child.
        os.killpg(shell.pid, signal.SIGINT)
        out, err = shell.communicate(timeout=60)
    finally:
        if shell.poll() is None:
            os.killpg(shell.pid, signal.SIGKILL)
            shell.wait()
    return shell.returncode, out, err


@pytest.mark.parametrize("quillon", ["-m quillon run", "-c 'import sys; from quillon.__main__ import main; "
                                                       "sys.argv[0] = \"quillon\"; sys.argv[1:1] = [\"run\"]; main()'"],
                         ids=["module", "entry_point"])
def test_one_ctrl_c_stops_a_shell_loop_around_quillon_run_as_around_python3(project, python_env, quillon):
    seen = [run_loop_and_press_ctrl_c(project, python_env, f"{sys.executable} {how}")
            for how in ("", quillon)]
    (py_code, py_out, py_err), (ql_code, ql_out, ql_err) = seen
    # The shell saw its child die of the signal and ended with it: no
    # "after", no second run.
    assert py_code == -signal.SIGINT and py_out == "atexit ran\n", (py_out, py_err)
    assert ql_code == py_code, ql_err
    assert [line for line in ql_out.splitlines() if "watched" not in line] == ["atexit ran"], ql_out
    assert py_err.count("KeyboardInterrupt") == ql_err.count("KeyboardInterrupt") == 1, ql_err
