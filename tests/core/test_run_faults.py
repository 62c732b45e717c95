"""A program under `quillon run` ends, and starts, as under python3: signals,
interrupts, an unusual home or working folder, the user configuration."""
import os
import re
import signal
import subprocess
import sys
import textwrap
import time

import pytest

from tests.core.test_core_services import RELOAD

ANSI = re.compile(r"\x1b\[[0-9;]*m")

# Runs the command line with runtime settings and a log file of its own.
LAUNCHER = """
import sys, types, json
m = types.ModuleType("quillon_test_settings")
m.OVERRIDES = json.loads(sys.argv.pop(1))
sys.modules["quillon_test_settings"] = m
from quillon.tarvine import start
start(["quillon", *sys.argv[1:]])
"""

BUSY = """
print("busy", flush=True)
sum(range(3 * 10 ** 9))
print("not reached")
"""

SLEEPING = """
import time
print("busy", flush=True)
time.sleep(30)
"""


def plain(text):
    return ANSI.sub("", text)


class Proc:
    def __init__(self, argv, cwd, env):
        self.p = subprocess.Popen(argv, cwd=cwd, env=env, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                  stdin=subprocess.DEVNULL, text=True)

    def wait_line(self, text, timeout=20):
        line = self.p.stdout.readline()
        deadline = time.monotonic() + timeout
        while text not in line:
            assert time.monotonic() < deadline and self.p.poll() is None, self.p.stderr.read()
            line = self.p.stdout.readline()

    def finish(self, timeout=20):
        try:
            out, err = self.p.communicate(timeout=timeout)
        except subprocess.TimeoutExpired:
            self.p.kill()
            out, err = self.p.communicate()
            raise AssertionError(f"still running after {timeout}s\n{err}")
        return self.p.returncode, out, plain(err)


@pytest.fixture
def both(project, python_env):
    """Starts the same program under python3 and under `quillon run` (with a
    log file), side by side."""
    launcher = project.write("launch.py", LAUNCHER)
    log = project.root / "runtime.log"

    def start(body, settings=None, env=None, cwd=None):
        app = project.write("app.py", body)
        full_env = {**python_env, **(env or {})}
        cwd = cwd or project.root
        plain_run = Proc([sys.executable, str(app)], cwd, full_env)
        overrides = {"log_file": str(log), **(settings or {})}
        ours = Proc([sys.executable, str(launcher), __import__("json").dumps(overrides), "run", str(app)],
                    cwd, full_env)
        return plain_run, ours

    start.log = lambda: log.read_text() if log.exists() else ""
    return start


@pytest.mark.parametrize("sig", [signal.SIGTERM, signal.SIGHUP])
def test_a_signal_ends_a_program_busy_in_c_code(both, sig):
    plain_run, ours = both(BUSY)
    for proc in (plain_run, ours):
        proc.wait_line("busy")
    plain_run.p.send_signal(sig)
    sent = time.monotonic()
    ours.p.send_signal(sig)
    code, out, _ = ours.finish()
    # The runtime's grace is a second; the C work alone would take far longer
    # than the bound, which leaves room for a loaded machine.
    assert time.monotonic() - sent < 10
    assert code == plain_run.finish()[0] == -sig
    assert "not reached" not in out


FORKED_BUSY = """
import os, signal, time
child = os.fork()
if child == 0:
    sum(range(3 * 10 ** 9))
    os._exit(0)
time.sleep(0.5)
os.kill(child, signal.SIGTERM)
deadline = time.monotonic() + 2
while time.monotonic() < deadline:
    done, status = os.waitpid(child, os.WNOHANG)
    if done:
        print("child ended by signal", os.WTERMSIG(status) if os.WIFSIGNALED(status) else None)
        break
    time.sleep(0.02)
else:
    os.kill(child, signal.SIGKILL)
    print("child still running")
"""


def test_a_signal_ends_a_forked_child_busy_in_c_code(both):
    plain_run, ours = both(FORKED_BUSY)
    expected = plain_run.finish()
    assert expected[:2] == (0, f"child ended by signal {int(signal.SIGTERM)}\n")
    code, out, _ = ours.finish()
    # The runtime's own report of watched files may come first.
    assert (code, out.splitlines()[-1:]) == (0, expected[1].splitlines())


