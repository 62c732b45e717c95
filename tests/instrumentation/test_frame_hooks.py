"""The frame hooks against fakes of the frame manager, the debugger bridge
and the Core: which frames are tracked, the hold and its release, the
statement guards, the quick configuration, and the runtime's sleep."""
from __future__ import annotations

import signal
import subprocess
import sys
import sys as _sys
import threading
import types

import pytest

from tests.instrumentation.conftest import in_thread

PROGRAM = """
def outer(n):
    def nested(x):
        return x + 1
    return helper(n)

def helper(n):
    return n * 2

def nested(x):
    return x - 1
"""


def tracked_names(live_hooks):
    return [c[1] for c in live_hooks.frames.calls if isinstance(c, tuple) and c[0] == "trace"]


@pytest.mark.parametrize("how,expected", [
    ("nothing", []),
    ("breakpoint in helper", ["helper"]),
    ("suspended at the caller", ["helper", "nested"]),
    ("nested names of a tracked frame", ["outer", "nested"]),
])
def test_which_frames_are_tracked(live_hooks, how, expected):
    ns = live_hooks.load(PROGRAM)
    hooks, debugger = live_hooks, live_hooks.debugger

    def run():
        if how == "breakpoint in helper":
            debugger.breakpoint_functions.add("helper")
        if how == "nested names of a tracked frame":
            debugger.breakpoint_functions.add("outer")
        if how == "suspended at the caller":
            # The thread is held at this frame, which calls helper.
            debugger.suspended_frames[threading.get_ident()] = id(sys._getframe(0))
            return ns["helper"](3), ns["nested"](1)
        return ns["outer"](3), ns["nested"](1)

    symbol_children = {"nested": object()}

    class Symbol:
        children = symbol_children

    from quillon.tarvine.code_model.symbol_model import Function
    symbol_children["nested"] = Function.__new__(Function)
    original = type(hooks.frames).get_or_create

    def get_or_create(self, py_frame):
        record = original(self, py_frame)
        record.symbol = Symbol() if py_frame.f_code.co_name == "outer" else None
        return record

    type(hooks.frames).get_or_create = get_or_create
    try:
        result = in_thread(run)
    finally:
        type(hooks.frames).get_or_create = original
    assert result in ((6, 0), (6, 0))
    assert tracked_names(live_hooks) == expected


def test_a_failing_entry_leaves_the_frame_untracked_and_the_program_unharmed(live_hooks):
    ns = live_hooks.load(PROGRAM)

    def broken(*args):
        raise RuntimeError("the bridge failed")

    live_hooks.debugger.has_breakpoint_in = broken
    assert in_thread(ns["outer"], 4) == 8
    assert tracked_names(live_hooks) == []


def test_runtime_threads_are_never_tracked(live_hooks):
    from quillon.tarvine.utils.thread import RuntimeThread
    ns = live_hooks.load(PROGRAM)
    live_hooks.debugger.breakpoint_functions.add("helper")
    out = []
    t = RuntimeThread(target=lambda: out.append(ns["helper"](5)), name="probe")
    t.start()
    t.join()
    assert out == [10] and tracked_names(live_hooks) == []


def test_resuming_a_held_thread_lets_its_exception_go_even_after_its_error_was_cleared(live_hooks):
    ns = live_hooks.load("""
        def fails():
            raise ValueError("held")
    """)
    holds = []

    def on_hold(frame, error):
        holds.append(frame.thread)
        # Code the debugger runs on the held thread clears its error...
        live_hooks.frames.clear_error(frame.thread)
        # ...and the user resumes it later, from another thread.
        threading.Timer(0.05, live_hooks.hooks.on_resume, (frame.thread,)).start()

    live_hooks.frames.on_hold = on_hold
    with pytest.raises(ValueError, match="held"):
        in_thread(ns["fails"])
    assert len(holds) == 1
    # A resume of a thread that is not held accepts nothing of a later hold.
    live_hooks.hooks.on_resume(threading.current_thread())
    live_hooks.frames.on_hold = lambda frame, error: live_hooks.hooks.on_resume(frame.thread)
    with pytest.raises(ValueError):
        in_thread(ns["fails"])
    assert len(live_hooks.frames.held) == 2


def test_breakpoint_present_mode_holds_only_frames_with_breakpoints(live_hooks):
    ns = live_hooks.load("""
        def fails():
            raise ValueError("x")
    """)
    live_hooks.hooks.on_quick_config({"error_handling_mode": "BreakpointPresent"})
    with pytest.raises(ValueError):
        in_thread(ns["fails"])
    assert live_hooks.frames.held == []
    live_hooks.frames.breakpoints["fails"] = [object()]
    live_hooks.frames.on_hold = lambda frame, error: live_hooks.hooks.on_resume(frame.thread)
    with pytest.raises(ValueError):
        in_thread(ns["fails"])
    assert [name for name, _ in live_hooks.frames.held] == ["fails"]


