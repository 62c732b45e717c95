"""Every watched module of a program goes through the runtime's loader, and
the program behaves as under python3: imports of every shape, what the user
sees of a module (tracebacks, sources, warnings, file names), failing
imports, the cache across runs, forks."""
from __future__ import annotations

import json
import subprocess
import sys
import textwrap
import time

import pytest

from tests.loader.conftest import REGISTRY_REPORT, plain, registry_of, without_registry


def reporting(text: str) -> str:
    return textwrap.dedent(text) + REGISTRY_REPORT

PACKAGES = {
    "app.py": reporting("""
        import sys
        import pkg
        from pkg import *
        from pkg.sub import leaf
        import ns.part
        import cyc_a
        print("names", sorted(n for n in dir() if not n.startswith("_")))
        print(pkg.VALUE, exported(), leaf.f(), ns.part.NAME, cyc_a.A2, cyc_a.cyc_b.B)
        print(leaf.__name__, leaf.__package__, leaf.__spec__.name, pkg.__path__ == [pkg.__path__[0]])
        print([m for m in ("pkg.helpers", "pkg.sub", "ns") if m in sys.modules])
        if __name__ == "__main__":
            print("main block", __name__)
    """),
    "pkg/__init__.py": """
        from .helpers import exported, _hidden
        from . import helpers
        __all__ = ["exported"]
        VALUE = 1
    """,
    "pkg/helpers.py": """
        def exported():
            return "exported"
        def _hidden():
            return "hidden"
    """,
    "pkg/sub/__init__.py": "",
    "pkg/sub/leaf.py": """
        from ..helpers import exported
        from .. import VALUE
        def f():
            return exported() + str(VALUE)
    """,
    "ns/part.py": 'NAME = "namespace"\n',
    "cyc_a.py": """
        A = 1
        import cyc_b
        A2 = cyc_b.B + 1
    """,
    "cyc_b.py": """
        import cyc_a
        B = cyc_a.A + 1
    """,
}

WATCHED = ["__main__", "cyc_a", "cyc_b", "ns.part", "pkg", "pkg.helpers", "pkg.sub", "pkg.sub.leaf"]


def write_all(project, files):
    for name, text in files.items():
        project.write(name, text)


def test_a_program_of_packages_runs_as_under_python3(project, side_by_side):
    write_all(project, PACKAGES)
    py, ql = side_by_side("app.py")
    assert py.returncode == ql.returncode == 0, ql.stderr
    assert without_registry(ql.stdout) == py.stdout
    assert "main block __main__" in py.stdout
    assert ql.stderr == py.stderr == ""
    # Every module of the working folder went through the pipeline and has
    # its symbol tree; the namespace package itself has no file.
    assert sorted(registry_of(ql)) == WATCHED
    assert all(from_cache is False for from_cache in registry_of(ql).values())


def test_run_m_makes_the_package_init_a_watched_module(project, side_by_side):
    write_all(project, {
        "pkg/__init__.py": "INIT = 'init ran'\n",
        "pkg/tool.py": reporting("""
            import sys
            from . import INIT
            print(INIT, __name__, __name__ == "__main__", __spec__.name, sys.argv[1:])
        """),
    })
    py, ql = side_by_side("-m", "pkg.tool", "x")
    assert py.returncode == ql.returncode == 0, ql.stderr
    assert without_registry(ql.stdout) == py.stdout == "init ran __main__ True pkg.tool ['x']\n"
    # The module is registered under its dotted name, its package beside it.
    assert sorted(registry_of(ql)) == ["pkg", "pkg.tool"]


DIAGNOSTICS = {
    "app.py": """
        import inspect, linecache, sys, traceback, warnings
        import diag
        print(inspect.getsource(diag.boom), end="")
        print(linecache.getline(diag.__file__, 3), end="")
        print(diag.__file__, diag.boom.__code__.co_filename, diag.__cached__ is None)
        with warnings.catch_warnings(record=True) as caught:
            warnings.simplefilter("always")
            diag.warn()
        print([(str(w.message), w.filename, w.lineno) for w in caught])
        try:
            diag.boom()
        except ZeroDivisionError:
            traceback.print_exc(file=sys.stdout)
        for name, kind in (("raises", ValueError), ("bad_syntax", SyntaxError), ("returns", SyntaxError)):
            try:
                __import__(name)
            except kind as e:
                traceback.print_exc(file=sys.stdout)
                print(name, name in sys.modules)
        import options
        print("options", options.X)
        diag.boom()
    """,
    "diag.py": """
        import warnings

        def boom():
            return 1 / 0

        def warn():
            warnings.warn("careful", stacklevel=1)
    """,
    "raises.py": """
        FIRST = 1
        raise ValueError("in the body")
    """,
    "bad_syntax.py": """
        x = 1
        def broken(:
            pass
    """,
    "returns.py": """
        x = 1
        return x
    """,
    "options.py": """
        X = 1  # quillon: frobnicate
    """,
}


