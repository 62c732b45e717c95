"""`quillon run` end to end: the Core around a real program in a subprocess."""
import re
import signal
import subprocess
import sys
import time

import pytest

from tests.conftest import Project

pytest.importorskip("quillon.tarvine.errors")

ANSI = re.compile(r"\x1b\[[0-9;]*m")

# Runs a program with runtime settings layered on, as the runtime's own test
# suites do: the values are registered before the runtime is imported.
SETTINGS_LAUNCHER = """
import sys, types, json
m = types.ModuleType("quillon_test_settings")
m.OVERRIDES = json.loads(sys.argv.pop(1))
sys.modules["quillon_test_settings"] = m
from quillon.tarvine import start
start(["quillon", *sys.argv[1:]])
"""


def plain(text):
    return ANSI.sub("", text)


def test_program_sees_the_runtime_namespace_and_its_arguments(project):
    project.write("app.py", """
        import builtins, sys
        ns = vars(builtins.__vd__)
        print(sorted(ns))
        print(type(ns["__vd_core__"]).__name__, ns["__vd_stub__"].__name__)
        a, b = __vd__.__vd_stub__(2)
        print(sys.argv)
        if __name__ == "__main__":
            print("main")
    """)
    run = project.run("run", "app.py", "a", "-m", "b")
    assert run.code == 0, run.stderr
    lines = run.stdout.splitlines()
    assert lines[0] == str(sorted([
        "__get_frame_scope__", "__return_from_module__", "__vd__disable_trace__",
        "__vd__enable_trace_for_frame__", "__vd_core__", "__vd_sleep__", "__vd_stub__", "__vd_sys__"]))
    assert lines[1:] == ["Core Dummy", "['app.py', 'a', '-m', 'b']", "main"]


@pytest.mark.parametrize("body, code, stdout, stderr", [
    ("print('bye'); import sys; sys.exit(3)", 3, "bye\n", None),
    ("print('bye'); import sys; sys.exit(None)", 0, "bye\n", None),
    ("print('bye'); import sys; sys.exit('failed here')", 1, "bye\n", "failed here"),
    ("print('bye')\ndef f():\n    raise ValueError('boom')\nf()", 1, "bye\n", "ValueError: boom"),
])
def test_exit_codes_and_output_reaching_a_pipe(project, body, code, stdout, stderr):
    project.write("app.py", body + "\n")
    run = project.run("run", "app.py")
    assert run.code == code, run.stderr
    assert run.stdout == stdout
    if stderr:
        assert stderr in plain(run.stderr)
    if code == 1 and "raise" in body:
        assert "quillon" not in plain(run.stderr).split("ValueError")[0].lower().replace("quillon_config", "")


def test_ctrl_c_ends_as_python3(project, python_env):
    project.write("app.py", """
        import time
        print("ready", flush=True)
        time.sleep(30)
    """)
    plain = subprocess.Popen([sys.executable, "app.py"], cwd=project.root, env=python_env, stdout=subprocess.PIPE,
                             stderr=subprocess.DEVNULL, text=True)
    assert plain.stdout.readline() == "ready\n"
    plain.send_signal(signal.SIGINT)
    run = project.start("run", "app.py", env={"VD_VERBOSE": "1"})
    run.wait_for_output("ready")
    run.interrupt()
    assert run.wait(20) == plain.wait(20) == -signal.SIGINT


def test_sigterm_still_ends_the_process(project):
    project.write("app.py", """
        import time
        print("ready", flush=True)
        time.sleep(30)
    """)
    run = project.start("run", "app.py")
    run.wait_for_output("ready")
    start = time.monotonic()
    run.proc.terminate()
    assert run.wait(20) == -15
    assert time.monotonic() - start < 10


def test_a_previous_signal_handler_is_still_called(project):
    project.write("app.py", """
        import os, signal, time
        print("ready", flush=True)
        time.sleep(30)
    """)
    project.write("quillon_config.py", """
        import signal, sys
        from quillon.tarvine.config import BaseConfig
        def on_term(signum, frame):
            print("user handler", signum, flush=True)
            sys.exit(7)
        signal.signal(signal.SIGTERM, on_term)
        class Config(BaseConfig):
            pass
    """)
    run = project.start("run", "app.py")
    run.wait_for_output("ready")
    run.proc.terminate()
    assert run.wait(20) == 7
    assert "user handler 15" in run.stdout


