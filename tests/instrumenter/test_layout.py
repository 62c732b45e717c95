"""The layout the templates give instrumented code: which definitions are
wrapped, the statements they get and the lines those sit at."""
from __future__ import annotations

import ast
import importlib
import os
import subprocess
import sys
import textwrap
from pathlib import Path

import pytest

from quillon.fast.instrumentation.injector import Injector
from quillon.tarvine import runtime_config


class Symbol:
    def __init__(self, path):
        self.path = Path(path)


def instrument(source: str, path="/proj/app.py"):
    tree = ast.parse(textwrap.dedent(source))
    return Injector(Symbol(path)).inject(tree)


def function(tree, name):
    return next(n for n in ast.walk(tree) if isinstance(n, (ast.FunctionDef, ast.AsyncFunctionDef)) and n.name == name)


def is_wrapped(fn) -> bool:
    body = [s for s in fn.body if not (isinstance(s, ast.Expr) and isinstance(s.value, ast.Constant))]
    return bool(body) and isinstance(body[0], ast.Try) and isinstance(body[0].body[0], (ast.With, ast.AsyncWith))


def lines_in(node) -> set:
    """The lines of the positioned nodes under `node` (contexts and operators
    are shared between trees, so what they carry says nothing of this one)."""
    return {n.lineno for n in ast.walk(node) if "lineno" in n._attributes}


def text(node) -> str:
    return ast.unparse(node)


def test_function_layout_and_lines():
    source = "\n" * 9 + "@decorate\n" + "def f(a, /, b, *args, c, **kw):\n" + '    """doc"""\n' \
             + "    x = 1\n" * 27 + "    return a, b, x\n"
    tree = instrument(source)
    fn = function(tree, "f")
    first, last = 10, 40
    docstring, try_stmt, dispatch = fn.body
    assert docstring.lineno == 12 and docstring.value.value == "doc"
    # What the templates add has no line of its own: a tracer sees only the
    # user's lines, the dispatch block's body at S + 10000 and the hold loop
    # 10001 lines past the last line.
    assert (try_stmt.lineno, try_stmt.end_lineno) == (-1, -1)
    with_stmt = try_stmt.body[0]
    assert text(with_stmt.items[0]) == f"__vd__.__frame_context__('/proj/app.py', {first}, {last}, 'f', __vd__.__vd_locals__())"
    assert lines_in(with_stmt.items[0].context_expr) == {-1}
    closing = with_stmt.body[-1]
    assert isinstance(closing, ast.Return) and closing.value is None and closing.lineno == -1
    assert [s.lineno for s in with_stmt.body[:-1]] == list(range(13, 41))
    handler = try_stmt.handlers[0]
    *decide, hold = handler.body
    assert text(handler.type) == "Exception" and handler.name is None
    assert {handler.lineno} | set().union(*(lines_in(s) for s in decide)) == {-1}
    assert f"__vd__.__vd_on_exception__({first}, {last}, 'f', __vd_exception__, __vd_exception__.__traceback__)" \
        in text(handler)
    assert isinstance(hold, ast.While) and lines_in(hold) == {last + 10001}
    # Let go, the exception leaves through a bare raise: no line is added to
    # its traceback.
    assert isinstance(hold.body[-1].body[-1], ast.Raise) and hold.body[-1].body[-1].exc is None
    assert dispatch.lineno == -1 and lines_in(dispatch.test) == {-1}
    assert set().union(*(lines_in(s) for s in dispatch.body)) == {first + 10000}
    assert text(dispatch) == textwrap.dedent("""\
        if '__vd_mode__' in __vd__.__vd_locals__():
            if __vd__.__vd_locals__()['__vd_mode__'] == 'Restart':
                return __vd__.__method_frame_reload_handler__([a, b, *args], {'c': c, **kw}, __vd__.__vd_locals__().get('__mementos__', []))
            elif __vd__.__vd_locals__()['__vd_mode__'] == 'Drop':
                return __vd__.__vd_stub__(3)""")
    # The code object agrees: it starts at the decorator, holds the user's
    # lines and the dispatch block 10000 lines further on, nothing else.
    code = Injector(Symbol("/proj/app.py")).get_code(ast.parse(source))
    fn_code = _find_code(code, "f")
    lines = [line for _, _, line in fn_code.co_lines()]
    assert fn_code.co_firstlineno == first and first + 10000 in lines
    assert set(lines) - {None} == {first} | set(range(13, last + 1)) | {first + 10000, last + 10001}
    # Only the frame's own start keeps the first line (its 'call' event).
    assert [line for line in lines if line is not None][0] == first
