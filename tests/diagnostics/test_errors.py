"""Error types, user tracebacks and the guards."""
from __future__ import annotations

import dataclasses
import gc
import os
import subprocess
import sys
import textwrap
import types
import weakref
from pathlib import Path

import pytest

from quillon.tarvine import errors
from quillon.tarvine.errors import (MessageError, ReloaderError, UserError, UserMessageError, WrappedError,
                                    config_guard, defensive_guard, error_guard, user_code_guard)

ROOT = Path(__file__).resolve().parents[2]
# Code compiled under this name counts as the runtime's own (no file needed).
RUNTIME_DIR = Path(__import__("quillon").__file__).resolve().parent


def messages():
    from quillon.tarvine import consts

    def text(name):
        value = getattr(consts.user_msg, name)
        return value.as_str() if hasattr(value, "as_str") else value

    return types.SimpleNamespace(reloader=text("reloader_error"), fatal=text("fatal_exit"),
                                 config=text("config_error"))


@pytest.fixture
def unit(settings):
    """A unit-test run: messages and tracebacks go to the current sys.stderr."""
    settings(test_type="unit")


def test_exception_kinds():
    assert errors.__all__ == ["MessageError", "UserMessageError", "error_guard", "UserError", "user_code_guard",
                              "defensive_guard"]
    assert errors.USER_ERROR_MARK == "__vd_user_error__"
    assert issubclass(MessageError, ReloaderError) and issubclass(ReloaderError, Exception)
    assert issubclass(UserError, BaseException) and not issubclass(UserError, Exception)
    assert issubclass(WrappedError, Exception) and issubclass(UserMessageError, Exception)
    assert [f.name for f in dataclasses.fields(UserError)] == ["exception", "path", "tb", "line", "user_msg"]
    m = MessageError(error_text="base changed")
    assert m.args == () and m == MessageError("base changed") and MessageError.__hash__ is None
    assert str(m) == "base changed" and str(UserMessageError(user_msg="bad args")) == "bad args"
    assert repr(WrappedError(exception=KeyError("k"))) == "WrappedError(exception=KeyError('k'))"


def user_traceback(source, filename):
    code = compile(textwrap.dedent(source), str(filename), "exec")
    try:
        exec(code, {})
    except Exception as e:
        return e


def test_user_error_narrows_to_the_users_file(tmp_path):
    path = tmp_path / "app.py"
    exc = user_traceback("""
        def f(n):
            if n == 0:
                raise KeyError("k")
            f(n - 1)
        f(2)
        """, path)
    ue = UserError(exception=exc, path=path, tb=exc.__traceback__)
    assert ue.args == () and (ue.line, ue.tb.tb_lineno) == (4, 4)
    assert ue.tb.tb_next is None and ue.user_msg == "KeyError: 'k'" and str(ue) == "KeyError: 'k'"
    elsewhere = UserError(exception=exc, path=tmp_path / "other.py", tb=exc.__traceback__)
    assert (elsewhere.tb, elsewhere.line) == (None, -1)
    assert UserError(ValueError(), path, None).user_msg == "ValueError: "


@pytest.mark.parametrize("lineno, line", [(7, 7), (None, -1), (0, -1)])
def test_user_error_of_syntax_error(tmp_path, lineno, line):
    exc = SyntaxError("bad")
    exc.lineno = lineno
    tb = object()
    ue = UserError(exception=exc, path=tmp_path / "a.py", tb=tb)
    assert (ue.line, ue.tb) == (line, tb)


# --- guards --------------------------------------------------------------------

class Marked(Exception):
    pass


def raise_kind(kind):
    if kind == "E":
        raise RuntimeError("e")
    if kind == "R":
        raise MessageError(error_text="m")
    if kind == "M":
        e = Marked("m")
        setattr(e, errors.USER_ERROR_MARK, True)
        raise e
    if kind == "U":
        raise UserError(exception=ValueError("u"), path=Path("x.py"), tb=None)
    if kind == "K":
        raise KeyboardInterrupt
    raise AssertionError(kind)


def outcome(guard, kind):
    try:
        with guard:
            raise_kind(kind)
    except BaseException as e:  # noqa: B902
        return type(e).__name__
    return "swallowed"


KIND_NAMES = {"E": "RuntimeError", "R": "MessageError", "M": "Marked", "U": "UserError", "K": "KeyboardInterrupt"}


