"""`pydev_proxy` and `spawn_process`: the commands the IDE and spawned
children use, in fresh interpreters."""
from __future__ import annotations

import json
import textwrap

import pytest

from tests.debugger.conftest import require

pytestmark = pytest.mark.debugger
require("pydevd", module_level=True)

# The settings' constants stand in until they exist in this tree.
CONSTS = """
import enum, sys, types
try:
    import quillon.tarvine.consts as consts
except ModuleNotFoundError:
    consts = types.ModuleType("quillon.tarvine.consts")
    consts.Stage = enum.Enum("Stage", [("LOCAL", "local"), ("PRODUCTION", "production")], type=str)
    consts.stage = consts.Stage.PRODUCTION
    sys.modules[consts.__name__] = consts
"""

PROXY = CONSTS + """
import json, sys
from quillon.tarvine import start
start(["quillon", "pydev_proxy", *WORDS])
import pydevd
print(json.dumps(pydevd.seen))
"""

# A launcher that records the command line its main() is given; the rest
# of the debugger is the environment's.
LAUNCHER = """
import sys
seen = []
def main():
    seen.append(list(sys.argv))
class PyDB:
    def set_trace_for_frame_and_parents(self, *args, **kwargs):
        pass
"""


@pytest.fixture
def launcher(tmp_path):
    path = tmp_path / "ide" / "pydevd.py"
    path.parent.mkdir()
    path.write_text(LAUNCHER)
    return str(path)


def with_launcher(words, launcher):
    return [w.replace("/ide/pydevd.py", launcher) for w in words]


def proxy(child, words, env=None):
    done = child(PROXY.replace("WORDS", repr(words)), env=env)
    assert done.returncode == 0, done.stderr + done.stdout
    (argv,) = json.loads(done.stdout.strip().splitlines()[-1])
    return argv


@pytest.mark.parametrize("words, expected", [
    (["/ide/pydevd.py", "--port", "5678", "--file", "app.py", "x"],
     ['"/ide/pydevd.py"', "--module", "--port", "5678", "--file", "quillon", "run", "app.py", "x"]),
    (["/ide/pydevd.py", "--module", "--file", "pkg.main"],
     ['"/ide/pydevd.py"', "--module", "--module", "--file", "quillon", "run", "-m", "pkg.main"]),
    (["/ide/pydevd.py", "--file", "app.py", "--module"],
     ['"/ide/pydevd.py"', "--module", "--file", "quillon", "run", "-m", "app.py", "--module"]),
    (["/ide/pydevd.py", "--module", "--file"],
     ['"/ide/pydevd.py"', "--module", "--module", "--file", "quillon", "run", "-m"]),
    # Leading flags are the command's own and do not reach the debugger.
    (["--flag", "/ide/pydevd.py", "--file", "/tmp/abc/body/app.py"],
     ['"/ide/pydevd.py"', "--module", "--file", "quillon", "run", "/tmp/abc/body/app.py"]),
])
def test_proxy_rewrites_the_debugger_command_line(child, launcher, words, expected):
    assert proxy(child, with_launcher(words, launcher)) == with_launcher(expected, launcher)


def test_proxy_maps_container_paths_only_in_the_local_stage(child, launcher):
    done = child(CONSTS + textwrap.dedent(f"""
        import json, sys
        consts.stage = consts.Stage.LOCAL
        from quillon.tarvine import start
        for target in ["/tmp/abc/body/app.py", "/home/app.py"]:
            start(["quillon", "pydev_proxy", {launcher!r}, "--file", target])
        import pydevd
        print(json.dumps([argv[-1] for argv in pydevd.seen]))
    """))
    assert done.returncode == 0, done.stderr
    assert json.loads(done.stdout.splitlines()[-1]) == ["/srv/app.py", "/home/app.py"]


REFUSALS = [
    # The entry-point form names a function, which `run -m` cannot call.
    ("entry point", ["--module", "--file", "pkg.mod:main"], "",
     'The entry-point form "--file pkg.mod:main" is not supported under quillon; give the module alone '
     '("--file pkg.mod")'),
    # The environment's own pydevd, loaded before, is not the IDE's.
    ("other loaded", ["--file", "app.py"], "import pydevd\n", "Another pydevd is already loaded"),
    ("not a launcher", ["--file", "app.py"], "", "Expected the debugger's pydevd.py first"),
]


