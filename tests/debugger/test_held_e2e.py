"""An exception escaping the user's code under the IDE's real debugger: the
frame is held, the IDE sees the thread stopped where the exception left the
frame, a save of a fix restarts the frame in its new code, and letting it go
ends the program as python3 ends it, traceback and all."""
from __future__ import annotations

import pytest

from tests.debugger.conftest import last_traceback, line_of, python3_traceback
from tests.patcher.live import dedent

pytestmark = pytest.mark.debugger

CHAIN = dedent("""
    def inner(key):
        try:
            return {}[key]
        except KeyError as e:
            raise ValueError("no " + key) from e  # fails

    def outer(key):
        value = inner(key)  # call
        return value + 1

    print(f"RESULT {outer('a')}", flush=True)
""")

# The program's own hook (as rich or sentry install one) is handed the
# traceback itself, not the runtime's view of it.
HOOKED = dedent("""
    import sys, traceback
    sys.excepthook = lambda t, v, tb: sys.stderr.write("".join(traceback.format_exception(t, v, tb)))
""") + CHAIN

MODULE = dedent("""
    import sys
    print("START", flush=True)
    value = 10 // len(sys.argv[1:])  # fails
    print(f"RESULT {value}", flush=True)
""")

LOOP = dedent("""
    def compute(x):
        y = x - 1  # before
        return 10 // y  # fails

    print(f"RESULT {compute(1)}", flush=True)
""")


# (program, the frame held and its line, the fix saved or None (let go),
# what a fixed program prints). Let go, the program ends with python3's
# traceback (chained exceptions and callers included); fixed, the held frame
# runs its new code and the callers go on with its result.
HELD = [
    (CHAIN, "inner", None, None),
    (CHAIN, "inner", ('raise ValueError("no " + key) from e  # fails', 'return 41  # fails'), "RESULT 42"),
    (HOOKED, "inner", None, None),
    (MODULE, "<module>", None, None),
    (MODULE, "<module>", ("10 // len(sys.argv[1:])", "10 // (len(sys.argv[1:]) + 1)"), "RESULT 10"),
]


@pytest.mark.parametrize("program, held, fix, printed", HELD,
                         ids=["chained, let go", "chained, fixed", "the program's excepthook", "module body, let go",
                              "module body, fixed"])
def test_a_held_exception(debugged, mode, program, held, fix, printed):
    debugged.write("app.py", program)
    ide = debugged.legacy(mode)
    ide.start()
    stop = ide.wait_stop()
    assert (stop.top.name, stop.top.line) == (held, line_of(program, "fails")), debugged.output()
    if fix is None:
        ide.resume()
        assert debugged.ended() == 1, debugged.output()
        assert last_traceback(debugged.run.stderr) == python3_traceback(debugged, "app.py"), debugged.output()
        assert "RESULT" not in debugged.run.stdout, debugged.output()
        return
    debugged.save("app.py", program.replace(*fix))
    debugged.wait_log(f'Hot reloaded file "{debugged.path("app.py")}"', timeout=30)
    assert debugged.ended() == 0, debugged.output()
    assert printed in debugged.run.stdout, debugged.output()


def test_a_fix_that_fails_again_is_held_again_and_let_go_ends_as_python3_ends_the_new_text(debugged, mode):
    debugged.write("app.py", LOOP)
    ide = debugged.legacy(mode)
    ide.start()
    stop = ide.wait_stop()
    assert (stop.top.name, stop.top.line) == ("compute", line_of(LOOP, "fails")), debugged.output()
    again = LOOP.replace("return 10 // y  # fails", "return [][y]  # fails")
    debugged.save("app.py", again)
    # The restarted call fails in its new code: held again, at its new line.
    stop = ide.wait_stop(where=lambda s: s is not stop)
    assert (stop.top.name, stop.top.line) == ("compute", line_of(again, "fails")), debugged.output()
    ide.resume()
    assert debugged.ended() == 1, debugged.output()
    assert last_traceback(debugged.run.stderr) == python3_traceback(debugged, "app.py"), debugged.output()


def test_stepping_onto_an_exception_holds_the_frame_where_it_left(debugged, mode):
    debugged.write("app.py", LOOP)
    ide = debugged.legacy(mode)
    ide.start([(debugged.file("app.py"), line_of(LOOP, "fails"))])
    stop = ide.wait_stop()
    assert (stop.top.name, stop.top.line) == ("compute", line_of(LOOP, "fails")), debugged.output()
    ide.step_over(stop.thread_id)
    # The step ends with the exception held, shown at the line it left.
    held = ide.wait_stop()
    assert (held.top.name, held.top.line) == ("compute", line_of(LOOP, "fails")), debugged.output()
    ide.resume()
    assert debugged.ended() == 1, debugged.output()
    assert last_traceback(debugged.run.stderr) == python3_traceback(debugged, "app.py"), debugged.output()


def test_a_frame_with_a_breakpoint_holds_even_an_exception_a_try_accepts(debugged, mode):
    # The developer is debugging the function: its exception is held also
    # where an enclosing try would take it, and let go, the try takes it.
    from tests.debugger.test_frame_reloads_e2e import FAILS
    debugged.write("app.py", FAILS)
    ide = debugged.legacy(mode)
    ide.start([(debugged.file("app.py"), line_of(FAILS, "fails"))])
    stacks = []
    for _ in range(4):
        stop = ide.wait_stop()
        stacks.append([f.name for f in stop.frames])
        assert stop.top.line == line_of(FAILS, "fails"), debugged.output()
        ide.resume()
    # At the breakpoint, then held: in the guarded call, then in the last one.
    assert stacks == [["compute", "guarded", "<module>"]] * 2 + [["compute", "<module>"]] * 2, debugged.output()
    assert debugged.ended() == 1, debugged.output()
    assert "GUARDED caught" in debugged.run.stdout, debugged.output()
    assert last_traceback(debugged.run.stderr) == python3_traceback(debugged, "app.py"), debugged.output()
