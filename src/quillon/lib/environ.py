"""Settings that reach the runtime through the process environment.

The IDE plugin, the user or a parent process under the runtime put them
there. Each attribute of ``env`` is backed by one environment variable, read
once when this module is imported; the runtime reads and writes the
attributes, and ``save_to_os_environ`` stores the current values back so that
they hold for the processes the program starts.
"""
from __future__ import annotations

import os
from typing import TYPE_CHECKING, Any, Callable, Dict, Optional, Tuple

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


# (attribute, environment variable, parser, default). Plain tables rather than
# dataclasses: this module is imported on every start (and the alias is made
# only for type checkers: a subscripted generic costs its time at import).
if TYPE_CHECKING:
    _Var = Tuple[str, str, Callable[[str], Any], Any]


class _Group:
    """A group of settings; attributes are filled from the environment."""

    _vars: Tuple[_Var, ...] = ()
    _groups: Tuple[Tuple[str, type], ...] = ()

    def __init__(self) -> None:
        for attr, _, _, default in self._vars:
            setattr(self, attr, default)
        for attr, kind in self._groups:
            setattr(self, attr, kind())

    def _load(self, environ: Dict[str, str]) -> None:
        for attr, name, parse, default in self._vars:
            text = environ.get(name)
            if text is None:
                continue
            try:
                setattr(self, attr, parse(text))
            except ValueError:
                # A malformed value keeps the default rather than stopping the
                # user's program before it starts.
                setattr(self, attr, default)
        for attr, _ in self._groups:
            getattr(self, attr)._load(environ)

    def _items(self) -> Dict[str, str]:
        out = {name: _format(getattr(self, attr)) for attr, name, _, _ in self._vars}
        for attr, _ in self._groups:
            out.update(getattr(self, attr)._items())
        return out

    def __repr__(self) -> str:
        fields = [a for a, *_ in self._vars] + [a for a, _ in self._groups]
        return f"{type(self).__name__}({', '.join(f'{a}={getattr(self, a)!r}' for a in fields)})"


class IdeSettings(_Group):
    _vars = (
        ("type", "VD_IDE_TYPE", str, None),
        ("name", "VD_IDE_NAME", str, None),
        ("version", "VD_IDE_VERSION", str, None),
        ("plugin_version", "VD_IDE_PLUGIN_VERSION", str, None),
        ("server_port", "VD_IDE_SERVER_PORT", _parse_optional_int, None),
        # Per-run secrets the IDE may hand the run: the runtime's goes out in
        # the handshake, the plugin's must come back before any command.
        ("runtime_token", "VD_IDE_RUNTIME_TOKEN", str, None),
        ("plugin_token", "VD_IDE_PLUGIN_TOKEN", str, None),
    )


class ProfilingSettings(_Group):
    _vars = (
        ("enabled", "VD_PROFILING", _parse_bool, False),
        ("partials", "VD_PROFILING_PARTIALS", _parse_bool, True),
    )


class FastDebugSettings(_Group):
    _vars = (("whole_project", "VD_FAST_DEBUG_WHOLE_PROJECT", _parse_bool, False),)


class Environ(_Group):
    _vars = (
        ("verbose", "VD_VERBOSE", _parse_optional_bool, None),
        ("debug", "VD_DEBUG", _parse_bool, False),
        ("print_logo", "VD_PRINT_LOGO", _parse_bool, True),
        ("sub_process", "VD_SUB_PROCESS", _parse_bool, False),
        ("parent_run_id", "VD_PARENT_RUN_ID", str, None),
        ("user_id", "VD_USER_ID", str, None),
        ("cache", "VD_CACHE", _parse_bool, True),
        ("docker", "VD_DOCKER", _parse_bool, False),
        ("remote", "VD_REMOTE", _parse_bool, False),
        ("quick_config", "VD_QUICK_CONFIG", str, ""),
        # Files open in the IDE's editor, separated by ":".
        ("active_files", "VD_ACTIVE_FILES", str, ""),
        ("watch_cwd", "VD_WATCH_CWD", _parse_bool, True),
        ("watch_files_with_breakpoints", "VD_WATCH_FILES_WITH_BREAKPOINTS", _parse_bool, True),
        ("quillonpath", "QUILLONPATH", str, ""),
        ("quillonignore", "QUILLONIGNORE", str, ""),
        ("extra_watched_files", "VD_EXTRAWATCHEDFILES", str, ""),
        ("merge_events_period", "VD_MERGE_EVENTS_PERIOD", float, 0.1),
        ("events_grace_period", "VD_EVENTS_GRACE_PERIOD", float, 0.5),
    )
    _groups = (("ide", IdeSettings), ("profiling", ProfilingSettings), ("fast_debug", FastDebugSettings))

    @classmethod
    def from_environ(cls, environ: Optional[Dict[str, str]] = None) -> "Environ":
        obj = cls()
        obj._load(dict(os.environ if environ is None else environ))
        return obj

    def get_env_vars(self) -> Dict[str, str]:
        """The environment variables this object knows, with their current values."""
        return self._items()

    def save_to_os_environ(self) -> None:
        """Stores the current values in the process environment."""
        os.environ.update(self._items())


env = Environ.from_environ()
