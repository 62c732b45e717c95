"""The log manager: record format, level gate, handlers, buffer and flush thread."""
from __future__ import annotations

import logging
import os
import stat
import sys
import threading
import time
from pathlib import Path

import pytest

from quillon.tarvine import log_manager as lm
from tests.diagnostics.conftest import PRIVATE_LOGGING


def make_record(**attrs):
    rec = PRIVATE_LOGGING.LogRecord("mod", attrs.pop("levelno", 30), __file__, 1, attrs.pop("msg", "done"),
                                    (), None)
    rec.levelname = attrs.pop("levelname", "WARNING")
    for k, v in attrs.items():
        setattr(rec, k, v)
    return rec


@pytest.mark.parametrize("attrs, expected", [
    ({"tags": ["a", "b"], "data": {"n": 1}}, "[WARNING][mod][a|b]:(3.1416)done\n{'n': 1}"),
    ({}, "[WARNING][mod]:(3.1416)done"),
    ({"tags": [], "data": {}}, "[WARNING][mod][]:(3.1416)done"),
    ({"msg": "100% done", "levelname": "MSG"}, "[MSG][mod]:(3.1416)100% done"),
])
def test_console_line(monkeypatch, attrs, expected):
    fmt = lm.ConsoleFormatter()
    monkeypatch.setattr(lm.ConsoleFormatter, "start_time", 1000.0)
    monkeypatch.setattr(time, "time", lambda: 1003.14159)
    assert fmt.format(make_record(**attrs)) == expected


def test_user_debug_line_and_tiny_elapsed(monkeypatch):
    monkeypatch.setattr(lm.UserDebugFormatter, "start_time", 1000.0)
    monkeypatch.setattr(time, "time", lambda: 1000.5)
    assert lm.UserDebugFormatter().format(make_record()) == "(0.5000) done"
    monkeypatch.setattr(lm.ConsoleFormatter, "start_time", 1000.0)
    monkeypatch.setattr(time, "time", lambda: 1000.00004)
    assert "(0.0000)" in lm.ConsoleFormatter().format(make_record())


def test_levels_and_names_are_the_runtimes_own():
    assert lm.USER_DEBUG == 45
    assert PRIVATE_LOGGING.getLevelName(25) == "MSG"
    assert PRIVATE_LOGGING.getLevelName(45) == "USER_DEBUG"
    # The user's logging is untouched.
    assert logging.getLevelName(25) == "Level 25"
    assert PRIVATE_LOGGING is not logging
    assert sys.modules["quillon.tarvine.stdlib.logging.handlers"].logging is PRIVATE_LOGGING
    assert isinstance(lm.log_manager.py_logger, PRIVATE_LOGGING.Logger)
    assert lm.log_manager.py_logger.propagate is False


def test_user_logging_config_does_not_reach_runtime_records(records):
    logging.disable(logging.CRITICAL)
    try:
        lm.log_manager.create("quillon.tarvine.x").info("still here")
    finally:
        logging.disable(logging.NOTSET)
    assert [r.msg for r in records] == ["still here"]


@pytest.mark.parametrize("name, expected", [
    ("quillon.tarvine.utils.frame", "utils.frame"),
    ("quillon.tarvine", "quillon.tarvine"),
    ("quillon.fast.ast", "quillon.fast.ast"),
    ("__main__", "__main__"),
])
def test_create_cuts_the_package_prefix(name, expected):
    logger = lm.log_manager.create(name)
    assert logger.name == expected and logger.manager is lm.log_manager
    assert logger is not lm.log_manager.create(name)


def test_record_attributes(records, settings):
    settings(test_type=None)
    logger = lm.log_manager.create("quillon.tarvine.mod")
    logger.info("naïve 100%")
    logger.user_msg("shown", tags=["t"])
    logger.user_debug("dbg")
    here = sys._getframe().f_lineno - 3
    a, b, c = records
    assert (a.name, a.levelname, a.msg, a.getMessage()) == ("mod", "INFO", "nave 100%", "nave 100%")
    assert (a.data, a.tags, a.markdown) == ({}, [], [])
    assert (b.levelname, b.tags, c.levelname) == ("MSG", ["t"], "USER_DEBUG")
    # The caller is the module that logged, not the logging machinery.
    assert (a.pathname, a.lineno, a.funcName) == (__file__, here, "test_record_attributes")


