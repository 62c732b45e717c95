"""The frame hooks' cost on instrumented code with no debugger attached.

A call-heavy loop (20,000 calls of a small function, each entering its
frame context, and a try body in each) runs three ways in this process:
loaded plainly (python3), instrumented with the hooks as they stand before
any frame hooks service exists (the stand-in: contexts that only enter and
leave), and instrumented with the live hooks of a frame reloader over a
debugger bridge that finds no pydevd. The summary gives the live hooks
against the stand-in (limit 1.2) and both against the plain module.
"""
from __future__ import annotations

import ast
from pathlib import Path

import quillon.tarvine.instrumentation.frame_reloader as frame_reloader
from quillon.fast.code_model.source import HandledExceptionsTransformer
from quillon.fast.instrumentation.injector import Injector
from quillon.tarvine.debugger import DebuggerBridge
from quillon.tarvine.frames import FrameManager

from bench.harness import Case

frame_reloader.FrameReloader(None, frames=None, debugger=None)  # the hooks' names, for the injector
CALLS = 20000

SOURCE = """
def work(a, b, c):
    d = a + b
    try:
        e = d * c
    except KeyError:
        e = 0
    return e

def loop(n):
    total = 0
    for i in range(n):
        total += work(i, 2, 3)
    return total
"""


class _Symbol:
    def __init__(self, path: str) -> None:
        self.path = Path(path)


def _loop(instrument: bool):
    tree = ast.parse(SOURCE)
    if instrument:
        HandledExceptionsTransformer().visit(tree)
        code = Injector(_Symbol("/bench/hooks.py")).get_code(tree)
    else:
        code = compile(tree, "/bench/hooks.py", "exec")
    namespace: dict = {}
    exec(code, namespace)
    return namespace["loop"]


_PLAIN, _INSTRUMENTED = _loop(False), _loop(True)
_live = []


def _stand_in() -> None:
    # A frame hooks service made and let go leaves no live hooks behind.
    frame_reloader.FrameReloader(object(), frames=None, debugger=None)
    _live.clear()
    _INSTRUMENTED(CALLS)


def _live_hooks() -> None:
    if not _live:
        bridge = DebuggerBridge(None)
        frames = FrameManager(core=None, debugger=bridge, ide=None)
        _live.append(frame_reloader.FrameReloader(object(), frames=frames, debugger=bridge))
    _INSTRUMENTED(CALLS)


def _plain() -> None:
    _PLAIN(CALLS)


def _summary(medians) -> str:
    plain, stand_in, live = medians["python3"], medians["stand-in hooks"], medians["quillon"]
    return (f"per call: plain {plain / CALLS * 1e9:.1f} ns, stand-in hooks {stand_in / CALLS * 1e9:.1f} ns "
            f"({stand_in / plain:.2f}x plain), live hooks {live / CALLS * 1e9:.1f} ns ({live / plain:.2f}x plain): "
            f"live / stand-in = {live / stand_in:.2f} (limit 1.2)")


CASES = [
    Case("instrumented call-heavy loop, live hooks, no debugger (20,000 calls)", _live_hooks, _plain,
         peers={"stand-in hooks": _stand_in}, repeat=30, summary=_summary),
]