def test_a_signal_between_steps_is_logged_then_ends_the_program(both):
    plain_run, ours = both(SLEEPING)
    for proc in (plain_run, ours):
        proc.wait_line("busy")
        proc.p.send_signal(signal.SIGTERM)
    assert ours.finish()[0] == plain_run.finish()[0] == -signal.SIGTERM
    assert "Received signal SIGTERM" in both.log()


def test_ctrl_c_logs_the_signal_and_the_exit_code(both):
    plain_run, ours = both(SLEEPING)
    for proc in (plain_run, ours):
        proc.wait_line("busy")
        proc.p.send_signal(signal.SIGINT)
    code, _, err = ours.finish()
    # Ended as python3 ends: the shell's 130, by the signal itself.
    assert code == plain_run.finish()[0] == -signal.SIGINT
    log = both.log()
    assert log.index("Received signal SIGINT") < log.index("Exiting with code 130")
    assert err.count("Traceback") == 1 and "quillon" not in err.split("Traceback", 1)[1].lower()


LOGGED = """
def logged():
    return [r.getMessage() for e in core.user.run.queued_events if type(e).__name__ == "LogEvent"
            for r in e.log_records]
"""


def test_created_core_and_hot_reload_are_logged(core_script):
    done = core_script(RELOAD + LOGGED + """
core.patcher = Patcher()
core.on_python_modified(path)
print(logged())
""")
    assert done.returncode == 0, done.stderr
    messages = eval(done.stdout.splitlines()[-1])
    reloaded = [m for m in messages if m.startswith("Hot reloaded file")]
    # The path is sanitised: a pseudonym of the file.
    assert len(reloaded) == 1 and reloaded[0].startswith('Hot reloaded file "') and reloaded[0].endswith('.py"')
    assert messages.index("Created Core") < messages.index(reloaded[0])


@pytest.mark.parametrize("home", ["/proc/self", "{tmp}/nonexistent/x"])
def test_an_unusable_home_costs_the_cache_not_the_program(both, tmp_path, home):
    home = home.format(tmp=tmp_path)
    plain_run, ours = both("print('hi')\n", env={"HOME": home})
    expected = plain_run.finish()
    code, out, err = ours.finish()
    assert (code, out) == expected[:2] == (0, "hi\n")
    assert err.count("cannot use the folder") == 1 and "Traceback" not in err
    # Only the runtime's own folder is ever made, never the user's home.
    assert not (tmp_path / "nonexistent").exists()


def test_a_deleted_working_folder_costs_the_configuration_not_the_program(project, python_env, tmp_path):
    app = project.write("app.py", "import sys\nprint('hi', sys.argv[1:])\n")
    gone = tmp_path / "gone"

    def in_a_deleted_folder():
        gone.mkdir()
        os.chdir(gone)
        gone.rmdir()

    done = [subprocess.run([*prefix, str(app), "x"], preexec_fn=in_a_deleted_folder, env=python_env,
                           capture_output=True, text=True, timeout=60)
            for prefix in ([sys.executable], [sys.executable, "-m", "quillon", "run"])]
    assert [(d.returncode, d.stdout) for d in done] == [(0, "hi ['x']\n")] * 2
    err = plain(done[1].stderr)
    assert err.count("cannot use the working folder") == 1 and "Traceback" not in err and "leaked" not in err, err


def test_the_program_imports_its_own_copy_of_the_configuration(project, both):
    project.write("quillon_config.py", """
        print("config body")
        from quillon.tarvine.config import BaseConfig
        class Config(BaseConfig):
            pass
    """)
    plain_run, ours = both("""
        import sys
        print("quillon_config" in sys.modules)
        import quillon_config
        print(quillon_config.Config.__module__)
    """)
    expected = plain_run.finish()
    code, out, _ = ours.finish()
    assert expected[:2] == (0, "False\nconfig body\nquillon_config\n")
    # The runtime's own load comes first; the program's import runs the file again.
    assert (code, out) == (0, "config body\n" + expected[1])


def test_handle_reloader_error_reports_an_interrupt(core_script):
    done = core_script(LOGGED + """
from quillon.tarvine.errors import handle_reloader_error
core = make_core()
handle_reloader_error(KeyboardInterrupt("stop"))
[record] = [r for e in core.user.run.queued_events if type(e).__name__ == "LogEvent"
            for r in e.log_records if r.getMessage() == "Reloader Error"]
print("went on", record.levelname, "KeyboardInterrupt: stop" in str(vars(record)))
""")
    assert done.returncode == 0, done.stderr
    assert done.stdout.endswith("went on ERROR True\n")
    assert "internal error" in plain(done.stderr)