def test_what_the_user_sees_of_a_watched_module_is_what_python3_shows(project, side_by_side):
    write_all(project, DIAGNOSTICS)
    py, ql = side_by_side("app.py")
    assert py.returncode == ql.returncode == 1
    assert ql.stdout == py.stdout
    assert "raises False" in py.stdout and "bad_syntax False" in py.stdout and "options 1" in py.stdout
    assert f'File "{project.root / "bad_syntax.py"}", line 2' in py.stdout
    # The escaping error is shown as python3 shows it, after the runtime's
    # message about the option it did not know.
    options_file = project.root / "options.py"
    assert plain(ql.stderr) == (f"Found option errors in file: {options_file}\n"
                                'Unknown option "frobnicate" (line: 1)\n\n' + py.stderr)


def test_the_return_hook_ends_a_watched_body_and_fails_a_plain_one(project, side_by_side, tmp_path):
    elsewhere = tmp_path / "elsewhere"
    elsewhere.mkdir()
    body = """
        import builtins
        BEFORE = 1
        if hasattr(builtins, "__vd__"):
            builtins.__vd__.__return_from_module__(1, x=2)
        AFTER = 2
    """
    project.write("early.py", body)
    (elsewhere / "plain_early.py").write_text(body.replace("\n        ", "\n"))
    project.write("app.py", f"""
        import sys
        sys.path.append({str(elsewhere)!r})
        import early
        print("watched", early.BEFORE, hasattr(early, "AFTER"))
        try:
            import plain_early
            print("plain", plain_early.AFTER)
        except Exception as e:
            print("plain", type(e).__name__, isinstance(e, Exception))
        print("goes on")
    """)
    py, ql = side_by_side("app.py")
    assert py.stdout == "watched 1 True\nplain 2\ngoes on\n"
    assert ql.returncode == 0, ql.stderr
    assert ql.stdout == "watched 1 False\nplain ReturnFromModule True\ngoes on\n"


CACHED = {
    "app.py": reporting("""
        import a, b
        print(a.X, b.X, b.f())
    """),
    "a.py": 'X = "a1"\n',
    "b.py": """
        X = "b1"
        def f():
            return X.upper()
    """,
}


def test_second_runs_load_from_the_cache_and_an_edit_invalidates_that_file(project, side_by_side):
    write_all(project, CACHED)
    first_py, first = side_by_side("app.py")
    assert without_registry(first.stdout) == first_py.stdout == "a1 b1 B1\n"
    assert registry_of(first) == {"__main__": False, "a": False, "b": False}
    again_py, again = side_by_side("app.py")
    assert without_registry(again.stdout) == again_py.stdout == "a1 b1 B1\n"
    assert registry_of(again) == {"__main__": True, "a": True, "b": True}
    project.edit("b.py", """
        X = "b2"
        def f():
            return X * 2
    """)
    edited_py, edited = side_by_side("app.py")
    assert without_registry(edited.stdout) == edited_py.stdout == "a1 b2 b2b2\n"
    assert registry_of(edited) == {"__main__": True, "a": True, "b": False}



def report_rows(done, tag, count):
    """The rows a report printed under `tag`, by module name."""
    found = {l.split()[1]: l.split()[2:] for l in done.stdout.splitlines() if l.startswith(tag + " ")}
    assert len(found) == count, done.stdout + done.stderr
    return found


# Whether each module's cached tree still waits in its cache file, and what
# the engine module of each says of postponed annotations, printed by the
# program under quillon run.
WAITING_REPORT = """
import builtins as _b
_core = getattr(getattr(_b, "__vd__", None), "__vd_core__", None)
for _name in ([] if _core is None else ["__main__", "later", "eager", "pkg", "pkg.inner"]):
    _tree = _core.source_modules.get_module_by_name(_name)
    _waiting = "__cached_tree__" in object.__getattribute__(_tree, "__dict__")
    (_engine,) = _core.module_registry.get_by_path(_tree.path)
    print("WAITING", _name, bool(_tree.from_cache), _waiting, _engine.future_annotations)
"""

