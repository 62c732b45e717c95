"""The code-function map: live functions by code object and by first line,
held weakly, filled by one heap walk per scan."""
from __future__ import annotations

import ast
import gc
import json
import types
import weakref

import pytest

from quillon.tarvine.reload_engine import code_functions as cf
from quillon.tarvine.reload_engine.code_functions import CodeFunctionMap
from tests.settings.overrides import env_with


class EngineModule:
    """What the map reads of its engine module: `code`, a weak reference to
    the module's code, and the live namespace."""

    def __init__(self, code, namespace):
        self.code = weakref.ref(code)
        self.namespace = namespace

    def get_namespace(self):
        return self.namespace


SOURCE = """\
def top(x):
    def nested():
        return x
    return nested

keep = top(1)
square = lambda v: v * v

class K:
    def method(self):
        return 1

    @staticmethod
    def static():
        return 2

def outer(key=lambda v: v): return lambda: 0
"""


def load(source=SOURCE, name="user"):
    code = compile(source, f"{name}.py", "exec")
    ns = {"__name__": name}
    exec(code, ns)
    return code, ns, CodeFunctionMap(EngineModule(code, ns))


def qualnames(m):
    return {line: ref().__qualname__ for line, ref in m.by_line.items() if ref() is not None}


def test_the_module_exports_the_map_only():
    assert cf.__all__ == ["CodeFunctionMap"] and cf.__QUILLON__ is True


def test_a_new_map_knows_nothing_and_searches_the_heap():
    code, ns, m = load()
    assert m.module.namespace is ns
    assert m.by_code == {} and m.by_line == {}
    assert all(m.function_at_line(line=n) is None for n in range(20))
    top = ns["top"]
    assert m.get_function(top.__code__, ns) is top
    assert m.by_code[id(top.__code__)]() is top and m.by_line == {}


def test_scan_registers_the_module_s_functions_and_nothing_else():
    code, ns, m = load()
    # The same code run in another namespace, and a function made of the
    # module body itself: neither belongs to this module's map.
    other = {"__name__": "other"}
    exec(code, other)
    body = types.FunctionType(code, ns)
    m.scan_code(code)
    assert qualnames(m) == {1: "top", 2: "top.<locals>.nested", 7: "<lambda>", 10: "K.method",
                            13: "K.static", 17: "outer"}
    registered = {id(ref()) for ref in m.by_code.values()}
    assert id(body) not in registered and id(code) not in m.by_code
    assert not registered & {id(f) for f in other.values() if isinstance(f, types.FunctionType)}
    # Scanning again leaves the map as it was.
    before = (m.by_code, m.by_line)
    m.scan_code(code)
    assert (m.by_code, m.by_line) == before


def test_register_a_dead_function_and_a_replaced_code():
    code, ns, m = load()
    top = ns["top"]
    m.register(function=top)
    assert m.function_at_line(line=1) is top
    old_code = top.__code__
    new_code = compile("\n\ndef top(x):\n    return -x\n", "user.py", "exec").co_consts[0]
    top.__code__ = new_code
    m.register(top)
    assert m.function_at_line(line=3) is top
    # Registered again with other code, the function leaves the entry of the
    # code it no longer runs (a patch and its rollback leave nothing behind),
    # and no lookup answers with it for that code or its first line.
    assert id(old_code) not in m.by_code and m.by_code[id(new_code)]() is top
    assert m.function_at_line(line=1) is None
    with pytest.raises(RuntimeError, match="^Could not retrieve fun$"):
        m.get_function(old_code, ns)
    again = types.FunctionType(old_code, ns)
    assert m.get_function(old_code, ns) is again
    # Once dead, a function reads as None and the next scan drops it.
    del ns["top"], top, again
    gc.collect()
    assert m.function_at_line(line=3) is None
    m.scan_code(code)
    assert id(new_code) not in m.by_code and 3 not in m.by_line


