"""The launch road of `run` with stand-ins for the Core and the services it
calls, so that the command line's own part is checked on its own: the
target reaches the Core, becomes `__main__` and runs with the program's argv."""
from __future__ import annotations

import json
import re
import textwrap
from pathlib import Path

import pytest

MODULE_MAP = Path(__file__).resolve().parents[2] / "src" / "modules.def"
PRESENT = set(re.findall(r'^QUILLON_MODULE\(\w+, *\w+, *"([^"]+)"', MODULE_MAP.read_text(), re.M))

STANDINS = """
import contextlib, importlib.machinery, json, sys, types

def module(name, **attrs):
    m = types.ModuleType(name)
    vars(m).update(attrs)
    sys.modules[name] = m
    return m

class Events(list):
    # Printed at once: a process that ends through os._exit runs no finally.
    def append(self, item):
        print("EVENT " + json.dumps(item), flush=True)

events = Events()

class Harness:
    def launch(self):
        events.append(["harness", list(sys.argv)])
    def on_module_imported(self):
        pass

class Core:
    def __init__(self, project_root, target):
        events.append(["core", str(project_root), type(target).__name__, target.argv is sys.argv])
        self.target = target
    def setup(self):
        events.append(["setup"])
    def launch(self):
        self.target.exec_code()
        events.append(["ended"])

class Loader(importlib.machinery.SourceFileLoader):
    def __init__(self, fullname, path, as_main=False):
        super().__init__(fullname, path)
        events.append(["loader", fullname, as_main])

class UserMessageError(Exception):
    def __init__(self, user_msg):
        self.user_msg = user_msg

@contextlib.contextmanager
def guard(*args, **kwargs):
    events.append(["guard", [str(a) for a in args], kwargs])
    yield

class Text(str):
    def as_str(self):
        return str(self)

# What is being stood in for, always; the rest only while it is missing.
module("quillon.tarvine.test_harness", test_harness=Harness(),
       TestType=types.SimpleNamespace(UNIT="unit"))
module("quillon.tarvine.core", Core=Core)
module("quillon.fast.import_hooks", InstrumentingSourceFileLoader=Loader)
if "quillon.tarvine.errors" not in PRESENT:
    module("quillon.tarvine.errors", error_guard=guard, user_code_guard=guard,
           UserMessageError=UserMessageError)
if "quillon.tarvine.consts" not in PRESENT:
    module("quillon.tarvine.consts", user_msg=types.SimpleNamespace(
        no_run_target=Text("Nothing to run"), exe_script=Text("No .exe scripts")))
import quillon.tarvine.consts as consts
print("TEXTS " + json.dumps([consts.user_msg.no_run_target.as_str(), consts.user_msg.exe_script.as_str()]))
"""


def launch(child, project, words, **kw):
    code = f"PRESENT = {sorted(PRESENT)!r}\n" + STANDINS + textwrap.dedent(f"""
        from quillon.tarvine import start
        start(["quillon", "run", *{words!r}])
    """)
    done = child(code, cwd=project.root, **kw)
    lines = done.stdout.splitlines()
    events = [json.loads(l[6:]) for l in lines if l.startswith("EVENT ")]
    texts = next((json.loads(l[6:]) for l in lines if l.startswith("TEXTS ")), None)
    return done, events, lines, texts


def test_file_target_runs_as_main(child, project):
    project.write("app.py", """
        import sys
        print("ARGV", sys.argv, __name__, __file__, sys.modules["__main__"].__dict__ is globals())
    """)
    done, events, lines, _ = launch(child, project, ["app.py", "a", "-m", "b"])
    assert done.returncode == 0, done.stderr
    assert ["harness", ["app.py", "a", "-m", "b"]] in events
    assert ["core", str(project.root), "FileTarget", True] in events
    assert ["loader", "__main__", False] in events
    if "quillon.tarvine.errors" not in PRESENT:
        assert ["guard", ["app.py"], {}] in events
    assert events[-1] == ["ended"]
    assert f"ARGV ['app.py', 'a', '-m', 'b'] __main__ {project.root / 'app.py'} True" in lines


def test_module_target_runs_the_package_main(child, project):
    project.write("pkg/__init__.py", "")
    project.write("pkg/__main__.py", """
        import sys
        from . import helper
        print("MOD", sys.argv, __file__ == sys.argv[0], helper.VALUE, sys.modules["__vd_main__"].__name__)
    """)
    project.write("pkg/helper.py", "VALUE = 42\n")
    done, events, lines, _ = launch(child, project, ["-m", "pkg", "x"])
    assert done.returncode == 0, done.stderr
    assert ["loader", "pkg", True] in events
    main = str(project.root / "pkg" / "__main__.py")
    assert f"MOD [{main!r}, 'x'] True 42 __main__" in lines


def test_script_target_from_path(child, project):
    tool = project.write("bin/tool", "import sys\nprint('TOOL', sys.argv)\n")
    tool.chmod(0o755)
    import os
    done, events, lines, _ = launch(child, project, ["tool", "-v"],
                                 env={"PATH": f"{tool.parent}:{os.environ['PATH']}"})
    assert done.returncode == 0, done.stderr
    assert ["core", str(project.root), "ScriptTarget", True] in events
    assert f"TOOL [{str(tool)!r}, '-v']" in lines


def test_sub_process_skips_the_harness(child, project):
    project.write("app.py", "")
    done, events, _, _ = launch(child, project, ["app.py"], env={"VD_SUB_PROCESS": "1"})
    assert done.returncode == 0, done.stderr
    assert not [e for e in events if e[0] == "harness"]


def test_exe_and_missing_scripts_stop_in_order(child, project):
    project.write("tool.exe", "")
    done, events, _, (no_target, exe) = launch(child, project, ["tool.exe"])
    assert done.returncode == 1
    assert exe in done.stderr and not [e for e in events if e[0] == "core"]
    done, events, _, _ = launch(child, project, ["no-such-tool"])
    assert done.returncode == 1
    assert no_target in done.stderr and not [e for e in events if e[0] == "core"]


@pytest.mark.parametrize("words, order", [
    (["-m", "pkg.mod"], ["core", "INIT pkg", "RUN pkg/mod.py"]),
    (["-m", "pkg"], ["core", "INIT pkg", "RUN pkg/__main__.py"]),
    (["-m", "bare"], ["core", "RUN bare/__init__.py"]),
])
def test_parent_package_runs_first_under_the_core(child, project, words, order):
    """As `python -m` does, the package is imported before the module runs, but
    only once the Core is there (so through the import hooks, as user code)."""
    project.write("pkg/__init__.py", "print('INIT', __name__)\n")
    project.write("pkg/mod.py", "print('RUN', 'pkg/mod.py')\n")
    project.write("pkg/__main__.py", "print('RUN', 'pkg/__main__.py')\n")
    project.write("bare/__init__.py", "print('RUN', 'bare/__init__.py')\n")
    done, events, lines, _ = launch(child, project, words)
    assert done.returncode == 0, done.stderr
    seen = [("core" if l.startswith('EVENT ["core"') else l) for l in lines
            if l.startswith(("INIT", "RUN")) or l.startswith('EVENT ["core"')]
    assert seen == order


def test_a_script_imports_the_modules_beside_it(child, project):
    project.write("sub/app.py", "import helper\nprint('HELPER', helper.VALUE)\n")
    project.write("sub/helper.py", "VALUE = 7\n")
    done, _, lines, _ = launch(child, project, ["sub/app.py"])
    assert done.returncode == 0, done.stderr
    assert "HELPER 7" in lines