def test_start_up_order_of_the_services(core_script):
    done = core_script(LOGGED + """
import signal
from quillon.lib.integrations import object_kinds
from quillon.tarvine.web_services.usage_api import api
from quillon.tarvine.core_access import state
seen = []
FIELDS = ("quick_config", "usage_endpoint", "debugger", "ide", "user_db", "user", "fast_debug",
          "source_modules", "module_registry", "file_watcher", "extensions", "patcher",
          "frames", "import_watcher")

def fields_set(core):
    out = []
    for name in FIELDS:
        try:
            getattr(core, name)
            out.append(name)
        except AttributeError:
            pass
    return out

class Endpoint(api.PublicEndpoint):
    def __init__(self, base_url):
        seen.append(("usage root", state.has_core()))
api.PublicEndpoint = Endpoint

class Extensions:
    def __init__(self, core):
        seen.append(("extensions", fields_set(core),
                     signal.getsignal(signal.SIGTERM) is core.signal_handler, state.has_core()))
        # The kind registry is made on its first read, complete, even here.
        self.kinds = core.kind_registry
        seen.append(("kinds", type(self.kinds).__name__, len(self.kinds.kinds) > 10))
object_kinds.Extensions = Extensions

core = make_core()
for row in seen:
    print(row)
print(fields_set(core) == list(FIELDS), core.instrumentation, type(core.import_watcher).__name__,
      core.kind_registry is core.extensions.kinds)
print([m for m in logged() if m.startswith(("Created", "Creating Patcher", "Received quick"))])
""", env={"VD_QUICK_CONFIG": '{"log_verbose": false}'})
    assert done.returncode == 0, done.stderr
    assert done.stdout.splitlines() == [
        "('usage root', False)",
        "('extensions', ['quick_config', 'usage_endpoint', 'debugger', 'ide', 'user_db', 'user', 'fast_debug', "
        "'source_modules', 'module_registry', 'file_watcher'], True, False)",
        "('kinds', 'ObjectKindRegistry', True)",
        "True None ImportWatcher True",
        "['Creating Patcher', 'Created Core', 'Received quick config from env']",
    ]


@pytest.mark.parametrize("test_type", [None, "unit"])
def test_creating_and_discarding_services_does_not_leak(no_leak, test_type, tmp_path):
    from pathlib import Path
    from quillon.tarvine import runtime_config
    from quillon.tarvine.core import ImportWatcher
    from quillon.tarvine.debugger import DebuggerBridge
    from quillon.tarvine.fast_debug import FastDebug
    from quillon.tarvine.frames import FrameManager
    from quillon.tarvine.ide import IdeClient
    from quillon.tarvine.instrumentation.frame_reloader import FrameReloader
    from quillon.tarvine.patcher import Patcher
    from quillon.tarvine.reload_engine.module_objects import ModuleRegistry
    from quillon.tarvine.reload_engine.object_kinds import ObjectKindRegistry
    from quillon.tarvine.telemetry import User
    from quillon.tarvine.user_db import UserDb

    class Holder:
        pass

    def services():
        # Each service points back at its owner, as at the Core's start-up.
        core = Holder()
        core.debugger = DebuggerBridge(core)
        core.ide = IdeClient(core=core, port=None)
        core.user_db = UserDb()
        core.user = User(usage_endpoint=None, user_db=core.user_db, core=core)
        core.fast_debug = FastDebug(core.debugger, core.ide)
        core.module_registry = ModuleRegistry(core)
        core.kind_registry = ObjectKindRegistry()
        core.patcher = Patcher(core)
        core.frames = FrameManager(debugger=core.debugger, ide=core.ide, core=core)
        core.instrumentation = FrameReloader(core, frames=core.frames, debugger=core.debugger)
        core.import_watcher = ImportWatcher(ide=core.ide, on_settled=core.frames, project_root=Path("."))
        core.patcher.queue.append(core.patcher)

    # In a test mode the services take their other roads (the harness's
    # records, the usage run kept for the test).
    # The user record goes to a home of the test's own.
    token = runtime_config.override(test_type=test_type, home_override=str(tmp_path))
    try:
        no_leak(services, repeat=1000, rounds=2)
    finally:
        token.restore()
