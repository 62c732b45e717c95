"""Steps under the IDE's debugger stop where they stop for the same program
under python3 with the same pydevd: never on the runtime's injected lines
nor in its code, and a step past the program's last line ends the program."""
from __future__ import annotations

import os

import pytest

from tests.debugger.conftest import line_of
from tests.debugger.ide import IdeError
from tests.patcher.live import dedent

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
''')

APP = dedent('''
    import lib


    def outer(n):
        total = lib.twice(n)  # stop
        box = lib.Box(total)
        total = box.get() + 1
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


def legacy_walk(debugged, plan, mode, python3):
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
            stop = ide.wait_stop(timeout=15)
        except IdeError:
            break
    else:
        ide.resume()
    return stops, debugged.ended(), debugged.run.stdout


def dap_walk(debugged, plan, python3, just_my_code):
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
            stopped = ide.wait_stop(timeout=15)
        except IdeError:
            break
    else:
        ide.continue_(stopped["threadId"])
    return stops, debugged.ended(), debugged.run.stdout


@pytest.mark.parametrize("plan", sorted(PLANS))
def test_legacy_steps_stop_where_python3_stops(project, tmp_path, plan, mode):
    from tests.debugger.conftest import Debugged
    (tmp_path / "py").mkdir()
    (tmp_path / "ql").mkdir()
    from tests.conftest import Project
    plain = Debugged(Project(tmp_path / "py"), tmp_path / "py")
    live = Debugged(Project(tmp_path / "ql"), tmp_path / "ql")
    try:
        expected = legacy_walk(plain, PLANS[plan], mode, python3=True)
        got = legacy_walk(live, PLANS[plan], mode, python3=False)
    finally:
        for d in (plain, live):
            if d.ide:
                d.ide.close()
            for run in d.project.runs:
                run.kill()
    assert expected[1] == 0 and "value 41" in expected[2]
    assert got[0] == expected[0]
    assert got[1] == 0, live.output()
    assert "value 41" in got[2]


@pytest.mark.parametrize("just_my_code", [True, False])
@pytest.mark.parametrize("plan", sorted(PLANS))
def test_dap_steps_stop_where_python3_stops(tmp_path, plan, just_my_code):
    from tests.conftest import Project
    from tests.debugger.conftest import Debugged
    (tmp_path / "py").mkdir()
    (tmp_path / "ql").mkdir()
    plain = Debugged(Project(tmp_path / "py"), tmp_path / "py")
    live = Debugged(Project(tmp_path / "ql"), tmp_path / "ql")
    try:
        expected = dap_walk(plain, PLANS[plan], True, just_my_code)
        got = dap_walk(live, PLANS[plan], False, just_my_code)
    finally:
        for d in (plain, live):
            if d.ide:
                d.ide.close()
            for run in d.project.runs:
                run.kill()
    assert expected[1] == 0 and "value 41" in expected[2]
    assert got[0] == expected[0]
    assert got[1] == 0, live.output()
    assert "value 41" in got[2]
