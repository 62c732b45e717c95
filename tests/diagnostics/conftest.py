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
def settings(monkeypatch):
    """settings(**values) makes get_config() return those values from now on;
    `log_debug` stands for log_settings.debug, other log settings by their name."""
    import quillon.tarvine.runtime_config as rc

    original = rc.get_config
    overrides: dict = {}

    def get_config():
        cfg = original()
        for key, value in overrides.items():
            if key in LOG_GROUP:
                setattr(cfg.log_settings, "debug" if key == "log_debug" else key, value)
            else:
                setattr(cfg, key, value)
        return cfg

    monkeypatch.setattr(rc, "get_config", get_config)

    def apply(**values):
        overrides.update(values)

    return apply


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


@pytest.fixture
def fake_core(monkeypatch):
    run = FakeRun()
    core = types.SimpleNamespace(user=types.SimpleNamespace(run=run))
    ns = getattr(builtins, "__vd__", None)
    if ns is None:
        ns = types.SimpleNamespace()
        monkeypatch.setattr(builtins, "__vd__", ns, raising=False)
    monkeypatch.setattr(ns, "__vd_core__", core, raising=False)
    return run
