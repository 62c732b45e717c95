"""A thread that the runtime's own steps leave suspended is shown to the IDE
as suspended there, as after a step the IDE made: the stop notices the
steps kept from the IDE while they ran come once they are over, with a
stack and variables that answer, under both of the IDE's protocols."""
from __future__ import annotations

import re

import pytest

from tests.debugger.conftest import line_of
from tests.patcher.live import dedent

pytestmark = pytest.mark.debugger

# A helper thread plays the part of the runtime's work on a held thread:
# once the main thread is held at the breakpoint in `compute`, it steps it
# the way the command line names with the stop notices muted, and leaves
# it held there: the IDE resumes it.
APP = dedent('''
    import builtins
    import sys
    import threading
    import time


    def compute(x):
        y = x * 10  # stop
        return y  # next


    def caller(x):
        value = compute(x)  # call
        return value + 1


    def held_at(bridge, thread, line):
        for _ in range(2000):
            frame = bridge.suspended_frame(thread)
            if frame is not None and frame.f_lineno == line:
                return frame.f_code.co_name
            time.sleep(0.01)
        return None


    def helper(main, how):
        bridge = builtins.__vd__.__vd_core__.debugger
        held_at(bridge, main, STOP)
        with bridge.muting_commands([105]):
            getattr(bridge, how)(main)
            print("HELD IN", held_at(bridge, main, CALL if how == "step_return" else NEXT), flush=True)


    if hasattr(builtins, "__vd__"):
        threading.Thread(target=helper, args=(threading.main_thread(), sys.argv[1]), daemon=True).start()
    print("RESULT", caller(1))
''')

# (the runtime's step, where the thread is then held, a variable there).
CASES = [
    ("step_over", ("compute", "next"), ("y", "10")),
    ("step_into", ("compute", "next"), ("y", "10")),
    ("step_return", ("caller", "call"), ("x", "1")),
]


def app() -> str:
    """The program, the helper's lines filled in."""
    text = APP
    for name in ("stop", "next", "call"):
        text = re.sub(rf"\b{name.upper()}\b", str(line_of(APP, name)), text)
    return text


@pytest.mark.parametrize("how, where, variable", CASES, ids=[c[0] for c in CASES])
def test_a_thread_left_suspended_by_muted_steps_is_shown_stopped_under_the_line_protocol(
        debugged, mode, how, where, variable):
    text = app()
    debugged.write("app.py", text)
    ide = debugged.legacy(mode, args=(how,))
    ide.start([(debugged.file("app.py"), line_of(text, "stop"))])
    first = ide.wait_stop()
    assert (first.top.name, first.top.line) == ("compute", line_of(text, "stop")), debugged.output()
    shown = ide.wait_stop(lambda s: s.top.id != first.top.id or s.top.line != first.top.line)
    assert (shown.top.name, shown.top.line) == (where[0], line_of(text, where[1])), debugged.output()
    assert ide.frame_variables(shown.thread_id, shown.top.id)[variable[0]] == variable[1], debugged.output()
    ide.resume()
    assert debugged.ended() == 0, debugged.output()
    assert f"HELD IN {where[0]}" in debugged.run.stdout, debugged.output()
    assert "RESULT 11" in debugged.run.stdout, debugged.output()


@pytest.mark.parametrize("how, where, variable", CASES, ids=[c[0] for c in CASES])
def test_a_thread_left_suspended_by_muted_steps_is_shown_stopped_under_dap(debugged, how, where, variable):
    text = app()
    debugged.write("app.py", text)
    ide = debugged.dap(args=(how,))
    ide.start({debugged.file("app.py"): [line_of(text, "stop")]}, stop_all_threads=False)
    first = ide.wait_stop()
    ide.wait_event("continued")
    shown = ide.wait_stop()
    (top, *_) = ide.stack(shown["threadId"])
    assert (top["name"], top["line"]) == (where[0], line_of(text, where[1])), debugged.output()
    assert ide.locals(top["id"])[variable[0]] == variable[1], debugged.output()
    ide.continue_(shown["threadId"])
    assert debugged.ended() == 0, debugged.output()
    assert f"HELD IN {where[0]}" in debugged.run.stdout, debugged.output()
    assert "RESULT 11" in debugged.run.stdout, debugged.output()


# The runtime's muted steps, again and again on one held thread: what the
# bridge keeps of each stop goes when the stop has been told.
REPEATED = dedent("""
    import gc, sys, threading, time
    from quillon.tarvine.core_access import state
    bridge = state.core.debugger

    going = [True]

    def work():
        x = 0
        while going[0]:
            x += 1  # held
            x += 1

    def step_once():
        line = bridge.suspended_frame(worker).f_lineno
        with bridge.muting_commands([105]):
            bridge.step_over(worker)
            while bridge.suspended_frame(worker) is None or bridge.suspended_frame(worker).f_lineno == line:
                time.sleep(0.001)

    worker = threading.Thread(target=work, name="worker")
    worker.start()
    bridge.wait_for_suspend(worker, timeout=20.0, raise_on_fail=True)
    for _ in range(80):
        step_once()
    for _ in range(3):
        gc.collect()
        before = sys.getallocatedblocks()
        for _ in range(60):
            step_once()
        gc.collect()
        print("GROWTH", sys.getallocatedblocks() - before, flush=True)
    going[0] = False
    bridge.remove_breakpoint(bridge.breakpoints()[0])
    bridge.resume_thread(worker)
    worker.join()
""")


def test_muted_steps_again_and_again_leak_nothing(debugged):
    debugged.write("app.py", REPEATED)
    ide = debugged.legacy()
    ide.start([(debugged.file("app.py"), line_of(REPEATED, "held"))])
    assert debugged.ended(timeout=120) == 0, debugged.output()
    growth = [int(line.split()[1]) for line in debugged.run.stdout.splitlines() if line.startswith("GROWTH")]
    # A kept stop per step shows in every round (some 15 blocks a step);
    # what the machine's timing adds comes and goes.
    assert len(growth) == 3 and min(growth) < 300, debugged.output()
    # Every step the runtime made was told as a stop of its own.
    assert len(ide.messages(105)) > 200, debugged.output()