def test_quick_configurations_keep_the_mode_and_reach_later_listeners(live_hooks):
    from quillon.tarvine.quick_config import QuickConfigManager
    manager = QuickConfigManager()
    manager.add_listener(live_hooks.hooks.on_quick_config)
    seen = []
    manager.add_listener(seen.append)
    hooks = live_hooks.hooks
    base = {"profiler": "Time", "always_collect_memory": False, "frame_scope": None, "cumulate_type": None}
    for mode in ("BreakpointPresent", "Always", "BreakpointPresent"):
        manager.apply({**base, "error_handling_mode": mode})
        assert hooks.error_handling_mode.value == mode
    assert len(seen) == 3
    # Records that reach the hooks another way: the mode stays, nothing raises.
    for data in ({}, {"error_handling_mode": "Sometimes"}, {"error_handling_mode": None}):
        hooks.on_quick_config(data)
        assert hooks.error_handling_mode.value == "BreakpointPresent"


def test_guarded_statements_run_once_per_execution_across_restarts(live_hooks):
    vd = live_hooks.vd
    ns = live_hooks.load("""
        import builtins
        vd = builtins.__vd__
        def body(log, restart):
            for _ in range(2):
                if vd.__vd__should_execute_no_reload__(11):
                    log.append("ran")
                    value = len(log)
            if restart:
                # As a restart runs the new code below the stale frame.
                return restarted(log)
            return log
        def restarted(log):
            if vd.__vd__should_execute_no_reload__(11):
                log.append("ran again")
            return log, vd.__vd__get_root_assign_target__("value"), vd.__vd__get_root_assign_target__("unbound")
    """)
    original = type(live_hooks.frames).get_or_create

    def get_or_create(self, py_frame):
        record = original(self, py_frame)
        if py_frame.f_code.co_name == "restarted":
            record.full_name = "body"
            caller = original(self, py_frame.f_back)
            caller.stale = True
        return record

    type(live_hooks.frames).get_or_create = get_or_create
    try:
        # A new execution each call, though a dead frame's address comes back.
        assert [in_thread(ns["body"], [], False) for _ in range(50)] == [["ran"]] * 50
        assert in_thread(ns["body"], [], True) == (["ran"], 1, None)
    finally:
        type(live_hooks.frames).get_or_create = original


def test_hooks_are_hidden_from_pydevd_only_by_files_that_exist(live_hooks, monkeypatch):
    table = {}
    fake = types.ModuleType("_pydevd_bundle.pydevd_dont_trace_files")
    fake.DONT_TRACE = table
    monkeypatch.setitem(sys.modules, "_pydevd_bundle.pydevd_dont_trace_files", fake)
    live_hooks.hooks.hide_from_debugger()
    assert table == {"frame_reload_handlers.py": 2}


SLEEP = r'''
import signal, sys, time, threading
from quillon.tarvine.instrumentation.frame_reloader import hold_sleep
# A program's own double of time.sleep does not make the hold spin.
time.sleep = lambda s: None
seen = []
signal.signal(signal.SIGALRM, lambda *a: seen.append("alarm"))
signal.setitimer(signal.ITIMER_REAL, 0.02)
start = time.monotonic()
print(hold_sleep(), seen, time.monotonic() - start >= 0.09)
def interrupt(*a):
    raise KeyboardInterrupt
signal.signal(signal.SIGALRM, interrupt)
signal.setitimer(signal.ITIMER_REAL, 0.02)
try:
    hold_sleep()
except KeyboardInterrupt:
    print("interrupted")
'''


def test_the_hold_pause_is_a_sleep_as_python3_has_it(python_env):
    proc = subprocess.run([sys.executable, "-c", SLEEP], capture_output=True, text=True, env=python_env, timeout=60)
    assert proc.stdout.splitlines() == ["None ['alarm'] True", "interrupted"], proc.stderr


def test_nested_names_of_a_tracked_frame_count_on_its_own_thread_only(live_hooks):
    ns = live_hooks.load(PROGRAM)
    live_hooks.debugger.breakpoint_functions.add("outer")
    from quillon.tarvine.code_model.symbol_model import Function

    class Symbol:
        children = {"nested": Function.__new__(Function)}

    original = type(live_hooks.frames).get_or_create

    def get_or_create(self, py_frame):
        record = original(self, py_frame)
        record.symbol = Symbol() if py_frame.f_code.co_name == "outer" else None
        return record

    type(live_hooks.frames).get_or_create = get_or_create
    try:
        in_thread(ns["outer"], 1)
        # Another thread's call of a function of that name is not tracked.
        in_thread(ns["nested"], 1)
    finally:
        type(live_hooks.frames).get_or_create = original
    assert tracked_names(live_hooks) == ["outer"]


@pytest.mark.parametrize("breakpoint_function,recorded", [("None", True), ("helper", False)])
def test_a_module_with_a_breakpoint_of_its_own_body_gets_its_frame_recorded(live_hooks, breakpoint_function,
                                                                             recorded):
    live_hooks.debugger.breakpoint_functions.add(breakpoint_function)
    in_thread(live_hooks.load, "VALUE = 1\n")
    modules = [record for frame, record in live_hooks.frames.records.values() if frame.f_code.co_name == "<module>"]
    assert bool(modules) is recorded