def _find_code(code, name):
    for const in code.co_consts:
        if hasattr(const, "co_name"):
            if const.co_name == name:
                return const
            found = _find_code(const, name)
            if found:
                return found
    return None


@pytest.mark.parametrize("body, keyword_line, drop_line", [
    ("return a, b, c", "return __vd__.__method_frame_reload_handler__", "return __vd__.__vd_stub__(3)"),
    ("t = (1, 2)\n    return t", "return __vd__.__method_frame_reload_handler__", "return __vd__.__vd_stub__(1)"),
    ("yield x", "return (yield from __vd__.__method_frame_reload_handler__", "yield __vd__.__vd_stub__(1)"),
    # A generator nested in a plain function does not make it one.
    ("def inner():\n        yield 1\n    return inner", "return __vd__.__method_frame_reload_handler__",
     "return __vd__.__vd_stub__(1)"),
])
def test_dispatch_follows_the_function_own_scope(body, keyword_line, drop_line):
    tree = instrument(f"def f(a=1, b=2, c=3, x=4):\n    {body}\n")
    dispatch = text(function(tree, "f").body[-1])
    assert keyword_line in dispatch and drop_line in dispatch
    compile(tree, "app.py", "exec")


def test_async_templates():
    tree = instrument("""
        async def coro(a):
            return await other(a)
        async def agen(a):
            yield a
            return
    """)
    coro, agen = function(tree, "coro"), function(tree, "agen")
    assert text(coro.body[0].body[0].items[0]).startswith("__vd__.__frame_context_async__(")
    assert isinstance(coro.body[0].body[0], ast.AsyncWith)
    assert "return await __vd__.__method_frame_reload_handler_async__([a], {}" in text(coro.body[-1])
    assert "async for __vd_item__ in __vd__.__method_frame_reload_handler_async__([a]" in text(agen.body[-1])
    assert "__vd__.__vd_on_exception__(" in text(agen.body[0].handlers[0])
    compile(tree, "app.py", "exec")


def test_each_definition_gets_its_own_values():
    # Templates are shared between definitions: each one's values are its own,
    # and instrumenting the same source again gives the same tree.
    source = textwrap.dedent("""\
        def f(a, /, b, *args, c, **kw):
            return a
        def g():
            yield 1
        async def h(x, *, y):
            return x, y, 3
    """)
    tree = instrument(source, "/proj/one.py")
    f, g, h = (function(tree, name) for name in "fgh")
    assert text(f.body[0].body[0].items[0]).startswith("__vd__.__frame_context__('/proj/one.py', 1, 2, 'f', ")
    assert "__method_frame_reload_handler__([a, b, *args], {'c': c, **kw}, " in text(f.body[-1])
    assert text(g.body[0].body[0].items[0]).startswith("__vd__.__frame_context__('/proj/one.py', 3, 4, 'g', ")
    assert "return (yield from __vd__.__method_frame_reload_handler__([], {}, " in text(g.body[-1])
    assert "__vd__.__vd_on_exception__(5, 6, 'h', " in text(h.body[0].handlers[0])
    assert "__method_frame_reload_handler_async__([x], {'y': y}, " in text(h.body[-1])
    assert "__vd__.__vd_stub__(3)" in text(h.body[-1])
    # Columns read as if the values had been written into the template text.
    def read_at(line, nodes):
        for node in nodes:
            assert line[node.col_offset:node.end_col_offset].replace('"', "'") == text(node), text(node)
    # (The frame context has no position at all.)
    with_call = f.body[0].body[0].items[0].context_expr
    assert lines_in(with_call) == {-1} and {n.col_offset for n in ast.walk(with_call) if hasattr(n, "col_offset")} == {-1}
    handler_call = f.body[-1].body[0].body[0].value
    positional, keywords = handler_call.args[:2]
    read_at("        return  __vd__.__method_frame_reload_handler__([a, b, *args], {\"c\": c, **kw}, "
            "__vd__.__vd_locals__().get('__mementos__', []))",
            [handler_call, *handler_call.args, *positional.elts, positional.elts[2].value, keywords.keys[0],
             *keywords.values])
    again = instrument(source, "/proj/one.py")
    assert ast.dump(again, include_attributes=True) == ast.dump(tree, include_attributes=True)
    other = instrument(source, "/proj/two.py")
    assert "'/proj/two.py', 1, 2, 'f'" in text(function(other, "f"))
    compile(tree, "/proj/one.py", "exec")


