"""What repeats in a live program: calls of instrumented code, and the
instrumenting of a module (on every import and reload), keep nothing alive;
line events of user lines are the plain program's."""
from __future__ import annotations

import ast
import subprocess
import sys
from pathlib import Path

from quillon.fast.code_model import source as passes
from quillon.fast.instrumentation.injector import Injector

ROOT = Path(__file__).resolve().parents[2]

CALLS_SCRIPT = r'''
import ast, asyncio, sys
sys.path.insert(0, sys.argv[1])
from pathlib import Path
from quillon.tarvine.instrumentation.frame_reloader import FrameReloader
from quillon.fast.instrumentation.injector import Injector
from tests.helpers.leaks import assert_no_leak
FrameReloader(None, frames=None, debugger=None)
source = """
def plain(a, b):
    c = a + b
    return c
def failing(x):
    return {}[x]
def gen(n):
    yield from range(n)
async def coro(x):
    return x
async def agen(n):
    for i in range(n):
        yield i
"""
class Symbol:
    path = Path("/proj/calls.py")
ns = {}
exec(Injector(Symbol()).get_code(ast.parse(source)), ns)
async def drive():
    await ns["coro"](1)
    return [i async for i in ns["agen"](3)]
loop = asyncio.new_event_loop()
def op():
    for i in range(200):
        ns["plain"](i, i)
        try:
            ns["failing"](i)
        except KeyError:
            pass
        sum(ns["gen"](3))
    loop.run_until_complete(drive())
assert_no_leak(op)
print("ok")
'''


def test_instrumented_calls_keep_nothing_alive(python_env):
    proc = subprocess.run([sys.executable, "-c", CALLS_SCRIPT, str(ROOT)], capture_output=True, text=True,
                          env=python_env, timeout=120)
    assert proc.stdout == "ok\n", proc.stderr


class _Symbol:
    path = Path("/proj/app.py")


def test_instrumenting_keeps_nothing_alive(no_leak, monkeypatch):
    # The timing record goes to the runtime's log buffer, which only a running
    # Core drains; what is measured here is the injector's own.
    import quillon.fast.instrumentation.injector as module
    monkeypatch.setattr(module, "logger", type("Quiet", (), {"debug": lambda self, message: None})())
    source = "\n".join(f"def f{i}(a, *args, k=1, **kw):\n    '''doc'''\n    return a, k\n" for i in range(20))

    def op():
        Injector(_Symbol()).get_code(ast.parse(source))
    no_leak(op)


PASSES_SOURCE = """
class Plain:
    def m(self):
        "Doc."
        return 1
class Based(dict, metaclass=type):
    def m(self, a=[i for i in range(2)]):
        return super().keys(), [x for x in a]
    def own(self):
        return locals()
    def __init__(self):
        pass
def factory():
    class Inner(Plain):
        async def m(self):
            return __class__
    return Inner
"""


def test_the_source_passes_keep_nothing_alive(no_leak):
    # Run on every save's new text: each run's nodes go with its tree.
    def op():
        tree = ast.parse(PASSES_SOURCE)
        passes.SuperFixer().visit(tree)
        passes.ObjectTrackerTransformer().visit(tree)
    no_leak(op)


LINE_EVENTS = """
import sys
def work(items):
    total = 0
    for item in items:
        if item % 2:
            total += item
    return total
lines = []
def tracer(frame, event, arg):
    if frame.f_code.co_name == "work":
        if event == "line":
            lines.append(frame.f_lineno)
        return tracer
sys.settrace(tracer)
work([1, 2, 3])
sys.settrace(None)
# The injected statements add none of their own.
print(lines)
"""


def test_line_events_of_user_lines_are_the_plain_ones(run_both):
    pair = run_both(LINE_EVENTS)
    assert pair.plain.stdout.startswith("[4, 5, 6, 7")
    pair.assert_same()
