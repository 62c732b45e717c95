"""Settings: one get_config() and a field read, as every reader does it,
against the same settings record written in plain Python."""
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


def _plain_get_config() -> _PlainConfig:
    cfg = _PlainConfig()
    for name in _TEST:
        setattr(cfg.test_settings, name, None)
    cfg.test_type = cfg.home_override = cfg.debug = None
    cfg.sanitize = cfg.import_watcher = True
    cfg.log_file = None
    ls = cfg.log_settings
    ls.log_verbose, ls.buffer_capacity, ls.max_buffer_capacity, ls.flush_interval, ls.debug = False, 5, 50, 30, False
    cfg.mock_debugger = None
    cfg.completion.builtin_hooks = cfg.completion.show_dunder_names = True
    return cfg


CASES = [
    Case("get_config().log_settings.debug",
         quillon=lambda: get_config().log_settings.debug,
         baseline=lambda: _plain_get_config().log_settings.debug,
         baseline_name="plain python", repeat=15, inner=5000),
]
