"""A save reaching a suspended call of a nested function under the IDE's real
debugger: the call restarts in the nested function's new code, with the
variables it shares with its enclosing call, and the enclosing call goes on
with its result."""
from __future__ import annotations

import pytest

from tests.debugger.conftest import line_of
from tests.patcher.live import dedent

pytestmark = pytest.mark.debugger

NESTED = dedent("""
    CALLS = []

    def outer(n):
        scale = 10
        def inner(x):
            CALLS.append(x)  # stop
            return x * scale  # body
        return inner(n) + 1

    class Box:
        def total(self, n):
            def part(x):
                CALLS.append(-x)  # method
                return x * 2  # part
            return part(n)

    print(f"RESULT {outer(1)}", flush=True)
    print(f"LATER {outer(2)}", flush=True)
    print(f"BOX {Box().total(3)}", flush=True)
    print(f"CALLS {CALLS}", flush=True)
""")

# (breakpoint, edit, stops after the save, what the program prints): the
# suspended nested call restarts in its new code (its breakpoint is hit
# again there), still reading the enclosing call's `scale`; later calls make
# the new function.
EDITS = [
    ("stop", ("return x * scale  # body", "return x * scale * 10  # body"), 2,
     ["RESULT 101", "LATER 201", "BOX 6", "CALLS [1, 2, -3]"]),
    ("method", ("return x * 2  # part", "return x * 3  # part"), 1,
     ["RESULT 11", "LATER 21", "BOX 9", "CALLS [1, 2, -3]"]),
]


@pytest.mark.parametrize("where, edit, stops, printed", EDITS, ids=["in a function", "in a method"])
def test_a_suspended_nested_call_restarts_in_its_new_code(debugged, mode, where, edit, stops, printed):
    debugged.write("app.py", NESTED)
    ide = debugged.legacy(mode)
    ide.start([(debugged.file("app.py"), line_of(NESTED, where))])
    stop = ide.wait_stop()
    assert (stop.top.name, stop.top.line) == ("inner" if where == "stop" else "part", line_of(NESTED, where))
    debugged.save("app.py", NESTED.replace(*edit))
    debugged.wait_log(f'Hot reloaded file "{debugged.path("app.py")}"', timeout=30)
    for _ in range(stops):
        stop = ide.wait_stop(where=lambda s, old=stop: s is not old)
        ide.resume()
    assert debugged.ended() == 0, debugged.output()
    for line in printed:
        assert line in debugged.run.stdout, debugged.output()
