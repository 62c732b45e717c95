"""The bridge's own state without a debugger: nothing of pydevd is loaded,
the guards undo themselves on every exit, and breakpoint specs compare by
file and line."""
from __future__ import annotations

import subprocess
import sys
import threading
from pathlib import Path

import pytest

from quillon.tarvine.debugger import BreakpointSpec, DebuggerBridge


@pytest.fixture
def bridge():
    return DebuggerBridge(None)


def test_without_a_debugger_nothing_of_pydevd_is_imported():
    code = ("import sys; from quillon.tarvine.debugger import DebuggerBridge; b = DebuggerBridge(None); "
            "print(b.is_debugging, b.py_db, any(m.split('.')[0] in ('pydevd', '_pydevd_bundle') for m in sys.modules))")
    got = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=60)
    assert got.stdout.split() == ["False", "None", "False"], got.stderr


def test_mutes_count_per_scope_and_undo_on_an_exception(bridge):
    with bridge.muting_commands([105]):
        with bridge.muting_commands([105, 111]):
            assert sorted(bridge.muted_command_ids) == [105, 105, 111, 157, 157]
        assert sorted(bridge.muted_command_ids) == [105, 157]
        guard = bridge.muting_commands([106])  # kept alive past its block
        with pytest.raises(KeyError):
            with guard:
                raise KeyError
        assert sorted(bridge.muted_command_ids) == [105, 157]
    assert bridge.muted_command_ids == []
    with bridge.muting_commands([]):
        assert bridge.muted_command_ids == []


def test_scopes_of_two_threads_that_overlap_remove_only_their_own(bridge):
    outer = bridge.muting_commands([105])
    outer.__enter__()
    other = bridge.muting_commands([111])
    other.__enter__()
    outer.__exit__(None, None, None)
    assert bridge.muted_command_ids == [111]
    other.__exit__(None, None, None)
    assert bridge.muted_command_ids == []


def test_run_in_trace_loop_without_a_held_thread_fails_plainly(bridge):
    with pytest.raises(RuntimeError):
        bridge.run_in_trace_loop(lambda: 1)
    # The lock is free again.
    assert bridge.trace_loop_lock.acquire(blocking=False)
    bridge.trace_loop_lock.release()


@pytest.mark.parametrize("a, b, equal", [
    (BreakpointSpec("/p/m.py", 12), BreakpointSpec("/p/m.py", 12, condition="x", func_name="f"), True),
    (BreakpointSpec("/p/m.py", 12), BreakpointSpec(Path("/p/m.py"), 12), True),
    (BreakpointSpec("/p/m.py", 12), BreakpointSpec("/p/m.py", 13), False),
    (BreakpointSpec("/p/m.py", 12), BreakpointSpec("/p/n.py", 12), False),
    (BreakpointSpec("/p/m.py", 12), ("/p/m.py", 12), False),
])
def test_specs_are_equal_by_file_and_line(a, b, equal):
    assert (a == b) is equal


def test_a_spec_logs_no_condition_and_names_none_as_text():
    fields = BreakpointSpec("/p/m.py", 12, condition="secret()").log_fields()
    assert list(fields) == ["file", "line", "func_name"] and fields["func_name"] == "None"
    assert "secret" not in repr(fields)


def test_pausing_a_thread_that_never_started_runs_the_block(bridge):
    ran = []
    with bridge.pausing_step_redirect(threading.Thread(target=lambda: None)):
        ran.append(1)
    assert ran == [1]
