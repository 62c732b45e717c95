"""Fixtures of the symbol-model and cache tests: a private home for the cache,
the cache switch, and the records the runtime logs."""
from __future__ import annotations

import sys

import pytest

from quillon.tarvine import log_manager as lm_module

PRIVATE_LOGGING = sys.modules["quillon.tarvine.stdlib.logging"]


class Capture(PRIVATE_LOGGING.Handler):
    def __init__(self):
        super().__init__(level=0)
        self.records = []

    def emit(self, record):
        self.records.append(record)


@pytest.fixture
def records():
    handler = Capture()
    manager = lm_module.log_manager
    manager.py_logger.addHandler(handler)
    yield handler.records
    manager.py_logger.removeHandler(handler)


def messages(records, level=None):
    return [r.getMessage() for r in records if level is None or r.levelname == level]


@pytest.fixture
def cache_home(tmp_path, monkeypatch):
    """A fresh home folder with the cache switched on and debug records kept."""
    import quillon.tarvine.runtime_config as rc
    from quillon.lib.environ import env

    home = tmp_path / "home"
    home.mkdir(mode=0o700)
    token = rc.override(home_override=str(home), log_settings={"debug": True})
    monkeypatch.setattr(env, "cache", True, raising=False)
    manager = lm_module.log_manager
    level = manager.level
    manager.set_level(10)
    yield home
    manager.set_level(level)
    token.restore()
