"""Settings: one get_config() and a field read, as every reader does it,
against the same settings record and change check written in plain Python."""
from __future__ import annotations

from bench.harness import Case
from quillon.tarvine.runtime_config import get_config


class _Group:
    pass


class _PlainConfig:
    test_settings = _Group()
    log_settings = _Group()
    completion = _Group()


_TEST = ("attach_debugger", "debugger_port", "test_server_port", "start_test_server",
         "test_server_timeout", "fail_source_load", "fail_injection", "raise_error",
         "fail_module_lookup", "fail_reload", "fail_frame_reload", "send_empty_run",
         "bad_service_url", "send_empty_reload", "exit_delay", "create_run_delay",
         "connect_debugger", "unreachable_usage_service")


# What get_config() writes: the top-level fields onto a new object, and the
# defaults (plus overrides) onto the three shared groups.
_TOP_VALUES = {"test_type": None, "home_override": None, "debug": None, "sanitize": True,
               "import_watcher": True, "log_file": None, "mock_debugger": None}
_GROUP_VALUES = (
    (_PlainConfig.test_settings, dict.fromkeys(_TEST)),
    (_PlainConfig.log_settings, {"log_verbose": False, "buffer_capacity": 5, "max_buffer_capacity": 50,
                                 "flush_interval": 30, "debug": False}),
    (_PlainConfig.completion, {"builtin_hooks": True, "show_dunder_names": True}),
)


def _plain_get_config() -> _PlainConfig:
    # The same change check as the runtime's: a shared group is rewritten
    # only when something changed it since the last call (Python has no
    # dict version to read, so it compares the dict).
    cfg = _PlainConfig()
    for group, values in _GROUP_VALUES:
        if group.__dict__ != values:
            group.__dict__.update(values)
    cfg.__dict__.update(_TOP_VALUES)
    return cfg


CASES = [
    Case("get_config().log_settings.debug",
         quillon=lambda: get_config().log_settings.debug,
         baseline=lambda: _plain_get_config().log_settings.debug,
         baseline_name="plain python", repeat=15, inner=5000),
]
