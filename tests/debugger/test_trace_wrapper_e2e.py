"""The runtime's wrapper of pydevd's frame tracer, inside a real pydevd: it
sits on the tracer's class in place of pydevd's own dispatch, a tracer's
attribute is a method bound to the tracer as pydevd's function would give,
and a call in either of the forms pydevd's signature allows (the frame and
the event positional or by keyword) reaches the bridge's hooks and returns
pydevd's answer."""
from __future__ import annotations

import pytest

from tests.patcher.live import dedent

pytestmark = pytest.mark.debugger

PROGRAM = dedent('''
    import sys
    from _pydevd_bundle.pydevd_frame import PyDBFrame
    from quillon.tarvine.core_access import state

    seen = []
    state.core.debugger.hooks.on_line.append(lambda t, f: seen.append(f.f_code.co_name))

    wrapper = PyDBFrame.__dict__["trace_dispatch"]
    print("WRAPPED", wrapper.__wrapped__.__module__, wrapper.__wrapped__.__name__, PyDBFrame.trace_dispatch is wrapper)


    def here():
        frame = sys._getframe()
        tracer = frame.f_trace
        print("BOUND", tracer.__func__ is wrapper, type(tracer.__self__).__name__)
        calls = {"positional": lambda: tracer(frame, "line", None),
                 "keywords": lambda: tracer(frame=frame, event="line", arg=None)}
        for form in ("positional", "keywords"):
            # One line: its own line event comes before the call.
            del seen[:]; answer = calls[form](); hit = seen.count("here")  # noqa: E702
            print("ANSWER", form, callable(answer), hit)
        return 1


    here()  # breakpoint
''')


def test_the_wrapper_stands_for_pydevds_dispatch_and_takes_its_call_forms(debugged, mode):
    debugged.write("app.py", PROGRAM)
    ide = debugged.legacy(mode)
    # A breakpoint in the function keeps pydevd tracing its lines; it is hit
    # after the calls, on the function's last line.
    lines = PROGRAM.splitlines()
    inside = next(n for n, l in enumerate(lines, 1) if l.strip() == "return 1")
    ide.start([(debugged.file("app.py"), inside)])
    stop = ide.wait_stop()
    assert stop.top.name == "here", debugged.output()
    ide.resume()
    assert debugged.ended() == 0, debugged.output()
    out = debugged.run.stdout
    assert "WRAPPED _pydevd_bundle.pydevd_frame trace_dispatch True" in out, debugged.output()
    assert "BOUND True PyDBFrame" in out, debugged.output()
    for form in ("positional", "keywords"):
        assert f"ANSWER {form} True 1" in out, debugged.output()


TRACKED = dedent('''
    import sys
    from quillon.tarvine.core_access import state


    def with_breakpoint(flag):
        if flag:
            return "never"  # never reached
        return state.core.frames.find_frame(sys._getframe()) is not None


    def without_breakpoint():
        return state.core.frames.find_frame(sys._getframe()) is not None


    print("TRACKED", with_breakpoint(False), without_breakpoint(), flush=True)
''')


def test_a_call_is_tracked_exactly_when_its_function_holds_a_breakpoint(debugged, mode):
    debugged.write("app.py", TRACKED)
    ide = debugged.legacy(mode)
    line = next(n for n, l in enumerate(TRACKED.splitlines(), 1) if l.endswith("# never reached"))
    # Bound to its function, as the IDE binds a breakpoint it knows the function of.
    ide.start([(debugged.file("app.py"), line, {"func": "with_breakpoint"})])
    assert debugged.ended() == 0, debugged.output()
    assert "TRACKED True False" in debugged.run.stdout, debugged.output()
