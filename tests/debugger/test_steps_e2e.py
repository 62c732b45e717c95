"""Steps under the IDE's debugger stop where they stop for the same program
under python3 with the same pydevd: never on the runtime's injected lines
nor in its code, and a step past the program's last line ends the program."""
from __future__ import annotations

import os

import pytest

from tests.debugger.conftest import line_of
from tests.debugger.ide import IdeError
from tests.patcher.live import dedent
from tests.settings import overrides

pytestmark = pytest.mark.debugger

LIB = dedent('''
    def twice(n):
        doubled = n * 2
        return doubled


    class Box:
        def __init__(self, v):
            self.v = v

        def get(self):
            return self.v


    def one(n): return n - 1
''')

APP = dedent('''
    import lib


    def outer(n):
        total = lib.twice(n)  # stop
        box = lib.Box(total)
        total = box.get() + 1
        total = lib.one(total) + 1
        return total


    value = outer(20)
    print("value", value)
''')

# Steps from the breakpoint; the walk ends when the program does.
PLANS = {
    "into": ["into"] * 30,
    "over": ["over"] * 30,
    "mixed": ["into", "over", "return", "over", "into", "over", "over", "return"] + ["over"] * 20,
}


def instrumented(debugged):
    """The program's code instrumented as under the IDE's debugger (the
    stand-in debugger of the settings turns the instrumentation on)."""
    overrides.apply_to(debugged.project, log_file=str(debugged.log), sanitize=False, mock_debugger=True)


def legacy_walk(debugged, plan, mode, python3):
    instrumented(debugged)
    debugged.write("lib.py", LIB)
    debugged.write("app.py", APP)
    ide = debugged.legacy(mode, python3=python3)
    ide.start([(debugged.file("app.py"), line_of(APP, "stop"))])
    stops = []
    stop = ide.wait_stop()
    for step in plan:
        stops.append((stop.top.name, os.path.basename(stop.top.file), stop.top.line))
        {"into": ide.step_into, "over": ide.step_over, "return": ide.step_return}[step](stop.thread_id)
        try:
            stop = ide.wait_stop()
        except IdeError:
            if not ide.closed:
                raise
            break  # the program ended
    else:
        ide.resume()
    return stops, debugged.ended(), debugged.run.stdout


def dap_walk(debugged, plan, python3, just_my_code):
    instrumented(debugged)
    debugged.write("lib.py", LIB)
    debugged.write("app.py", APP)
    ide = debugged.dap(python3=python3)
    ide.start({debugged.file("app.py"): [line_of(APP, "stop")]}, just_my_code=just_my_code, stop_all_threads=False)
    stops = []
    stopped = ide.wait_stop()
    for step in plan:
        top = ide.stack(stopped["threadId"])[0]
        stops.append((top["name"], os.path.basename(top["source"].get("path", "")), top["line"]))
        {"into": ide.step_in, "over": ide.next, "return": ide.step_out}[step](stopped["threadId"])
        try:
            stopped = ide.wait_stop()
        except IdeError:
            if not ide.closed:
                raise
            break  # the program ended
    else:
        ide.continue_(stopped["threadId"])
    return stops, debugged.ended(), debugged.run.stdout


def walk_side_by_side(tmp_path, walk):
    """`walk(debugged, python3)` under plain python3 and under the runtime,
    each in a project of its own: (expected, got, the runtime's run)."""
    from tests.conftest import Project
    from tests.debugger.conftest import Debugged
    (tmp_path / "py").mkdir()
    (tmp_path / "ql").mkdir()
    plain = Debugged(Project(tmp_path / "py"), tmp_path / "py")
    live = Debugged(Project(tmp_path / "ql"), tmp_path / "ql")
    try:
        return walk(plain, True), walk(live, False), live
    finally:
        for d in (plain, live):
            if d.ide:
                d.ide.close()
            for run in d.project.runs:
                run.kill()


def assert_same_stops(expected, got, live):
    assert expected[1] == 0 and "value 41" in expected[2]
    assert got[0] == expected[0]
    assert got[1] == 0, live.output()
    assert "value 41" in got[2]


@pytest.mark.parametrize("plan", sorted(PLANS))
def test_legacy_steps_stop_where_python3_stops(project, tmp_path, plan, mode):
    assert_same_stops(*walk_side_by_side(
        tmp_path, lambda d, python3: legacy_walk(d, PLANS[plan], mode, python3=python3)))


@pytest.mark.parametrize("just_my_code", [True, False])
@pytest.mark.parametrize("plan", sorted(PLANS))
def test_dap_steps_stop_where_python3_stops(tmp_path, plan, just_my_code):
    assert_same_stops(*walk_side_by_side(
        tmp_path, lambda d, python3: dap_walk(d, PLANS[plan], python3, just_my_code)))


HOOKED_LIB = dedent('''
    def compute(n):
        doubled = n * 2
        return doubled + 1


    def never():
        return 0  # never reached
''')

HOOKED = dedent('''
    from quillon.tarvine.core_access import state
    import lib

    hooks = state.core.debugger.hooks
    seen = []


    # A failing hook raised outside instrumented code: one the program defined
    # would be held as the program's own escaping exception.
    failing = divmod


    for name in ("on_line", "on_call", "on_return"):
        getattr(hooks, name).append(failing)
        getattr(hooks, name).append(lambda t, f, name=name: seen.append((name, f.f_code.co_name)))
    print("value", lib.compute(3), flush=True)
    later = 1  # later
    print("SEEN", sorted(set(seen)), flush=True)
''')


def test_failing_hooks_never_stop_tracing_nor_reach_the_program(debugged, mode):
    """The frames of lib.py are traced (it holds a breakpoint); each event of
    its instrumented frame meets a failing hook before a working one."""
    debugged.write("lib.py", HOOKED_LIB)
    debugged.write("app.py", HOOKED)
    ide = debugged.legacy(mode)
    ide.start([(debugged.file("lib.py"), line_of(HOOKED_LIB, "never reached")),
               (debugged.file("app.py"), line_of(HOOKED, "later"))])
    # Tracing is still on for the thread: the later breakpoint is hit.
    stop = ide.wait_stop()
    assert (stop.top.name, stop.top.line) == ("<module>", line_of(HOOKED, "later"))
    ide.resume()
    assert debugged.ended() == 0, debugged.output()
    assert "value 7" in debugged.run.stdout
    # The working hook after each failing one still ran, on instrumented frames.
    (said,) = [l for l in debugged.run.stdout.splitlines() if l.startswith("SEEN ")]
    seen = set(eval(said[len("SEEN "):]))
    assert {("on_call", "compute"), ("on_line", "<module>")} <= seen, debugged.output()