def test_functions_left_alone():
    tree = instrument('''
        def __vd__internal():
            return 1
        def only_doc():
            """doc"""
    ''')
    assert text(function(tree, "__vd__internal")) == "def __vd__internal():\n    return 1"
    only_doc = function(tree, "only_doc")
    assert len(only_doc.body) == 2 and only_doc.body[0].value.value == "doc"
    dispatch = only_doc.body[1]
    assert isinstance(dispatch, ast.If) and dispatch.lineno == -1
    assert {s.lineno for s in dispatch.body} == {only_doc.lineno + 10000}


def test_module_layout_and_lines():
    source = '"""Module doc."""\nfrom __future__ import annotations\n' + "x = 1\n" * 117 + "y = 2\n"
    tree = instrument(source)
    docstring, future, dispatch, start, try_stmt = tree.body
    assert docstring.value.value == "Module doc." and docstring.lineno == 1
    # The future import keeps its own line; what the templates add has none,
    # but for the dispatch block's body at line 1.
    assert isinstance(future, ast.ImportFrom) and future.lineno == 2
    assert text(start) == "__vd__.__vd_on_module_frame_start__('/proj/app.py', 0, 120)" and lines_in(start) == {-1}
    assert lines_in(dispatch.test) == {-1} and set().union(*(lines_in(s) for s in dispatch.body)) == {1}
    assert "__vd_result__ = __vd__.__module_frame_reload_handler__()" in text(dispatch)
    assert "__vd__.__return_from_module__()" in text(dispatch)
    assert (try_stmt.lineno, try_stmt.end_lineno) == (-1, -1)
    marker = try_stmt.body[-1]
    assert text(marker) == "__vd_pass__ = True" and marker.lineno == -1
    *decide, hold = try_stmt.handlers[0].body
    assert set().union(*(lines_in(s) for s in decide)) == {-1} and lines_in(hold) == {120 + 10001}
    assert "__vd__.__vd_on_exception__(1, 120, 'None', __vd_exception__, __vd_exception__.__traceback__)" \
        in text(try_stmt.handlers[0])
    assert [s.lineno for s in try_stmt.body[:-1]] == list(range(3, 121))
    code = Injector(Symbol("/proj/app.py")).get_code(ast.parse(source))
    # 0: the start, as in python3
    assert {line for _, _, line in code.co_lines()} - {None} == set(range(0, 121)) | {120 + 10001}


@pytest.mark.parametrize("source, expected", [
    ("", ["if '__vd_mode__' in __vd__.__vd_locals__():", "__vd__.__vd_on_module_frame_start__('/proj/app.py', 0, 1)"]),
    ('"""only\n\ndoc"""\n', ["'only\\n\\ndoc'", "if '__vd_mode__' in __vd__.__vd_locals__():",
                            "__vd__.__vd_on_module_frame_start__('/proj/app.py', 0, 3)"]),
])
def test_modules_without_statements_get_no_wrapper(source, expected):
    tree = instrument(source)
    assert [text(s).splitlines()[0] for s in tree.body] == expected


