"""A program under `quillon run` behaves as under `python3`: how it ends, what
its main module and search path are, `-m`, hooks and the debugger. Each case
runs the same program both ways in the same test."""
from __future__ import annotations

import json
import os
import signal
import subprocess
import sys
import textwrap
import time
from pathlib import Path

import pytest

from tests.debugger.conftest import require


def both(project, words, env=None, stdin=None, stdout=subprocess.PIPE, cwd=None, timeout=60):
    """Runs `python3 <words>` and `quillon run <words>`; returns both finished processes."""
    from tests.conftest import _child_env

    # The tests' own environment may ask for unbuffered streams.
    environment = _child_env({"PYTHONUNBUFFERED": "", **project.env, **(env or {})})
    done = []
    for prefix in ([sys.executable], [sys.executable, "-m", "quillon", "run"]):
        done.append(subprocess.run([*prefix, *words], cwd=cwd or project.root, env=environment,
                                   input=stdin, stdout=stdout, stderr=subprocess.PIPE, text=True,
                                   timeout=timeout))
    return done


def report_of(done):
    line = next((l for l in done.stdout.splitlines() if l.startswith("REPORT ")), None)
    assert line, done.stdout + done.stderr
    return json.loads(line[len("REPORT "):])


# ---- ending the program

ENDING = """
import atexit, os, sys, tempfile, threading, time, weakref
import helper

atexit.register(lambda: print("atexit ran", flush=True))
LEFT = tempfile.TemporaryDirectory(dir=".")
open("tempdir", "w").write(LEFT.name)
never_closed = open("data.txt", "w")
never_closed.write("all of it")

class Noted:
    def __init__(self, name):
        self.name = name

    def __del__(self):
        # Reads a module global: a finalizer runs while its module still holds.
        print("finalized", self.name, os.getpid() > 0, flush=True)

kept = Noted("kept")
weakref.finalize(kept, print, "weakref.finalize ran")
cycle = Noted("cycle")
cycle.me = cycle
del cycle

def late():
    time.sleep(0.3)
    print("thread done", flush=True)

threading.Thread(target=late).start()
print("main done", flush=True)
print("left in the buffer")
"""

HELPER = """
import os

class Held:
    def __del__(self):
        print("finalized helper", os.getpid() > 0, flush=True)

held = Held()
"""

AT_EXIT = ["atexit ran", "finalized cycle True", "finalized helper True", "finalized kept True",
           "left in the buffer", "main done", "thread done", "weakref.finalize ran"]


@pytest.mark.parametrize("ending, python_code, quillon_code", [
    ("", 0, 0),
    ("sys.exit(0)", 0, 0),
    ("sys.exit(3)", 3, 3),
    ("sys.exit('bye')", 1, 1),
    ("raise ValueError('boom')", 1, 1),
    # python3 dies by the signal after its clean-up, and so does the runtime.
    ("raise KeyboardInterrupt", -2, -2),
])
def test_every_ending_runs_what_python3_runs_at_exit(project, ending, python_code, quillon_code):
    project.write("app.py", ENDING + ending + "\n")
    project.write("helper.py", HELPER)
    seen = []
    for done in both(project, ["app.py"]):
        tempdir = Path(project.root, (project.root / "tempdir").read_text())
        seen.append([done.returncode, sorted(done.stdout.splitlines()),
                     (project.root / "data.txt").read_text(), tempdir.exists()])
        assert ("bye" in done.stderr) == ("bye" in ending)
        # No finalizer failed, and everything the runtime made is freed
        # with the program's objects.
        assert "Exception ignored" not in done.stderr, done.stderr
        assert "leaked" not in done.stderr, done.stderr
    py, ql = seen
    assert py[0] == python_code and ql[0] == quillon_code
    assert py[1:] == ql[1:] == [AT_EXIT, "all of it", False]


FORKED = """
import atexit, os, sys
import helper

PARENT = os.getpid()
atexit.register(lambda: print("atexit ran in", "parent" if os.getpid() == PARENT else "child", flush=True))
pid = os.fork()
if pid == 0:
    print("child body", flush=True)
    {child_end}
else:
    _, status = os.waitpid(pid, 0)
    print("child code", os.waitstatus_to_exitcode(status), flush=True)
"""