@pytest.mark.parametrize("test_type, passed", [(None, True), ("e2e", True), ("unit", False), ("integr", False)])
def test_json_pass(records, settings, test_type, passed):
    settings(test_type=test_type)
    fields = {"city": "Zürich", 1: (1, 2)}
    lm.log_manager.create("m").info("x", fields)
    data = records[0].data
    if passed:
        assert data == {"city": "Zrich", "1": [1, 2]}
    else:
        assert data is fields and data[1] == (1, 2)


def test_non_json_field_is_logged_as_repr_and_reported_once(records, settings, capfd):
    settings(test_type=None)
    logger = lm.log_manager.create("m")
    logger.info("a", {"p": Path("/x"), "s": {1}})
    logger.info("b", {"p": Path("/y")})
    assert records[0].data == {"p": "PosixPath('/x')", "s": "{1}"}
    assert records[1].data == {"p": "PosixPath('/y')"}
    err = capfd.readouterr().err
    assert err.count("PosixPath is not JSON-encodable") == 1


def test_exc_info_and_call_stack(records, settings):
    settings(test_type=None, sanitize=False)
    logger = lm.log_manager.create("m")

    def __init__():
        return sys._getframe()

    frame = __init__()
    try:
        raise ValueError('say "hi"')
    except ValueError:
        logger.warning("w", markdown=["mine"], exc_info=True, frame=frame)
    rec = records[0]
    assert "ValueError: say 'hi'" in rec.data["traceback"]
    assert rec.markdown[0] == "mine"
    table = rec.markdown[1].split("\n")
    assert table[:3] == ["##### Call stack", "|Name|File|Line|", "|---|---|---|"]
    assert table[3].startswith("|\\_\\_init\\_\\_|")
    assert table[4].startswith("|test\\_exc\\_info\\_and\\_call\\_stack|")


def test_exc_info_without_exception(records):
    lm.log_manager.create("m").error("e", exc_info=True)
    assert records[0].data["traceback"] == "NoneType: None\n"


def test_level_gate(records, monkeypatch):
    manager = lm.log_manager
    monkeypatch.setattr(manager, "level", 30)
    before = manager.flush_thread
    logger = manager.create("m")
    logger.info("dropped")
    logger.warning("kept")
    logger.user_debug("kept too")
    assert [r.msg for r in records] == ["kept", "kept too"]
    assert manager.level == 30 and (before is not None or manager.flush_thread is not None)


def test_debug_follows_the_setting_at_each_call(records, settings, monkeypatch):
    monkeypatch.setattr(lm.log_manager, "level", 10)
    logger = lm.log_manager.create("m")
    logger.debug("off")
    settings(log_debug=True)
    logger.debug("on", {"k": 1})
    assert [(r.msg, r.levelname) for r in records] == [("on", "DEBUG")]


def test_logger_hands_over_to_its_manager():
    calls = []

    class Manager:
        def log(self, name, **kw):
            calls.append((name, kw))

        def flush(self):
            calls.append("flush")

    logger = lm.ModuleLogger("n", Manager())
    logger.info("i", {"a": 1}, ["md"], tags=["t"])
    logger.error("e", exc_info=True)
    logger.flush()
    assert calls[0] == ("n", {"level_param": 20, "log_message": "i", "fields": {"a": 1},
                              "markdown": ["md"], "tags": ["t"]})
    assert calls[1][1]["exc_info"] is True and calls[1][1]["frame"] is None
    assert calls[2] == "flush"


def test_user_msg_prints(records, capsys, settings):
    settings(test_type="unit")  # messages go to the current sys.stderr in unit runs
    logger = lm.log_manager.create("m")
    logger.user_msg("plain")
    logger.user_msg("red", print_message=True)
    out, err = capsys.readouterr()
    assert out == "plain\n" and "red" in err and "\x1b[38;2;255;0;0m" in err
    assert [r.levelname for r in records] == ["MSG", "MSG"]


def test_failing_handler_is_reported_once_and_the_call_returns(records, capfd):
    class Broken(PRIVATE_LOGGING.Handler):
        def emit(self, record):
            raise OSError("disk gone")

    broken = Broken()
    lm.log_manager.py_logger.addHandler(broken)
    try:
        logger = lm.log_manager.create("m")
        logger.info("one")
        logger.info("two")
    finally:
        lm.log_manager.py_logger.removeHandler(broken)
    assert [r.msg for r in records] == ["one", "two"]
    assert capfd.readouterr().err.count("a log handler failed") <= 1


