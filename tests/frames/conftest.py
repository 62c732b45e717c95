"""A frame manager over real symbols and a fake Core and bridge.

Functions whose code carries the mode marker count as reloadable; the fake
Core answers the module symbol of the source and a stand-in engine module.
The fake bridge keeps the hook lists, answers which frame it holds a thread
in, and, for tests that move frames, holds a thread inside a trace call at
a line event and runs the hand-over commands there, on that thread.
"""
from __future__ import annotations

import contextlib
import sys
import threading
import types
from typing import Callable, List, Optional

import pytest

from quillon.tarvine import frames as F
from tests.code_model.trees import module_symbol


class FakeIde:
    def __init__(self) -> None:
        self.events: List[object] = []

    def send_event(self, event) -> None:
        self.events.append(event)


class FakeCore:
    def __init__(self, symbol) -> None:
        self.symbol = symbol
        self.ide = FakeIde()
        self.source_modules = types.SimpleNamespace(get_module_symbol=lambda path: self.symbol)
        self.module_registry = types.SimpleNamespace(lookup=lambda path, full_name: ("module", full_name))


class Held:
    """A thread held by the fake debugger inside its trace call."""

    def __init__(self) -> None:
        self.frame = None
        self.commands: List[Callable[[], None]] = []
        self.cond = threading.Condition()
        self.released = False


class FakeBridge:
    def __init__(self) -> None:
        self.hooks = types.SimpleNamespace(on_line=[], on_return=[], on_call=[], on_resume=[], on_suspend=[])
        self.held = {}
        self.marked = []
        self.py_db = types.SimpleNamespace(trace_dispatch=None)
        self.breakpoint_table = {}
        self.steps = []
        self.run_on_caller = False  # a bridge that (wrongly) runs commands on the calling thread

    # scoped guards and steps the frame moves use
    def muting_commands(self, ids):
        return contextlib.nullcontext()

    def pausing_step_redirect(self, thread):
        return contextlib.nullcontext()

    def pausing_step_hooks(self, thread):
        return contextlib.nullcontext()

    def step_over(self, thread):
        self.steps.append(("step_over", thread))

    # what the frames ask
    def suspended_frame(self, thread):
        held = self.held.get(thread.ident)
        return held.frame if held else None

    def mark_frame_skip(self, symbol):
        self.marked.append(symbol)

    def pydevd_breakpoints(self):
        return self.breakpoint_table

    def run_in_trace_loop(self, cmd):
        if self.run_on_caller:
            cmd()
            return
        held = next(iter(self.held.values()))
        done = threading.Event()
        box = {}

        def run():
            try:
                cmd()
            except BaseException as e:  # carried back to the caller
                box["error"] = e
            finally:
                done.set()

        with held.cond:
            held.commands.append(run)
            held.cond.notify_all()
        assert done.wait(5), "the held thread did not run the command"
        if "error" in box:
            raise box["error"]

    # holding a thread: its tracer parks it at `line` of code named `name`
    def hold_at(self, name: str, line_offset: int):
        held = Held()
        bridge = self

        def tracer(frame, event, arg):
            if frame.f_code.co_name != name:
                return None
            if event == "line" and frame.f_lineno == frame.f_code.co_firstlineno + line_offset and held.frame is None:
                held.frame = frame
                t = threading.current_thread()
                t.additional_info = types.SimpleNamespace(pydev_state=2)
                bridge.held[t.ident] = held
                with held.cond:
                    while not held.released:
                        while held.commands:
                            held.commands.pop(0)()
                        held.cond.wait(0.01)
                t.additional_info.pydev_state = 1
                del bridge.held[t.ident]
            return tracer

        return held, tracer


SOURCE = '''\
import sys

def work(fm, box):
    marker = "__vd_mode__"
    box.append(fm.get_or_create(sys._getframe()))
    return len(box)

def caller(fm, box):
    marker = "__vd_mode__"
    return [work(fm, box) for _ in range(1)]

async def coro(fm, box):
    marker = "__vd_mode__"
    box.append(fm.get_or_create(sys._getframe()))
    plain_from_coro(fm, box)

def plain_from_coro(fm, box):
    marker = "__vd_mode__"
    box.append(fm.get_or_create(sys._getframe()))
'''


@pytest.fixture
def world():
    symbol = module_symbol(SOURCE)
    core = FakeCore(symbol)
    bridge = FakeBridge()
    fm = F.FrameManager(core=core, debugger=bridge, ide=core.ide)
    namespace = {"__name__": '"app"'}  # quotes round a name are dropped
    exec(compile(SOURCE, "/nonexistent/app.py", "exec"), namespace)
    return types.SimpleNamespace(fm=fm, core=core, bridge=bridge, ns=namespace, symbol=symbol)