@pytest.mark.parametrize("child_end", ["pass", "sys.exit(4)"])
def test_a_forked_child_ends_as_under_python3(project, child_end):
    # The child finalizes on its own, without the runtime's threads the
    # fork left behind: what those held is no leak of the child's.
    project.write("app.py", FORKED.format(child_end=child_end))
    project.write("helper.py", HELPER)
    py, ql = both(project, ["app.py"])
    for done in (py, ql):
        assert "leaked" not in done.stderr and "Exception ignored" not in done.stderr, done.stderr
    assert ql.returncode == py.returncode == 0
    assert sorted(ql.stdout.splitlines()) == sorted(py.stdout.splitlines())
    assert f"child code {4 if 'exit' in child_end else 0}" in ql.stdout


@pytest.mark.parametrize("program, sink, code", [
    # Output that waits in the buffer fails at the final flush.
    ("print('x' * 100)", "full", 120),
    ("import time\ntime.sleep(0.5)\nprint('late')", "closed pipe", 120),
    # Output too big for the buffer fails in the program.
    ("import time\ntime.sleep(0.5)\nprint('late ' * 20000)", "closed pipe", 1),
])
def test_output_that_cannot_be_written(project, program, sink, code):
    from tests.conftest import _child_env

    project.write("app.py", program + "\n")
    codes = []
    for prefix in ([sys.executable], [sys.executable, "-m", "quillon", "run"]):
        env = _child_env({"PYTHONUNBUFFERED": ""})
        if sink == "full":
            with open("/dev/full", "w") as out:
                proc = subprocess.run([*prefix, "app.py"], cwd=project.root, env=env, stdout=out,
                                      stderr=subprocess.PIPE, text=True, timeout=60)
            err = proc.stderr
        else:
            proc = subprocess.Popen([*prefix, "app.py"], cwd=project.root, env=env, stdout=subprocess.PIPE,
                                    stderr=subprocess.PIPE, text=True)
            proc.stdout.close()
            err = proc.stderr.read()
            proc.wait(60)
        codes.append(proc.returncode)
        assert ("No space left on device" if sink == "full" else "BrokenPipeError") in err, err
    assert codes == [code, code]


def test_the_program_s_excepthook_receives_an_escaping_error(project):
    project.write("app.py", """
        import sys
        def hook(kind, value, tb):
            print("HOOK", kind.__name__, value, tb.tb_frame.f_code.co_filename)
        sys.excepthook = hook
        raise ValueError("mine")
    """)
    py, ql = both(project, ["app.py"])
    assert py.returncode == ql.returncode == 1
    assert py.stdout == ql.stdout == f"HOOK ValueError mine {project.root / 'app.py'}\n"
    assert ql.stderr == ""


# ---- the main module and the search path

MAIN_REPORT = """
import json, os, sys, warnings
warnings.simplefilter("always")
with warnings.catch_warnings(record=True) as caught:
    warnings.warn("w")
try:
    raise RuntimeError
except RuntimeError as e:
    tb_file = e.__traceback__.tb_frame.f_code.co_filename
import sibling
print("REPORT " + json.dumps({
    "path0": sys.path[0],
    "cwd_on_path": os.getcwd() in sys.path,
    "path_count": {p: sys.path.count(p) for p in sys.path},
    "file": __file__,
    "cached": __cached__,
    "spec": __spec__ is None,
    "package": __package__,
    "builtins": type(__builtins__).__name__,
    "annotations": globals().get("__annotations__"),
    "keys": sorted(globals()),
    "loader": type(__loader__).__mro__[-2].__name__,
    "code_file": sys._getframe().f_code.co_filename,
    "warning_file": caught[0].filename,
    "tb_file": tb_file,
    "sibling": sibling.WHERE,
    "argv0": sys.argv[0],
}))
"""


@pytest.mark.parametrize("where", ["inside", "outside", "symlink"])
def test_main_module_and_search_path(project, tmp_path, where):
    folder = tmp_path / "elsewhere"
    (folder / "real").mkdir(parents=True)
    (folder / "real" / "app.py").write_text(MAIN_REPORT)
    (folder / "real" / "sibling.py").write_text("WHERE = 'beside the script'\n")
    # A module of the working folder must not shadow the script's own.
    project.write("sibling.py", "WHERE = 'working folder'\n")
    if where == "inside":
        project.write("app.py", MAIN_REPORT)
        project.write("sibling.py", "WHERE = 'beside the script'\n")
        script = "app.py"
    elif where == "outside":
        script = str(folder / "real" / "app.py")
    else:
        (folder / "link").mkdir()
        os.symlink(folder / "real" / "app.py", folder / "link" / "app.py")
        script = os.path.relpath(folder / "link" / "app.py", project.root)
    py, ql = both(project, [script])
    assert py.returncode == ql.returncode == 0, ql.stderr
    mine, theirs = report_of(ql), report_of(py)
    for key in ("code_file", "warning_file", "tb_file", "file"):
        assert os.path.isabs(mine[key])
    assert mine == theirs
    assert not list(project.root.rglob("__pycache__/app.*")) and not list(folder.rglob("__pycache__/app.*"))


