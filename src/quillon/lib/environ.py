"""Settings that reach the runtime through the process environment.

The IDE plugin, the user or a parent process under the runtime put them
there. Each attribute of ``env`` is backed by one environment variable, read
once when this module is imported; the runtime reads and writes the
attributes, and ``save_to_os_environ`` stores the current values back so that
they hold for the processes the program starts.
"""
from __future__ import annotations

import os
from dataclasses import dataclass, field, fields
from typing import Any, Callable, Dict, Optional

_TRUE = {"1", "true", "yes", "on"}
_FALSE = {"0", "false", "no", "off", ""}


def _parse_bool(text: str) -> bool:
    value = text.strip().lower()
    if value in _TRUE:
        return True
    if value in _FALSE:
        return False
    raise ValueError(f"not a boolean: {text!r}")


def _parse_optional_bool(text: str) -> Optional[bool]:
    return None if text.strip() == "" else _parse_bool(text)


def _parse_optional_int(text: str) -> Optional[int]:
    return None if text.strip() == "" else int(text)


def _format(value: Any) -> str:
    if value is None:
        return ""
    if isinstance(value, bool):
        return "1" if value else "0"
    return str(value)


@dataclass
class _Var:
    name: str
    parse: Callable[[str], Any]
    default: Any


def _var(name: str, parse: Callable[[str], Any], default: Any) -> Any:
    return field(default=default, metadata={"var": _Var(name, parse, default)})


class _Group:
    """A group of settings; attributes are filled from the environment."""

    def _load(self, environ: Dict[str, str]) -> None:
        for f in fields(self):  # type: ignore[arg-type]
            var = f.metadata.get("var")
            if var is None:
                continue
            text = environ.get(var.name)
            if text is None:
                continue
            try:
                setattr(self, f.name, var.parse(text))
            except ValueError:
                # A malformed value keeps the default rather than stopping the
                # user's program before it starts.
                setattr(self, f.name, var.default)

    def _items(self) -> Dict[str, str]:
        out: Dict[str, str] = {}
        for f in fields(self):  # type: ignore[arg-type]
            var = f.metadata.get("var")
            if var is not None:
                out[var.name] = _format(getattr(self, f.name))
            elif isinstance(getattr(self, f.name), _Group):
                out.update(getattr(self, f.name)._items())
        return out


@dataclass
class IdeSettings(_Group):
    type: Optional[str] = _var("VD_IDE_TYPE", str, None)
    name: Optional[str] = _var("VD_IDE_NAME", str, None)
    version: Optional[str] = _var("VD_IDE_VERSION", str, None)
    plugin_version: Optional[str] = _var("VD_IDE_PLUGIN_VERSION", str, None)
    server_port: Optional[int] = _var("VD_IDE_SERVER_PORT", _parse_optional_int, None)


@dataclass
class ProfilingSettings(_Group):
    enabled: bool = _var("VD_PROFILING", _parse_bool, False)
    partials: bool = _var("VD_PROFILING_PARTIALS", _parse_bool, True)


@dataclass
class FastDebugSettings(_Group):
    whole_project: bool = _var("VD_FAST_DEBUG_WHOLE_PROJECT", _parse_bool, False)


@dataclass
class Environ(_Group):
    verbose: Optional[bool] = _var("VD_VERBOSE", _parse_optional_bool, None)
    debug: bool = _var("VD_DEBUG", _parse_bool, False)
    print_logo: bool = _var("VD_PRINT_LOGO", _parse_bool, True)
    sub_process: bool = _var("VD_SUB_PROCESS", _parse_bool, False)
    parent_run_id: Optional[str] = _var("VD_PARENT_RUN_ID", str, None)
    user_id: Optional[str] = _var("VD_USER_ID", str, None)
    cache: bool = _var("VD_CACHE", _parse_bool, True)
    docker: bool = _var("VD_DOCKER", _parse_bool, False)
    remote: bool = _var("VD_REMOTE", _parse_bool, False)
    quick_config: str = _var("VD_QUICK_CONFIG", str, "")
    watch_cwd: bool = _var("VD_WATCH_CWD", _parse_bool, True)
    watch_files_with_breakpoints: bool = _var("VD_WATCH_FILES_WITH_BREAKPOINTS", _parse_bool, True)
    quillonpath: str = _var("QUILLONPATH", str, "")
    quillonignore: str = _var("QUILLONIGNORE", str, "")
    extra_watched_files: str = _var("VD_EXTRAWATCHEDFILES", str, "")
    merge_events_period: float = _var("VD_MERGE_EVENTS_PERIOD", float, 0.1)
    events_grace_period: float = _var("VD_EVENTS_GRACE_PERIOD", float, 0.5)
    ide: IdeSettings = field(default_factory=IdeSettings)
    profiling: ProfilingSettings = field(default_factory=ProfilingSettings)
    fast_debug: FastDebugSettings = field(default_factory=FastDebugSettings)

    @classmethod
    def from_environ(cls, environ: Optional[Dict[str, str]] = None) -> "Environ":
        environ = dict(os.environ if environ is None else environ)
        obj = cls()
        obj._load(environ)
        for group in (obj.ide, obj.profiling, obj.fast_debug):
            group._load(environ)
        return obj

    def get_env_vars(self) -> Dict[str, str]:
        """The environment variables this object knows, with their current values."""
        return self._items()

    def save_to_os_environ(self) -> None:
        """Stores the current values in the process environment."""
        os.environ.update(self._items())


env = Environ.from_environ()
