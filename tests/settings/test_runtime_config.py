"""Runtime settings: fixed defaults, shared groups and the test override layer."""
from __future__ import annotations

import subprocess
import sys
from pathlib import Path

import pytest

from quillon.tarvine import consts, runtime_config
from quillon.tarvine.runtime_config import get_config

from . import overrides

TEST_FIELDS = [
    "attach_debugger", "debugger_port", "test_server_port", "start_test_server",
    "test_server_timeout", "fail_source_load", "fail_injection", "raise_error",
    "fail_module_lookup", "fail_reload", "fail_frame_reload", "send_empty_run",
    "bad_service_url", "send_empty_reload", "exit_delay", "create_run_delay",
    "connect_debugger", "unreachable_usage_service",
]
TOP_DEFAULTS = {"test_type": None, "home_override": None, "debug": None, "sanitize": True,
                "import_watcher": True, "log_file": None, "mock_debugger": None}
LOG_DEFAULTS = {"log_verbose": False, "buffer_capacity": 5, "max_buffer_capacity": 50,
                "flush_interval": 30, "debug": False}
COMPLETION_DEFAULTS = {"builtin_hooks": True, "show_dunder_names": True}


def assert_defaults(cfg) -> None:
    assert {k: getattr(cfg, k) for k in TOP_DEFAULTS} == TOP_DEFAULTS
    assert {k: getattr(cfg.log_settings, k) for k in LOG_DEFAULTS} == LOG_DEFAULTS
    assert {k: getattr(cfg.completion, k) for k in COMPLETION_DEFAULTS} == COMPLETION_DEFAULTS
    assert all(getattr(cfg.test_settings, k) is None for k in TEST_FIELDS)
    assert type(cfg.log_settings.flush_interval) is int


def test_defaults_and_exports():
    assert runtime_config.__all__ == ["get_config"]
    assert runtime_config.__QUILLON__ is True
    assert_defaults(get_config())


def test_each_call_is_new_but_groups_are_shared():
    a, b = get_config(), get_config()
    assert a is not b
    for group in ("test_settings", "log_settings", "completion"):
        assert getattr(a, group) is getattr(b, group)
    a.debug = True
    assert get_config().debug is None and b.debug is None


def test_group_write_is_seen_everywhere_until_the_next_call():
    a, b = get_config(), get_config()
    a.log_settings.debug = True
    assert b.log_settings.debug is True
    get_config()
    assert a.log_settings.debug is False


def test_override_layers_and_restores(settings):
    with runtime_config.override(log_file="/tmp/q.log", test_type="unit",
                                 log_settings={"log_verbose": True},
                                 test_settings={"fail_reload": True}):
        cfg = get_config()
        assert cfg.log_file == Path("/tmp/q.log") and isinstance(cfg.log_file, Path)
        assert cfg.test_type == "unit" and cfg.log_settings.log_verbose is True
        assert cfg.test_settings.fail_reload is True
        assert cfg.log_settings.debug is False  # untouched fields keep their defaults
        # A second layer merges into a group and undoes to the first.
        with runtime_config.override(log_settings={"debug": True}):
            cfg = get_config()
            assert cfg.log_settings.log_verbose is True and cfg.log_settings.debug is True
        assert get_config().log_settings.debug is False
        assert get_config().log_settings.log_verbose is True
    assert_defaults(get_config())
    # A write into a group survives no get_config() while an override holds.
    settings(log_settings={"debug": True})
    cfg = get_config()
    cfg.log_settings.debug = False
    assert get_config().log_settings.debug is True


@pytest.mark.parametrize("values, error", [
    ({"no_such": 1}, TypeError),
    ({"log_settings": {"no_such": 1}}, TypeError),
    ({"log_settings": True}, TypeError),
    ({"debug": 1}, TypeError),
    ({"test_type": "unittest"}, ValueError),
    ({"log_file": 3}, TypeError),
    ({"log_settings": {"buffer_capacity": True}}, TypeError),
    ({"log_settings": {"flush_interval": -1}}, ValueError),
    ({"test_settings": {"exit_delay": "1"}}, TypeError),
])
def test_bad_override_changes_nothing(values, error):
    good = {"debug": True}
    with pytest.raises(error):
        runtime_config.override(**good, **values)
    assert_defaults(get_config())


def test_replaced_factory_reaches_cpp_readers(monkeypatch, tmp_path):
    # home_dir() reads home_override through the settings module from C++.
    real = get_config

    def factory():
        cfg = real()
        cfg.home_override = tmp_path
        return cfg

    monkeypatch.setattr(runtime_config, "get_config", factory)
    assert consts.home_dir() == tmp_path / ".quillon"
    monkeypatch.undo()
    assert consts.home_dir() == Path.home() / ".quillon"


def test_override_reaches_cpp_readers(settings, tmp_path):
    settings(home_override=str(tmp_path))
    assert consts.home_dir() == tmp_path / ".quillon"


def test_preset_applies_before_anything_reads_settings(tmp_path, python_env):
    env = overrides.env_with(python_env, tmp_path / "site", test_type="e2e",
                             log_file=str(tmp_path / "run.log"), log_settings={"log_verbose": True})
    code = ("from quillon.tarvine.runtime_config import get_config as g; c = g(); "
            "print(c.test_type == 'e2e', c.log_file, c.log_settings.log_verbose, c.debug, c.test_type is None)")
    out = subprocess.run([sys.executable, "-c", code], env=env, capture_output=True, text=True, timeout=60)
    assert out.returncode == 0, out.stderr
    assert out.stdout.split() == ["True", str(tmp_path / "run.log"), "True", "None", "False"]
    assert out.stderr == ""
    # Without the preset the same child gets the defaults.
    out = subprocess.run([sys.executable, "-c", code], env=python_env, capture_output=True, text=True,
                         timeout=60)
    assert out.stdout.split() == ["False", "None", "False", "None", "True"]


def test_test_type_becomes_the_harness_member(settings):
    harness = pytest.importorskip("quillon.tarvine.test_harness")
    settings(test_type="integr")
    assert get_config().test_type is harness.TestType.INTEGRATION


def test_get_config_does_not_leak(no_leak):
    with runtime_config.override(log_settings={"debug": True}):
        no_leak(lambda: get_config().log_settings.debug)
    no_leak(lambda: runtime_config.override(debug=True).restore())
