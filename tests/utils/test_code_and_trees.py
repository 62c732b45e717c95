"""Code objects, syntax trees and running single nodes."""
from __future__ import annotations

import ast
import sys
import types
from pathlib import Path

import pytest

from quillon.tarvine.utils import ast_utils as au, code as cu

NESTED = "def f():\n    def g():\n        def h(): pass\n    def k(): pass\n"


@pytest.fixture
def module_code():
    return compile(NESTED, "m.py", "exec")


def test_code_args_are_the_constructor_fields_of_this_interpreter(module_code):
    assert len(cu.CODE_ARGS) == 18 and cu.CODE_ARGS[12] == "co_qualname"
    rebuilt = types.CodeType(*[getattr(module_code, name) for name in cu.CODE_ARGS])
    assert rebuilt == module_code


def test_replace_code_fields(module_code):
    same = cu.replace_code_fields(module_code, {})
    assert same == module_code
    renamed = cu.replace_code_fields(module_code, {"co_name": "other"})
    assert renamed.co_name == "other" and module_code.co_name == "<module>"
    with pytest.raises(ValueError):
        cu.replace_code_fields(module_code, {"co_lnotab": b""})
    table = cu.code_linetable(module_code)
    assert cu.linetable_fields(table) == {"co_linetable": table}
    assert cu.replace_code_fields(module_code, cu.linetable_fields(table)) == module_code


def test_linetable_pairs():
    assert list(cu.iter_linetable_pairs(b"")) == []
    assert list(cu.iter_linetable_pairs(bytes([2, 1, 4, 255]))) == [(2, 1), (4, 255)]
    walk = cu.iter_linetable_pairs(bytes([1, 2, 3]))
    assert next(walk) == (1, 2)
    with pytest.raises(IndexError):
        next(walk)


def test_iter_codes_and_find_code(module_code):
    assert [c.co_name for c in cu.iter_codes(module_code)] == ["h", "g", "k", "f", "<module>"]
    leaf = cu.find_code(module_code, "f.g.h")
    assert list(cu.iter_codes(leaf)) == [leaf]
    for bad in ("f.<locals>.g", "nothing", ""):
        with pytest.raises(RuntimeError, match="^Cannot get code$"):
            cu.find_code(module_code, bad)
    twice = compile("x = lambda: 1\ny = lambda: 2\n", "t.py", "exec")
    assert cu.find_code(twice, "<lambda>").co_firstlineno == 1


def test_functions_using_and_the_one_scan_variant():
    ns = {}
    exec("def factory():\n    def inner(): pass\n    return inner\n", ns)
    a, b = ns["factory"](), ns["factory"]()
    other = types.FunctionType(a.__code__, {})
    assert cu.functions_using(a.__code__, ns) == {a, b}
    assert cu.functions_using(compile("1", "x", "eval"), ns) == set()
    buckets = cu.functions_by_code(ns)
    assert buckets[a.__code__] == {a, b} and buckets[ns["factory"].__code__] == {ns["factory"]}
    assert other not in buckets[a.__code__]


def test_compile_and_exec_keep_stderr_and_tracing(monkeypatch):
    before = sys.stderr
    code = cu.compile_source("x = 1", filename=Path("/tmp/p.py"), mode="exec")
    assert code.co_filename == "/tmp/p.py"
    with pytest.raises(SyntaxError):
        cu.compile_source("x = (", "bad.py")
    assert sys.stderr is before
    ns = {}
    assert cu.exec_code(code, ns) is None and ns["x"] == 1
    with pytest.raises(ZeroDivisionError):
        cu.exec_code("1 / 0", {})
    assert sys.stderr is before
    seen = []
    import builtins
    monkeypatch.setattr(builtins, "compile", lambda *a: seen.append(a) or "compiled")
    assert cu.compile_source("src", "f.py") == "compiled" and seen[0][:3] == ("src", "f.py", "exec")


