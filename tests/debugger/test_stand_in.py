"""A program under `quillon` inside a real pydevd stops at a breakpoint in
user code and shows its variables, under both of the IDE's protocols."""
from __future__ import annotations

import pytest

from tests.debugger.conftest import line_of
from tests.patcher.live import dedent

pytestmark = pytest.mark.debugger

APP = dedent("""
    def compute(n):
        total = n * 2  # stop
        return total

    print("result", compute(21))
""")


def test_a_breakpoint_is_hit_and_a_variable_read_under_the_line_protocol(debugged, mode):
    debugged.write("app.py", APP)
    ide = debugged.legacy(mode)
    ide.start([(debugged.file("app.py"), line_of(APP, "stop"))])
    stop = ide.wait_stop()
    assert (stop.top.name, stop.top.line, stop.top.file) == ("compute", line_of(APP, "stop"), debugged.file("app.py"))
    assert ide.frame_variables(stop.thread_id, stop.top.id)["n"] == "21"
    assert ide.evaluate(stop.thread_id, stop.top.id, "n + 1") == "22"
    ide.resume()
    assert debugged.ended() == 0, debugged.output()
    assert "result 42" in debugged.run.stdout


@pytest.mark.parametrize("stop_all", [True, False])
def test_a_breakpoint_is_hit_and_a_variable_read_under_dap(debugged, stop_all):
    debugged.write("app.py", APP)
    ide = debugged.dap()
    ide.start({debugged.file("app.py"): [line_of(APP, "stop")]}, just_my_code=not stop_all,
              stop_all_threads=stop_all)
    stopped = ide.wait_stop()
    (top, *_) = ide.stack(stopped["threadId"])
    assert (top["name"], top["line"]) == ("compute", line_of(APP, "stop"))
    assert ide.locals(top["id"])["n"] == "21"
    assert ide.evaluate("n + 1", top["id"]) == "22"
    ide.continue_(stopped["threadId"])
    assert debugged.ended() == 0, debugged.output()
    assert "result 42" in debugged.run.stdout