SIGNAL_TAKER = """
    import os, signal, threading, time

    def blocks(tid, sig):
        with open(f"/proc/self/task/{tid}/status") as f:
            mask = next(int(line.split()[1], 16) for line in f if line.startswith("SigBlk:"))
        return bool(mask >> (sig - 1) & 1)

    got = []
    signal.signal(signal.SIGUSR1, lambda signum, frame: got.append(signum))
    signal.pthread_sigmask(signal.SIG_BLOCK, {signal.SIGUSR1})
    os.kill(os.getpid(), signal.SIGUSR1)
    time.sleep(0.2)
    print("while blocked", got)
    signal.pthread_sigmask(signal.SIG_UNBLOCK, {signal.SIGUSR1})
    print("unblocked", got)
    print("taken elsewhere", [t.name for t in threading.enumerate()
                              if t is not threading.main_thread()
                              and not all(blocks(t.native_id, s) for s in (signal.SIGINT, signal.SIGTERM))])
"""


@pytest.mark.skipif(sys.platform != "linux", reason="reads the threads' signal masks from /proc")
def test_signals_sent_to_the_process_are_left_to_the_programs_threads(project, python_env):
    # A runtime thread that took a signal (while blocked in a read, say)
    # would leave the program's main thread asleep in time.sleep.
    project.write("app.py", SIGNAL_TAKER)
    expected = subprocess.run([sys.executable, "app.py"], cwd=project.root, env=python_env,
                              capture_output=True, text=True, timeout=60)
    assert expected.stdout == "while blocked []\nunblocked [10]\ntaken elsewhere []\n", expected.stderr
    run = project.run("run", "app.py")
    assert run.code == 0, run.stderr
    assert run.stdout == expected.stdout


def test_on_start_runs_before_the_program_with_its_argv(project):
    project.write("quillon_config.py", """
        from quillon.tarvine.config import BaseConfig
        class Config(BaseConfig):
            def on_start(self, argv):
                print("on_start", argv)
    """)
    project.write("app.py", "print('program')\n")
    run = project.run("run", "app.py", "x")
    assert run.code == 0, run.stderr
    assert run.stdout.splitlines() == ["on_start ['app.py', 'x']", "program"]


@pytest.mark.parametrize("config, shown", [
    ("class Config(BaseConfig:\n    pass\n", "SyntaxError"),
    ("X = 1\n", "AttributeError"),
    ("class Config(BaseConfig):\n    def on_start(self, argv):\n        raise KeyError('bad start')\n", "KeyError"),
])
def test_broken_configuration_stops_before_the_program(project, config, shown):
    project.write("quillon_config.py", "from quillon.tarvine.config import BaseConfig\n" + config)
    project.write("app.py", "print('program ran')\n")
    run = project.run("run", "app.py")
    assert run.code == 1
    assert "program ran" not in run.stdout
    assert shown in plain(run.stderr)


def test_help_never_loads_the_configuration(project):
    project.write("quillon_config.py", "raise SystemExit(9)\n")
    run = project.run("help")
    assert run.code == 0 and "COMMANDS" in plain(run.stdout)


def test_process_ends_promptly_with_the_usage_service_unreachable(project):
    project.write("app.py", "print('done')\n")
    launcher = project.write("launch.py", SETTINGS_LAUNCHER)
    start = time.monotonic()
    run = project.run_python = None
    import subprocess
    proc = subprocess.run(
        [sys.executable, str(launcher),
         '{"test_type": "cluster", "test_settings": {"unreachable_usage_service": true}}', "run", "app.py"],
        cwd=project.root, capture_output=True, text=True, timeout=60)
    assert proc.returncode == 0, proc.stderr
    assert proc.stdout == "done\n"
    assert time.monotonic() - start < 5


def test_runtime_threads_are_daemons_named_for_the_runtime(project):
    project.write("app.py", """
        import threading
        for t in threading.enumerate():
            if t is not threading.main_thread():
                print(t.name, t.daemon)
    """)
    run = project.run("run", "app.py")
    assert run.code == 0, run.stderr
    names = dict(line.rsplit(" ", 1) for line in run.stdout.splitlines())
    assert names.get("quillon-import-watcher") == "True"
    assert all(daemon == "True" for name, daemon in names.items() if name.startswith("quillon-"))


