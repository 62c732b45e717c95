"""Runtime threads and the debugger's per-thread state."""
from __future__ import annotations

import threading
import time
import types

import pytest

from quillon.tarvine import consts
from quillon.tarvine.utils import debugger, thread as rt


def run_thread(**kwargs):
    t = rt.RuntimeThread(**kwargs)
    t.start()
    t.join(10)
    assert not t.is_alive()
    return t


def test_is_a_real_thread_subclass_named_and_daemon():
    assert issubclass(rt.RuntimeThread, rt.RuntimeThreadBase)
    assert issubclass(rt.RuntimeThreadBase, threading.Thread)
    t = rt.RuntimeThread(target=lambda: None, name="spinner", daemon=False)
    assert t.name == "quillon-spinner" and t.daemon is True
    assert rt.RuntimeThread(target=lambda: None).name == "quillon-None"
    assert rt.__all__ == ["thread_name", "RuntimeThread", "RuntimeThreadBase"]


def test_target_gets_args_but_no_keywords_and_its_result_is_dropped():
    seen = []

    def target(*args, **kwargs):
        seen.append((args, kwargs))
        return 42

    run_thread(target=target, name="t", args=(1, 2), kwargs={"x": 1})
    assert seen == [((1, 2), {})]


def test_missing_target_is_a_key_error():
    with pytest.raises(KeyError):
        rt.RuntimeThread(name="x")


def test_thread_name_reads_the_product_name_at_use(monkeypatch):
    monkeypatch.setattr(consts, "product_name", "other")
    assert rt.thread_name("session") == "other-session"
    assert rt.thread_name(5) == "other-5"


def test_recognition_is_by_type():
    assert not rt.is_runtime_thread(threading.main_thread())
    assert not rt.is_runtime_thread(threading.Thread())
    assert not rt.is_runtime_thread(rt.RuntimeThreadBase())
    assert rt.is_runtime_thread(rt.RuntimeThread(target=print))


def test_failing_target_never_reaches_the_program(monkeypatch):
    hooked = []
    monkeypatch.setattr(threading, "excepthook", lambda args: hooked.append(args.exc_type))
    run_thread(target=lambda: 1 / 0, name="bad")
    assert hooked == []


def test_exit_and_interrupt_pass_through_the_guard(monkeypatch):
    hooked = []
    monkeypatch.setattr(threading, "excepthook", lambda args: hooked.append(args.exc_type))

    def interrupted():
        raise KeyboardInterrupt

    run_thread(target=interrupted, name="k")
    assert hooked == [KeyboardInterrupt]


def test_pydevd_id_without_debugger_answers_at_once(monkeypatch):
    import sys
    monkeypatch.delitem(sys.modules, "pydevd", raising=False)
    t = rt.RuntimeThread(target=lambda: None, name="x")
    start = time.perf_counter()
    assert rt.pydevd_id_of(t) is None
    assert rt.has_pydevd_id(t) is False
    assert rt.pydevd_id_of(threading.current_thread()) == threading.get_ident()
    assert time.perf_counter() - start < 0.05


def test_pydevd_id_waits_for_the_debugger_when_loaded(monkeypatch, sleeps):
    import sys
    monkeypatch.setitem(sys.modules, "pydevd", types.ModuleType("pydevd"))
    t = threading.Thread()
    assert rt.has_pydevd_id(t) is False
    assert len(sleeps) == 10
    sleeps.clear()
    t.__pydevd_id__ = "pid_1"
    assert rt.pydevd_id_of(t) == "pid_1" and rt.has_pydevd_id(t) is True
    assert sleeps == []


@pytest.mark.parametrize("info, suspended", [(None, False), (1, False), (2, True)])
def test_is_suspended(info, suspended):
    t = threading.Thread()
    if info is not None:
        t.additional_info = types.SimpleNamespace(pydev_state=info)
    assert debugger.is_suspended(t) is suspended
