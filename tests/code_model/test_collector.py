"""Option collection over parsed files: where options land, groups, errors."""
from __future__ import annotations

import ast
import os
import pickle
import random
import sysconfig
import textwrap

import pytest

from quillon.tarvine.code_model.option_errors import UnknownOptionError
from quillon.tarvine.code_model.options import (
    NoReloadOption, OptionCollector, rewrite_group_markers, split_source_lines,
)

SHORT = {"NoReloadOption": "N", "BeforeReloadOption": "B", "AfterReloadOption": "A"}


def collect(source, dedent=True, cls=OptionCollector, lines=None):
    if dedent:
        source = textwrap.dedent(source).lstrip("\n")
    text = rewrite_group_markers(source)
    tree = ast.parse(text)
    c = cls(split_source_lines(text) if lines is None else lines(text))
    assert c.launch(tree) is c
    return tree, c


def kinds(c, node):
    return "".join(sorted(SHORT[type(o).__name__] for o in c.node_options.lookup(node)))


def statement_marks(tree, c):
    """{line: kinds} of every statement that carries options."""
    out = {}
    for node in ast.walk(tree):
        if isinstance(node, ast.stmt) and kinds(c, node):
            out[node.lineno] = kinds(c, node)
    return dict(sorted(out.items()))


CASES = [
    ("assign", """
        x = 1  # quillon: no_reload
        y = 2
     """, {1: "N"}, []),
    ("comment line above", """
        # quillon: before_reload
        def f():
            pass
     """, {2: "B", 3: "B"}, []),
    ("class and its body", """
        class C:  # quillon: no_reload
            a = 1
            def m(self):
                return 1
        z = 3
     """, {1: "N", 2: "N", 3: "N", 4: "N"}, []),
    ("decorators", """
        # quillon: after_reload
        @dec
        # quillon: before_reload
        def f():
            pass

        @dec  # quillon: no_reload
        def g():
            pass
     """, {4: "B", 5: "B"}, []),
    ("a typo leaves later statements their options", """
        x = 1  # quillon: noreload
        conn = connect()  # quillon: no_reload
        def f():
            a = 1  # quillon: no_reload, typo
            b = 2  # quillon: no_reload
        @dec
        def g():
            pass
     """, {2: "N", 5: "N"}, ['Unknown option "noreload" (line: 1)', 'Unknown option "typo" (line: 4)']),
    ("group", """
        a = 0
        # quillon begin: no_reload
        b = 1
        def f():
            return 1
        # quillon end
        c = 2
     """, {2: "N", 3: "N", 4: "N", 5: "N"}, []),
    ("nested groups", """
        # quillon begin: no_reload
        a = 1
        # quillon begin: after_reload, before_reload
        b = 2
        # quillon end
        c = 3
        # quillon end
        d = 4
     """, {1: "N", 2: "N", 3: "ABN", 4: "ABN", 5: "N", 6: "N"}, []),
    ("unclosed group", """
        # quillon begin: before_reload, no_reload
        a = 1
     """, {1: "BN", 2: "BN"},
     ['Unclosed option group "no_reload" (line: 1)', 'Unclosed option group "before_reload" (line: 1)']),
    ("stray end", """
        a = 1
        # quillon end
        b = 2  # quillon: no_reload
     """, {3: "N"}, ["Option group end without start (line: 2)"]),
    ("unknown in a group start", """
        # quillon begin: no_reload
        a = 1
        # quillon begin: nope
        b = 2
        # quillon end
        c = 3
        # quillon end
        d = 4  # quillon: after_reload
     """, {1: "N", 2: "N", 3: "N", 4: "N", 5: "N", 6: "N", 8: "A"}, ['Unknown option "nope" (line: 3)']),
    ("empty option", """
        x = 1  # quillon:
     """, {}, ['Unknown option "" (line: 1)']),
    ("except star", """
        try:
            pass
        except* ValueError:  # quillon: no_reload
            y = 1
     """, {4: "N"}, []),
    ("option already in force stays", """
        class C:  # quillon: no_reload
            a = 1  # quillon: no_reload
            b = 2
     """, {1: "N", 2: "N", 3: "N"}, []),
]


@pytest.mark.parametrize("name, source, marks, errors", CASES, ids=[c[0] for c in CASES])
def test_where_options_land(name, source, marks, errors):
    tree, c = collect(source)
    assert statement_marks(tree, c) == marks
    assert [e.user_msg for e in c.option_errors] == errors
    assert c.active == set()


def test_every_node_inside_a_marked_statement_carries_it():
    tree, c = collect("x, y = f(a.b.c, [1, 2])  # quillon: no_reload\nz = 1\n")
    inside = [n for n in ast.walk(tree.body[0]) if hasattr(n, "col_offset")]
    assert inside and all(kinds(c, n) == "N" for n in inside)
    assert all(kinds(c, n) == "" for n in ast.walk(tree.body[1]))
    # nodes without a position have no key
    assert c.node_options.option_key(tree) is None and c.node_options.lookup(ast.Load()) == set()
    # a node of another parse of the same text finds the same options
    again = ast.parse("x, y = f(a.b.c, [1, 2])  # quillon: no_reload\n")
    assert kinds(c, again.body[0].value.args[0].value) == "N"


