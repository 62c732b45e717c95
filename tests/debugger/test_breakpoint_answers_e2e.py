"""Whether a function's lines hold a breakpoint, as the bridge answers every
call of instrumented code inside a real pydevd: the answer follows each
change of pydevd's breakpoint table (a file added, a breakpoint added,
replaced or removed, the file's entry replaced or dropped), however often
the same question was asked before."""
from __future__ import annotations

import pytest

from tests.patcher.live import dedent

pytestmark = pytest.mark.debugger

PROGRAM = dedent('''
    from types import SimpleNamespace as Bp
    from _pydevd_bundle.pydevd_constants import get_global_debugger
    from quillon.tarvine.core_access import state

    table = get_global_debugger().breakpoints
    bridge = state.core.debugger
    f = "/nowhere/x.py"

    def ask():
        # Twice: the second answer is the kept one.
        first = bridge.has_breakpoint_in(f, 3, 9, "work")
        again = bridge.has_breakpoint_in(f, 3, 9, "work")
        return "T" if first and again else "F" if not (first or again) else "?"

    steps = [ask()]
    table[f] = {5: Bp(func_name="work")}
    steps.append(ask())
    table[f][5] = Bp(func_name="other")
    steps.append(ask())
    table[f][50] = Bp(func_name="work")
    steps.append(ask())
    table[f][6] = Bp(func_name="work")
    steps.append(ask())
    del table[f][6]
    steps.append(ask())
    table[f] = {7: Bp(func_name="work")}
    steps.append(ask())
    del table[f]
    steps.append(ask())
    print("ANSWERS", "".join(steps))
''')


def test_the_answer_follows_every_change_of_the_breakpoint_table(debugged):
    debugged.write("app.py", PROGRAM)
    ide = debugged.legacy()
    ide.start()
    assert debugged.ended() == 0, debugged.output()
    assert "ANSWERS FTFFTFTF" in debugged.run.stdout, debugged.output()
