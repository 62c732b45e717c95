"""Fast debug: the trace switches go where breakpoints are, never ahead of a
docstring or a future import, cover loop bodies on their first pass, and each
thread gets its own tracer back."""
from __future__ import annotations

import ast
import sys
import textwrap
import threading
import types

import pytest

from quillon.lib.environ import env
from quillon.tarvine import fast_debug as FD
from quillon.tarvine.utils import tracing


class Breakpoint:
    def __init__(self, file, line, func_name="None"):
        self.file, self.line, self.func_name = file, line, func_name


class Bridge:
    def __init__(self, breakpoints):
        self._breakpoints = breakpoints

    def breakpoints(self):
        return list(self._breakpoints)


class Ide:
    def __init__(self):
        self.events = []

    def wait_connected(self):
        pass

    def send_event(self, event):
        self.events.append(event)


class Recorder:
    """A tracer that records (code name, line) of line events."""

    def __init__(self):
        self.lines = []

    def __call__(self, frame, event, arg):
        if event == "line":
            self.lines.append((frame.f_code.co_name, frame.f_lineno))
        return self


@pytest.fixture
def fast(monkeypatch, tmp_path):
    """FastDebug in force over breakpoints of a file, built under a recording
    tracer on this thread; the switches set trace functions for real."""
    monkeypatch.setattr(env.fast_debug, "whole_project", True)
    monkeypatch.setattr(tracing, "TracingFunctionHolder",
                        types.SimpleNamespace(_original_tracing=sys.settrace))
    made = []

    def make(breakpoints, tracer):
        sys.settrace(tracer)
        try:
            fd = FD.FastDebug(Bridge(breakpoints), Ide())
        finally:
            now = sys.gettrace()
            sys.settrace(None)
        assert now is None  # switched off on the thread that built it
        made.append(fd)
        return fd

    yield make
    sys.settrace(None)


def run_module(fd, source, path, tracer=None):
    tree = ast.parse(source)
    result = fd.instrument_module(tree, path)
    assert result is tree
    ast.fix_missing_locations(tree)
    code = compile(tree, str(path), "exec")
    namespace = {"__name__": "app"}
    exec(code, namespace)
    sys.settrace(None)
    return namespace


MODULE = '''\
"""The module's own doc."""
from __future__ import annotations
from __future__ import division
total: list = []
for i in range(2):
    step = i
    total.append(step)
done = True
'''


@pytest.mark.parametrize("line", [1, 2, 3, 4])
def test_switches_never_go_ahead_of_docstring_or_future_imports(fast, tmp_path, line):
    path = tmp_path / "app.py"
    path.write_text(MODULE)
    recorder = Recorder()
    fd = fast([Breakpoint(str(path), line)], recorder)
    namespace = run_module(fd, MODULE, path)
    assert namespace["__doc__"] == "The module's own doc."
    assert namespace["done"] is True
    assert ("<module>", 4) in recorder.lines


LOOP = '''\
def helper(x):
    y = x
    return y
total = []
for i in range(2):
    step = i
    total.append(helper(step))
done = True
'''


def test_loop_bodies_are_traced_on_their_first_pass_and_calls_run_untraced(fast, tmp_path):
    path = tmp_path / "app.py"
    path.write_text(LOOP)
    recorder = Recorder()
    fd = fast([Breakpoint(str(path), 4)], recorder)
    namespace = run_module(fd, LOOP, path)
    assert namespace["total"] == [0, 1]
    assert recorder.lines.count(("<module>", 6)) == 2
    # A line holding a call is seen with tracing on, each pass...
    assert recorder.lines.count(("<module>", 7)) == 2
    # ...and the call itself runs untraced.
    assert not [l for l in recorder.lines if l[0] == "helper"]
    assert ("<module>", 8) in recorder.lines


def test_only_the_function_with_a_breakpoint_is_instrumented(fast, tmp_path):
    source = textwrap.dedent('''\
        def hot(n):
            s = 0
            for i in range(n):
                s += i
            return s

        def other(n):
            return n
    ''')
    path = tmp_path / "app.py"
    path.write_text(source)
    fd = fast([Breakpoint(str(path), 4, "hot"), Breakpoint(str(path), -1)], Recorder())
    tree = ast.parse(source)
    hot, other = tree.body
    assert fd.instrument_function(other, path) is None
    assert fd.instrument_function(hot, path) is hot
    assert fd.instrument_module(tree, path) is None  # no module-level target
    assert fd.is_fast_file(path) and not fd.is_fast_file(tmp_path / "other.py")
    assert [type(t).__name__ for t in fd.fast_functions] == ["FastFunction"]
    assert fd.files == []
    assert len(fd.events) == 1


def test_each_thread_gets_its_own_tracer_back(fast, tmp_path):
    core_tracer = Recorder()
    fd = fast([], core_tracer)
    got = {}

    def worker():
        mine = Recorder()
        sys.settrace(mine)
        fd.disable_trace()
        off = sys.gettrace()
        fd.enable_trace()
        got["off"], got["on"], got["mine"] = off, sys.gettrace(), mine
        sys.settrace(None)

    t = threading.Thread(target=worker)
    t.start()
    t.join()
    assert got["off"] is None
    assert got["on"] is got["mine"]
    # The thread that built it gets the tracer it had then.
    fd.enable_trace()
    assert sys.gettrace() is core_tracer


def test_with_original_trace_restores_on_raise(monkeypatch):
    monkeypatch.setattr(env.fast_debug, "whole_project", False)
    monkeypatch.setattr(tracing, "TracingFunctionHolder",
                        types.SimpleNamespace(_original_tracing=sys.settrace))
    tracer = Recorder()
    sys.settrace(tracer)
    fd = FD.FastDebug(Bridge([]), Ide())
    sys.settrace(None)
    with pytest.raises(ZeroDivisionError):
        with fd.with_original_trace(False):
            assert sys.gettrace() is None
            sys.settrace(tracer)  # whatever the body does
            1 / 0
    assert sys.gettrace() is None
    with fd.with_original_trace(True):
        inside = sys.gettrace()
    sys.settrace(None)
    assert inside is tracer


def test_no_breakpoint_warns(fast, capfd):
    fd = fast([], Recorder())
    fd.warn_if_no_breakpoints()
    assert "Fast debug mode needs at least one breakpoint present to work" in capfd.readouterr().err