@pytest.mark.parametrize("newline", ["\n", "\r\n", "\r"])
def test_lines_are_the_parsers_lines(newline):
    source = newline.join([
        "a = 1",
        "\x0cb = 2  # form feed above and here \x0c",
        "c = '\x1c\x1d\x1e\x85\u2028'",
        "d = 4  # quillon: no_reload",
        "\x0c",
        "# quillon begin: after_reload",
        "e = 5",
        "# quillon end",
        "f = 6",
    ]) + newline
    for split in (split_source_lines, lambda t: t.splitlines(keepends=True)):
        tree, c = collect(source, dedent=False, lines=split)
        assert statement_marks(tree, c) == {4: "N", 6: "A", 7: "A"}, split
        assert c.option_errors == []


def test_a_line_past_the_end_and_calls_written_by_hand():
    tree = ast.parse("x = 1\n")
    tree.body[0].lineno = 40
    c = OptionCollector(["x = 1\n"])
    c.launch(tree)
    assert c.option_errors == []
    with pytest.raises(RuntimeError, match="Unknown arg type"):
        collect("__vd_option_group_start__(name)\n")
    with pytest.raises(TypeError):
        collect("__vd_option_group_start__()\n")
    # a call through an attribute is no marker
    tree, c = collect("m.__vd_option_group_start__('nope')\nx = 1\n")
    assert c.option_errors == [] and statement_marks(tree, c) == {}


def test_deep_trees_are_walked():
    # deeper than a recursive visitor gets (it fails near 900 levels)
    source = "x = " + "+".join(["a"] * 2000) + "  # quillon: no_reload\n"
    tree, c = collect(source, dedent=False)
    node = tree.body[0].value
    while isinstance(node, ast.BinOp):
        node = node.left
    assert kinds(c, node) == "N"


def test_store_pickles_as_plain_data():
    tree, c = collect("x = 1  # quillon: no_reload\n")
    back = pickle.loads(pickle.dumps(c.node_options))
    assert back.by_node == c.node_options.by_node
    assert {type(k[0]) for k in back.by_node} == {type}


class Traced(OptionCollector):
    """Takes the Python road of every method."""

    def visit_with_options(self, node):
        return super().visit_with_options(node)


def _library_files(count):
    lib = sysconfig.get_paths()["stdlib"]
    names = ["argparse.py", "textwrap.py", "json/decoder.py", "email/header.py", "dataclasses.py", "shlex.py"]
    return [os.path.join(lib, n) for n in names[:count]]


def _with_random_options(text, rng):
    lines = split_source_lines(text)
    out = []
    for i, line in enumerate(lines):
        r = rng.random()
        body = line.rstrip("\r\n")
        end = line[len(body):]
        following = next((x for x in lines[i + 1:] if x.strip()), "x")
        if r < 0.05 and "#" not in body and '"' not in body and "'" not in body and body.strip():
            body += "  # quillon: " + rng.choice(["no_reload", "after_reload, before_reload", "noreload"])
        elif r < 0.3 and body.strip() == "" and not following[0].isspace():
            body = rng.choice(["# quillon begin: no_reload", "# quillon end", "# quillon: before_reload",
                               "# quillon begin: after_reload, nope"])
        out.append(body + end)
    return "".join(out)


@pytest.mark.parametrize("path", _library_files(6))
def test_the_python_road_agrees_with_the_native_walk(path):
    rng = random.Random(path)
    with open(path, encoding="utf-8") as f:
        source = _with_random_options(f.read(), rng)
    try:
        ast.parse(rewrite_group_markers(source))
    except SyntaxError:
        pytest.skip("a marker landed inside a block")
    _, native = collect(source, dedent=False)
    _, traced = collect(source, dedent=False, cls=Traced)
    assert native.node_options.by_node == traced.node_options.by_node
    assert native.option_errors == traced.option_errors
    assert list(native.group_stack) == list(traced.group_stack)


def test_collection_does_not_leak(no_leak):
    text = rewrite_group_markers(textwrap.dedent("""
        # quillon begin: no_reload
        a = 1  # quillon: after_reload
        b = 2  # quillon: nope
        # quillon end
        # quillon end
        # quillon begin: before_reload
        def f(x):
            return x
    """))
    tree = ast.parse(text)
    lines = split_source_lines(text)
    # The allocator takes a few hundred runs to settle here (the growth per
    # round falls from about 340 blocks to none), so warm up that long.
    no_leak(lambda: OptionCollector(lines).launch(tree), warmup=400)
