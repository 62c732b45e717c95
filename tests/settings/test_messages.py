"""The catalogue of user-facing texts."""
from __future__ import annotations

import subprocess
import sys
from pathlib import Path, PureWindowsPath

import pytest

from quillon.tarvine import consts

msg = consts.user_msg
change = msg.change_msgs

CLI = ("No files are watched.\nEditing files will have no effect!\nOnly files inside current working "
       "directory or directories specified in QUILLONPATH environmental variable are watched.")
IDE = "No files are watched.\nEditing files will have no effect!\nAdd watched paths in Quillon -> Project Settings"
STACK_TAIL = ("Changes might not be visible until the function{s} are executed again.\nModifying functions "
              "executing on call stack is currently only possible in suspended frames during debugging.")


@pytest.mark.parametrize("name, text", [
    ("no_watched_files_ide", IDE),
    ("no_watched_files_cli", CLI),
    ("fast_debug_needs_breakpoint", "Fast debug mode needs at least one breakpoint present to work"),
    ("drop_frame_needs_py310", "Dropping frames is only supported for Python versions >= 3.10"),
    ("python_too_old", "Python version is too low"),
    ("frame_reload_exception", "An exception occurred during reloading current frame.\nFix your changes and "
                               "save to reload or accept exception by resuming the debugger"),
    ("user_mistake", "Oops, it seems like you made a mistake.\nFix your changes and save to reload."),
])
def test_plain_texts(name, text):
    assert getattr(msg, name) == text and type(getattr(msg, name)) is str


@pytest.mark.parametrize("call, text", [
    (lambda: change.deleted(PureWindowsPath(r"C:\app\mod.py")), 'File "C:/app/mod.py" deleted'),
    (lambda: change.deleted(Path("/app/mod.py")), 'File "/app/mod.py" deleted'),
    (lambda: change.moved(r"a\b.py", r"c\d.py"), 'File "a/b.py" Moved to c/d.py'),
    (lambda: change.function_text("m.f"), 'Function "m.f" deleted'),
    (lambda: change.class_text("m.C"), 'Class "m.C" deleted'),
    (lambda: change.base_changed("app.Cart"), 'Changed base class for class "app.Cart"'),
    (lambda: msg.watching_path(r"x\y"), 'Path "x\\y" was selected to be watched but does not exist and will be ignored.'),
    (lambda: msg.found_option_errors(Path("/a/b.py")), "Found option errors in file: /a/b.py"),
    (lambda: msg.found_option_errors("/a/b.py"), "Found option errors in file: /a/b.py"),
    (lambda: msg.watching_files(0), "Watching 0 file.\n"),
    (lambda: msg.watching_files(1), "Watching 1 file.\n"),
    (lambda: msg.watching_files(2), "Watching 2 files.\n"),
    (lambda: msg.loaded_modules([], 0), "\nLoaded 0 watched modules so far from paths:\n"),
    (lambda: msg.loaded_modules(["/a/**", "/b"], 3),
     "\nLoaded 3 watched modules so far from paths:\n - /a/**\n - /b\n"),
    (lambda: msg.functions_on_stack([]),
     "Following functions are currently being executed on call stack:\n" + STACK_TAIL.format(s="s")),
    (lambda: msg.functions_on_stack(["f"]),
     "Following function is currently being executed on call stack:\n- f\n" + STACK_TAIL.format(s="")),
    (lambda: msg.functions_on_stack(["f", "g"]),
     "Following functions are currently being executed on call stack:\n- f\n- g\n" + STACK_TAIL.format(s="s")),
    (lambda: msg.not_loaded_yet(r"a\b.py"),
     'File "a\\b.py" has been modified but is not loaded yet.\nHot reloading not needed.'),
    (lambda: msg.outdated_plugin(consts.MinPluginVersion.PYCHARM),
     "Your plugin version is not compatible. 1.5.1 version is needed."),
])
def test_builders(call, text):
    assert call() == text


def test_many_watched_files_shows_the_threshold_at_call(monkeypatch):
    tail = (" files.\nIf you are experiencing slow startups consider limiting number of watched files by "
            "changing current work directory or ignoring directories.\n")
    assert msg.many_watched_files() == "Already watching 500" + tail
    monkeypatch.setattr(consts, "many_watched_threshold", 7)
    assert msg.many_watched_files() == "Already watching 7" + tail


def test_builders_raise_what_str_raises():
    class Bad:
        def __str__(self):
            raise RuntimeError("no text")

    with pytest.raises(RuntimeError):
        msg.not_loaded_yet(Bad())
    with pytest.raises(TypeError):
        msg.functions_on_stack(iter(["f"]))


@pytest.mark.parametrize("name", ["reloader_error", "fatal_exit", "reload_failed", "config_error",
                                  "no_run_target", "exe_script"])
def test_texts_built_at_run_time(name):
    value = getattr(msg, name)
    assert isinstance(value, consts.String)
    text = value.as_str()
    assert type(text) is str and text and text == value.as_str()


def test_catalogue_shape():
    assert type(msg) is consts.Messages
    assert consts.Messages.ChangeMessages.__qualname__ == "Messages.ChangeMessages"
    assert type(change) is consts.Messages.ChangeMessages
    assert msg.exe_script_msg is msg.exe_script
    assert "exe" in msg.exe_script.as_str()
    # Surrogate-escaped file names (undecodable bytes) pass through unchanged.
    odd = "/tmp/caf\udce9.py"
    assert msg.not_loaded_yet(odd).startswith('File "' + odd)


@pytest.mark.parametrize("ide, expected", [("PyCharm", IDE), ("VsCode", CLI), (None, CLI)])
def test_no_watched_files_follows_the_ide_at_import(python_env, ide, expected):
    env = dict(python_env)
    if ide:
        env["VD_IDE_TYPE"] = ide
    code = ("from quillon.lib.environ import env; from quillon.tarvine import consts; "
            "env.ide.type = 'PyCharm'; print(repr(consts.user_msg.no_watched_files))")
    out = subprocess.run([sys.executable, "-c", code], env=env, capture_output=True, text=True, timeout=60)
    assert out.stdout.strip() == repr(expected), out.stderr