MODULE_REPORT = """
from __future__ import annotations

import dataclasses, json, multiprocessing, pickle, sys, typing


@dataclasses.dataclass
class Point:
    x: int
    y: typing.Optional[int] = None


def double(v):
    return v * 2


def in_pool(method):
    with multiprocessing.get_context(method).Pool(1) as pool:
        return pool.map(double, [1, 2])


if __name__ == "__main__":
    print("REPORT " + json.dumps({
        "name": __name__,
        "name_type": type(__name__).__name__,
        "in_set": __name__ in {"__main__"},
        "spec": __spec__.name,
        "package": __package__,
        "module_of_class": Point.__module__,
        "hints": str(typing.get_type_hints(Point)),
        "point": repr(pickle.loads(pickle.dumps(Point(1)))),
        "function": pickle.loads(pickle.dumps(double))(21),
        "fork": in_pool("fork"),
        # multiprocessing cannot run a package's __main__ again in a child.
        "spawn": None if __spec__.name.endswith("__main__") else in_pool("spawn"),
        "path0": sys.path[0],
        "argv0": sys.argv[0],
        "builtins": type(__builtins__).__name__,
        "keys": sorted(k for k in globals() if k.startswith("__")),
        "loader_name": __loader__.name,
    }))
    print("body ran once")
"""


@pytest.mark.parametrize("layout, words", [
    ({"rp/inner/m.py": MODULE_REPORT}, ["-m", "rp.inner.m"]),
    ({"pkg/__init__.py": "", "pkg/mod.py": MODULE_REPORT}, ["-m", "pkg.mod", "a"]),
    ({"pkg/__init__.py": "", "pkg/__main__.py": MODULE_REPORT}, ["-m", "pkg"]),
])
def test_run_m_gives_what_python3_m_gives(project, layout, words):
    for path, text in layout.items():
        project.write(path, text)
    py, ql = both(project, words)
    assert py.returncode == ql.returncode == 0, ql.stderr
    assert report_of(ql) == report_of(py)
    assert ql.stdout.count("body ran once") == 1


# Code that ran before the program (a .pth file, sitecustomize) and kept
# sys.path must see the program's search path: python3 edits the one list.
PATH_REPORT = """
import json, sys, early
print("REPORT " + json.dumps({"same": sys.path is early.PATH, "first": sys.path[0]}))
"""


@pytest.mark.parametrize("words", [["app.py"], ["-m", "pkg"]])
def test_the_search_path_stays_the_list_that_start_up_code_holds(project, tmp_path, words):
    site = tmp_path / "site"
    site.mkdir()
    (site / "sitecustomize.py").write_text("import sys, types\n"
                                           "sys.modules['early'] = types.SimpleNamespace(PATH=sys.path)\n")
    project.write("app.py", PATH_REPORT)
    project.write("pkg/__init__.py", "")
    project.write("pkg/__main__.py", PATH_REPORT)
    pythonpath = os.pathsep.join(p for p in (str(site), os.environ.get("PYTHONPATH", "")) if p)
    py, ql = both(project, words, env={"PYTHONPATH": pythonpath})
    assert py.returncode == ql.returncode == 0, ql.stderr
    assert report_of(ql) == report_of(py) == {"same": True, "first": str(project.root)}


@pytest.mark.parametrize("words", [["app.py"], ["-m", "app"]])
@pytest.mark.parametrize("shadowed", ["logging", "dataclasses"])
def test_a_program_file_named_like_a_library_module_the_runtime_uses(project, words, shadowed):
    """The runtime's own logging copy and its file watcher take the
    interpreter's library, not the program's file of that name; the program
    still runs as under python3."""
    project.write(f"{shadowed}.py", "NOTE = 'the project file'\n")
    project.write("app.py", f"print('running')\n")
    py, ql = both(project, words)
    assert py.returncode == ql.returncode == 0, ql.stderr
    assert ql.stdout == py.stdout == "running\n"
    assert "Traceback" not in ql.stderr and "internal error" not in ql.stderr, ql.stderr


# ---- the debugger and start-up

STARTUP_REPORT = """
import json, os, sys, typing
print("REPORT " + json.dumps({
    "debugger": sorted(m for m in sys.modules if "pydev" in m),
    "cython": os.environ.get("PYDEVD_USE_CYTHON"),
    "typing_extensions": "typing_extensions" in sys.modules,
    "collect_parameters": typing._collect_parameters.__module__,
}))
"""


