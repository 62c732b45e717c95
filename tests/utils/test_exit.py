"""Ending the process: codes as plain Python gives them, nothing printed is lost."""
from __future__ import annotations

import pytest


@pytest.mark.parametrize("code, status, err", [
    ("0", 0, ""),
    ("3", 3, ""),
    ("130", 130, ""),
    ("None", 0, ""),
    ("'text'", 1, "text\n"),
])
def test_exit_process_flushes_piped_output(run_python, code, status, err):
    done = run_python(f"""
        import sys
        from quillon.tarvine.utils.common import exit_process
        print("printed before the exit")
        sys.stderr.write("partial line")
        exit_process({code})
        print("never")
    """)
    assert done.returncode == status
    assert done.stdout == "printed before the exit\n"
    assert done.stderr == "partial line" + err


def test_log_handlers_are_flushed(run_python, tmp_path):
    done = run_python("""
        import logging
        from quillon.tarvine.utils.common import exit_process
        h = logging.StreamHandler(open("log.txt", "w", buffering=1 << 16))
        logging.getLogger("x").addHandler(h)
        logging.getLogger("x").warning("kept")
        exit_process(1)
    """)
    assert done.returncode == 1, done.stderr
    assert (tmp_path / "log.txt").read_text() == "kept\n"


def test_replaced_os_exit_falls_back_to_quit(run_python):
    done = run_python("""
        import os
        from quillon.tarvine.utils.common import exit_process
        os._exit = lambda code: print("fake", code)
        try:
            exit_process(3)
        except SystemExit as e:
            print("system exit", e.code)
    """)
    assert done.returncode == 0, done.stderr
    assert done.stdout == "fake 3\nsystem exit 3\n"
