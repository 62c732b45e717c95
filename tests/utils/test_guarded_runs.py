"""What runs user code keeps its guards: tracing suspended, stderr redirected,
no inherited future flags, attributes put back, Python truthiness."""
from __future__ import annotations

import ast
import sys
import types

import pytest

from quillon.tarvine import helpers
from quillon.tarvine.utils import ast_utils as au, code as cu, common, console, frame, tracing


@pytest.fixture
def trace_calls(monkeypatch):
    """Every trace function the runtime installs, as pydevd's holder sees it."""
    calls = []
    holder = types.SimpleNamespace(_original_tracing=calls.append)
    monkeypatch.setattr(tracing, "TracingFunctionHolder", holder)
    return calls


def _stmt(text):
    return ast.parse(text).body[0]


@pytest.mark.parametrize("run, redirects", [
    (lambda ns: au.exec_node(_stmt("seen.append((len(calls), sys.stderr is err))"), "f.py", ns), False),
    (lambda ns: au.eval_node(_stmt("seen.append((len(calls), sys.stderr is err))").value, "f.py", ns), False),
    (lambda ns: cu.exec_code("seen.append((len(calls), sys.stderr is err))", ns), True),
])
def test_user_code_runs_untraced_and_exec_code_with_stderr_redirected(trace_calls, run, redirects):
    seen = []
    ns = {"seen": seen, "calls": trace_calls, "sys": sys, "err": sys.stderr}
    run(ns)
    # Suspended (None) while the code ran, restored (the saved function) after.
    assert seen == [(1, not redirects)]
    assert trace_calls == [None, sys.gettrace()]


def test_compile_source_does_not_inherit_the_callers_future_flags():
    # This module has `from __future__ import annotations`; the compiled
    # source does not, so its annotation is evaluated.
    code = cu.compile_source("def f(x: Undefined): pass", "f.py")
    with pytest.raises(NameError):
        exec(code, {})


def test_temp_attr_restores_after_an_exception():
    obj = types.SimpleNamespace(a=1)
    with pytest.raises(ZeroDivisionError):
        with common.temp_attr(obj, "a", 2):
            assert obj.a == 2
            1 / 0
    assert obj.a == 1


@pytest.mark.parametrize("flag, truth", [(0, False), (1, True), (None, False), ("", False), ([1], True)])
def test_truth_tested_parameters_take_any_value(sleeps, flag, truth):
    here = sys._getframe()
    walk = list(frame.iter_frames(here, skip_pydev_frames=flag, skip_bootstrap_frames=flag,
                                  skip_runtime_frames=flag))
    assert walk[0] is here
    if truth:
        with pytest.raises(TimeoutError):
            helpers.wait_for(lambda: False, 1, 1, raise_on_timeout=flag)
    else:
        assert helpers.wait_for(lambda: False, 1, 1, raise_on_timeout=flag) is False
    assert console.logo("x", ascii_rule=flag, colored=flag).startswith("\x1b[" if truth else ("=" if truth else "\u25a0"))
