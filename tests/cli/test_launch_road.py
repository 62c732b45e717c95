"""The launch road of `run` through the real Core: the target reaches the
Core, becomes `__main__` and runs with the program's argv, after the test
harness has been launched."""
from __future__ import annotations

import json
import textwrap

import pytest

# The harness is a replaceable object: a proxy records its launch.
WATCH = """
import builtins, json, os, sys
import quillon.tarvine.test_harness as th

def event(*item):
    print("EVENT " + json.dumps(list(item)), flush=True)

class Harness:
    def __init__(self, real):
        self.real = real
    def __getattr__(self, name):
        return getattr(self.real, name)
    def launch(self):
        event("harness", list(sys.argv))
        return self.real.launch()

th.test_harness = Harness(th.test_harness)
"""

# The program's own view of the Core that runs it.
CORE_VIEW = """
import builtins, json, sys
core = builtins.__vd__.__vd_core__
print("EVENT " + json.dumps(["core", str(core.project_root), type(core.target).__name__,
                             core.target.argv is sys.argv, type(__loader__).__name__,
                             __loader__.name, bool(getattr(__loader__, "run_as_main", False))]))
"""


def launch(child, project, words, **kw):
    code = WATCH + textwrap.dedent(f"""
        from quillon.tarvine import start
        try:
            start(["quillon", "run", *{words!r}])
        except SystemExit as end:
            event("exit", end.code)
        else:
            event("ended")
        sys.stdout.flush()
        os._exit(0)
    """)
    done = child(code, cwd=project.root, **kw)
    lines = done.stdout.splitlines()
    events = [json.loads(l[6:]) for l in lines if l.startswith("EVENT ")]
    return done, events, lines


def test_file_target_runs_as_main(child, project):
    project.write("app.py", CORE_VIEW + """
print("ARGV", sys.argv, __name__, __file__, sys.modules["__main__"].__dict__ is globals())
""")
    done, events, lines = launch(child, project, ["app.py", "a", "-m", "b"])
    assert done.returncode == 0, done.stderr
    assert events[0] == ["harness", ["app.py", "a", "-m", "b"]]
    assert events[1] == ["core", str(project.root), "FileTarget", True,
                         "InstrumentingSourceFileLoader", "__main__", False]
    assert events[-1] == ["ended"]
    assert f"ARGV ['app.py', 'a', '-m', 'b'] __main__ {project.root / 'app.py'} True" in lines


def test_module_target_runs_the_package_main(child, project):
    project.write("pkg/__init__.py", "")
    project.write("pkg/__main__.py", CORE_VIEW + """
from . import helper
print("MOD", sys.argv, __file__ == sys.argv[0], helper.VALUE, sys.modules["__vd_main__"].__name__)
""")
    project.write("pkg/helper.py", "VALUE = 42\n")
    done, events, lines = launch(child, project, ["-m", "pkg", "x"])
    assert done.returncode == 0, done.stderr
    # The loader keeps the module's real name; the module is "__main__".
    assert events[1][2:] == ["ModuleTarget", True, "InstrumentingSourceFileLoader", "pkg.__main__", True]
    main = str(project.root / "pkg" / "__main__.py")
    assert f"MOD [{main!r}, 'x'] True 42 __main__" in lines


def test_script_target_from_path(child, project):
    import os
    tool = project.write("bin/tool", CORE_VIEW + "print('TOOL', sys.argv)\n")
    tool.chmod(0o755)
    done, events, lines = launch(child, project, ["tool", "-v"],
                                 env={"PATH": f"{tool.parent}:{os.environ['PATH']}"})
    assert done.returncode == 0, done.stderr
    assert events[1][:4] == ["core", str(project.root), "ScriptTarget", True]
    assert f"TOOL [{str(tool)!r}, '-v']" in lines


def test_sub_process_skips_the_harness(child, project):
    project.write("app.py", "")
    done, events, _ = launch(child, project, ["app.py"], env={"VD_SUB_PROCESS": "1"})
    assert done.returncode == 0, done.stderr
    assert events == [["ended"]]


def test_exe_and_missing_scripts_stop_in_order(child, project):
    from quillon.tarvine.consts import user_msg

    project.write("tool.exe", "print('ran')\n")
    done, events, _ = launch(child, project, ["tool.exe"])
    assert done.returncode == 1
    assert user_msg.exe_script.as_str() in done.stderr and events == []
    done, events, _ = launch(child, project, ["no-such-tool"])
    assert done.returncode == 1
    assert user_msg.no_run_target.as_str() in done.stderr and events == []


@pytest.mark.parametrize("words, order", [
    (["-m", "pkg.mod"], ["core", "INIT pkg", "RUN pkg/mod.py"]),
    (["-m", "pkg"], ["core", "INIT pkg", "RUN pkg/__main__.py"]),
    (["-m", "bare"], ["core", "RUN bare/__init__.py"]),
])
def test_parent_package_runs_first_under_the_core(child, project, words, order):
    """As `python -m` does, the package is imported before the module runs, but
    only once the Core is there (so through the import hooks, as user code)."""
    project.write("quillon_config.py", """
        from quillon.tarvine.config import BaseConfig

        class Config(BaseConfig):
            def on_start(self, argv):
                print("core", flush=True)
    """)
    project.write("pkg/__init__.py", "print('INIT', __name__.split('.')[0])\n")
    project.write("pkg/mod.py", "print('RUN', 'pkg/mod.py')\n")
    project.write("pkg/__main__.py", "print('RUN', 'pkg/__main__.py')\n")
    project.write("bare/__init__.py", "print('RUN', 'bare/__init__.py')\n")
    done, _, lines = launch(child, project, words)
    assert done.returncode == 0, done.stderr
    assert [l for l in lines if l == "core" or l.startswith(("INIT", "RUN"))] == order


def test_a_script_imports_the_modules_beside_it(child, project):
    project.write("sub/app.py", "import helper\nprint('HELPER', helper.VALUE)\n")
    project.write("sub/helper.py", "VALUE = 7\n")
    done, _, lines = launch(child, project, ["sub/app.py"])
    assert done.returncode == 0, done.stderr
    assert "HELPER 7" in lines