@pytest.mark.debugger
def test_a_plain_run_loads_no_debugger_nor_typing_extensions(project):
    require("pydevd")
    project.write("app.py", STARTUP_REPORT)
    py, ql = both(project, ["app.py"])
    assert report_of(ql) == report_of(py) == {
        "debugger": [], "cython": None, "typing_extensions": False, "collect_parameters": "typing"}


def test_a_warm_run_reads_its_cache_without_json_or_pickle(project):
    """The cache's version records and stored trees are read without the
    json and pickle packages, which python3 does not load either."""
    project.write("app.py", """
        import sys
        print("REPORT", sorted(m for m in ("json", "pickle") if m in sys.modules))
    """)
    py, cold = both(project, ["app.py"])
    _, warm = both(project, ["app.py"])
    assert py.returncode == cold.returncode == warm.returncode == 0, cold.stderr + warm.stderr
    assert py.stdout == warm.stdout == "REPORT []\n"


COLLECTOR_REPORT = """
import gc, json
print("REPORT", json.dumps({"enabled": gc.isenabled(), "threshold": gc.get_threshold()}))
"""


def test_the_collector_is_on_for_the_configuration_and_the_program(project):
    """The runtime pauses the cyclic collector for stretches of its own start-up
    work; the user's configuration and program never run inside one."""
    project.write("quillon_config.py", COLLECTOR_REPORT + """
from quillon.tarvine.config import BaseConfig
class Config(BaseConfig):
    def on_start(self, argv):
        print("REPORT", json.dumps({"on_start": gc.isenabled()}))
""")
    project.write("app.py", COLLECTOR_REPORT)
    py, ql = both(project, ["app.py"])
    assert py.returncode == ql.returncode == 0, ql.stderr
    reports = [json.loads(l[len("REPORT "):]) for l in ql.stdout.splitlines() if l.startswith("REPORT ")]
    program = report_of(py)
    assert program == {"enabled": True, "threshold": list(gc_threshold())}
    assert reports == [program, {"on_start": True}, program]


def gc_threshold():
    import gc
    return gc.get_threshold()


@pytest.mark.debugger
def test_a_debugger_the_program_imports_is_patched(project):
    require("pydevd")
    project.write("app.py", """
        import importlib.machinery, json, os, sys
        import pydevd
        import _pydev_bundle.pydev_monkey as monkey
        from _pydevd_bundle import pydevd_trace_dispatch
        print("REPORT " + json.dumps([
            sys.modules.get("pydevd_vd") is pydevd, os.environ.get("PYDEVD_USE_CYTHON"),
            [pydevd_trace_dispatch.trace_dispatch.__module__, [m for m in sys.modules if "cython" in m.lower()]],
            monkey.log_error_once("x"),
            pydevd.PyDB.set_trace_for_frame_and_parents.__name__,
            isinstance(pydevd.__loader__, importlib.machinery.SourceFileLoader),
        ]))
    """)
    run = project.run("run", "app.py")
    assert run.code == 0, run.stderr
    assert report_of(run) == [True, "NO", ["_pydevd_bundle.pydevd_trace_dispatch_regular", []], None,
                              "set_trace_for_frame_and_parents", True]


@pytest.mark.debugger
def test_breakpoint_opens_pdb_at_the_caller(project):
    require("pydevd")
    project.write("app.py", """
        x = 41
        breakpoint()
        print("after", x)
    """)
    py, ql = both(project, ["app.py"], stdin="p x + 1\nc\n")
    assert py.returncode == ql.returncode == 0, ql.stderr
    assert ql.stdout == py.stdout
    assert f"> {project.root / 'app.py'}(3)<module>()" in ql.stdout and "42" in ql.stdout


def test_a_program_that_rewraps_its_stderr_sees_no_runtime_error(project):
    """The runtime's console still holds the stream the program detached;
    the timed flush of the log must pass over it as python3 does."""
    from tests.settings.overrides import apply_to

    apply_to(project, log_settings={"flush_interval": 0.1})
    project.write("app.py", """
        import io, os, sys, time
        sys.stderr = io.TextIOWrapper(sys.stderr.detach(), encoding="utf-8")
        print("ready", flush=True)
        deadline = time.monotonic() + 20
        while not os.path.exists("stop") and time.monotonic() < deadline:
            time.sleep(0.05)
        print("done", flush=True)
    """)
    run = project.start("run", "app.py")
    # Settling logs a record, which schedules a timed flush after the detach.
    run.wait_for_output("Loaded 1 watched modules")
    time.sleep(1)
    (project.root / "stop").touch()
    assert run.wait() == 0
    py = subprocess.run([sys.executable, "app.py"], cwd=project.root, capture_output=True, text=True, timeout=60)
    assert py.returncode == 0 and py.stdout == "ready\ndone\n"
    assert run.stdout.endswith("done\n")
    assert run.stderr == py.stderr == "", run.stderr