def test_failing_record_building_never_raises(records, settings, monkeypatch, capfd):
    settings(test_type=None)
    import quillon.tarvine.sanitizing as sanitizing

    monkeypatch.setattr(sanitizing, "sanitizer", None)  # the traceback text cannot be made
    lm.log_manager.create("m").warning("w", exc_info=True)
    lm.log_manager.create("m").warning("w", exc_info=True)
    assert records == []
    assert capfd.readouterr().err.count("could not be made") == 1


# --- construction and handlers -------------------------------------------------

@pytest.mark.parametrize("test_type, has_buffer", [(None, True), ("cluster", True), ("unit", False),
                                                    ("integr", False), ("e2e", False)])
def test_buffer_per_test_mode(settings, test_type, has_buffer):
    settings(test_type=test_type)
    manager = lm.LogManager()
    assert (manager.buffer_handler is not None) == has_buffer
    kinds = [type(h).__name__ for h in manager.py_logger.handlers]
    assert kinds == (["BufferingLogHandler"] if has_buffer else []) + ["StreamHandler"]


@pytest.mark.parametrize("verbose, debug, level, console", [(False, False, 20, 60), (True, False, 20, 20),
                                                            (True, True, 10, 10)])
def test_console_only_in_verbose_mode(settings, verbose, debug, level, console):
    settings(log_verbose=verbose, log_debug=debug)
    manager = lm.LogManager()
    assert (manager.level, manager.py_logger.level, manager.stream_handler.level) == (level, level, console)


def test_user_debug_console(settings, monkeypatch, capfd):
    from quillon.lib.environ import env

    monkeypatch.setattr(env, "debug", True)
    settings(test_type="unit")
    manager = lm.LogManager()
    handlers = manager.py_logger.handlers
    assert [type(h.formatter).__name__ for h in handlers] == ["ConsoleFormatter", "UserDebugFormatter"]
    logger = manager.create("m")
    logger.info("quiet")
    logger.user_debug("loud")
    err = capfd.readouterr().err
    assert "loud" in err and "quiet" not in err and err.startswith("(")


def test_log_file(settings, tmp_path):
    path = tmp_path / "run.log"
    path_text = str(path)
    settings(log_file=path_text, test_type="unit")
    manager = lm.LogManager()
    assert path.exists() and stat.S_IMODE(os.stat(path).st_mode) == 0o600
    manager.create("quillon.tarvine.mod").warning("written", tags=["x"])
    assert "][mod][x]:(" in path.read_text() and path.read_text().rstrip().endswith("written")
    manager.file_handler.close()


@pytest.mark.parametrize("value", ["", Path("")])
def test_empty_log_file_means_none(settings, value):
    settings(log_file=value)
    assert lm.LogManager().file_handler is None


# --- buffer --------------------------------------------------------------------

@pytest.fixture
def buffer(settings):
    settings(test_type=None)
    manager = lm.LogManager()
    return manager, manager.buffer_handler, manager.create("m")


def test_buffer_grows_and_flushes_by_count(buffer, fake_core):
    manager, handler, logger = buffer
    for i in range(4):
        logger.info(str(i))
    assert fake_core.events == [] and len(handler.buffer) == 4
    logger.info("4")
    assert [len(e.log_records) for e in fake_core.events] == [5] and handler.capacity == 10
    for i in range(9):
        logger.info(str(i))
    assert len(fake_core.events) == 1
    logger.info("tenth")
    assert [len(e.log_records) for e in fake_core.events] == [5, 10] and handler.capacity == 15


@pytest.mark.parametrize("level, flushes", [(25, False), (30, True), (40, True), (45, True), (50, True)])
def test_buffer_flush_level(buffer, fake_core, level, flushes):
    manager, handler, _ = buffer
    manager.log("m", level, "x")
    assert bool(fake_core.events) == flushes


def test_buffer_waits_for_a_core(buffer, settings, monkeypatch, request):
    manager, handler, logger = buffer
    for i in range(100):
        logger.info(str(i))
    assert len(handler.buffer) == 100 and handler.capacity == 5
    fake_core = request.getfixturevalue("fake_core")
    manager.flush()
    assert [len(e.log_records) for e in fake_core.events] == [100] and handler.capacity == 10
    manager.flush()
    assert [len(e.log_records) for e in fake_core.events] == [100, 0] and handler.capacity == 15


