"""The import function and the fork wrapper the runtime puts in place, seen
from a program under `quillon run`, and the pipeline's repeated loads."""
from __future__ import annotations

import json

from tests.core.conftest import core_script  # noqa: F401  (fixture)

HOOKS_REPORT = """
import builtins, importlib, json, os, sys
core = builtins.__vd__.__vd_core__
"""


def report(run):
    line = next((l for l in run.stdout.splitlines() if l.startswith("REPORT ")), None)
    assert line, run.stdout + run.stderr
    return json.loads(line[len("REPORT "):])


def test_every_executed_import_is_told_to_the_extension_object(project):
    project.write("pkg/__init__.py", "")
    project.write("pkg/mod.py", "c = 1\n")
    project.write("app.py", HOOKS_REPORT + """
import threading
class Recorder:
    on = False
    def __init__(self):
        self.seen = []
    def on_module_imported(self, module):
        # The runtime's own threads import too.
        if self.on and threading.current_thread() is threading.main_thread():
            self.seen.append(module.__name__)
import pkg.mod, quillon.fast.code_model
core.extensions = recorder = Recorder()
recorder.on = True
for _ in range(2):
    import pkg.mod
from pkg.mod import c
from quillon.tarvine import consts
from quillon.fast import code_model
try:
    import no_such_module
except ImportError:
    pass
recorder.on = False
seen = recorder.seen
print("REPORT " + json.dumps([seen, builtins.__import__.__name__]))
""")
    run = project.run("run", "app.py")
    assert run.code == 0, run.stderr
    seen, name = report(run)
    # `import a.b` reports a, each time it runs; `from a.b import c` reports
    # a.b; the runtime's own package is not reported, the fast package is.
    assert seen == ["pkg", "pkg", "pkg.mod", "quillon.fast"]
    assert name == "hooked_import"


def test_an_extension_object_without_the_method_is_not_asked(project):
    project.write("app.py", HOOKS_REPORT + """
class Quiet:
    pass
core.extensions = Quiet()
import json as again
print("REPORT " + json.dumps(again is json))
""")
    run = project.run("run", "app.py")
    assert run.code == 0, run.stderr
    assert report(run) is True


def test_imports_are_told_to_the_core_registered_at_the_time(project):
    project.write("app.py", HOOKS_REPORT + """
import threading
class Recorder:
    def __init__(self):
        self.seen = []
    def on_module_imported(self, module):
        if threading.current_thread() is threading.main_thread():
            self.seen.append(module.__name__)
class StandIn:
    def __init__(self):
        self.extensions = Recorder()
stand_in = StandIn()
told = []
for registered in (stand_in, core, None, stand_in):
    builtins.__vd__.__vd_core__ = registered
    import json as again
    told.append(list(stand_in.extensions.seen))
builtins.__vd__.__vd_core__ = core
print("REPORT " + json.dumps(told))
""")
    run = project.run("run", "app.py")
    assert run.code == 0, run.stderr
    assert report(run) == [["json"], ["json"], ["json"], ["json", "json"]]


def test_a_failing_extension_reaches_the_import_statement(project):
    project.write("app.py", HOOKS_REPORT + """
class Failing:
    def on_module_imported(self, module):
        if module.__name__ == "json":
            raise LookupError("extension says no")
extensions, core.extensions = core.extensions, Failing()
try:
    import json as again
except LookupError as e:
    print("REPORT " + json.dumps(str(e)))
core.extensions = extensions
""")
    run = project.run("run", "app.py")
    assert run.code == 0, run.stderr
    assert report(run) == "extension says no"


def test_installing_again_changes_no_path_hook(project):
    project.write("app.py", HOOKS_REPORT + """
from quillon.fast import import_hooks
before = list(sys.path_hooks)
builtins.__import__ = import_hooks.original_import
import_hooks.install_import_hooks()
print("REPORT " + json.dumps([sys.path_hooks == before, builtins.__import__ is import_hooks.hooked_import,
                              import_hooks.path_hook_installed,
                              sum(getattr(h, "__name__", "") == "path_hook" for h in sys.path_hooks)]))
""")
    run = project.run("run", "app.py")
    assert run.code == 0, run.stderr
    assert report(run) == [True, True, True, 1]