def test_exports():
    assert cu.__all__ == ["replace_code_fields", "iter_linetable_pairs", "iter_codes", "code_linetable",
                          "linetable_fields", "exec_code", "compile_source", "find_code", "functions_using"]
    assert cu.CodeFields.__total__ is False and "co_qualname" in cu.CodeFields.__annotations__


def test_the_annotation_aliases_are_typings_own_once_read(python_env):
    import subprocess
    import typing
    code = ("import quillon.tarvine.utils.ast_utils as au\n"
            "print(sorted(n for n in ('FunctionDefType', 'NodeOrListType', 'ReturnOrYield') if n in vars(au)))\n"
            "import quillon.fast.utils.ast_utils as fu\n"
            "print(fu.NodeOrListType is au.NodeOrListType)")
    proc = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, env=python_env, timeout=60)
    assert proc.returncode == 0, proc.stderr
    assert proc.stdout.splitlines() == ["[]", "True"]
    assert au.FunctionDefType == typing.Union[ast.FunctionDef, ast.AsyncFunctionDef]
    assert au.ReturnOrYield == typing.Union[ast.Return, ast.Yield]
    assert au.NodeOrListType == typing.Union[ast.AST, ast.expr, ast.stmt, typing.List[ast.AST],
                                             typing.List[ast.expr], typing.List[ast.stmt]]
    assert "NodeOrListType" in vars(au)


def expr(text):
    return ast.parse(text, mode="eval").body


def test_parse_source():
    with pytest.raises(SyntaxError) as info:
        au.parse_source("x = (", Path("/tmp/s.py"))
    assert info.value.filename == "/tmp/s.py"
    assert isinstance(au.parse_source("1", mode="eval"), ast.Expression)
    assert au.parse_source(b"# -*- coding: latin-1 -*-\nx = '\xe9'\n").body[0].value.value == "\xe9"
    assert au.module_body("") == [] and isinstance(au.module_body("a = 1")[0], ast.Assign)


def test_dotted_name():
    assert au.dotted_name(expr("a.b.c")) == "a.b.c" and au.dotted_name(expr("a.b")) == "a.b"
    for text in ("f().x", "x[0].y"):
        with pytest.raises(au.DottedNameError) as info:
            au.dotted_name(expr(text))
        assert info.value.args == ()
    assert issubclass(au.DottedNameError, Exception)


class MyConstant(ast.Constant):
    pass


@pytest.mark.parametrize("text, source", [
    ("10", "10"), ("1.5", "1.5"), ("None", "None"), ("True", "True"), ("...", "Ellipsis"),
    ("'abc'", '"abc"'), ("b'\\xff'", 'b"\xff"'), ("'say \"hi\"\\n'", '"say "hi"\n"'),
])
def test_constant_source(text, source):
    node = expr(text)
    assert au.is_constant_node(node) and au.node_type_name(node) == "Constant"
    assert au.constant_source(node) == source


def test_non_constants():
    assert not au.is_constant_node(expr("x")) and au.node_type_name(expr("x")) == "Name"
    assert not au.is_constant_node(MyConstant(value=1))
    with pytest.raises(RuntimeError, match="^Not a Constant$"):
        au.constant_source(expr("x"))


def test_statement_tests():
    assert au.is_star_import(au.module_body("from m import *")[0])
    assert not au.is_star_import(au.module_body("from m import a")[0])
    assert not au.is_star_import(au.module_body("import m")[0])
    docs = [au.is_docstring(s) for s in au.module_body("x = 1\n'doc'\n5\nb'x'\nf'{x}'\ny = 's'\n")]
    assert docs == [False, True, False, False, False, False]
    fn = au.module_body("@d\ndef f():\n    '''doc'''\n    pass\n")[0]
    assert au.body_start_line(fn) == 3
    empty = ast.FunctionDef(name="e", args=ast.arguments(), body=[], decorator_list=[], lineno=7)
    assert au.body_start_line(empty) == 8
    assert au.FUNCTION_DEF_TYPES == (ast.FunctionDef, ast.AsyncFunctionDef)