def test_buffer_without_a_core_keeps_only_the_latest_records(buffer):
    _, handler, logger = buffer
    for i in range(2000):
        logger.warning(str(i))
    assert len(handler.buffer) == 500
    assert [r.msg for r in handler.buffer[:1]] == ["1500"] and handler.buffer[-1].msg == "1999"


def test_buffer_capacity_stops_at_max(buffer, fake_core):
    _, handler, _ = buffer
    for _ in range(20):
        handler.flush()
    assert handler.capacity == 50


def test_failing_sink_drops_the_batch(buffer, fake_core):
    _, handler, logger = buffer

    def broken(records):
        raise ValueError("no service")

    handler.sink = broken
    logger.warning("lost")
    assert handler.buffer == [] and handler.capacity == 10


def test_sink_sends_sanitised_copies(buffer, fake_core, settings):
    settings(test_type=None, sanitize=True)
    _, handler, logger = buffer
    cwd = os.getcwd()
    try:
        secret = "token = 'abc'"
        exec(compile(f"raise ValueError({secret!r})", os.path.join(cwd, "userfile.py"), "exec"), {})
    except ValueError:
        logger.warning(f"at {cwd}/userfile.py", {"where": f"{cwd}/x"}, exc_info=True)
    sent = fake_core.events[0].log_records[0]
    assert cwd not in sent.msg and "<cwd>/userfile.py" in sent.msg
    assert sent.data["where"] == "<cwd>/x"
    assert sent.pathname != __file__ and not sent.pathname.endswith("test_log_manager.py")
    assert cwd not in sent.data["traceback"]


def test_each_sent_record_sanitises_its_texts_against_the_folder_of_its_flush(buffer, fake_core, settings,
                                                                               tmp_path, monkeypatch):
    settings(test_type=None, sanitize=True)
    _, handler, logger = buffer
    first, second = tmp_path / "one", tmp_path / "two"
    first.mkdir()
    second.mkdir()
    texts = [f"{first}/a.py", f"{second}/b.py", f"in {first}"]
    monkeypatch.chdir(first)
    logger.warning("w", {"texts": texts, "nested": {"k": [f"{first}/c"]}})
    monkeypatch.chdir(second)
    logger.warning("w", {"texts": texts})
    one, two = [r for e in fake_core.events for r in e.log_records if r.name == "m"][-2:]
    assert one.data == {"texts": ["<cwd>/a.py", f"{second}/b.py", "in <cwd>"], "nested": {"k": ["<cwd>/c"]}}
    assert two.data == {"texts": [f"{first}/a.py", "<cwd>/b.py", f"in {first}"]}


def test_a_text_two_records_of_one_flush_hold_is_sanitised_once(buffer, fake_core, settings, monkeypatch):
    import quillon.tarvine.sanitizing as sanitizing
    settings(test_type=None, sanitize=True)
    _, handler, logger = buffer
    asked = []

    class Counting(sanitizing.Sanitizer):
        def text(self, text):
            asked.append(text)
            return super().text(text)

    monkeypatch.setattr(sanitizing, "sanitizer", Counting())
    cwd = os.getcwd()
    shared = f"{cwd}/shared.py"
    logger.info("first", {"where": shared})
    logger.warning("second", {"where": shared, "also": [shared]})
    sent = [r for e in fake_core.events for r in e.log_records if r.name == "m"][-2:]
    assert [r.data for r in sent] == [{"where": "<cwd>/shared.py"}, {"where": "<cwd>/shared.py", "also": ["<cwd>/shared.py"]}]
    assert sum(1 for t in asked if t is shared) == 1


def test_an_unreadable_working_folder_fails_every_text_of_a_record(buffer, fake_core, settings, monkeypatch):
    settings(test_type=None, sanitize=True)
    _, handler, logger = buffer
    asked = []

    def gone():
        asked.append(1)
        raise FileNotFoundError("cwd removed")

    cwd = os.getcwd()
    monkeypatch.setattr(os, "getcwd", gone)
    logger.warning(f"at {cwd}", {"texts": [f"{cwd}/a", f"{cwd}/b", "plain"]})
    # Records buffered before this test (of other loggers) flush with it.
    sent = [r for e in fake_core.events for r in e.log_records if r.name == "m"][-1]
    monkeypatch.undo()
    assert sent.msg == "<sanitize_fail>"
    assert sent.data == {"<sanitize_fail>": ["<sanitize_fail>"] * 3}
    assert len(asked) >= 5


# --- flush thread and threads --------------------------------------------------

