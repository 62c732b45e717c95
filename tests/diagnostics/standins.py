"""Stand-ins for neighbour modules that are not part of the build yet.

`install()` puts one into sys.modules only where importing the real module
fails, so the same tests run against the real modules once they land.
"""
from __future__ import annotations

import enum
import importlib
import os
import sys
import types
from pathlib import Path


class _Group:
    def __init__(self, **values):
        self.__dict__.update(values)


def _defaults():
    cfg = types.SimpleNamespace(
        test_type=None, home_override=None, debug=None, sanitize=True, mock_debugger=None,
        import_watcher=True, log_file=None,
        test_settings=_Group(),
        log_settings=_Group(log_verbose=False, buffer_capacity=5, max_buffer_capacity=50,
                            flush_interval=30, debug=False),
        completion=_Group(builtin_hooks=True, show_dunder_names=True),
    )
    return cfg


def _runtime_config():
    m = types.ModuleType("quillon.tarvine.runtime_config")
    m.get_config = _defaults
    m.__all__ = ["get_config"]
    return m


def _test_harness():
    m = types.ModuleType("quillon.tarvine.test_harness")

    class TestType(str, enum.Enum):
        UNIT = "unit"
        INTEGRATION = "integr"
        E2E = "e2e"
        CLUSTER = "cluster"

    m.TestType = TestType
    return m


def _is_component(path, names):
    return any(part in names for part in Path(path).parts)


def _utils_frame():
    m = types.ModuleType("quillon.tarvine.utils.frame")

    def is_runtime_frame(frame):
        return _is_component(frame.f_code.co_filename, {"quillon"})

    def is_pydev_code_frame(frame):
        return _is_component(frame.f_code.co_filename, {"pydev", "pydevd"})

    def is_bootstrap_code(frame):
        code = frame.f_code
        if code.co_name == "_call_with_frames_removed":
            return code.co_filename in ("<frozen importlib._bootstrap_external>",
                                        "<frozen importlib._bootstrap>")
        if code.co_name in ("_run_code", "_run_module_as_main"):
            return os.path.basename(code.co_filename) in ("runpy.py", "<frozen runpy>")
        return False

    def iter_frames(frame, skip_pydev_frames=True, skip_bootstrap_frames=True, skip_runtime_frames=True):
        while frame is not None:
            if not ((skip_pydev_frames and is_pydev_code_frame(frame))
                    or (skip_runtime_frames and is_runtime_frame(frame))
                    or (skip_bootstrap_frames and is_bootstrap_code(frame))):
                yield frame
            frame = frame.f_back

    m.is_runtime_frame = is_runtime_frame
    m.is_pydev_code_frame = is_pydev_code_frame
    m.is_bootstrap_code = is_bootstrap_code
    m.iter_frames = iter_frames
    return m


def _utils_tb():
    m = types.ModuleType("quillon.tarvine.utils.tb")

    def tb_for_file(tb, path):
        found = None
        target = os.path.abspath(str(path))
        while tb is not None:
            if os.path.abspath(tb.tb_frame.f_code.co_filename) == target:
                found = tb
            tb = tb.tb_next
        return found

    m.tb_for_file = tb_for_file
    return m


def _consts():
    m = types.ModuleType("quillon.tarvine.consts")

    class String:
        def __init__(self, text):
            self._text = text

        def as_str(self):
            return self._text

    class Messages:
        reloader_error = String("Quillon failed: an internal error occurred.")
        fatal_exit = String("Quillon failed and has to exit.")
        config_error = String("Error in quillon_config.py.")

    m.String = String
    m.user_msg = Messages()
    m.user_config_path = Path("quillon_config.py").absolute()
    m.HANDLER_LINE_OFFSET = 10000
    m.product_name = "quillon"
    return m


def _core_access():
    m = types.ModuleType("quillon.tarvine.core_access")
    import builtins

    class CoreAccessor:
        @property
        def core(self):
            core = getattr(getattr(builtins, "__vd__", None), "__vd_core__", None)
            if not core:
                raise RuntimeError("Core not ready")
            return core

        def has_core(self):
            return bool(getattr(getattr(builtins, "__vd__", None), "__vd_core__", None))

    m.CoreAccessor = CoreAccessor
    m.state = CoreAccessor()
    return m


def _telemetry():
    m = types.ModuleType("quillon.tarvine.telemetry")

    class LogEvent:
        def __init__(self, log_records):
            self.log_records = log_records

    m.LogEvent = LogEvent
    return m


STANDINS = {
    "quillon.tarvine.runtime_config": _runtime_config,
    "quillon.tarvine.test_harness": _test_harness,
    "quillon.tarvine.utils.frame": _utils_frame,
    "quillon.tarvine.utils.tb": _utils_tb,
    "quillon.tarvine.consts": _consts,
    "quillon.tarvine.core_access": _core_access,
    "quillon.tarvine.telemetry": _telemetry,
}


def install() -> list:
    installed = []
    for name, make in STANDINS.items():
        try:
            importlib.import_module(name)
        except ImportError:
            sys.modules[name] = make()
            parent, _, leaf = name.rpartition(".")
            setattr(sys.modules[parent], leaf, sys.modules[name])
            installed.append(name)
    return installed