def test_each_fork_reinitialises_the_debugger_bridge_and_ide_client_in_both_processes(project):
    project.write("app.py", HOOKS_REPORT + """
calls = []
class Bridge:
    def reinitialize(self):
        calls.append(("debugger", os.getpid()))
class Ide:
    def reinitialize(self):
        calls.append(("ide", os.getpid()))
    def send_event(self, event):
        pass
core.debugger, core.ide = Bridge(), Ide()
read, write = os.pipe()
pid = os.fork()
if pid == 0:
    os.write(write, json.dumps([[k, p == os.getpid()] for k, p in calls]).encode())
    os._exit(0)
os.waitpid(pid, 0)
child = json.loads(os.read(read, 4096))
print("REPORT " + json.dumps([child, [[k, p == os.getpid()] for k, p in calls], pid > 0]))
""")
    run = project.run("run", "app.py")
    assert run.code == 0, run.stderr
    child, parent, positive = report(run)
    assert child == parent == [["debugger", True], ["ide", True]]
    assert positive


def test_repeated_loads_of_a_module_leave_nothing_behind(core_script):
    done = core_script("""
import types
from tests.helpers.leaks import growth
core = make_core()
path = Path("leaf.py").absolute()
path.write_text("import os\\nclass C:\\n    def m(self):\\n        return 1\\nX = {1: 2}\\n")

def load():
    source = core.source_modules.create(path, "leaf")
    source.load()
    source.compile_source()
    module = types.ModuleType("leaf")
    source.exec_code(module)
    source.process()

per_type, blocks = growth(load, repeat=30)
print(json.dumps([per_type, blocks]))
""", env={"PYTHONPATH": __import__("os").pathsep.join(__import__("sys").path)})
    assert done.returncode == 0, done.stderr
    per_type, blocks = json.loads(done.stdout.splitlines()[-1])
    assert sum(per_type.values()) <= 20, per_type
    assert blocks <= 400, blocks


def test_parsed_trees_are_left_to_reference_counting_and_still_freed(core_script):
    # Each load parses the file anew, as a saved file is: the syntax tree and
    # the keys, traces and node records of its symbols are untracked by the
    # collector; the symbols, which point at one another, are not, and every
    # tree dropped from the registry is freed.
    done = core_script("""
import gc, types
from tests.helpers.leaks import growth
core = make_core()
path = Path("leaf.py").absolute()
path.write_text("import os\\nclass C:\\n    def m(self, a=(1, 2)):\\n        return [a, {1: 2}]\\n"
                "def f(*a, **k):\\n    return lambda: a\\nX = {1: 2}\\n")
tracked = {}

def load():
    source = core.source_modules.create(path, "leaf")
    source.load_source()
    source.compile_source(store=False)
    module = types.ModuleType("leaf")
    source.exec_code(module)
    source.process(store=False)
    tree = source.symbol
    # A record's attribute dict, read as the tree is stored, is untracked too.
    values = [source.tree, tree.raw_node_info, vars(tree.raw_node_info)]
    for symbol in tree.walk():
        values += [symbol.key, symbol.tracing, symbol.local_trace, symbol.raw_node_info,
                   symbol.raw_node_info.raw_node, vars(symbol.raw_node_info)]
    tracked["values"] = sorted({type(v).__name__ for v in values if gc.is_tracked(v)})
    tracked["symbols"] = all(gc.is_tracked(s) for s in [tree, *tree.walk()])

per_type, blocks = growth(load, repeat=30)
# A key or trace given a new value is walked by the collector again.
tree = core.source_modules.get_module_by_name("leaf")
key, trace = tree.key, tree.tracing
before = [gc.is_tracked(key), gc.is_tracked(trace)]
key.data, trace.keys = [key], [trace]
tracked["changed"] = before + [gc.is_tracked(key), gc.is_tracked(trace)]
print(json.dumps([per_type, blocks, tracked]))
""", env={"PYTHONPATH": __import__("os").pathsep.join(__import__("sys").path)})
    assert done.returncode == 0, done.stderr
    per_type, blocks, tracked = json.loads(done.stdout.splitlines()[-1])
    assert tracked == {"values": [], "symbols": True, "changed": [False, False, True, True]}
    assert sum(per_type.values()) <= 20, per_type
    assert blocks <= 400, blocks