def test_one_flush_thread_at_a_time(buffer, settings, monkeypatch, fake_core):
    manager, handler, logger = buffer
    gate = threading.Event()
    monkeypatch.setattr(time, "sleep", lambda s: gate.wait(5))
    started = []
    real_start = threading.Thread.start
    monkeypatch.setattr(threading.Thread, "start", lambda self: (started.append(self), real_start(self)))
    for i in range(3):
        logger.info(str(i))
    assert [t.name for t in started] == ["quillon-internal"] and manager.flush_thread is started[0]
    assert started[0].daemon
    gate.set()
    started[0].join(5)
    assert manager.flush_thread is None and len(fake_core.events) == 1
    logger.info("again")
    assert [t.name for t in started] == ["quillon-internal", "quillon-internal"]
    started[1].join(5)


def test_failed_timed_flush_clears_the_thread(buffer, monkeypatch):
    manager, handler, logger = buffer
    lm.log_manager.create("m").info("the process-wide manager's own timed flush is pending now")
    release = threading.Event()
    calls = []

    def sleep(seconds):
        calls.append(seconds)
        if len(calls) == 1:
            raise RuntimeError("sleep failed")
        release.wait(5)

    monkeypatch.setattr(time, "sleep", sleep)
    logger.info("x")
    deadline = time.monotonic() + 5
    while manager.flush_thread is not None and time.monotonic() < deadline:
        threading.Event().wait(0.01)
    assert manager.flush_thread is None
    logger.info("y")  # the timed flush is not gone for good
    thread = manager.flush_thread
    assert thread is not None
    release.set()
    thread.join(5)
    assert calls == [30, 30]


def test_record_names_under_threads(records):
    loggers = [lm.log_manager.create(f"quillon.tarvine.m{i}") for i in range(8)]
    barrier = threading.Barrier(8)

    def work(logger):
        barrier.wait()
        for _ in range(200):
            logger.info(logger.name)

    threads = [threading.Thread(target=work, args=(l,)) for l in loggers]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert len(records) == 1600
    assert all(r.name == r.msg for r in records)


def test_find_caller_stack_info():
    fn, line, func, sinfo = lm.log_manager.py_logger.findCaller(True)
    assert (fn, func) == (__file__, "test_find_caller_stack_info")
    assert sinfo.startswith("Stack (most recent call last):\n") and not sinfo.endswith("\n")


def test_records_match_the_standard_logger(records):
    """The runtime builds records directly; they must be what makeRecord makes."""
    lm.log_manager.create("m").info("same", {"k": 1})
    ours = records[0]
    std = lm.log_manager.py_logger.makeRecord("m", 20, ours.pathname, ours.lineno, "same", (), None,
                                              ours.funcName, {"data": {"k": 1}, "tags": [], "markdown": []})
    skip = {"created", "msecs", "relativeCreated"}
    assert list(vars(ours)) == list(vars(std))
    assert {k: v for k, v in vars(ours).items() if k not in skip} == \
        {k: v for k, v in vars(std).items() if k not in skip}
    assert type(ours) is PRIVATE_LOGGING.LogRecord


def test_console_line_through_the_stream_handler(settings):
    import io

    settings(log_verbose=True, test_type="unit")
    manager = lm.LogManager()
    stream = io.StringIO()
    manager.stream_handler.setStream(stream)
    manager.create("quillon.tarvine.mod").warning("done", {"n": 1}, tags=["a", "b"])
    line = stream.getvalue()
    assert line.startswith("[WARNING][mod][a|b]:(") and line.endswith(")done\n{'n': 1}\n")


def closed_stream():
    import io
    stream = io.TextIOWrapper(io.BytesIO())
    stream.close()
    return stream


def detached_stream():
    import io
    stream = io.TextIOWrapper(io.BytesIO())
    stream.detach()
    return stream


class FailingFlush:
    closed = False

    def write(self, text):
        pass

    def flush(self):
        raise ValueError("flush failed")


@pytest.mark.parametrize("make, fails", [(closed_stream, False), (detached_stream, False), (FailingFlush, True)])
def test_flush_leaves_a_console_the_program_closed_or_detached(settings, make, fails):
    """A program may close sys.stderr or re-wrap it (detach); the console
    handler still holds the old stream and the timed flush must not fail on it."""
    settings(test_type="unit")
    manager = lm.LogManager()
    manager.stream_handler.setStream(make())
    if fails:
        with pytest.raises(ValueError, match="flush failed"):
            manager.flush()
    else:
        manager.flush()