def test_a_reused_code_address_is_not_taken_for_the_old_code():
    ns = {}
    exec(compile("def f():\n    return 1\n", "user.py", "exec"), ns)
    f = ns["f"]
    m = CodeFunctionMap(EngineModule(f.__code__, ns))
    m.register(f)
    address = id(f.__code__)
    f.__code__ = compile("def f():\n    return 2\n", "user.py", "exec").co_consts[0]
    reused = None
    for i in range(1000):
        candidate = compile(f"def g{i}():\n    return {i}\n", "user.py", "exec").co_consts[0]
        if id(candidate) == address:
            reused = candidate
            break
        del candidate
    assert reused is not None, "the allocator gave the freed code's address to no new code"
    assert m.by_code[address]() is f
    with pytest.raises(RuntimeError, match="^Could not retrieve fun$"):
        m.get_function(reused, ns)


def test_functions_sharing_a_first_line():
    code, ns, m = load()
    m.scan_code(code)
    outer = ns["outer"]
    default, inner = outer.__defaults__[0], outer()
    # A def shares its first line with the lambdas of its defaults and body;
    # a lambda registered later does not hide it.
    assert m.function_at_line(line=17) is outer
    m.register(default)
    m.register(inner)
    assert m.function_at_line(line=17) is outer
    # Two versions of one def: the one registered last answers, and the
    # earlier one answers again once the later one is gone.
    statement = compile(ast.Module(body=[ast.parse(SOURCE).body[0]], type_ignores=[]), "user.py", "exec")
    fresh = {}
    exec(statement, ns, fresh)
    m.register(fresh["top"])
    assert m.function_at_line(line=1) is fresh["top"]
    fresh.clear()
    gc.collect()
    assert m.function_at_line(line=1) is ns["top"]
    # Lambdas alone on a line: the latest.
    _, lns, lm = load("a = lambda: 1; b = lambda: 2\n")
    lm.register(lns["a"])
    lm.register(lns["b"])
    assert lm.function_at_line(line=1) is lns["b"]
    lm.register(lns["a"])
    assert lm.function_at_line(line=1) is lns["a"]


def test_code_for_line_walks_nested_code_first():
    code, ns, m = load()
    outer = ns["outer"].__code__
    found = m.code_for_line(17, outer)
    assert found.co_name == "<lambda>" and found is outer.co_consts[1]
    assert m.code_for_line(1, code) is ns["top"].__code__
    assert m.code_for_line(2, code).co_name == "nested"
    for line in (5, 99):
        with pytest.raises(RuntimeError, match=f"^Could not get code for line {line}$"):
            m.code_for_line(line, code)


def test_code_generated_below_a_definition_never_answers():
    # The instrumentation puts its own statements 10000 lines below the
    # definition they belong to; code made there is not the user's.
    tree = ast.parse("def f():\n    g = lambda: 0\n    return lambda: 1\n")
    ast.increment_lineno(tree.body[0].body[1], 10000)
    code = compile(tree, "user.py", "exec")
    ns = {}
    exec(code, ns)
    m = CodeFunctionMap(EngineModule(code, ns))
    injected = ns["f"]()
    assert injected.__code__.co_firstlineno == 10003
    with pytest.raises(RuntimeError, match="^Could not get code for line 10003$"):
        m.code_for_line(10003, ns["f"].__code__)
    assert m.code_for_line(2, code).co_firstlineno == 2
    m.rescan()
    assert sorted(m.by_line) == [1] and id(injected.__code__) not in m.by_code


def test_rescan_reads_the_module_s_code_while_it_lives():
    code, ns, m = load()
    m.rescan()
    assert sorted(m.by_line) == [1, 2, 7, 10, 13, 17]
    fresh = CodeFunctionMap(EngineModule(compile("def f(): pass\n", "x.py", "exec"), ns))
    gc.collect()
    fresh.rescan()
    assert fresh.by_code == {}


def test_rescan_leaves_a_replaced_function_behind_the_one_that_replaced_it():
    """A reload that made a new function of a def registers it; the module's
    own code still holds the old one's code, and a rescan while the old one
    lives (a rollback record holds it) must not make it the latest again. A
    function the map has not seen is registered by a rescan."""
    code, ns, m = load()
    m.rescan()
    old = ns["top"]
    statement = compile(ast.Module(body=[ast.parse(SOURCE).body[0]], type_ignores=[]), "user.py", "exec")
    fresh = {}
    exec(statement, ns, fresh)
    m.register(fresh["top"])
    m.rescan()
    assert m.function_at_line(line=1) is fresh["top"] and old is ns["top"]
    made = ns["top"](2)
    m.rescan()
    assert m.function_at_line(line=2) is made
    # scan_code, after a statement ran, makes what it finds the latest.
    m.scan_code(code)
    assert m.function_at_line(line=1) is old


