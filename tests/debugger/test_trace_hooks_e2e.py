"""The frame hooks' callbacks on pydevd's trace events, inside a real pydevd:
the calls, lines and returns of a function pydevd traces reach the frame
hooks (which tell the line profiler), each once per event, while a callback
the program adds to the same list sees the same events."""
from __future__ import annotations

import pytest

from tests.patcher.live import dedent

pytestmark = pytest.mark.debugger

PROGRAM = dedent('''
    from quillon.tarvine.core_access import state

    told = []

    class Recorder:
        def on_line(self, thread, frame):
            told.append(("line", frame.f_code.co_name, frame.f_lineno))

        def on_call_event(self, thread, frame):
            told.append(("call", frame.f_code.co_name))

        def on_return(self, thread, frame):
            told.append(("return", frame.f_code.co_name))

        def on_suspend(self, thread):
            pass

        def on_resume(self, thread):
            pass

    seen = []
    state.core.instrumentation.frame_hooks.line_profiler = Recorder()
    state.core.debugger.hooks.on_line.append(lambda t, f: seen.append((f.f_code.co_name, f.f_lineno)))


    def work(n):
        total = 0
        if n < 0:
            total = -1  # never run
        total += n
        return total


    work(1)
    work(2)
    mine = [e for e in told if e[1] == "work"]
    print("CALLS", sum(e[0] == "call" for e in mine), "RETURNS", sum(e[0] == "return" for e in mine))
    lines = [e[2] for e in mine if e[0] == "line"]
    print("LINES", lines == [l for n, l in seen if n == "work"], len(lines) > 0)
    print("DONE")
''')


def test_the_frame_hooks_see_each_traced_event_of_a_traced_function(debugged, mode):
    debugged.write("app.py", PROGRAM)
    ide = debugged.legacy(mode)
    lines = PROGRAM.splitlines()
    # A breakpoint in `work` keeps pydevd tracing it; on a line never run.
    inside = next(n for n, l in enumerate(lines, 1) if l.strip().endswith("# never run"))
    ide.start([(debugged.file("app.py"), inside)])
    assert debugged.ended() == 0, debugged.output()
    out = debugged.run.stdout
    assert "CALLS 2 RETURNS 2" in out, debugged.output()
    assert "LINES True True" in out, debugged.output()
