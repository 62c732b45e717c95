"""Platform flags and console output."""
from __future__ import annotations

import io
import sys
import threading
import time

import pytest

from quillon.tarvine.utils import console, platform_info


def test_platform_tests_read_the_platform_at_use(monkeypatch):
    assert platform_info.__platform__ == "linux" and platform_info.is_linux()
    sep, ext = platform_info.PATH_SEP, platform_info.EXT_SUFFIX
    monkeypatch.setattr(platform_info, "__platform__", "windows")
    assert platform_info.is_windows() and not platform_info.is_linux()
    assert (platform_info.PATH_SEP, platform_info.EXT_SUFFIX) == (sep, ext) == ("/", "so")
    monkeypatch.setattr(platform_info, "__platform__", "darwin")
    assert platform_info.is_mac() and not platform_info.is_windows()


def test_mac_arm_asks_platform_only_on_mac(monkeypatch):
    import platform
    calls = []
    monkeypatch.setattr(platform, "mac_ver", lambda: calls.append(1) or ("14", ("", "", ""), "arm64"))
    assert platform_info.is_mac_arm() is False and calls == []
    monkeypatch.setattr(platform_info, "__platform__", "darwin")
    assert platform_info.is_mac_arm() is True


def test_force_forward_slash_follows_the_flag(monkeypatch):
    import posixpath
    platform_info.force_forward_slash()
    assert posixpath.sep == "/"
    monkeypatch.setattr(platform_info, "FORCE_SLASH", False)
    monkeypatch.setattr(posixpath, "sep", "#")
    platform_info.force_forward_slash()
    assert posixpath.sep == "#"


@pytest.mark.parametrize("label, ascii_rule, lines", [
    ("", True, ["=" * 13, "Quillon 1.5.1", "=" * 13]),
    ("", False, ["\u25a0" * 13, "Quillon 1.5.1", "\u25a0" * 13]),
    ("x", True, ["=" * 15, "Quillon x 1.5.1", "=" * 15]),
])
def test_logo(label, ascii_rule, lines):
    assert console.logo(label, ascii_rule, False) == "\n".join(lines)
    assert console.logo(label, ascii_rule) == console.colorize("\n".join(lines), console.ACCENT_COLOR)


def test_colorize_formats_each_channel():
    assert console.colorize("abc", (255, 0, 0)) == "\x1b[38;2;255;0;0mabc\x1b[0m"
    assert console.colorize("a", (1.5, 2, 3, 4)) == "\x1b[38;2;1.5;2;3ma\x1b[0m"


@pytest.mark.parametrize("call", [
    lambda: console.colorize(12, (1, 2, 3)),
    lambda: console.print_message(12),
    lambda: console.print_logo(None),
])
def test_non_text_is_refused_like_str_concatenation(call):
    with pytest.raises(TypeError, match="concatenate str"):
        call()


def test_print_message_goes_to_the_initial_stderr(monkeypatch):
    from quillon.tarvine import runtime_config
    from quillon.tarvine.test_harness import TestType
    initial, replaced = io.StringIO(), io.StringIO()
    monkeypatch.setattr(sys, "__stderr__", initial)
    monkeypatch.setattr(sys, "stderr", replaced)
    console.print_message("boom")
    console.print_logo("note")
    assert initial.getvalue() == ("\x1b[38;2;255;0;0mboom\x1b[0m\n"
                                  "\x1b[38;2;255;0;0m\x1b[38;2;255;114;0mnote\x1b[0m\x1b[0m\n")
    assert replaced.getvalue() == ""
    config = runtime_config.get_config()
    monkeypatch.setattr(console, "get_config", lambda: type("C", (), {"test_type": TestType.UNIT})())
    console.print_message("unit")
    assert replaced.getvalue() == "\x1b[38;2;255;0;0munit\x1b[0m\n"
    assert config is not None


def test_print_text_uses_the_current_stdout(capsys):
    console.print_text("hello")
    assert capsys.readouterr().out == "\x1b[38;2;255;114;0mhello\x1b[0m\n"


def test_spinner_stops_and_joins_also_on_error(monkeypatch):
    out = io.StringIO()
    monkeypatch.setattr(sys, "stdout", out)
    before = set(threading.enumerate())
    with pytest.raises(ValueError):
        with console.spinner() as value:
            assert value is None
            # The error comes once a frame is drawn: before it, the spinner
            # rightly draws none.
            deadline = time.monotonic() + 10
            while "\u2880" not in out.getvalue() and time.monotonic() < deadline:
                time.sleep(0.005)
            raise ValueError
    assert set(threading.enumerate()) == before
    text = out.getvalue()
    assert text.startswith("\x1b[?25l\x1b[38;2;255;114;0m\r\u2880\u2800\x1b[0m")
    assert text.endswith("\r\x1b[?25h")


def test_spinner_shows_the_cursor_when_drawing_fails(monkeypatch):
    class Broken(io.StringIO):
        def write(self, text):
            if "\u2880" in text:
                raise OSError("gone")
            return super().write(text)

    out = Broken()
    monkeypatch.setattr(sys, "stdout", out)
    monkeypatch.setattr(threading, "excepthook", lambda args: None)
    with console.spinner():
        pass
    assert out.getvalue() == "\x1b[?25l\x1b[?25h"


def test_console_exports():
    assert console.__all__ == ["spinner", "ACCENT_COLOR", "colorize", "logo"]
    assert not hasattr(console, "__QUILLON__")


COLOR_RULE = """
import io, sys
from quillon.tarvine.utils import console

class Tty(io.StringIO):
    def isatty(self):
        return True

for stream in (io.StringIO(), Tty()):
    sys.__stderr__ = sys.stderr = stream
    console.print_message("boom\\n")
    sys.__stdout__.write(repr(stream.getvalue()) + "\\n")
"""


@pytest.mark.parametrize("env, pipe, tty", [
    ({}, "'boom\\n\\n'", "'\\x1b[38;2;255;0;0mboom\\x1b[0m\\n\\n'"),
    ({"NO_COLOR": "1"}, "'boom\\n\\n'", "'boom\\n\\n'"),
    ({"TERM": "dumb"}, "'boom\\n\\n'", "'boom\\n\\n'"),
    ({"FORCE_COLOR": "1"}, "'\\x1b[38;2;255;0;0mboom\\x1b[0m\\n\\n'", "'\\x1b[38;2;255;0;0mboom\\x1b[0m\\n\\n'"),
])
def test_colours_only_on_a_terminal_unless_forced_or_refused(python_env, env, pipe, tty):
    import subprocess
    import sys
    child = {k: v for k, v in python_env.items() if k not in ("FORCE_COLOR", "NO_COLOR", "TERM")}
    child.update(env)
    done = subprocess.run([sys.executable, "-c", COLOR_RULE], env=child, capture_output=True, text=True,
                          timeout=60)
    assert done.returncode == 0, done.stderr
    assert done.stdout.splitlines() == [pipe, tty]


def test_no_line_holds_only_the_reset():
    assert console.colorize("a\n\n", (1, 2, 3)) == "\x1b[38;2;1;2;3ma\x1b[0m\n\n"
