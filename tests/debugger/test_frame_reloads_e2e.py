"""Saves reaching running frames under a real pydevd, through the IDE
stand-in: a suspended call restarts with its new body, a save of unrelated
code restarts nothing, and an escaped exception is held until a fix restarts
its frame or the user lets it go."""
from __future__ import annotations

import pytest

from tests.debugger.conftest import last_traceback, line_of, python3_traceback
from tests.patcher.live import dedent

pytestmark = pytest.mark.debugger

COMPUTE = dedent("""
    import sys
    CALLS = []

    def compute(x):
        CALLS.append(x)  # stop
        return x * 10  # body

    def caller(x):
        value = compute(x)  # caller
        return value + 1

    def unrelated():
        return "old"

    print(f"RESULT {caller(1)}", flush=True)
    print(f"LATER {caller(2)}", flush=True)
    print(f"CALLS {CALLS}", flush=True)
""")


def wait_reload(debugged, name="app.py", count=1):
    debugged.wait_log(f'Hot reloaded file "{debugged.path(name)}"', count, timeout=30)


# (breakpoint, edit, stops after the save, what the program prints): a
# suspended frame whose function changed restarts in its new code; one whose
# caller changed is dropped and the caller restarts; a frame whose chain did
# not change runs on, and reaches the new code at its next call.
EDITS = [
    ("stop", ("return x * 10  # body", "return x * 100  # body"), 2, ["RESULT 101", "LATER 201", "CALLS [1, 2]"]),
    ("stop", ("return value + 1", "return value + 5"), 2, ["RESULT 15", "LATER 25", "CALLS [1, 2]"]),
    ("caller", ("return x * 10  # body", "return x * 100  # body"), 1, ["RESULT 101", "LATER 201", "CALLS [1, 2]"]),
]


# Under policy ALL pydevd holds every thread it lists: the file watcher's
# own threads are left out of that, so the save lands while the program is held.
@pytest.mark.parametrize("policy", ["NONE", "ALL"])
@pytest.mark.parametrize("where,edit,stops,printed", EDITS, ids=["in the function", "caller changed",
                                                                  "breakpoint in the caller"])
def test_a_suspended_call_runs_its_new_code(debugged, mode, policy, where, edit, stops, printed):
    debugged.write("app.py", COMPUTE)
    ide = debugged.legacy(mode)
    # Under policy ALL every thread pydevd lists is held with this one.
    ide.start([(debugged.file("app.py"), line_of(COMPUTE, where), {"policy": policy})])
    stop = ide.wait_stop()
    assert stop.top.name == ("compute" if where == "stop" else "caller"), debugged.output()
    debugged.save("app.py", COMPUTE.replace(*edit))
    wait_reload(debugged)
    if where == "caller":
        # Nothing restarted: the thread is still where it stopped.
        ide.resume()
    for _ in range(stops):
        ide.wait_stop()
        ide.resume()
    assert debugged.ended() == 0, debugged.output()
    out = debugged.run.stdout
    for line in printed:
        assert line in out, debugged.output()


def test_a_save_of_unrelated_code_restarts_nothing(debugged, mode):
    debugged.write("app.py", COMPUTE)
    ide = debugged.legacy(mode)
    ide.start([(debugged.file("app.py"), line_of(COMPUTE, "stop"))])
    ide.wait_stop()
    debugged.save("app.py", COMPUTE.replace('return "old"', 'return "new"'))
    wait_reload(debugged)
    ide.resume()
    ide.wait_stop()
    ide.resume()
    assert debugged.ended() == 0, debugged.output()
    out = debugged.run.stdout
    # compute's side effect ran once per call: nothing was restarted.
    assert "RESULT 11" in out and "LATER 21" in out and "CALLS [1, 2]" in out, debugged.output()


FAILS = dedent("""
    def compute(x):
        return 10 // x  # fails

    def guarded():
        try:
            return compute(0)
        except (KeyError, ZeroDivisionError):
            return "caught"

    print(f"GUARDED {guarded()}", flush=True)
    print(f"RESULT {compute(0)}", flush=True)
""")


def test_an_exception_a_try_accepts_is_never_held_and_one_let_go_ends_as_under_python3(debugged, mode):
    debugged.write("app.py", FAILS)
    ide = debugged.legacy(mode)
    ide.start()
    stop = ide.wait_stop()
    # Held, and shown where the exception left the frame.
    assert (stop.top.name, stop.top.line) == ("compute", line_of(FAILS, "fails")), debugged.output()
    assert "GUARDED caught" in debugged.run.stdout, debugged.output()
    ide.resume()
    assert debugged.ended() == 1, debugged.output()
    assert last_traceback(debugged.run.stderr) == python3_traceback(debugged, "app.py"), debugged.output()
    assert "RESULT" not in debugged.run.stdout


def test_a_held_exception_fixed_by_a_save_restarts_its_frame(debugged, mode):
    debugged.write("app.py", FAILS)
    ide = debugged.legacy(mode)
    ide.start()
    stop = ide.wait_stop()
    assert (stop.top.name, stop.top.line) == ("compute", line_of(FAILS, "fails")), debugged.output()
    debugged.save("app.py", FAILS.replace("return 10 // x  # fails", "return 10 // (x + 1)  # fails"))
    wait_reload(debugged)
    assert debugged.ended() == 0, debugged.output()
    assert "RESULT 10" in debugged.run.stdout, debugged.output()
