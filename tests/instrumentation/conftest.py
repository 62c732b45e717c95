"""Fakes of the services the frame hooks stand on (the frame manager, the
debugger bridge, the Core), and instrumented code run in this process
against them."""
from __future__ import annotations

import ast
import builtins
import threading
from pathlib import Path
from typing import Any, Dict, List, Optional

import pytest


class FakeFrame:
    """A frame record as the frame manager keeps it."""

    def __init__(self, py_obj, frames: "FakeFrames") -> None:
        self.py_obj = py_obj
        self.frames = frames
        self.thread = threading.current_thread()
        self.full_name = py_obj.f_code.co_qualname
        self.name = py_obj.f_code.co_name
        self.path = py_obj.f_code.co_filename
        self.symbol = None
        self.stale = False

    def is_stepping(self) -> bool:
        return self.frames.stepping

    def breakpoints(self) -> list:
        return list(self.frames.breakpoints.get(self.name, []))

    def handle_exception(self, error) -> None:
        self.frames.held.append((self.name, error.exception))
        if self.frames.on_hold:
            self.frames.on_hold(self, error)

    def get_original_frame(self) -> "FakeFrame":
        record = self
        while True:
            back = record.py_obj.f_back
            caller = self.frames.records.get(id(back)) if back is not None else None
            if caller is None or caller[0] is not back or not caller[1].stale or caller[1].full_name != self.full_name:
                return record
            record = caller[1]

    def enable_debugger_trace(self) -> None:
        self.frames.calls.append(("trace", self.name))

    def get_back_frame(self):
        return None

    def is_module(self) -> bool:
        return self.py_obj.f_code.co_name == "<module>"

    def is_coroutine(self) -> bool:
        return bool(self.py_obj.f_code.co_flags & 0x80)


class FakeFrames:
    """The frame manager: one record per live frame object."""

    def __init__(self) -> None:
        self.records: Dict[int, Any] = {}
        self.errors: Dict[int, Any] = {}
        self.held: List[Any] = []
        self.calls: List[Any] = []
        self.breakpoints: Dict[str, list] = {}
        self.stepping = False
        self.on_hold = None

    def get_or_create(self, py_frame) -> FakeFrame:
        known = self.records.get(id(py_frame))
        if known is not None and known[0] is py_frame:
            return known[1]
        record = FakeFrame(py_frame, self)
        self.records[id(py_frame)] = (py_frame, record)
        return record

    def update(self) -> None:
        self.calls.append("update")

    def set_error(self, thread, error) -> None:
        self.errors[thread.ident] = error

    def get_error(self, thread):
        return self.errors.get(thread.ident)

    def clear_error(self, thread) -> None:
        self.calls.append(("clear_error", thread.name))
        self.errors.pop(thread.ident, None)


class FakeDebugger:
    def __init__(self) -> None:
        self.breakpoint_functions: set = set()
        self.suspended_frames: Dict[int, int] = {}
        self.hooks = type("Hooks", (), {})()
        for name in ("on_line", "on_call", "on_return", "on_suspend", "on_resume"):
            setattr(self.hooks, name, [])

    def has_breakpoint_in(self, file, start_line, end_line, func_name) -> bool:
        return func_name in self.breakpoint_functions


class FakeCore:
    def __init__(self) -> None:
        self.file_watcher = type("Watcher", (), {"is_relevant": staticmethod(lambda path: False)})()
        self.ide = None
        self.fast_debug = None
        self.quick_config = None
        self.extensions = None


class _Symbol:
    def __init__(self, path: Path) -> None:
        self.path = path


class Hooks:
    """Live frame hooks over the fakes, and a way to run instrumented code."""

    def __init__(self, tmp_path: Path) -> None:
        from quillon.tarvine.instrumentation.frame_reloader import FrameReloader

        self.frames = FakeFrames()
        self.debugger = FakeDebugger()
        self.core = FakeCore()
        self.reloader = FrameReloader(self.core, frames=self.frames, debugger=self.debugger)
        self.hooks = self.reloader.frame_hooks
        self.tmp_path = tmp_path
        self.vd = builtins.__vd__

    def load(self, source: str, name: str = "prog") -> Dict[str, Any]:
        import textwrap

        from quillon.fast.code_model.source import HandledExceptionsTransformer
        from quillon.fast.instrumentation.injector import Injector

        path = self.tmp_path / f"{name}.py"
        text = textwrap.dedent(source)
        path.write_text(text)
        tree = ast.parse(text, str(path))
        HandledExceptionsTransformer().visit(tree)
        code = Injector(_Symbol(path)).get_code(tree)
        namespace: Dict[str, Any] = {"__name__": name, "__file__": str(path)}
        exec(code, namespace)
        return namespace

    def plain(self, source: str) -> Dict[str, Any]:
        import textwrap

        namespace: Dict[str, Any] = {"__name__": "plain"}
        exec(compile(textwrap.dedent(source), "plain.py", "exec"), namespace)
        return namespace


def in_thread(function, *args):
    """`function(*args)` on a thread of its own: the hold decision passes
    over exceptions with a caller compiled from a string, which the test
    runner's own frames are."""
    out: Dict[str, Any] = {}

    def body():
        try:
            out["value"] = function(*args)
        except BaseException as exc:  # noqa: BLE001 - handed to the caller
            out["error"] = exc

    t = threading.Thread(target=body, daemon=True)
    t.start()
    # Not a measure of time: a frame held for good must fail the test, not
    # hang the run.
    t.join(60)
    if t.is_alive():
        pytest.fail("the thread is still held")
    if "error" in out:
        raise out["error"]
    return out["value"]


@pytest.fixture
def live_hooks(tmp_path):
    from quillon.tarvine.instrumentation.frame_reloader import FrameReloader

    made = Hooks(tmp_path)
    try:
        yield made
    finally:
        # Back to hooks with no services behind them, as the other tests of
        # this process expect.
        FrameReloader(None, frames=None, debugger=None)