WAITING = {
    "app.py": "import later, eager, pkg.inner\nprint(later.f.__annotations__, eager.f.__annotations__)\n"
              + WAITING_REPORT,
    "later.py": '''
        """Postponed."""
        from __future__ import annotations
        def f(x: int) -> Missing:
            return x
    ''',
    "eager.py": """
        import os
        def f(x: int) -> int:
            return x
    """,
    "pkg/__init__.py": "from __future__ import annotations\n",
    "pkg/inner.py": "X = 1\n",
}


def test_a_run_from_the_cache_reads_no_tree_s_body_and_knows_postponed_annotations(project, side_by_side):
    """What the engine must know of a module at import (its postponed
    annotations) is read without the body of a cached tree, which a run that
    changes nothing never needs; it is what a cold run read from the tree,
    whose body, once stored, waits in the cache file too."""
    write_all(project, WAITING)

    py, cold = side_by_side("app.py")
    assert plain(cold.stdout).splitlines()[0] == py.stdout.strip()
    postponed = {"__main__": "False", "later": "True", "eager": "False", "pkg": "True", "pkg.inner": "False"}
    # The main module's tree is stored once the program has run.
    assert report_rows(cold, "WAITING", 5) == {name: ["False", str(name != "__main__"), flag]
                                               for name, flag in postponed.items()}
    _, warm = side_by_side("app.py")
    assert plain(warm.stdout).splitlines()[0] == py.stdout.strip()
    assert report_rows(warm, "WAITING", 5) == {name: ["True", "True", flag] for name, flag in postponed.items()}


# What the collector still walks of each module's symbol tree, printed by the
# program under quillon run: whether the tree's body waits in its cache file,
# and which of the root symbol's own values are tracked.
SETTLED_REPORT = """
import builtins as _b, gc as _gc
_core = getattr(getattr(_b, "__vd__", None), "__vd_core__", None)
for _name in ([] if _core is None else ["__main__", "busy", "pkg", "pkg.inner", "odd"]):
    _tree = _core.source_modules.get_module_by_name(_name)
    _d = object.__getattribute__(_tree, "__dict__")
    # The fields a kernel holds, read through their descriptors (a tree whose
    # body waits is not loaded by that): with the dict's, its whole state.
    _held = dict(_d)
    for _cls in type(_tree).__mro__:
        for _k, _f in vars(_cls).items():
            if type(_f).__name__ == "field" and _k not in _held:
                try:
                    _held[_k] = _f.__get__(_tree, type(_tree))
                except AttributeError:
                    pass
    _walked = sorted(k for k, v in _held.items() if _gc.is_tracked(v))
    print("SETTLED", _name, "__cached_tree__" in _d, _gc.is_tracked(_tree), " ".join(_walked))
"""

SETTLED = {
    "app.py": "import gc, busy, pkg, odd\nprint(busy.C().m(), busy.f(3)(), pkg.inner.Y, odd.g(), gc.isenabled())\n"
              + SETTLED_REPORT,
    # Collections run while the module runs, over its tree not yet stored.
    "busy.py": """
        import gc
        class C:
            def m(self, a=(1, 2)):
                return [a, {1: 2}, [n for n in range(3)]]
        def f(*a, **k):
            return lambda: (a, sorted(k))
        garbage = []
        for _ in range(3):
            garbage.append([garbage])
            print(gc.collect() >= 0, end=" ")
        del garbage
        print(gc.collect() >= 0)
    """,
    "pkg/__init__.py": "from . import inner\n",
    "pkg/inner.py": "import gc\nY = [gc.collect() >= 0, {'k': (1, [2])}]\n",
    # An option error: the tree is not stored, and is settled as it is.
    "odd.py": "import gc\nx = [1]  # quillon:\ndef g():\n    return (x, {1: 2})\ngc.collect()\n",
}