@pytest.mark.parametrize("make, results, recorded", [
    (lambda: defensive_guard(), {"E": "swallowed", "R": "swallowed", "M": "swallowed", "U": "U", "K": "K"},
     {"E": ["Error in defensive code"]}),
    (lambda: defensive_guard(log_error=False), {"E": "swallowed", "U": "U", "K": "K"}, {"E": []}),
    (lambda: error_guard(), {"E": "swallowed", "R": "swallowed", "M": "M", "U": "U", "K": "K"},
     {"E": ["Reloader Error", "MSG"], "M": []}),
    (lambda: user_code_guard(Path("app.py")), {"E": "UserError", "R": "R", "M": "UserError", "U": "U",
                                               "K": "UserError"},
     {"E": ["User Error"], "R": [], "U": []}),
    (lambda: user_code_guard(Path("app.py"), wrap_error=False), {"E": "E", "R": "R", "U": "U", "K": "K"},
     {"E": []}),
    (lambda: config_guard(critical=False), {"E": "swallowed", "R": "R", "U": "swallowed", "K": "swallowed"},
     {"E": ["User Error", "MSG"], "U": ["MSG"]}),
])
def test_guard_outcomes(unit, settings, records, capsys, make, results, recorded):
    settings(test_type=None)  # defensive_guard only swallows outside test runs
    for kind, expected in results.items():
        records.clear()
        got = outcome(make(), kind)
        assert got == KIND_NAMES.get(expected, expected), kind
        if kind in recorded:
            assert [r.msg if r.levelname != "MSG" else "MSG" for r in records] == recorded[kind], kind


def test_defensive_guard_passes_in_debug_and_test_runs(settings):
    settings(test_type="unit")
    assert outcome(defensive_guard(), "E") == "RuntimeError"
    settings(test_type=None, debug=True)
    assert outcome(defensive_guard(), "E") == "RuntimeError"


def test_error_guard_reports_once_with_message(settings, records, capfd):
    settings(test_type=None)
    calls = []
    assert outcome(error_guard(on_error=calls.append), "E") == "swallowed"
    assert outcome(error_guard(on_error=calls.append), "M") == "Marked"
    assert calls == [1, 1]
    (rec, msg) = records
    assert (rec.levelname, rec.msg) == ("ERROR", "Reloader Error") and "RuntimeError: e" in rec.data["traceback"]
    assert msg.levelname == "MSG" and msg.msg == messages().reloader
    err = capfd.readouterr().err
    assert err.count(messages().reloader) == 1


def test_failing_on_error_replaces_the_exception(records):
    def broken(code):
        raise OSError("callback")

    with pytest.raises(OSError) as info:
        with error_guard(on_error=broken):
            raise RuntimeError("first")
    assert isinstance(info.value.__context__, RuntimeError) and records == []


def test_user_code_guard_wraps_once(unit, records, capsys, tmp_path):
    path = tmp_path / "app.py"
    with pytest.raises(UserError) as info:
        with user_code_guard(Path("outer.py")):
            with user_code_guard(path):
                exec(compile("{}['k']", str(path), "exec"), {})
    ue = info.value
    assert isinstance(ue.exception, KeyError) and ue.path == path and ue.line == 1
    assert isinstance(ue.__context__, KeyError)
    assert [r.msg for r in records] == ["User Error"]
    err = capsys.readouterr().err
    assert err.count("Traceback (most recent call last):") == 1 and "KeyError: 'k'" in err


def test_user_code_guard_marks_without_wrapping(records, capsys):
    # The guard around it passes the user's exception on unreported; the
    # exception itself is left as it was.
    with pytest.raises(KeyError) as info:
        with error_guard():
            with user_code_guard(Path("a.py"), wrap_error=False):
                raise KeyError("k")
    assert not hasattr(info.value, errors.USER_ERROR_MARK) and vars(info.value) == {}
    assert records == [] and capsys.readouterr().err == ""


@dataclasses.dataclass(frozen=True)
class Frozen(Exception):
    code: int


def test_an_exception_that_takes_no_attributes_passes_as_the_users(records, capsys):
    with pytest.raises(Frozen) as info:
        with error_guard():
            with user_code_guard(Path("a.py"), wrap_error=False):
                raise Frozen(3)
    assert info.value.code == 3 and records == [] and capsys.readouterr().err == ""