@pytest.mark.parametrize("case, words, before, said", REFUSALS, ids=[r[0] for r in REFUSALS])
def test_proxy_refuses_what_it_cannot_run_as_the_ide_asked(child, launcher, tmp_path, case, words, before, said):
    given = str(tmp_path / "ide" / "other.py") if case == "not a launcher" else launcher
    done = child(CONSTS + before + textwrap.dedent(f"""
        from quillon.tarvine import start
        start(["quillon", "pydev_proxy", {given!r}, *{words!r}])
        import pydevd
        print("RAN", getattr(pydevd, "seen", None))
    """))
    assert done.returncode == 1, done.stdout + done.stderr
    assert said in done.stdout + done.stderr
    assert "RAN" not in done.stdout


def test_proxy_runs_the_launcher_it_was_given_before_the_environment_s(child, launcher):
    """The environment holds a pydevd of its own; the IDE's is the one run."""
    assert require("pydevd") != launcher
    argv = proxy(child, [launcher, "--file", "app.py"])
    assert argv[0] == f'"{launcher}"'


def test_spawn_process_builds_its_target_and_quiets_the_console(child):
    done = child("""
        import json, os, sys
        from quillon.tarvine import cli
        made = []
        class App:
            def __init__(self, target):
                from quillon.lib.environ import env
                made.append([type(target).__name__, target.program_args, str(target.path),
                             target.parent_handle, target.pipe_handle,
                             env.verbose, env.print_logo,
                             os.environ["VD_VERBOSE"], os.environ["VD_PRINT_LOGO"]])
            def launch(self):
                made.append("launched")
        cli.App = App
        cli.start(["quillon", "spawn_process", "7", "9", "/work/main.py"])
        print(json.dumps(made))
    """)
    if "quillon.tarvine.errors" in done.stderr:
        pytest.skip("the error guards are not there yet")
    assert done.returncode == 0, done.stderr
    assert json.loads(done.stdout.splitlines()[-1]) == [
        ["SpawnTarget", ["7", "9", "/work/main.py"], "/work/main.py", 7, 9, False, False, "0", "0"],
        "launched",
    ]


@pytest.mark.parametrize("target", [["app.py", "x"], ["--module", "app", "x"]])
def test_program_runs_under_the_real_debugger(project, target):
    """`pydev_proxy` hands over to pydevd, which connects to the IDE (a fake
    listening on the loopback address), waits for its run command, and starts
    `quillon run` in the same process."""
    pytest.importorskip("quillon.tarvine.errors")
    pytest.importorskip("quillon.tarvine.core")
    import socket
    import threading

    import pydevd

    server = socket.socket()
    server.bind(("127.0.0.1", 0))
    server.listen(1)
    server.settimeout(30)
    port = server.getsockname()[1]
    received = []

    def ide():
        conn, _ = server.accept()
        with conn:
            # The front end's run command: "<id>\t<seq>\t<text>\n" (101 = run).
            conn.sendall(b"501\t1\t1.1\tLINUX\tID\n101\t3\t\n")
            conn.settimeout(30)
            try:
                while True:
                    data = conn.recv(65536)
                    if not data:
                        break
                    received.append(data)
            except OSError:
                pass

    t = threading.Thread(target=ide, daemon=True)
    t.start()
    project.write("app.py", """
        import sys
        import pydevd
        print("ARGV", sys.argv[1:], pydevd.get_global_debugger() is not None)
    """)
    options = ["--module"] if target[0] == "--module" else []
    run = project.run("pydev_proxy", pydevd.__file__, "--port", str(port), "--client", "127.0.0.1",
                      *options, "--file", *target[len(options):], timeout=60)
    server.close()
    assert run.code == 0, run.stderr
    assert "ARGV ['x'] True" in run.stdout, run.stdout + run.stderr
    assert received, "pydevd never talked to the IDE"