def wait_until_asleep(pid, timeout=10.0):
    """Waits until the main thread sleeps in the kernel's timed sleep. An
    interrupt that lands while the thread is on its way into the sleep (its
    hand-over of the interpreter's lock to another thread) is noted but does
    not end the sleep, in python3 as well: the interpreter sees it only when
    the sleep is over."""
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        try:
            with open(f"/proc/{pid}/wchan") as f:
                if "nanosleep" in f.read():
                    return
        except OSError:
            return  # no such view of the process here
        time.sleep(0.02)


def test_ctrl_c_ends_as_python3_after_the_exit_steps(project, python_env):
    """A real interrupt while the program sleeps: python3's exit steps run,
    then the process dies of SIGINT, as python3 does."""
    project.write("app.py", """
        import atexit, time
        atexit.register(lambda: print("atexit ran", flush=True))
        print("ready", flush=True)
        time.sleep(30)
    """)
    plain = subprocess.Popen([sys.executable, "app.py"], cwd=project.root, env=python_env,
                             stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    assert plain.stdout.readline() == "ready\n"
    wait_until_asleep(plain.pid)
    plain.send_signal(signal.SIGINT)
    plain_out, plain_err = plain.communicate(timeout=30)
    run = project.start("run", "app.py")
    run.wait_for_output("ready")
    wait_until_asleep(run.proc.pid)
    run.interrupt()
    assert run.wait() == plain.returncode == -signal.SIGINT
    assert "atexit ran" in run.stdout and "atexit ran" in plain_out
    assert run.stderr.count("KeyboardInterrupt") == plain_err.count("KeyboardInterrupt") == 1


# Sends Ctrl-C to itself the moment `module` is first imported, then runs
# the command line as `python -m quillon` does.
INTERRUPT_AT_IMPORT = """
import builtins, os, runpy, signal, sys
plain_import = builtins.__import__
def interrupting_import(name, *args, **kwargs):
    if name == %r and name not in sys.modules:
        builtins.__import__ = plain_import
        os.kill(os.getpid(), signal.SIGINT)
    return plain_import(name, *args, **kwargs)
builtins.__import__ = interrupting_import
sys.argv = ["quillon", "run", "app.py"]
runpy.run_module("quillon", run_name="__main__", alter_sys=True)
"""


@pytest.mark.parametrize("moment", [
    # Inside the extension's own init, while the package is imported.
    "import:quillon.tarvine.test_harness",
    # While the command line loads what it uses.
    "import:quillon.tarvine.errors",
    # While the Core starts (its module loads the user configuration).
    "config",
])
def test_ctrl_c_during_start_up_ends_as_python3_before_the_program(project, moment):
    from tests.conftest import _child_env

    project.write("app.py", "print('program ran')\n")
    if moment == "config":
        project.write("quillon_config.py", """
            import os, signal
            from quillon.tarvine.config import BaseConfig
            os.kill(os.getpid(), signal.SIGINT)
            class Config(BaseConfig):
                pass
        """)
        argv = [sys.executable, "-m", "quillon", "run", "app.py"]
    else:
        argv = [sys.executable, "-c", INTERRUPT_AT_IMPORT % moment.split(":")[1]]
    done = subprocess.run(argv, cwd=project.root, env=_child_env(project.env), capture_output=True, text=True,
                          timeout=60)
    # python3 interrupted in an import dies of the signal.
    plain = subprocess.run([sys.executable, "-c", "import os, signal; os.kill(os.getpid(), signal.SIGINT)"],
                           cwd=project.root, env=_child_env(project.env), capture_output=True, text=True, timeout=60)
    assert done.returncode == plain.returncode == -signal.SIGINT, done.stderr
    assert "program ran" not in done.stdout
    # python3's words for an interrupt, once, and nothing of the runtime.
    assert done.stderr.strip().splitlines()[-1:] == ["KeyboardInterrupt"], done.stderr
    assert done.stderr.count("KeyboardInterrupt") == 1 and "Traceback" not in done.stderr, done.stderr