def test_a_stored_tree_leaves_the_collector_only_what_it_keeps(project, side_by_side):
    """A cold run stores each imported module's tree once the module has
    run, collections included: what the root symbol keeps besides its
    file's place is untracked. A tree that is not stored (the main module's,
    held while the program runs; one whose options have errors) keeps only
    its symbols' containers tracked."""
    write_all(project, SETTLED)

    py, cold = side_by_side("app.py")
    assert py.returncode == cold.returncode == 0, cold.stderr
    assert plain(cold.stdout).splitlines()[:2] == py.stdout.splitlines()
    stored = ["True", "True", "__cached_tree__", "path", "source_registry"]
    held = ["False", "True", "children", "extra_symbols", "node_options", "ordered_children", "original_type",
            "path", "source_registry", "trace_nodes"]
    assert report_rows(cold, "SETTLED", 5) == {"__main__": held, "busy": stored, "pkg": stored,
                                               "pkg.inner": stored, "odd": held}


# What the runtime holds of each module's syntax tree, printed by the program
# under quillon run (python3 prints nothing): whether it came from the
# cache, whether every symbol's node is a node of the module's tree, and a
# digest of the tree.
TREE_REPORT = """
import ast as _ast, builtins as _b, hashlib as _h
_core = getattr(getattr(_b, "__vd__", None), "__vd_core__", None)
def _symbols(container):
    for child in container.children.values():
        yield child
        if hasattr(child, "children"):
            yield from _symbols(child)
for _name in ([] if _core is None else ["a", "b"]):
    _tree = _core.source_modules.get_module_by_name(_name)
    _root = _tree.node_info.raw_node
    _ids = {id(n) for n in _ast.walk(_root)}
    _inside = all(id(s.node_info.raw_node) in _ids for s in _symbols(_tree))
    _digest = _h.md5(_ast.dump(_root, include_attributes=True).encode()).hexdigest()
    print("TREE", _name, bool(_tree.from_cache), _inside, _digest)
"""

TREES = {
    "app.py": textwrap.dedent("""
        import os, time
        import a, b
        print(a.X, b.Child().f(), flush=True)
        deadline = time.time() + 30
        while not os.path.exists("stop") and time.time() < deadline:
            time.sleep(0.02)
        print(a.X, b.Child().f())
    """) + TREE_REPORT,
    "a.py": """
        X = [n * 2 for n in range(3)]
        def g(*args, **kwargs):
            del args
            return {"k": kwargs, "s": {1, 2}, "b": b"x", "c": 1j, "e": ...}
    """,
    "b.py": """
        class Base:
            def f(self):
                return "base"
        class Child(Base):
            def f(self):
                try:
                    return super().f() + "-child"
                except KeyError:
                    raise
    """,
}


def trees_of(done) -> dict:
    rows = [l.split()[1:] for l in done.stdout.splitlines() if l.startswith("TREE ")]
    assert len(rows) == 2, done.stdout + done.stderr
    return {name: (cached == "True", inside == "True", digest) for name, cached, inside, digest in rows}


def test_trees_read_from_the_cache_are_the_trees_a_cold_run_built(project, side_by_side, tmp_path):
    """Cold, then from the cache, then from the cache with a file saved while
    the program runs: the trees the runtime holds (as the source passes left
    them) come back whole, their symbols' nodes inside them."""
    from tests.settings import overrides

    log = tmp_path / "run.log"
    overrides.apply_to(project, log_file=str(log), sanitize=False)
    write_all(project, TREES)
    project.write("stop", "")
    py, cold = side_by_side("app.py")
    assert cold.returncode == 0, cold.stderr
    assert without_trees(cold.stdout) == py.stdout == "[0, 2, 4] base-child\n[0, 2, 4] base-child\n"
    built = trees_of(cold)
    assert all(not cached and inside for cached, inside, _ in built.values())
    _, warm = side_by_side("app.py")
    assert without_trees(warm.stdout) == py.stdout
    assert trees_of(warm) == {name: (True, True, digest) for name, (_, _, digest) in built.items()}
    (project.root / "stop").unlink()
    run = project.start("run", "app.py", env={"HOME": str(side_by_side.home), "VD_MERGE_EVENTS_PERIOD": "0.1"})
    run.wait_for_output("base-child")
    deadline = time.monotonic() + 15
    while "Starting Watchdog" not in (log.read_text() if log.exists() else ""):
        assert time.monotonic() < deadline, run.stderr
        time.sleep(0.02)
    project.edit("b.py", TREES["b.py"].replace('"-child"', '"-edited"'))
    while "Hot reloaded file" not in log.read_text():
        assert time.monotonic() < deadline + 15, log.read_text()[-3000:] + run.stderr
        time.sleep(0.02)
    project.write("stop", "")
    assert run.wait() == 0, run.stderr
    # The running program shows the saved method on its next call.
    assert without_trees(run.stdout) == "[0, 2, 4] base-child\n[0, 2, 4] base-edited\n"
    # The reload committed the saved file's tree; the other stays the cached one.
    held = trees_of(run)
    assert held["a"] == (True, True, built["a"][2])
    assert held["b"][:2] == (False, True) and held["b"][2] != built["b"][2]
    py, edited = side_by_side("app.py")
    assert without_trees(edited.stdout) == py.stdout == "[0, 2, 4] base-edited\n[0, 2, 4] base-edited\n"
    after = trees_of(edited)
    assert after["a"] == (True, True, built["a"][2]) and after["b"][:2] == (False, True)
    assert after["b"][2] != built["b"][2]


