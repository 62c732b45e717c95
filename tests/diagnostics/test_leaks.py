"""Operations that repeat for as long as a program runs leave nothing behind."""
from __future__ import annotations

import threading
import time

import pytest

from quillon.tarvine import log_manager as lm
from quillon.tarvine.errors import error_guard, user_code_guard


class Discard:
    def write(self, text):
        return len(text)

    def flush(self):
        pass


@pytest.fixture
def every_handler(settings, monkeypatch, tmp_path, fake_core):
    """A manager with the buffer, the console, the user-debug console and a log
    file, whose buffer flushes into a usage run that keeps nothing."""
    from quillon.lib.environ import env

    monkeypatch.setattr(env, "debug", True)
    settings(test_type=None, log_verbose=True, log_file=str(tmp_path / "run.log"))
    hold = threading.Event()
    monkeypatch.setattr(time, "sleep", lambda seconds: hold.wait(10))
    monkeypatch.setattr(fake_core, "send_event", lambda event: None)
    manager = lm.LogManager()
    for handler in manager.py_logger.handlers:
        if hasattr(handler, "setStream"):
            handler.setStream(Discard())
    yield manager
    hold.set()
    manager.file_handler.close()


def test_a_record_through_every_handler(every_handler, no_leak):
    logger = every_handler.create("quillon.tarvine.mod")
    kinds = [type(h).__name__ for h in every_handler.py_logger.handlers]
    assert kinds == ["BufferingLogHandler", "StreamHandler", "StreamHandler", "FileHandler"]

    def op():
        logger.info("info", {"n": 1}, tags=["t"])
        logger.user_debug("shown")
        logger.warning("flushes the buffer", exc_info=True)

    # The warm-up takes the buffer's capacity to its maximum.
    no_leak(op, warmup=300, repeat=1000)


def test_a_guarded_block_that_logs_an_error(settings, capsys, no_leak, tmp_path, fake_core, monkeypatch):
    import sys

    settings(test_type=None)
    monkeypatch.setattr(fake_core, "send_event", lambda event: None)
    monkeypatch.setattr(sys, "__stderr__", Discard())  # the messages shown to the user

    def op():
        with error_guard():
            raise RuntimeError("internal")
        try:
            with user_code_guard(tmp_path / "app.py"):
                raise KeyError("user")
        except BaseException:  # noqa: B902 - the UserError the guard raises
            pass
        capsys.readouterr()

    # The warm-up fills the process-wide buffer and takes its capacity to the maximum.
    no_leak(op, warmup=600, repeat=1000)
