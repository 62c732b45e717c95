"""Fast debug under the IDE's debugger: a module with a docstring and future
imports still runs as under python3, its breakpoint is hit, and code away
from the breakpoints runs untraced."""
from __future__ import annotations

import pytest

from tests.debugger.conftest import line_of
from tests.patcher.live import dedent

pytestmark = pytest.mark.debugger

FAST = {"VD_FAST_DEBUG_WHOLE_PROJECT": "1"}

APP = dedent('''
    """The app's own doc."""
    from __future__ import annotations
    from __future__ import division
    import sys


    def work(n: int) -> int:
        total = 0
        for i in range(n):
            total += i
        return total


    traced_inside = []
    result = work(10)  # stop
    for k in range(2):
        kept = k  # again
    print("result", result, __doc__, kept, flush=True)
''')


@pytest.mark.parametrize("stop_line", ["stop", "again"])
def test_fast_debug_hits_the_breakpoint_of_a_module_with_docstring_and_future_imports(debugged, mode, stop_line):
    debugged.write("app.py", APP)
    ide = debugged.legacy(mode, env=FAST)
    line = line_of(APP, stop_line)
    ide.start([(debugged.file("app.py"), line)])
    stop = ide.wait_stop()
    assert (stop.top.name, stop.top.line) == ("<module>", line)
    ide.resume()
    if stop_line == "again":  # a loop body is traced on each pass
        stop = ide.wait_stop()
        assert stop.top.line == line
        ide.resume()
    assert debugged.ended() == 0, debugged.output()
    assert "result 45 The app's own doc. 1" in debugged.run.stdout


THREADS = dedent('''
    import threading


    def never():
        return 1  # never


    print("THREADS", sorted(t.name for t in threading.enumerate()), flush=True)
''')


# Without the IDE's link (a debugger alone, as VS Code runs one) there is no
# one to tell which lines are traced: no thread waits for the link, which
# would take the interpreter from the program's untraced code all run long.
def test_fast_debug_without_the_ide_link_leaves_no_thread_waiting_for_it(debugged, mode):
    debugged.write("app.py", THREADS)
    ide = debugged.legacy(mode, env=FAST)
    ide.start([(debugged.file("app.py"), line_of(THREADS, "never"), {"func": "never"})])
    assert debugged.ended() == 0, debugged.output()
    names = next(line for line in debugged.run.stdout.splitlines() if line.startswith("THREADS "))
    assert "traced-sender" not in names, debugged.output()