def without_trees(text: str) -> str:
    return "".join(l for l in text.splitlines(True) if not l.startswith("TREE "))


def test_a_file_edited_while_it_is_imported_is_not_cached_as_its_new_text(project, side_by_side):
    project.write("app.py", "import changes\n" + REGISTRY_REPORT)
    project.write("changes.py", """
        print("old text ran")
        with open(__file__, "w") as f:
            f.write('print("new text ran")\\n')
    """)
    first = project.run("run", "app.py", env={"HOME": str(side_by_side.home)})
    # The watcher may hot reload the rewritten file before the program ends.
    assert without_registry(first.stdout).startswith("old text ran\n"), first.stderr
    # The file already holds its new text: python3 and the second run agree.
    py, second = side_by_side("app.py")
    assert without_registry(second.stdout) == py.stdout == "new text ran\n"
    assert registry_of(second)["changes"] is False


@pytest.mark.skipif(not hasattr(__import__("os"), "fork"), reason="no fork")
def test_a_forked_child_keeps_the_hooks(project, side_by_side):
    project.write("late.py", "VALUE = 'late'\n")
    project.write("app.py", """
        import builtins, os, sys
        pid = os.fork()
        if pid == 0:
            import late
            core = getattr(getattr(builtins, "__vd__", None), "__vd_core__", None)
            known = core is not None and core.source_modules.get_module_by_name("late") is not None
            print("child", late.VALUE, type(late.__loader__).__name__, known, flush=True)
            os._exit(0)
        os.waitpid(pid, 0)
        print("parent", "late" in sys.modules)
    """)
    py, ql = side_by_side("app.py")
    assert py.stdout == "child late SourceFileLoader False\nparent False\n"
    assert ql.returncode == 0, ql.stderr
    assert ql.stdout == "child late InstrumentingSourceFileLoader True\nparent False\n"


def _plain_object_count():
    import subprocess, sys
    done = subprocess.run([sys.executable, "-c", "import gc; print(len(gc.get_objects()))"],
                          capture_output=True, text=True, check=True)
    return int(done.stdout)


def test_the_program_s_collections_do_not_walk_the_runtime_s_start_up_objects(project, side_by_side):
    # The runtime's start-up objects are set aside while the program runs:
    # a full collection in the program walks about what python3's would.
    # They go back to the collector at exit (the leak checks at exit hold).
    project.write("app.py", """
        import gc
        print(gc.isenabled(), len(gc.get_objects()) < 1.3 * BASE)
    """.replace("BASE", str(_plain_object_count())))
    py, ql = side_by_side("app.py")
    assert py.returncode == ql.returncode == 0, ql.stderr
    assert ql.stdout == py.stdout == "True True\n"


def test_loading_a_module_starts_no_collection_that_python3_would_not(project, side_by_side):
    # The runtime pauses the collector while it reads and analyses a module;
    # the objects it makes meanwhile must not count as the program's, or the
    # young generation ends each import past its threshold.
    for i in range(5):
        project.write(f"m{i}.py", "".join(f"def f{d}(x):\n    return x + {d}\n\n" for d in range(20)))
    project.write("app.py", """
        import gc, threading
        main = threading.get_ident()
        seen = []
        def record(phase, info):
            if phase == "start" and threading.get_ident() == main:
                seen.append(info["generation"])
        during = []
        for i in range(5):
            gc.collect()
            gc.callbacks.append(record)
            __import__(f"m{i}")
            gc.callbacks.remove(record)
            during.append(len(seen))
            seen.clear()
        print(during)
    """)
    py, ql = side_by_side("app.py")
    assert py.returncode == ql.returncode == 0, ql.stderr
    # python3 itself may start one (the first import's own allocations,
    # which depend on the environment); the runtime's loader starts none of
    # its own on top.
    plain_counts, counts = json.loads(py.stdout), json.loads(plain(ql.stdout))
    assert len(counts) == len(plain_counts) == 5
    assert all(ours <= theirs for ours, theirs in zip(counts, plain_counts)), (counts, plain_counts)