def test_which_definitions_are_wrapped():
    tree = instrument("""
        if True:
            def in_module_block():
                pass
        class Outer:
            if True:
                def method_in_block(self):
                    pass
            class Inner:
                def deep_method(self):
                    pass
        def outer():
            def direct():
                def innermost():
                    pass
            class Local:
                def method(self):
                    def nested():
                        pass
            if True:
                def in_function_block():
                    pass
            f = lambda: 1
    """)
    wrapped = {fn.name for fn in ast.walk(tree) if isinstance(fn, ast.FunctionDef) and is_wrapped(fn)}
    assert wrapped == {"in_module_block", "method_in_block", "deep_method", "outer", "direct", "innermost",
                       "method", "nested"}
    assert not is_wrapped(function(tree, "in_function_block"))
    assert not any(isinstance(n, ast.ClassDef) and isinstance(n.body[0], ast.Try) for n in ast.walk(tree))


def test_nested_definitions_keep_the_enclosing_lines():
    tree = instrument("""
        def outer():
            def inner():
                return 1
            return inner
    """)
    outer = function(tree, "outer")
    assert text(outer.body[0].body[0].items[0]) == "__vd__.__frame_context__('/proj/app.py', 2, 5, 'outer', __vd__.__vd_locals__())"
    inner = function(tree, "inner")
    assert text(inner.body[0].body[0].items[0]) == "__vd__.__frame_context__('/proj/app.py', 3, 4, 'inner', __vd__.__vd_locals__())"
    assert outer.body[0].body[0].body[0] is inner and inner.lineno == 3
    assert {s.lineno for s in outer.body[-1].body} == {2 + 10000}


@pytest.mark.parametrize("root_source, wrapped", [
    ("def f():\n    def g():\n        pass\n", {"f", "g"}),
    ("class C:\n    def m(self):\n        pass\n", {"m"}),
])
def test_single_definition_roots(root_source, wrapped):
    root = ast.parse(root_source).body[0]
    result = Injector(Symbol("/proj/app.py")).inject(root)
    assert result is root
    assert {fn.name for fn in ast.walk(root) if isinstance(fn, ast.FunctionDef) and is_wrapped(fn)} == wrapped
    assert not any(isinstance(n, ast.If) and "__vd_on_module_frame_start__" in text(n) for n in ast.walk(root))


def test_path_literal_is_absolute_with_links_kept(tmp_path, monkeypatch):
    # The path the loader gives the module's code: absolute, links not resolved.
    real = tmp_path / "real it's"
    real.mkdir()
    (tmp_path / "link").symlink_to(real)
    monkeypatch.chdir(tmp_path)
    injector = Injector(Symbol(Path("link") / "app.py"))
    linked = Path.cwd() / "link" / "app.py"
    assert injector.path_literal() == repr(str(linked))
    tree = ast.parse("def f():\n    pass\n")
    injector.inject(tree)
    assert repr(str(linked)) in text(tree)


def test_compile_errors_become_user_errors_and_instrumenting_errors_do_not(capsys):
    errors = importlib.import_module("quillon.tarvine.errors")
    with pytest.raises(errors.UserError):
        Injector(Symbol("/proj/app.py")).get_code(ast.parse("return 1\n"))
    broken = ast.parse("def f():\n    pass\n")
    broken.body[0].args = None
    with pytest.raises(AttributeError):
        Injector(Symbol("/proj/app.py")).get_code(broken)


def test_injection_fault_switch(monkeypatch):
    harness = importlib.import_module("quillon.tarvine.test_harness")

    class Harness:
        def raise_error(self, message):
            raise RuntimeError(message)

    monkeypatch.setattr(harness, "test_harness", Harness())
    tree = ast.parse("x = 1\n")
    with runtime_config.override(test_settings={"fail_injection": True}):
        with pytest.raises(RuntimeError, match="^Injection Error$"):
            Injector(Symbol("/proj/app.py")).get_code(tree)
    assert text(tree) == "x = 1"
    with runtime_config.override(test_settings={"fail_injection": False}):
        assert Injector(Symbol("/proj/app.py")).get_code(tree).co_filename == "/proj/app.py"