class Failing(EngineModule):
    def __init__(self, code, error):
        super().__init__(code, None)
        self.error = error

    def get_namespace(self):
        raise self.error


@pytest.mark.parametrize("error, raised", [(RuntimeError("no namespace"), None), (KeyError("x"), KeyError)])
def test_a_runtime_error_finding_the_namespace_skips_the_scan(error, raised):
    code, _, _ = load()
    m = CodeFunctionMap(Failing(code, error))
    if raised:
        with pytest.raises(raised):
            m.rescan()
    else:
        m.rescan()
    assert m.by_code == {}


@pytest.mark.parametrize("call", [
    lambda m: m.register(len), lambda m: m.add_function(1, lambda: 0), lambda m: m.scan_code("x"),
    lambda m: m.code_for_line(1, None),
])
def test_wrong_kinds_of_argument_are_type_errors(call):
    with pytest.raises(TypeError):
        call(load()[2])


def test_the_map_and_its_module_are_collected_together():
    code, ns, m = load()
    owner = m.module
    owner.map = m  # the engine module holds its map
    m.rescan()
    probe = weakref.ref(owner)
    del m, owner
    gc.collect()
    assert probe() is None


def test_repeated_register_and_scan_keep_the_map_flat(no_leak):
    # What each reload does to the map: new code for a definition, executed,
    # scanned and registered; the old function and code die.
    _, ns, m = load("")
    sizes = set()
    runs = iter(range(10**6))

    def cycle():
        n = next(runs)
        statement = compile(f"def top(x):\n    return x + {n}\n", "user.py", "exec")
        exec(statement, ns)
        m.scan_code(statement)
        m.register(ns["top"])
        sizes.add((len(m.by_code), len(m.by_line)))

    no_leak(cycle, repeat=333)
    assert next(runs) >= 1000 and sizes == {(1, 1)}


PROGRAM = """\
import builtins, json, weakref
import mod

core = builtins.__vd__.__vd_core__
engine = core.module_registry.get_by_path(mod.__file__)[0]
code = engine.code()
m = engine.code_functions
m.rescan()
lines = {line: ref().__qualname__ for line, ref in m.by_line.items()}
print("REPORT " + json.dumps({
    "lines": sorted(lines.items()),
    "at_line": [getattr(m.function_at_line(line=n), "__qualname__", None) for n in (1, 2, 17)],
    "instrumented": max(l for _, _, l in mod.top.__code__.co_lines() if l) > 10000,
    "module_body": any(ref() is not None and ref().__code__ is code for ref in m.by_code.values()),
    "foreign": any(ref().__globals__ is not vars(mod) for ref in m.by_code.values() if ref()),
}))
"""


@pytest.mark.parametrize("instrumented", [False, True])
def test_scan_of_a_module_the_runtime_loaded(project, tmp_path, python_env, instrumented):
    project.write("mod.py", SOURCE + "import json\nloads = json.loads\n")
    project.write("app.py", PROGRAM)
    project.env.update(env_with(python_env, tmp_path / "preset", mock_debugger=instrumented,
                                import_watcher=False))
    done = project.run("run", "app.py", timeout=60)
    assert done.code == 0, done.stderr
    line = next(l for l in done.stdout.splitlines() if l.startswith("REPORT "))
    report = json.loads(line[len("REPORT "):])
    assert report["lines"] == [[1, "top"], [2, "top.<locals>.nested"], [7, "<lambda>"], [10, "K.method"],
                               [13, "K.static"], [17, "outer"]]
    assert report["at_line"] == ["top", "top.<locals>.nested", "outer"]
    assert report["instrumented"] is instrumented
    assert not report["module_body"] and not report["foreign"]
