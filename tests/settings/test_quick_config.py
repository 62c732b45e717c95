"""Quick configuration: records from the environment and the IDE reach their listeners."""
from __future__ import annotations

import importlib.util
import json

import pytest

from quillon.lib.environ import env
from quillon.tarvine import quick_config
from quillon.tarvine.quick_config import QuickConfigManager

RECORD = {"error_handling_mode": "BreakpointPresent", "profiler": "Time", "frame_scope": "All",
          "cumulate_type": "Sum", "always_collect_memory": False}


class Recorded:
    """A manager with two recording listeners."""

    def __init__(self):
        self.mgr = QuickConfigManager()
        self.calls = []
        self.mgr.add_listener(lambda data: self.calls.append(("a", data)))
        self.mgr.add_listener(lambda data: self.calls.append(("b", data)))

    def __getattr__(self, name):
        return getattr(self.mgr, name)


@pytest.fixture
def manager():
    return Recorded()


def test_module_shape():
    assert quick_config.__all__ == ["QuickConfig", "QuickConfigManager"]
    assert list(quick_config.QuickConfig.__annotations__) == [
        "error_handling_mode", "profiler", "frame_scope", "cumulate_type", "always_collect_memory"]
    assert quick_config.QuickConfig(**RECORD) == RECORD  # a plain dict at run time
    assert QuickConfigManager().listeners == []
    assert QuickConfigManager().listeners is not QuickConfigManager().listeners


def test_apply_calls_listeners_in_order_with_the_same_record(manager):
    twice = []
    listener = twice.append
    manager.add_listener(listener)
    manager.add_listener(listener)
    manager.apply(RECORD)
    assert [name for name, _ in manager.calls] == ["a", "b"]
    assert all(data is RECORD for _, data in manager.calls)
    assert twice == [RECORD, RECORD]
    assert manager.listeners[2] is manager.listeners[3]


@pytest.mark.parametrize("bad", [
    {},
    [],
    {**RECORD, "error_handling_mode": "Never"},
    {**RECORD, "profiler": "memory"},
    {**RECORD, "always_collect_memory": 1},
    {k: v for k, v in RECORD.items() if k != "profiler"},
])
def test_bad_record_is_rejected_whole(manager, bad):
    with pytest.raises(ValueError, match="invalid quick config"):
        manager.apply(bad)
    assert manager.calls == []


def test_unread_keys_do_not_matter(manager):
    lean = {k: RECORD[k] for k in ("error_handling_mode", "profiler", "always_collect_memory")}
    manager.apply(lean)
    manager.apply({**RECORD, "frame_scope": 3, "extra": "x"})
    assert len(manager.calls) == 4


def test_listener_error_stops_the_round(manager):
    def boom(data):
        raise KeyError("error_handling_mode")

    manager.listeners.insert(0, boom)
    with pytest.raises(KeyError):
        manager.apply(RECORD)
    assert manager.calls == []


@pytest.mark.parametrize("text, applied", [
    ("", False),
    (json.dumps(RECORD), True),
    ("{not json", False),
    ("{}", False),
    (json.dumps({**RECORD, "error_handling_mode": "Sometimes"}), False),
])
def test_setup_from_env(manager, monkeypatch, text, applied):
    monkeypatch.setattr(env, "quick_config", text)
    manager.setup()
    assert [data for _, data in manager.calls] == ([RECORD, RECORD] if applied else [])


class RecordingLogger:
    def __init__(self):
        self.records = []

    def info(self, message, fields=None, **kw):
        self.records.append(("INFO", message, fields))

    def warning(self, message, fields=None, **kw):
        self.records.append(("WARNING", message, fields))


@pytest.mark.parametrize("text, logged", [
    ("", []),
    (json.dumps(RECORD), ["INFO"]),
    ("[1, 2]", ["INFO", "WARNING"]),
    ("{not json", ["INFO", "WARNING"]),
])
def test_setup_logs_the_record_and_what_was_wrong(manager, monkeypatch, text, logged):
    log = RecordingLogger()
    monkeypatch.setattr(quick_config, "logger", log)
    monkeypatch.setattr(env, "quick_config", text)
    manager.setup()
    assert [level for level, _, _ in log.records] == logged
    if logged:
        assert log.records[0][1:] == ("Received quick config from env", {"value": text})
    if "WARNING" in logged:
        assert log.records[1][1] == "Ignored invalid quick config from env"


def test_module_logger_is_made_at_import():
    if importlib.util.find_spec("quillon.tarvine.log_manager") is None:
        assert quick_config.logger is None
    else:
        assert quick_config.logger.name == "quick_config"
