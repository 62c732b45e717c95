"""Restart, line jumps and drop checks on a thread held by a fake debugger:
the jump runs on the held thread inside its trace call, a refused jump is
raised with the frame unchanged, and locals are reset all at once."""
from __future__ import annotations

import ast
import builtins
import sys
import threading
import types
from pathlib import Path

import pytest

from quillon.tarvine import frames as F
from tests.code_model.trees import module_symbol
from tests.frames.conftest import FakeBridge, FakeCore

SOURCE = '''\
def compute(n):
    a = n + 1
    b = a * 2
    return b

def outer(n):
    x = compute(n)
    return x
'''


class Symbol:
    path = Path("/nonexistent/app.py")


@pytest.fixture
def program():
    """The source instrumented as the loader instruments it, with the frame
    hooks and a reload handler that reports what it was given."""
    from quillon.fast.instrumentation.injector import Injector
    from quillon.tarvine.instrumentation.frame_reloader import FrameReloader

    FrameReloader(None, frames=None, debugger=None)
    vd = builtins.__vd__
    vd.define("__method_frame_reload_handler__", lambda args, kwargs, mementos: ("restarted", list(args)))
    namespace = {"__name__": "app"}
    exec(Injector(Symbol()).get_code(ast.parse(SOURCE, str(Symbol.path))), namespace)
    core = FakeCore(module_symbol(SOURCE))
    bridge = FakeBridge()
    fm = F.FrameManager(core=core, debugger=bridge, ide=core.ide)
    return types.SimpleNamespace(ns=namespace, core=core, bridge=bridge, fm=fm)


def held_run(program, name="compute", offset=2, call=("compute", 1)):
    """Runs `call` on a thread the fake debugger holds at `offset` lines into
    `name`; returns (thread, held, result box)."""
    held, tracer = program.bridge.hold_at(name, offset)
    box = {}

    def run():
        sys.settrace(tracer)
        try:
            box["result"] = program.ns[call[0]](call[1])
        except BaseException as e:
            box["error"] = e
        finally:
            sys.settrace(None)

    t = threading.Thread(target=run)
    t.start()
    for _ in range(500):
        if held.frame is not None:
            break
        threading.Event().wait(0.01)
    assert held.frame is not None, box
    return t, held, box


def release(t, held):
    with held.cond:
        held.released = True
        held.cond.notify_all()
    t.join(10)


def test_restart_runs_the_reload_handler_in_place_of_the_rest(program):
    t, held, box = held_run(program)
    record = program.fm.get_or_create(held.frame, thread=t)
    assert record.is_stepping()
    record.restart()
    assert record.py_obj.f_lineno == record.entry_line
    assert record.py_obj.f_locals["__vd_mode__"] == "Restart"
    assert record.py_obj.f_trace is None
    release(t, held)
    assert box == {"result": ("restarted", [1])}


def test_a_jump_is_made_only_on_the_frames_own_thread(program):
    program.bridge.run_on_caller = True
    t, held, box = held_run(program)
    record = program.fm.get_or_create(held.frame, thread=t)
    line = record.start_line
    with pytest.raises(RuntimeError, match="own thread"):
        record.restart()
    assert record.start_line == line
    assert "__vd_mode__" not in record.py_obj.f_locals
    release(t, held)
    assert box == {"result": 4}


def test_a_refused_jump_is_raised_and_leaves_the_frame_as_it_was(program):
    t, held, box = held_run(program)
    record = program.fm.get_or_create(held.frame, thread=t)
    with pytest.raises(ValueError):
        record.jump_to_line(record.first_lineno + 5000)  # a line without code
    assert "__vd_mode__" not in record.py_obj.f_locals
    release(t, held)
    assert box == {"result": 4}


def test_drop_without_a_caller_to_land_in_changes_nothing(program):
    t, held, box = held_run(program)
    record = program.fm.get_or_create(held.frame, thread=t)
    with pytest.raises(RuntimeError, match="Expecting back frame"):
        record.drop()
    assert "__vd_mode__" not in record.py_obj.f_locals
    assert program.core.ide.events == []
    release(t, held)
    assert box == {"result": 4}


def test_the_back_frame_of_a_nested_call_is_its_caller(program):
    t, held, box = held_run(program, call=("outer", 1))
    record = program.fm.get_or_create(held.frame, thread=t)
    back = record.require_back_frame()
    assert back.func_name == "outer"
    assert program.fm.get_child_frame(back) == record
    assert record.get_child_frame() is None
    release(t, held)
    assert box == {"result": 4}


LOCALS = '''\
OUT = {}

class Box:
    def method(self, fm):
        keep = [1]  # quillon: no_reload
        other = 2
        __class__
        import sys
        record = fm.get_or_create(sys._getframe())
        OUT["keep_before"] = keep
        OUT["record"] = record
        record.update_locals()
        OUT["keep_after"] = keep
        OUT["stale"] = OUT["record"].is_stale()
        for name in ("other", "self", "fm", "record"):
            try:
                eval(name)
            except NameError:
                OUT[name] = "unbound"
        OUT["class"] = __class__
'''


def test_a_stale_frame_keeps_only_its_no_reload_variables(program):
    program.core.symbol = module_symbol(LOCALS)
    ns = {"__name__": "app"}
    exec(compile(LOCALS.replace("        other = 2\n", "        other = 2\n        m = '__vd_mode__'\n"),
                 "/nonexistent/app.py", "exec"), ns)
    ns["Box"]().method(program.fm)
    out = ns["OUT"]
    assert out["keep_after"] is out["keep_before"]
    assert [out.get(n) for n in ("other", "self", "fm", "record")] == ["unbound"] * 4
    assert out["stale"] is True
    assert out["class"] is ns["Box"]