# What a cached tree's body holds, read by the program once it has run from
# the cache; the cache file is first left alone, or changed as another run
# (or another version of the runtime) may change it meanwhile.
TREE_BODY = """
import builtins, glob, hashlib, os, shutil, sys
import shapes
core = builtins.__vd__.__vd_core__
tree = core.source_modules.get_module_by_name("shapes")
folder = str(core.source_modules.cache.cache_dir)
mine = os.path.join(folder, hashlib.md5(shapes.__file__.encode()).hexdigest() + ".pkl")
change = sys.argv[1]
if change == "removed":
    shutil.rmtree(os.path.dirname(folder))
elif change == "replaced":
    other = next(p for p in glob.glob(os.path.join(folder, "*.pkl")) if p != mine)
    shutil.copyfile(other, mine)
elif change == "cut short":
    data = open(mine, "rb").read()
    open(mine, "wb").write(data[: len(data) - 100])
elif change == "newer text":
    # The tree of a newer text of the file, as another run stores it.
    from quillon.fast.code_model.source import analysed_tree
    newer = TEXT + "def added():\\n    pass\\n"
    other = analysed_tree(tree.path, newer)
    other.update_content_hash(newer)
    core.source_modules.cache.store(other)
print(tree.from_cache, sorted(c.name for c in tree.children.values()))
print(tree.lookup(next(c for c in tree.children.values() if c.name == "area").local_trace).node_info.content)
"""

SHAPES = "def area(w, h):\n    return w * h\n\nclass Square:\n    side = 2\n"


@pytest.mark.parametrize("change", ["none", "removed", "replaced", "cut short", "newer text"])
def test_a_cached_tree_s_body_is_the_one_of_the_text_it_was_loaded_for(project, side_by_side, change):
    project.write("shapes.py", SHAPES)
    project.write("helper.py", "X = 1\n")
    project.write("app.py", f"TEXT = {SHAPES!r}\nimport helper\n" + TREE_BODY)
    env = {"HOME": str(side_by_side.home)}
    first = project.run("run", "app.py", "none", env=env)
    assert first.code == 0, first.stderr
    second = project.run("run", "app.py", change, env=env)
    assert second.code == 0, second.stderr
    assert plain(second.stdout) == "True ['Square', 'area']\ndef area(w, h):\n    return w * h\n", second.stderr
    assert "Traceback" not in second.stderr


# Cache files someone else planted, each naming a shell command: the program
# runs as under python3, no command runs, and the runtime writes the files
# again with what it stores itself.
PLANTED = {
    "app.py": reporting("""
        import builtins
        import a, b
        print(a.X, b.f())
        core = getattr(getattr(builtins, "__vd__", None), "__vd_core__", None)
        if core is not None:
            # The body of b's tree, read as a reload reads it.
            print("BODY", sorted(c.name for c in core.source_modules.get_module_by_name("b").children.values()))
    """),
    "a.py": 'X = "a"\n',
    "b.py": """
        Y = 2
        def f():
            return Y * 3
    """,
}