def test_injection_time_is_logged(monkeypatch):
    module = importlib.import_module("quillon.fast.instrumentation.injector")
    records = []

    class Logger:
        def debug(self, message):
            records.append(message)

    monkeypatch.setattr(module, "logger", Logger())
    Injector(Symbol("/proj/app.py")).inject(ast.parse("x = 1\n"))
    assert len(records) == 1 and records[0].startswith("Injecting took ") and records[0].endswith("s")
    assert len(records[0].split(".")[-1]) == 5  # four decimals, then "s"


HOOKS_SCRIPT = r'''
import asyncio, builtins
from quillon.tarvine.instrumentation.frame_reloader import FrameReloader
vd = builtins.__vd__
from quillon.fast.code_model.source import ReturnFromModule
names = ["__vd_locals__", "__frame_context__", "__frame_context_async__", "__vd_on_exception__", "__vd__is_exception_accepted__",
         "__vd_on_module_frame_start__", "__vd__track_exceptions__", "__vd__should_execute_no_reload__",
         "__vd__get_root_assign_target__"]
print("before", [hasattr(vd, n) for n in names], hasattr(vd, "__vd_sleep__"), vd.__vd_sys__ is __import__("sys"))
FrameReloader(None, frames=None, debugger=None)
print("after", all(hasattr(vd, n) for n in names))
with vd.__frame_context__("p", 1, 2, "f", {}) as entered:
    print("entered", entered)
try:
    with vd.__frame_context__("p", 1, 2, "f", {}):
        raise ValueError("passes")
except ValueError as exc:
    print("left with", exc)
async def main():
    async with vd.__frame_context_async__("p", 1, 2, "f", {}) as entered:
        return entered
print("async", asyncio.run(main()))
with vd.__vd__track_exceptions__(KeyError, ValueError):
    pass
err = ValueError()
print("hold", vd.__vd_on_exception__(1, 2, "f", err, None), vd.__vd__is_exception_accepted__(err))
try:
    ret = ReturnFromModule()
    vd.__vd_on_exception__(1, 2, "None", ret, None)
except ReturnFromModule as exc:
    print("re-raised", exc is ret)
print("start", vd.__vd_on_module_frame_start__("p", 0, 3))
def guarded():
    value = 7
    return vd.__vd__should_execute_no_reload__(123), vd.__vd__get_root_assign_target__("value"), \
        vd.__vd__get_root_assign_target__("unbound")
print("guard", guarded())
def with_locals(a, b=2):
    c = 3
    return vd.__vd_locals__() == locals()
print("locals", with_locals(1), vd.__vd_locals__() is globals())
'''


def test_frame_hooks_enter_and_leave_and_never_hold(python_env):
    proc = subprocess.run([sys.executable, "-c", HOOKS_SCRIPT], capture_output=True, text=True, env=python_env,
                          timeout=60)
    assert proc.returncode == 0, proc.stderr
    assert proc.stdout.splitlines() == [
        "before [False, False, False, False, False, False, False, False, False] True True",
        "after True",
        "entered None",
        "left with passes",
        "async None",
        "hold False True",
        "re-raised True",
        "start None",
        "guard (True, 7, None)",
        "locals True True",
    ]


def test_fast_debug_decides_what_gets_templates(monkeypatch):
    import builtins
    importlib.import_module("quillon.tarvine.builtin_hooks")
    asked = []

    class FastDebug:
        is_debugging = True

        def instrument_module(self, tree, path):
            asked.append(("module", path))
            return None

        def instrument_function(self, node, path):
            asked.append((node.name, path))
            return node if node.name == "traced" else None

    core = type("Core", (), {"fast_debug": FastDebug()})()
    monkeypatch.setattr(builtins.__vd__, "__vd_core__", core, raising=False)
    tree = instrument("x = 1\ndef traced():\n    return 1\ndef untraced():\n    return 2\n")
    assert asked == [("module", Path("/proj/app.py")), ("traced", Path("/proj/app.py")),
                     ("untraced", Path("/proj/app.py"))]
    assert text(tree.body[0]) == "x = 1"
    assert is_wrapped(function(tree, "traced")) and not is_wrapped(function(tree, "untraced"))
