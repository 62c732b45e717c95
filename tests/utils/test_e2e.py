"""Programs run under `quillon run`: exit codes and output as plain Python gives them."""
from __future__ import annotations

import pytest

pytest.importorskip("quillon.tarvine.errors")


@pytest.mark.parametrize("tail, code, err", [
    ("raise ValueError('bad')", 1, "ValueError: bad"),
    ("import sys; sys.exit(3)", 3, None),
    ("import sys; sys.exit(None)", 0, None),
    ("import sys; sys.exit('text')", 1, "text"),
])
def test_exit_codes_and_output_through_a_pipe(project, tail, code, err):
    project.write("app.py", f"""
        print("printed before the end")
        {tail}
    """)
    run = project.run("run", "app.py")
    assert run.code == code, run.stderr
    assert "printed before the end\n" in run.stdout
    if err:
        assert err in run.stderr


def test_interrupt_ends_with_130_and_keeps_the_output(project):
    project.write("app.py", """
        import time
        print("ready", flush=True)
        print("buffered")
        time.sleep(30)
    """)
    run = project.start("run", "app.py")
    run.wait_for_output("ready")
    run.interrupt()
    assert run.wait() == 130
    assert "buffered" in run.stdout


def test_failing_runtime_thread_is_reported_and_the_program_goes_on(run_python):
    done = run_python("""
        import threading
        from quillon.tarvine.utils.thread import RuntimeThread
        t = RuntimeThread(target=lambda: 1 / 0, name="event-handler")
        print(t.name)
        t.start(); t.join()
        print("still running")
    """)
    assert done.returncode == 0, done.stderr
    assert done.stdout.splitlines() == ["quillon-event-handler", "still running"]
    assert "\x1b[38;2;255;0;0m" in done.stderr
