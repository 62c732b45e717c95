"""Programs run under `quillon run`: exit codes and output as plain Python gives them."""
from __future__ import annotations

import signal
import subprocess
import sys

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


def test_interrupt_ends_as_python3_and_keeps_the_output(project, python_env):
    project.write("app.py", """
        import sys, time
        print("buffered")
        print("ready", file=sys.stderr, flush=True)
        time.sleep(30)
    """)
    plain = subprocess.Popen([sys.executable, "app.py"], cwd=project.root, env=python_env, stdout=subprocess.PIPE,
                             stderr=subprocess.PIPE, text=True)
    assert plain.stderr.readline() == "ready\n"
    plain.send_signal(signal.SIGINT)
    plain_out, _ = plain.communicate(timeout=30)
    run = project.start("run", "app.py")
    run.wait_for_output("ready", stream="stderr")
    run.interrupt()
    assert run.wait() == plain.returncode == -signal.SIGINT
    assert "buffered" in run.stdout and "buffered" in plain_out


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


def test_user_messages_reach_fd2_while_the_program_replaced_stderr(project):
    project.write("app.py", """
        import io, sys
        sys.stderr = io.StringIO()
        raise ValueError("hidden from the replaced stream")
    """)
    run = project.run("run", "app.py")
    assert run.code == 1
    assert "\x1b[38;2;255;0;0m" in run.stderr and "hidden from the replaced stream" in run.stderr


def test_frozen_dataclasses_behave_as_under_plain_python(project, python_env):
    import subprocess
    import sys
    project.write("app.py", """
        import dataclasses
        @dataclasses.dataclass(frozen=True)
        class P:
            x: int
            y: int
        p = P(1, 2)
        for act in (lambda: setattr(p, "x", 3), lambda: delattr(p, "y"), lambda: setattr(p, "z", 1)):
            try:
                act()
            except dataclasses.FrozenInstanceError as e:
                print(e)
        print(dataclasses._frozen_get_del_attr.__name__)
    """)
    run = project.run("run", "app.py")
    plain = subprocess.run([sys.executable, "app.py"], cwd=project.root, env=python_env,
                           capture_output=True, text=True, timeout=60)
    assert run.code == 0, run.stderr
    lines = run.stdout.splitlines()
    assert lines[:3] == plain.stdout.splitlines()[:3] == [
        "cannot assign to field 'x'", "cannot delete field 'y'", "cannot assign to field 'z'"]
    assert lines[3] == "frozen_get_del_attr"
