"""The command line as a user meets it: `quillon ...` in a subprocess."""
from __future__ import annotations

import pytest

from tests.cli.conftest import visible

RUN_USAGE = [
    "Example usage:",
    "  quillon run my_script.py",
    "  quillon run -m my_module",
]
HELP_LISTING = [
    "INFO",
    "  version      1.5.1",
    "",
    "COMMANDS",
    "  help/-h      Shows this help",
    "  run          Runs a python file. Add -m to run a module.",
    "   examples:",
    "               quillon run my_script.py",
    "               quillon run -m my_module",
]

CASES = [
    # argv after `quillon`, stderr lines, stdout lines, exit code
    ([], ["No command provided"], [], 1),
    (["Run", "x.py"], ["Invalid command Run"], [], 1),
    (["-m"], ["Invalid command -m"], [], 1),
    (["help"], [], HELP_LISTING, 0),
    (["-h"], [], HELP_LISTING, 0),
    (["--help"], [], HELP_LISTING, 0),
    (["help", "extra"], ["Expected exactly 0 arguments"], [], 1),
    (["help", "-v"], ['Unexpected flag "-v"'], [], 1),
    (["help", "extra", "-v"], ["Expected exactly 0 arguments"], [], 1),
    (["help", "-v", "extra"], ["Expected exactly 0 arguments", 'Unexpected flag "-v"'], [], 1),
    (["help", "-h"], [], ["Shows this help"], 0),
    (["run", "-h"], [], ["Runs a python file. Add -m to run a module.", *RUN_USAGE], 0),
    (["run", "-h", "missing.py"], [], ["Runs a python file. Add -m to run a module.", *RUN_USAGE], 0),
    (["run", "--help"], ['Unexpected flag "--help"'], RUN_USAGE, 1),
    (["run", "-u", "-x", "-y", "s.py"], ['Unexpected flag "-x"', 'Unexpected flag "-y"'], RUN_USAGE, 1),
    (["run", "missing.py"], ['File "missing.py" does not exist'], [], 1),
    (["run", "./sub//missing.py"], ['File "sub/missing.py" does not exist'], [], 1),
    (["run", "adir.py"], ['File "adir.py" does not exist'], [], 1),
    (["run", "-m", "nomod"], ['Module "nomod" not found'], [], 1),
    (["run", "-u", "-m", "pkg.nomod"], ['Module "pkg.nomod" not found'], [], 1),
    (["run", "-m", "plain.sub"], ['Module "plain.sub" not found'], [], 1),
    (["run", "-m", ".rel"], ["no package specified for '.rel' (required for relative module names)"], [], 1),
    (["pydev_proxy", "-h"], [], ["Pydev proxy"], 0),
    (["spawn_process", "-h"], [], ["Spawn Process"], 0),
    (["spawn_process", "-1", "2", "main.py"], ['Unexpected flag "-1"'], [], 1),
    (["spawn_process", "x", "2", "main.py"], ["Expected a parent handle, a pipe handle and a path"], [], 1),
    (["spawn_process", "7"], ["Expected a parent handle, a pipe handle and a path"], [], 1),
    (["pydev_proxy", "/ide/pydevd.py", "--port", "1"], ['Expected "--file" followed by the program to run'], [], 1),
]


@pytest.fixture
def layout(project):
    project.write("pkg/__init__.py", 'open("pkg-ran", "w").close()\n')
    project.write("plain.py", 'open("plain-ran", "w").close()\n')
    (project.root / "adir.py").mkdir()
    return project


@pytest.mark.parametrize("argv, stderr, stdout, code", CASES, ids=lambda v: repr(v) if isinstance(v, list) else None)
def test_command_line_answers(layout, argv, stderr, stdout, code):
    run = layout.run(*argv)
    assert visible(run.stderr).splitlines() == stderr
    assert visible(run.stdout).splitlines() == stdout
    assert run.code == code
    # Looking a module up runs none of the project's code.
    assert not (layout.root / "pkg-ran").exists()
    assert not (layout.root / "plain-ran").exists()


def test_messages_are_red_on_stderr(project):
    run = project.run("Run")
    assert run.stderr == "\x1b[38;2;255;0;0mInvalid command Run\x1b[0m\n"


@pytest.mark.parametrize("argv", [["run"], ["run", "-u"], ["run", "notthere"], ["run", "x.PY"]])
def test_nothing_to_run(project, argv):
    pytest.importorskip("quillon.tarvine.consts")
    from quillon.tarvine.consts import user_msg

    run = project.run(*argv)
    assert run.code == 1
    assert visible(run.stderr).splitlines()[0] == user_msg.no_run_target.as_str()


def test_a_script_that_is_not_executable_is_not_run(project):
    """A file of that name in the current folder is no console script."""
    pytest.importorskip("quillon.tarvine.consts")
    project.write("tool", 'open("ran", "w").close()\n')
    run = project.run("run", "tool", env={"PATH": str(project.root)})
    assert run.code == 1
    assert not (project.root / "ran").exists()


def test_exe_script_is_refused(project):
    pytest.importorskip("quillon.tarvine.consts")
    pytest.importorskip("quillon.tarvine.errors")
    from quillon.tarvine.consts import user_msg

    project.write("tool.exe", "print('no')\n")
    run = project.run("run", "tool.exe")
    assert run.code == 1
    assert visible(run.stderr).splitlines() == [user_msg.exe_script.as_str()]
    assert "no" not in run.stdout
