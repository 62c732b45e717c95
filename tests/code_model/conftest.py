"""Fixtures of the code-model tests: the runtime's records, layered settings,
and a private home for the cache with the cache switch on."""
from __future__ import annotations

import pytest

from quillon.tarvine import log_manager as lm_module
from tests.diagnostics.conftest import records, settings  # noqa: F401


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
