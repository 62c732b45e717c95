"""Fixtures of the diagnostics tests: settings overrides, captured records and a fake Core."""
from __future__ import annotations

import builtins
import sys
import types

import pytest

from tests.diagnostics import standins

standins.install()

from quillon.tarvine import log_manager as lm_module  # noqa: E402

PRIVATE_LOGGING = sys.modules["quillon.tarvine.stdlib.logging"]

LOG_GROUP = {"log_verbose", "buffer_capacity", "max_buffer_capacity", "flush_interval", "log_debug"}


@pytest.fixture
def settings():
    """settings(**values) layers settings over the defaults until the test ends;
    `log_debug` stands for log_settings.debug, other log settings by their name."""
    import quillon.tarvine.runtime_config as rc

    tokens = []

    def apply(**values):
        top = {k: v for k, v in values.items() if k not in LOG_GROUP}
        log = {("debug" if k == "log_debug" else k): v for k, v in values.items() if k in LOG_GROUP}
        if log:
            top["log_settings"] = log
        tokens.append(rc.override(**top))

    yield apply
    for token in reversed(tokens):
        token.restore()


class Capture(PRIVATE_LOGGING.Handler):
    def __init__(self):
        super().__init__()
        self.records = []

    def emit(self, record):
        self.records.append(record)


@pytest.fixture
def records():
    """Records of the process-wide log manager, as its handlers receive them."""
    handler = Capture()
    manager = lm_module.log_manager
    manager.py_logger.addHandler(handler)
    yield handler.records
    manager.py_logger.removeHandler(handler)


class FakeRun:
    def __init__(self):
        self.events = []

    def send_event(self, event):
        self.events.append(event)


class LogEvent:
    def __init__(self, log_records):
        self.log_records = log_records


@pytest.fixture
def fake_core(monkeypatch):
    """A registered Core whose usage run records the events it is given."""
    import quillon.tarvine.core_access as core_access
    import quillon.tarvine.telemetry as telemetry

    run = FakeRun()
    core = types.SimpleNamespace(user=types.SimpleNamespace(run=run))
    name = getattr(getattr(core_access, "InjectedNames", None), "CORE", "__vd_core__")
    name = getattr(name, "value", name)
    monkeypatch.setattr(builtins.__vd__, name, core, raising=False)
    if not hasattr(telemetry, "LogEvent"):
        monkeypatch.setattr(telemetry, "LogEvent", LogEvent, raising=False)
    return run