def test_cache_files_naming_a_command_run_nothing_and_are_written_again(project, side_by_side, tmp_path):
    import hashlib
    from tests.code_model.test_cache import command_pickle, with_second_part
    from tests.settings import overrides

    log = tmp_path / "run.log"
    overrides.apply_to(project, log_file=str(log))
    write_all(project, PLANTED)
    py, cold = side_by_side("app.py")
    assert cold.returncode == 0, cold.stderr
    (caches,) = (side_by_side.home / ".quillon" / "cache").iterdir()

    def entry(cache, name):
        return caches / cache / (hashlib.md5(str(project.root / name).encode()).hexdigest() + ".pkl")

    markers = {key: tmp_path / f"ran-{n}" for n, key in enumerate(("a tree", "a code record", "a tree's body"))}
    planted = {
        entry("sources", "a.py"): command_pickle(markers["a tree"]),
        entry("run", "a.py"): command_pickle(markers["a code record"]),
        entry("sources", "b.py"): with_second_part(entry("sources", "b.py").read_bytes(),
                                                   command_pickle(markers["a tree's body"])),
    }
    for path, data in planted.items():
        path.write_bytes(data)
    log.unlink()
    py, planted_run = side_by_side("app.py")
    assert planted_run.returncode == 0, planted_run.stderr
    assert py.stdout == "a 6\n"
    assert without_registry(plain(planted_run.stdout)) == "a 6\nBODY ['Y', 'f']\n"
    assert [key for key, marker in markers.items() if marker.exists()] == []
    text = log.read_text()
    assert "Couldn't load sources" in text and "Couldn't load run" in text
    assert registry_of(planted_run) == {"__main__": True, "a": False, "b": True}
    assert all(path.read_bytes() != data for path, data in planted.items())
    # What was written again loads as the runtime's own.
    log.unlink()
    _, again = side_by_side("app.py")
    assert without_registry(plain(again.stdout)) == "a 6\nBODY ['Y', 'f']\n", again.stderr
    assert registry_of(again) == {"__main__": True, "a": True, "b": True}
    assert "Couldn't load" not in log.read_text()


# The runtime's tree of a module, against a fresh analysis of its text, as a
# save of the file compares them (python3 prints nothing).
CHANGES_REPORT = """
import builtins as _b
_core = getattr(getattr(_b, "__vd__", None), "__vd_core__", None)
if _core is not None:
    from quillon.fast.code_model.source import analysed_tree
    from quillon.tarvine.code_model.change_detection import ChangeDetector
    _tree = _core.source_modules.get_module_by_name("twice")
    _fresh = analysed_tree(_tree.path, open(_tree.path).read())
    print("CHANGES", _tree.from_cache, [str(c) for c in ChangeDetector(_tree, _fresh).collect()])
"""


def test_a_module_defining_names_twice_is_unchanged_after_a_warm_start(project, side_by_side):
    project.write("twice.py", """
        def f():
            return 1
        def f():
            return 2
        class C:
            def m(self):
                return "c1"
        class C:
            def m(self):
                return "c2"
    """)
    project.write("app.py", "import twice\nprint(twice.f(), twice.C().m())\n" + CHANGES_REPORT)
    for cached in (False, True):
        py, ql = side_by_side("app.py")
        assert ql.returncode == 0, ql.stderr
        assert plain(ql.stdout) == py.stdout + f"CHANGES {cached} []\n"


# `quillon run` with runtime settings of the test's choosing and a log file;
# the test harness's pause before it fails is recorded instead of waited.
FAULT_LAUNCHER = """
import sys, types, json
settings = types.ModuleType("quillon_test_settings")
settings.OVERRIDES = json.loads(sys.argv.pop(1))
sys.modules["quillon_test_settings"] = settings
from quillon.tarvine.utils import common
common.pause = lambda seconds: print("paused", seconds, file=sys.stderr)
from quillon.tarvine import start
start(["quillon", *sys.argv[1:]])
"""


@pytest.mark.parametrize("switch", [True, False])
def test_the_source_load_fault_switch(project, python_env, tmp_path, switch):
    project.write("helper.py", "X = 1\n")
    project.write("app.py", "import helper\nprint('ran', helper.X)\n")
    launcher = project.write("launch.py", FAULT_LAUNCHER)
    log = tmp_path / "runtime.log"
    settings = {"test_type": "e2e", "log_file": str(log), "sanitize": False,
                "test_settings": {"fail_source_load": switch}}
    env = {**python_env, "HOME": str(tmp_path)}
    common = dict(cwd=project.root, env=env, capture_output=True, text=True, timeout=60)
    py = subprocess.run([sys.executable, "app.py"], **common)
    ql = subprocess.run([sys.executable, str(launcher), json.dumps(settings), "run", "app.py"], **common)
    assert py.returncode == 0 and py.stdout == "ran 1\n"
    if not switch:
        assert (ql.returncode, ql.stdout) == (0, py.stdout), ql.stderr
        assert "Source process error" not in log.read_text()
        return
    # Loading the first watched module fails through the harness: an
    # internal error of the runtime, which ends the program before it runs.
    assert (ql.returncode, ql.stdout) == (1, ""), ql.stderr
    err = plain(ql.stderr)
    assert err.startswith("paused 3\n") and "Quillon ran into a fatal internal error" in err
    text = log.read_text()
    assert "Critical reloader Error" in text and "RuntimeError: Source process error" in text