@pytest.mark.parametrize("source, found", [
    ("def f():\n    pass\n", None),
    ("def f():\n    yield from g()\n", None),
    ("async def f():\n    await g()\n", None),
    ("def f():\n    def g():\n        return 1\n", ast.Return),
    ("def f():\n    return 1\n    yield 2\n", ast.Yield),
])
def test_contains_return_or_yield(source, found):
    result = au.contains_return_or_yield(au.module_body(source)[0])
    assert (None if result is None else type(result)) is found


@pytest.mark.parametrize("source, has_call", [
    ("f()", True), ("x = f()", True), ("x = lambda: g()", True), ("@d(1)\ndef f(): pass", True),
    ("x = 1", False),
])
def test_contains_call(source, has_call):
    assert au.contains_call(au.module_body(source)[0]) is has_call


def test_exec_node_postponed_annotations():
    node = au.module_body("x: Undefined = 1")[0]
    with pytest.raises(NameError):
        au.exec_node(node, "f.py", {})
    ns = {}
    au.exec_node(node, "f.py", ns, postpone_annotations=True)
    assert ns["x"] == 1 and ns["__annotations__"] == {"x": "Undefined"}
    other = {}
    au.exec_node(node, "f.py", other, with_future_annotations=True)
    assert other["x"] == 1


def test_exec_node_keeps_file_and_lines():
    node = au.parse_source("\n" * 39 + "def f():\n    return 1\n").body[0]
    ns = {}
    code = au.exec_node(node, Path("/tmp/user.py"), ns)
    assert ns["f"].__code__.co_filename == "/tmp/user.py" and ns["f"].__code__.co_firstlineno == 40
    assert ns["f"].__code__ in code.co_consts


def test_exec_node_errors_restore_tracing():
    def tracer(*args):
        return tracer

    ns = {}
    sys.settrace(tracer)
    try:
        with pytest.raises(ZeroDivisionError):
            au.exec_node(au.module_body("a = 1\nb = 1 / 0")[1], "f.py", ns)
        assert sys.gettrace() is tracer
    finally:
        sys.settrace(None)
    with pytest.raises(TypeError):
        au.exec_node(au.module_body("a = 1")[0], "f.py")


def test_eval_node():
    node = ast.BinOp(left=ast.Constant(1), op=ast.Add(), right=ast.Constant(2))
    assert au.eval_node(node, "x.py", {}) == 3 and node.lineno == 1


def test_apply_decorator():
    def a(obj):
        return ("a", obj)

    def b(n):
        return lambda obj: ("b", n, obj)

    local_ns = {"b": b}
    assert au.apply_decorator("    @a\n    @b(2)\n", "obj", {"a": a}, local_ns) == ("a", ("b", 2, "obj"))
    assert "__obj__" not in local_ns
    assert au.apply_decorator("", "same", {}, {}) == "same"


def test_line_helpers():
    tree = au.parse_source("x = 1\ny = [1,\n 2]\n")
    assert au.deepcopy_transform(tree, 0) is tree
    moved = au.deepcopy_transform(tree, 5)
    assert [s.lineno for s in moved.body] == [6, 7] and moved.body[1].end_lineno == 8
    assert moved.body[1].col_offset == 0 and [s.lineno for s in tree.body] == [1, 2]
    assert [s.lineno for s in au.deepcopy_transform(moved, -2).body] == [4, 5]
    assert au.last_line_of(au.parse_source("a = 1\n\nb = [1,\n2,\n3]")) == 5
    assert au.last_line_of(au.parse_source("")) == 1
    span = au.parse_source("\n" * 4 + "x = [\n1,\n]\n").body[0]
    assert [au.node_contains_line(n, span) for n in range(4, 9)] == [False, True, True, True, False]
    assert au.node_contains_line(1, tree) is False


def test_finders_as_objects():
    finder = au.ReturnYieldFinder()
    assert finder.found is None
    finder.visit(au.module_body("def f():\n    return 1\n    yield 2\n")[0])
    assert isinstance(finder.found, ast.Yield)
    calls = au.CallFinder()
    assert calls.found is False
    calls.visit(au.module_body("x = [1, f()]")[0])
    assert calls.found is True
