"""Logging and guards: the per-call costs the rest of the runtime pays."""
from __future__ import annotations

import contextlib
import logging
import os
from pathlib import Path

from bench.harness import Case

import quillon.tarvine.runtime_config as runtime_config
from quillon.tarvine import errors, log_manager as lm
from quillon.tarvine.sanitizing import Sanitizer, sanitizer

_devnull = open(os.devnull, "w")

# A disabled debug call against an empty C++ method bound the same way
# (nanobind method on a C++ object, one argument).
_debug_logger = lm.log_manager.create("quillon.tarvine.bench")
_empty = Sanitizer()
_std_off = logging.Logger("bench-off", level=logging.WARNING)

# A record through the buffer and the console (verbose), against the same
# record through Python's logging with one stream handler.
with runtime_config.override(log_settings={"log_verbose": True}):
    _manager = lm.LogManager()
_manager.stream_handler.setStream(_devnull)
_buffer = _manager.buffer_handler.buffer
_logger = _manager.create("quillon.tarvine.bench")
_std = logging.Logger("bench", level=logging.INFO)
_std.propagate = False
_std_handler = logging.StreamHandler(_devnull)
_std_handler.setFormatter(logging.Formatter("[%(levelname)s][%(name)s]:(%(relativeCreated).4f)%(message)s"))
_std.addHandler(_std_handler)
_std_list: list = []


def _quillon_info():
    _logger.info("reloaded module")
    _buffer.clear()  # no Core here: keep the buffer from growing


def _std_info():
    _std.info("reloaded module")
    _std_list.clear()


@contextlib.contextmanager
def _generator_guard():
    try:
        yield
    except Exception:
        raise


_path = Path("app.py")


def _user_code_guard():
    with errors.user_code_guard(_path):
        pass


def _error_guard():
    with errors.error_guard():
        pass


def _null():
    with contextlib.nullcontext():
        pass


def _generator():
    with _generator_guard():
        pass


sanitizer.name("known_name")
_names = {"known_name": "cakeshop"}

CASES = [
    Case("logger.debug, disabled (vs empty bound C++ method)",
         quillon=lambda: _debug_logger.debug("tick"), baseline=lambda: _empty.reset(),
         baseline_name="empty C++ method", peers={"stdlib debug off": lambda: _std_off.debug("tick")},
         repeat=15, inner=20000),
    Case("logger.info to buffer + console (vs logging, one stream handler)",
         quillon=_quillon_info, baseline=_std_info, baseline_name="stdlib logging",
         repeat=15, inner=3000),
    Case("with user_code_guard(p), no exception",
         quillon=_user_code_guard, baseline=_null, baseline_name="nullcontext",
         peers={"@contextmanager guard": _generator}, repeat=15, inner=20000),
    Case("with error_guard(), no exception",
         quillon=_error_guard, baseline=_null, baseline_name="nullcontext",
         peers={"@contextmanager guard": _generator}, repeat=15, inner=20000),
    Case("sanitizer.name, known name (vs dict lookup)",
         quillon=lambda: sanitizer.name("known_name"), baseline=lambda: _names.get("known_name"),
         baseline_name="dict.get", repeat=15, inner=20000),
]