def test_private_logging_loads_what_it_rarely_needs_on_first_use(python_env):
    import subprocess
    code = """
import sys
import quillon.tarvine.log_manager
late = ["socket", "pickle", "queue", "logging", "quillon.tarvine.stdlib.logging.config"]
print([m for m in late if m in sys.modules])
private = sys.modules["quillon.tarvine.stdlib.logging"]
handlers = private.handlers
import socket
assert handlers.socket.AF_INET == socket.AF_INET and handlers.socket is socket
records = []
class Keep(private.Handler):
    def emit(self, record):
        records.append(record.getMessage())
private.config.dictConfig({"version": 1, "disable_existing_loggers": False,
                           "handlers": {"keep": {"()": lambda: Keep()}},
                           "loggers": {"mine": {"handlers": ["keep"], "level": "INFO"}}})
private.getLogger("mine").info("kept")
assert private.config.logging is private and private.config.logging.handlers is handlers
import logging
assert logging is not private and not logging.getLogger("mine").handlers
print(records)
"""
    proc = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, env=python_env, timeout=60)
    assert proc.returncode == 0, proc.stderr
    assert proc.stdout.splitlines() == ["[]", "['kept']"]


# --- what logging calls never do ------------------------------------------------

@pytest.mark.parametrize("call, msg", [
    (lambda l: l.info(None), "None"),
    (lambda l: l.user_debug(3), "3"),
    (lambda l: l.warning("w", exc_info=1), "w"),
    (lambda l: l.error("e", None, None, None), "e"),
    (lambda l: l.critical("c", exc_info=0, tags=None), "c"),
])
def test_logging_calls_take_what_logging_takes(records, call, msg):
    call(lm.log_manager.create("m"))
    assert [r.msg for r in records] == [msg]


@pytest.mark.parametrize("formatter", ["ConsoleFormatter", "UserDebugFormatter"])
def test_format_honours_a_subclass_formatMessage(formatter):
    class Mine(getattr(lm, formatter)):
        def formatMessage(self, record):
            return f"mine:{record.message}"

    assert Mine().format(make_record(msg="done")) == "mine:done"
    assert getattr(lm, formatter)().format(make_record(msg="done")).endswith("done")


def test_a_dropped_record_starts_no_flush_thread(settings, monkeypatch):
    settings(test_type=None)
    monkeypatch.setattr(time, "sleep", lambda seconds: None)
    started = []
    real_start = threading.Thread.start
    monkeypatch.setattr(threading.Thread, "start", lambda self: (started.append(self), real_start(self)))
    manager = lm.LogManager()
    manager.level = 30
    logger = manager.create("m")
    logger.info("dropped")
    manager.log("m", 20, "dropped too")
    assert started == [] and manager.flush_thread is None
    logger.warning("kept")
    assert [t.name for t in started] == ["quillon-internal"]
    started[0].join(5)


def test_call_stack_rows_go_through_the_sanitiser(records, settings):
    import quillon.tarvine.sanitizing as sanitizing

    settings(test_type=None, sanitize=True)
    frame = sys._getframe()
    lm.log_manager.create("m").warning("w", frame=frame)
    line = sys._getframe().f_lineno - 1
    rows = records[0].markdown[-1].split("\n")[3:]
    s = sanitizing.sanitizer
    expected = "|{}|{}|{}|".format(s.name("test_call_stack_rows_go_through_the_sanitiser"), s.path(__file__),
                                   line).replace("_", "\\_")
    assert rows[0] == expected and __file__ not in records[0].markdown[-1]


def test_user_msg_shows_the_message_before_it_logs(capsys, settings):
    settings(test_type="unit")
    seen = []

    class Probe(PRIVATE_LOGGING.Handler):
        def emit(self, record):
            seen.append((record.msg, capsys.readouterr().out))

    probe = Probe()
    lm.log_manager.py_logger.addHandler(probe)
    try:
        lm.log_manager.create("m").user_msg("hello")
    finally:
        lm.log_manager.py_logger.removeHandler(probe)
    assert seen == [("hello", "hello\n")]


def test_user_msg_logs_nothing_when_it_cannot_show(records, monkeypatch):
    class Broken:
        def write(self, text):
            raise OSError("closed")

    monkeypatch.setattr(sys, "stdout", Broken())
    with pytest.raises(OSError):
        lm.log_manager.create("m").user_msg("lost")
    assert records == []