def test_the_mark_lasts_only_until_the_enclosing_guard(unit, records, capsys):
    # Caught by the program and raised again by other code later, the same
    # exception is no longer one a guard passed on.
    caught = []
    try:
        with user_code_guard(Path("a.py"), wrap_error=False):
            raise Marked("m")
    except Marked as e:
        caught.append(e)
    assert records == []
    with error_guard():
        raise caught[0]
    assert [r.msg for r in records][:1] == ["Reloader Error"]


def test_marking_keeps_nothing_alive(no_leak, records):
    kept = []

    def op():
        try:
            with error_guard():
                with user_code_guard(Path("a.py"), wrap_error=False):
                    raise Marked("k")
        except Marked as e:
            kept[:] = [weakref.ref(e)]
        try:
            with user_code_guard(Path("a.py"), wrap_error=False):
                raise Frozen(1)
        except Frozen:
            pass

    no_leak(op, repeat=200)
    gc.collect()
    assert kept and all(ref() is None for ref in kept)


# --- user tracebacks -------------------------------------------------------------

def test_print_user_traceback_hides_runtime_and_injected_frames(unit, capsys, tmp_path):
    runtime = RUNTIME_DIR / "hooks.py"
    user = tmp_path / "app.py"
    ns = {}
    exec(compile("def call(f):\n    return f()\n", str(runtime), "exec"), ns)
    exec(compile("\n" * 9999 + "def injected(f):\n    return f()\n", str(user) + ".inj", "exec"), ns)
    exec(compile("\n" * 9997 + "def at9999(f):\n    return f()\n", str(user) + ".9999", "exec"), ns)
    exec(compile("def fail():\n    raise ValueError('user')\n"
                 "def main(call, injected, at9999):\n    call(lambda: injected(lambda: at9999(fail)))\n",
                 str(user), "exec"), ns)
    try:
        ns["main"](ns["call"], ns["injected"], ns["at9999"])
    except ValueError as e:
        errors.print_user_traceback(e)
    err = capsys.readouterr().err
    assert "Traceback (most recent call last):" in err and "ValueError: user" in err
    assert str(runtime) not in err and ".inj" not in err
    assert f'File "{user}.9999", line 9999, in at9999' in err
    assert f'File "{user}", line 4, in main' in err and f'File "{user}", line 2, in fail' in err


def test_print_user_traceback_of_chains_and_runtime_only(unit, capsys, tmp_path):
    runtime = RUNTIME_DIR / "r.py"
    ns = {}
    exec(compile("def boom():\n    raise KeyError('inner')\n", str(runtime), "exec"), ns)
    try:
        try:
            ns["boom"]()
        except KeyError as inner:
            raise RuntimeError("outer") from inner
    except RuntimeError as e:
        errors.print_user_traceback(e)
    err = capsys.readouterr().err
    assert str(runtime) not in err
    assert "KeyError: 'inner'" in err and "RuntimeError: outer" in err
    assert "The above exception was the direct cause" in err

    try:
        ns["boom"]()
    except KeyError as e:
        e.__traceback__ = e.__traceback__.tb_next  # only the runtime frame is left
        errors.print_user_traceback(e)
    err = capsys.readouterr().err
    assert err.startswith("\x1b[38;2;255;0;0mTraceback (most recent call last):\nKeyError: 'inner'")


def test_print_user_traceback_leaves_other_formatting_alone(unit, capsys, tmp_path):
    import traceback

    runtime = RUNTIME_DIR / "r.py"
    ns = {}
    exec(compile("def boom():\n    raise KeyError('x')\n", str(runtime), "exec"), ns)
    try:
        ns["boom"]()
    except KeyError as e:
        errors.print_user_traceback(e)
        plain = "".join(traceback.format_exception(e))
    assert str(runtime) in plain


def test_print_user_traceback_shows_a_frame_once(unit, capsys, tmp_path):
    user = tmp_path / "app.py"
    ns = {}
    exec(compile("def f():\n    try:\n        raise KeyError('a')\n    except KeyError:\n        raise\n",
                 str(user), "exec"), ns)
    try:
        ns["f"]()
    except KeyError as e:
        tb = e.__traceback__
        tb.tb_next.tb_next = types.TracebackType(None, tb.tb_next.tb_frame, tb.tb_next.tb_lasti,
                                                 tb.tb_next.tb_lineno)
        errors.print_user_traceback(e)
    err = capsys.readouterr().err
    assert err.count(f'File "{user}", line') == 1


# --- handle_reloader_error ------------------------------------------------------