NO_WATCHED = ("No files are watched.\nEditing files will have no effect!\n"
              "Only files inside current working directory or directories specified in QUILLONPATH "
              "environmental variable are watched.")


@pytest.mark.parametrize("where, reported", [("inside", False), ("outside", True)])
def test_no_watched_files_is_reported_once_imports_settle(project, where, reported):
    # A program in the working folder is watched; one outside it is not.
    body = """
        import time
        time.sleep(3.6)
        print("end")
    """
    if where == "inside":
        project.write("app.py", body)
        script = "app.py"
    else:
        outside = Project(project.root.parent / "outside")
        script = str(outside.write("app.py", body))
    run = project.run("run", script)
    assert run.code == 0, run.stderr
    assert run.stdout.endswith("end\n")
    assert (NO_WATCHED in plain(run.stderr)) is reported, run.stderr


def test_ide_hears_that_watching_concluded(project, tmp_path):
    import json
    import socket
    import threading

    from tests.settings.overrides import apply_to

    # The runtime's log tells why the link did not come up, if it did not.
    log = tmp_path / "run.log"
    apply_to(project, log_file=str(log))

    server = socket.socket()
    server.bind(("127.0.0.1", 0))
    server.listen(1)
    server.settimeout(20)
    received = []

    def serve():
        conn, _ = server.accept()
        with conn, conn.makefile("r") as lines:
            for line in lines:
                received.append(json.loads(line))

    reader = threading.Thread(target=serve, daemon=True)
    reader.start()
    project.write("app.py", """
        import time
        time.sleep(3.6)
        print("end")
    """)
    run = project.run("run", "app.py", env={"VD_IDE_SERVER_PORT": str(server.getsockname()[1]),
                                            "VD_IDE_PLUGIN_VERSION": "1.5.1"})
    reader.join(10)
    server.close()
    assert run.code == 0, run.stderr
    # The handshake, the watched main script, then once when start-up
    # imports settle, once when the program ends.
    assert [m["ID"] for m in received] == ["Handshake", "WatchingPaths", "WatchingConcluded", "WatchingConcluded"], \
        run.stderr + (log.read_text() if log.exists() else "")
    assert str(project.root / "app.py") in json.dumps(received[1])


def test_an_ide_port_with_nobody_listening_is_no_error(project):
    import socket
    # Bound but not listening for the whole run: connecting is refused, and
    # no other test's server can take the port meanwhile.
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        port = s.getsockname()[1]
        project.write("app.py", "print('ran')\n")
        run = project.run("run", "app.py", env={"VD_IDE_SERVER_PORT": str(port)})
    assert run.code == 0 and run.stdout == "ran\n"
    assert "error" not in plain(run.stderr).lower()


def test_an_ignored_signal_stays_ignored(project):
    import signal
    import subprocess
    project.write("app.py", """
        import signal
        print(signal.getsignal(signal.SIGHUP) is signal.SIG_IGN, signal.getsignal(signal.SIGTERM) is signal.SIG_DFL)
    """)
    proc = subprocess.run([sys.executable, "-m", "quillon", "run", "app.py"], cwd=project.root,
                          capture_output=True, text=True, timeout=60,
                          preexec_fn=lambda: signal.signal(signal.SIGHUP, signal.SIG_IGN))
    assert proc.returncode == 0, proc.stderr
    # Ignored stays ignored (nohup); the default one now has the runtime's handler.
    assert proc.stdout == "True False\n"



@pytest.mark.parametrize("body, stdout", [
    # The runtime's daemon threads are asleep inside the extension by the
    # time this ends: the end of the program must not tear them down mid-call.
    ("import time\ntime.sleep(1.5)\nprint('end')", ["end"]),
    # What a normal exit does still happens: threads joined, atexit run.
    ("import atexit, threading, time\n"
     "atexit.register(lambda: print('atexit ran', flush=True))\n"
     "threading.Thread(target=lambda: (time.sleep(0.3), print('worker done'))).start()\n"
     "print('end')", ["end", "worker done", "atexit ran"]),
])
def test_a_program_that_returns_ends_like_plain_python(project, body, stdout):
    project.write("app.py", body + "\n")
    run = project.run("run", "app.py")
    assert run.code == 0, run.stderr
    assert run.stdout.splitlines() == stdout