# Each module is imported through a search-path entry of another form: plain,
# with a doubled slash, a "." part, relative, and through a symlinked folder.
PATH_FORMS = {
    "app.py": """
        import os, sys
        here = os.getcwd()
        sys.path[:0] = [here + "/plain", here + "//double//inner", here + "/dotted/./inner", "relative",
                        here + "/linked", here + "/plain/../up"]
        import a_plain, a_double, a_dotted, a_relative, a_linked, a_up
        mods = [a_plain, a_double, a_dotted, a_relative, a_linked, a_up]
        print([m.NAME for m in mods])
        import builtins
        from pathlib import Path
        core = getattr(getattr(builtins, "__vd__", None), "__vd_core__", None)
        if core is not None:
            for m in mods:
                got = core.source_modules.paths_by_name[m.__name__]
                want = Path(m.__file__).absolute()
                print("PATH", m.__name__, type(got) is type(want), got == want, hash(got) == hash(want),
                      got.parts == want.parts, str(got) == str(want), got.suffix, got.parent == want.parent,
                      core.file_watcher.is_fast_file(got), m.__loader__.is_fast_file(got),
                      m.__loader__.is_fast_file(Path(str(got) + "c")), sorted({got: 1, want: 2}.values()))
    """,
    "plain/a_plain.py": "NAME = 'plain'\n",
    "double/inner/a_double.py": "NAME = 'double'\n",
    "dotted/inner/a_dotted.py": "NAME = 'dotted'\n",
    "relative/a_relative.py": "NAME = 'relative'\n",
    "real/a_linked.py": "NAME = 'linked'\n",
    "up/a_up.py": "NAME = 'up'\n",
}


def test_the_loader_registers_each_module_under_the_path_pathlib_makes_of_its_file(project, side_by_side):
    write_all(project, PATH_FORMS)
    (project.root / "linked").symlink_to(project.root / "real", target_is_directory=True)
    py, ql = side_by_side("app.py")
    assert py.returncode == ql.returncode == 0, ql.stderr
    rows = [l.split() for l in ql.stdout.splitlines() if l.startswith("PATH ")]
    assert "".join(l for l in ql.stdout.splitlines(True) if not l.startswith("PATH ")) == py.stdout
    assert [r[1] for r in rows] == ["a_plain", "a_double", "a_dotted", "a_relative", "a_linked", "a_up"]
    for row in rows:
        assert row[2:] == ["True"] * 5 + [".py", "True", "True", "True", "False", "[2]"], row


@pytest.mark.parametrize("whole_project, watched", [("1", False), ("0", True)])
def test_fast_debug_of_the_whole_project_leaves_every_module_to_python3(project, side_by_side, whole_project, watched):
    write_all(project, {"app.py": "import helper\nprint(helper.X)\n" + REGISTRY_REPORT, "helper.py": "X = 'x'\n"})
    py, ql = side_by_side("app.py", env={"VD_FAST_DEBUG_WHOLE_PROJECT": whole_project})
    assert py.returncode == ql.returncode == 0, ql.stderr
    assert without_registry(ql.stdout) == py.stdout == "x\n"
    assert ("helper" in registry_of(ql)) is watched


def test_a_stand_in_watcher_decides_which_imported_files_are_instrumented(project, side_by_side):
    write_all(project, {"app.py": textwrap.dedent("""
        import builtins
        core = getattr(getattr(builtins, "__vd__", None), "__vd_core__", None)

        class StandIn:
            def __init__(self, answer):
                self.answer, self.asked = answer, []

            def is_fast_file(self, path):
                self.asked.append(path.name)
                return self.answer

        if core is not None:
            own = core.file_watcher
            core.file_watcher = plain = StandIn(False)
        import plain_one
        if core is not None:
            core.file_watcher = own
            print("asked", plain.asked)
        import watched_one
        print(plain_one.X, watched_one.X)
    """) + REGISTRY_REPORT, "plain_one.py": "X = 'p'\n", "watched_one.py": "X = 'w'\n"})
    py, ql = side_by_side("app.py")
    assert py.returncode == ql.returncode == 0, ql.stderr
    assert without_registry(ql.stdout).splitlines() == ["asked ['plain_one.py']", "p w"] and py.stdout == "p w\n"
    known = registry_of(ql)
    assert "watched_one" in known and "plain_one" not in known