def test_handle_reloader_error(unit, settings, records, capsys, monkeypatch):
    settings(test_type="unit", debug=True)
    e = RuntimeError("internal")
    try:
        raise e
    except RuntimeError:
        errors.handle_reloader_error(e)
    rec, msg = records
    assert (rec.levelname, rec.msg, msg.msg) == ("ERROR", "Reloader Error", messages().reloader)
    assert "RuntimeError: internal" in rec.data["traceback"]

    records.clear()
    marked = Marked("m")
    setattr(marked, errors.USER_ERROR_MARK, False)
    with pytest.raises(Marked) as info:
        try:
            raise marked
        except Marked:
            errors.handle_reloader_error(marked)
    assert info.value is marked and records == []


# --- process exits ----------------------------------------------------------------

def run_script(body, tmp_path):
    script = textwrap.dedent(body)
    env = dict(os.environ, PYTHONPATH=os.pathsep.join([os.environ.get("PYTHONPATH", ""), str(ROOT)]))
    return subprocess.run([sys.executable, "-c", script], cwd=ROOT, env=env, capture_output=True, text=True,
                          timeout=60)


@pytest.mark.parametrize("code, status, printed", [("3", 3, ""), ("None", 0, ""), ("'bye'", 1, "bye")])
def test_system_exit_in_user_code_ends_the_process(tmp_path, code, status, printed):
    """The guard lets the program's exit through unchanged: the interpreter
    ends the process as python3 does, running what it runs on the way out."""
    proc = run_script(f"""
        import atexit, sys
        from pathlib import Path
        from quillon.tarvine.errors import user_code_guard
        atexit.register(print, "atexit ran")
        print("before exit")
        try:
            with user_code_guard(Path("app.py")):
                sys.exit({code})
        finally:
            print("finally ran")
        """, tmp_path)
    assert proc.returncode == status, proc.stderr
    assert proc.stdout == "before exit\nfinally ran\natexit ran\n" and printed in proc.stderr


def test_critical_error_guard_exits_1(tmp_path):
    proc = run_script("""
        from quillon.tarvine.errors import error_guard
        print("started")
        with error_guard(critical=True):
            raise RuntimeError("broken runtime")
        print("not reached")
        """, tmp_path)
    assert proc.returncode == 1, proc.stderr
    assert proc.stdout.startswith("started\n") and "not reached" not in proc.stdout
    assert messages().fatal in proc.stderr


def test_critical_config_guard_exits_1(tmp_path):
    proc = run_script("""
        from quillon.tarvine.errors import config_guard
        with config_guard(critical=True):
            raise ValueError("bad config")
        print("not reached")
        """, tmp_path)
    assert proc.returncode == 1
    err = proc.stderr
    assert "ValueError: bad config" in err and messages().config in err
    assert err.index("ValueError: bad config") < err.index(messages().config)



def test_guard_records_carry_their_levels(unit, settings, records, capsys, monkeypatch, tmp_path):
    settings(test_type=None)
    exits = []
    monkeypatch.setattr(os, "_exit", exits.append)
    assert outcome(defensive_guard(), "E") == "swallowed"
    assert outcome(user_code_guard(tmp_path / "app.py"), "E") == "UserError"
    assert outcome(error_guard(critical=True), "E") == "SystemExit"
    wanted = {"Error in defensive code", "User Error", "Critical reloader Error"}
    assert [(r.msg, r.levelname) for r in records if r.msg in wanted] == [
        ("Error in defensive code", "ERROR"), ("User Error", "INFO"), ("Critical reloader Error", "CRITICAL")]
    assert exits == [1]


def test_handle_reloader_error_reports_an_interrupt_too(unit, records, capsys):
    try:
        raise KeyboardInterrupt
    except KeyboardInterrupt as e:
        errors.handle_reloader_error(e)
    assert [(r.msg, r.levelname) for r in records] == [("Reloader Error", "ERROR"), (messages().reloader, "MSG")]
    assert "KeyboardInterrupt" in records[0].data["traceback"]


def test_user_traceback_ends_on_its_message_line(unit, capsys, tmp_path):
    path = tmp_path / "app.py"
    errors.print_user_traceback(user_traceback("1 / 0\n", path))
    err = capsys.readouterr().err
    lines = err.split("\n")
    assert lines[-1] == "" and "ZeroDivisionError: division by zero" in lines[-2]
    assert not any(line.strip() == "\x1b[0m" for line in lines)
