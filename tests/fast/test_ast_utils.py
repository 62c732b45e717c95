"""Walking bases, position-free keys and equality, line stamping."""
import ast
import copy

import pytest

from quillon.fast.utils import ast_utils
from quillon.fast.utils.ast_utils import (FastNodeTransformer, FastNodeVisitor, LineNumberSetter,
                                           ast_equal, iter_fields, node_key, set_line_numbers,
                                           set_node_lines)


def expr(text):
    return ast.parse(text).body[0]


# Pairs that differ only in layout: equal keys, ast_equal.
SAME = [
    ("x = 1", "\n\n\nx   =   1"),
    ("def f(a, b=2):\n    return a + b", "\n\ndef f(a, b=2):\n\n        return a + b\n"),
    ("class A(B):\n    x = 1", "class A(B):\n  x = 1"),
    ("d = {**a, 'k': v}", "\nd = {**a,\n     'k': v}"),
    ("global g", "\n   \nglobal g"),
    ("del x", "del (x)"),
]

# Pairs that differ in a name, a constant, an operator or statement order.
DIFFERENT = [
    ("x = 1", "y = 1"),
    ("x = 1", "x = 2"),
    ("x = 1", "x = True"),
    ("x = 1", "x = 1.0"),
    ("x = 1", "x = 1+0j"),
    ("x = 0", "x = False"),
    ("x = 0.0", "x = False"),
    ("x = (1, 2)", "x = (1.0, 2)"),
    ("x = a + b", "x = a - b"),
    ("a = 1\nb = 2", "b = 2\na = 1"),
    ("x = 'a'", "x = u'a'"),
    ("x = 'a'", "x = b'a'"),
    ("def f(): pass", "async def f(): pass"),
    ("x = 1  # type: int", "x = 1  # type: str"),
    ("global a, b", "global b, a"),
]


@pytest.mark.parametrize("a, b", SAME)
def test_layout_does_not_change_key_or_equality(a, b):
    ta, tb = ast.parse(a, type_comments=True), ast.parse(b, type_comments=True)
    assert node_key(ta) == node_key(tb)
    assert hash(node_key(ta)) == hash(node_key(tb))
    assert ast_equal(ta, tb)
    assert node_key(ta, keep_lines=True) != node_key(tb, keep_lines=True) or a.count("\n") == b.count("\n")


@pytest.mark.parametrize("a, b", DIFFERENT)
def test_changes_change_key_and_equality(a, b):
    ta, tb = ast.parse(a, type_comments=True), ast.parse(b, type_comments=True)
    assert not ast_equal(ta, tb)
    assert not ast_equal(tb, ta)
    if "type:" not in a:  # type comments are fields of the key too; see below
        assert node_key(ta) != node_key(tb)


def test_key_shapes():
    assert node_key(expr("x").value) == ("x", "Name")
    assert node_key(ast.parse("\n" * 39 + "(   x)").body[0].value) == ("x", "Name")
    assert node_key(expr("x").value, keep_lines=True) == ("x", 1, 1, "Name")
    assert node_key(expr("f(1)").value) == (("f", "Name"), (((1, "int"), None, "Constant"),), (), "Call")
    assert node_key(expr("'s'").value) == ("s", None, "Constant")
    assert node_key([]) == ()
    assert node_key("abc") == "abc"
    assert node_key(None) is None
    value = (1, 2)
    assert node_key(value) is value


def test_key_reads_all_attributes_but_positions_and_parent():
    a, b = expr("x").value, expr("x").value
    before = dict(vars(a))
    assert node_key(a) == node_key(a)
    assert vars(a) == before
    a.parent = "ignored"
    assert node_key(a) == node_key(b)
    a.extra = 1
    assert node_key(a) != node_key(b)
    assert ast_equal(a, b)


def test_binop_field_order_matters_for_key_only():
    one = ast.BinOp(left=ast.Name("a"), op=ast.Add(), right=ast.Name("b"))
    two = ast.BinOp(right=ast.Name("b"), op=ast.Add(), left=ast.Name("a"))
    assert node_key(one) != node_key(two)
    assert ast_equal(one, two)


def test_context_is_ignored():
    load = ast.Name("x", ast.Load())
    store = ast.Name("x", ast.Store())
    assert node_key(load) == node_key(store)
    assert ast_equal(load, store)


def test_keep_lines_must_be_bool():
    with pytest.raises(TypeError):
        node_key(expr("x"), 1)
    with pytest.raises(TypeError):
        node_key(expr("x"), keep_lines=1.0)


def test_equality_of_lists_and_sets():
    nodes = [expr("a"), expr("b")]
    assert ast_equal(nodes, [expr("a"), expr("b")])
    assert not ast_equal(nodes, [expr("a")])
    assert ast_equal([], [])
    s = {expr("a"), expr("b")}
    assert ast_equal(s, list(s))
    # Two sets compare by content, whatever order their nodes iterate in.
    assert ast_equal({expr("a"), expr("b")}, {expr("b"), expr("a")})
    assert not ast_equal({expr("a"), expr("b")}, {expr("a"), expr("c")})


def test_equality_refuses_non_nodes():
    with pytest.raises(AssertionError):
        ast_equal("a", "a")
    with pytest.raises(AssertionError):
        ast_equal(["a"], ["a"])
    assert not ast_equal(expr("a"), [expr("a")])


def test_dict_with_star_entry_equals_its_copy():
    a = expr("d = {**x, 'k': 1}")
    assert ast_equal(a, ast.parse("\n\nd = {**x, 'k': 1}").body[0])
    assert ast_equal(a, copy.deepcopy(a))


@pytest.mark.parametrize("fn", [lambda t: node_key(t), lambda t: ast_equal(t, t)])
def test_deep_trees_raise_recursion_error(fn):
    node = ast.Name("x")
    for _ in range(100_000):
        node = ast.UnaryOp(ast.Not(), node)
    with pytest.raises(RecursionError):
        fn(node)


def test_module_marker_and_exports():
    assert ast_utils.__QUILLON__ is True
    assert ast_utils.__all__ == ["FastNodeVisitor", "FastNodeTransformer", "LineNumberSetter",
                                 "set_line_numbers", "ast_equal", "node_key"]


# ---- iter_fields and the visitor base

def test_iter_fields_is_lazy_and_skips_missing():
    node = expr("x = 1")
    it = iter_fields(node)
    name, value = next(it)
    assert name == "targets"
    node.value = ast.Constant(2)  # changed before its turn: the new value is read
    assert [(n, getattr(v, "value", v)) for n, v in it] == [("value", 2), ("type_comment", None)]
    del node.value
    assert [n for n, _ in iter_fields(node)] == ["targets", "type_comment"]


def test_iter_fields_refuses_bad_fields():
    class Bad(ast.AST):
        _fields = ["a"]
    with pytest.raises(TypeError):
        list(iter_fields(Bad()))


class Names(FastNodeVisitor):
    def __init__(self):  # no super().__init__(): the base holds nothing
        self.seen = []

    def visit_Name(self, node):
        self.seen.append(node.id)


def test_visitor_reaches_names_in_field_order():
    v = Names()
    v.visit(ast.parse("def f(a=b):\n    return c(d, e=g)\nh[i] = {j: k, **l}"))
    assert v.seen == ["b", "c", "d", "g", "h", "i", "j", "k", "l"]


def test_visitor_method_without_generic_visit_stops_the_walk():
    class NoFunctions(Names):
        def visit_FunctionDef(self, node):
            self.seen.append("def")

    v = NoFunctions()
    v.visit(ast.parse("@d\ndef f(a=b):\n    c\nx"))
    assert v.seen == ["def", "x"]


def test_overridden_generic_visit_runs_for_default_and_unlisted_nodes():
    class Counting(FastNodeVisitor):
        def __init__(self):
            self.kinds = []

        def generic_visit(self, node):
            self.kinds.append(type(node).__name__)
            super().generic_visit(node)

    v = Counting()
    v.visit(ast.parse("(y := 1)"))
    assert v.kinds == ["Module", "Expr", "NamedExpr", "Name", "Store", "Constant"]


def test_unlisted_class_method_is_found_and_results_returned():
    class Walrus(FastNodeVisitor):
        def visit_NamedExpr(self, node):
            return "found"

    assert Walrus().visit(expr("(y := 1)").value) == "found"
    assert Walrus().visit(expr("x")) is None


def test_legacy_method_not_called_for_parsed_constants():
    class Legacy(FastNodeVisitor):
        def __init__(self):
            self.calls = 0

        def visit_Num(self, node):
            self.calls += 1

    v = Legacy()
    v.visit(ast.parse("x = 1"))
    assert v.calls == 0


def test_visit_of_non_node_falls_back_to_missing_fields():
    with pytest.raises(AttributeError):
        FastNodeVisitor().visit(None)


def test_items_appended_during_walk_are_visited():
    class Growing(Names):
        def visit_Expr(self, node):
            if len(tree.body) < 3:
                tree.body.append(ast.Expr(ast.Name("late")))
            self.generic_visit(node)

    tree = ast.parse("a")
    v = Growing()
    v.visit(tree)
    assert v.seen == ["a", "late", "late"]


def test_instance_attribute_method_is_found():
    v = Names()
    v.visit_Name = lambda node: v.seen.append("instance")
    v.visit(expr("x"))
    assert v.seen == ["instance"]


def test_keyword_argument_node():
    v = Names()
    v.visit(node=expr("x"))
    assert v.seen == ["x"]


# ---- transformer base

def test_transformer_without_overrides_keeps_identity():
    tree = ast.parse("def f(x):\n    return [x, {1: 2}]")
    body = tree.body
    before = ast.dump(tree, include_attributes=True)
    assert FastNodeTransformer().visit(tree) is tree
    assert tree.body is body
    assert ast.dump(tree, include_attributes=True) == before


def test_transformer_results_by_position():
    class T(FastNodeTransformer):
        def visit_Expr(self, node):
            name = node.value.id
            if name == "drop":
                return None
            if name == "two":
                return [ast.Expr(ast.Name("a")), ast.Expr(ast.Name("b"))]
            if name == "chars":
                return "xy"
            return node

        def visit_arg(self, node):
            return node

        def visit_Name(self, node):
            if node.id == "ann":
                return None
            if node.id == "listed":
                return [1, 2]
            return node

    tree = ast.parse("def f() -> ann:\n    drop\n    two\n    keep\n    chars\nz = listed")
    T().visit(tree)
    f = tree.body[0]
    assert "returns" not in vars(f)
    assert [s.value.id for s in f.body[:3]] == ["a", "b", "keep"]
    assert f.body[3:] == ["x", "y"]
    assert tree.body[1].value == [1, 2]


def test_transformer_keeps_non_node_items():
    class Renamer(FastNodeTransformer):
        def visit_Name(self, node):
            return ast.Name(node.id.upper(), node.ctx)

    tree = ast.parse("d = {**a, b: c}\nglobal g")
    Renamer().visit(tree)
    d = tree.body[0].value
    assert d.keys[0] is None and d.keys[1].id == "B"
    assert tree.body[1].names == ["g"]


def test_failed_list_keeps_old_contents():
    class Fails(FastNodeTransformer):
        def visit_Name(self, node):
            if node.id == "boom":
                raise ValueError
            return ast.Name("new")

    tree = ast.parse("x = [a, boom]")
    lst = tree.body[0].value
    items = list(lst.elts)
    with pytest.raises(ValueError):
        Fails().visit(tree)
    assert lst.elts == items


def test_non_iterable_result_for_list_item():
    class Bad(FastNodeTransformer):
        def visit_Expr(self, node):
            return 5

    with pytest.raises(TypeError):
        Bad().visit(ast.parse("a"))


# ---- line stamping

SHARED_KINDS = (ast.expr_context, ast.operator, ast.unaryop, ast.boolop, ast.cmpop)


def test_set_line_numbers_stamps_every_node_but_shared_ones():
    tree = ast.parse("\n\nif a + 1 and not [x for x in c]:\n    b = c\n\n\n\n\n    d()\n").body[0]
    cols = [(n, getattr(n, "col_offset", None)) for n in ast.walk(tree)]
    assert set_line_numbers(tree, 20) is tree
    for node, col in cols:
        if isinstance(node, SHARED_KINDS):
            assert not hasattr(node, "lineno"), node
        else:
            assert node.lineno == 20 and node.end_lineno == 20, node
        assert getattr(node, "col_offset", None) == col


@pytest.mark.parametrize("stamp", [lambda tree: set_line_numbers(tree, 20), LineNumberSetter(20).visit])
def test_lines_do_not_leak_into_other_trees(stamp):
    text = "x = a + b\ndel x\nif not a and b < c: pass\n"
    stamp(ast.parse(text))
    fresh = ast.parse(text)
    assert not [n for n in ast.walk(fresh) if hasattr(n, "lineno") and "lineno" not in n._attributes]
    assert ast.parse("y").body[0].value.ctx.__dict__ == {}


def test_set_line_numbers_on_module_adds_positions():
    tree = ast.parse("x = 1")
    set_line_numbers(tree, 7)
    assert tree.lineno == tree.end_lineno == 7


def test_set_node_lines_touches_one_node():
    node = expr("x = y")
    set_node_lines(node, 9)
    assert (node.lineno, node.end_lineno) == (9, 9)
    assert node.value.lineno == 1


@pytest.mark.parametrize("bad", [1.0, "3", None])
def test_line_must_be_int(bad):
    with pytest.raises(TypeError):
        set_line_numbers(expr("x"), bad)
    with pytest.raises(TypeError):
        set_node_lines(expr("x"), bad)
    with pytest.raises(TypeError):
        LineNumberSetter(bad)
    setter = LineNumberSetter(1)
    with pytest.raises(TypeError):
        setter.start_line = bad
    assert setter.start_line == 1
    with pytest.raises(AttributeError):
        del setter.start_line


def test_line_setter_start_line_is_read_at_each_node():
    setter = LineNumberSetter(3)
    setter.start_line = 5
    tree = setter.visit(expr("x = y"))
    assert tree.lineno == tree.value.lineno == 5


def test_walks_do_not_leak(no_leak):
    text = "def f(a, b=1):\n    return [a, {b: (lambda: a)}]\nclass C:\n    x: int = 1\n"

    class Rename(FastNodeTransformer):
        def visit_Name(self, node):
            return ast.Name(node.id + "_", node.ctx)

    def op():
        tree = ast.parse(text)
        Names().visit(tree)
        Rename().visit(tree)
        set_line_numbers(tree, 3)
        node_key(tree)
        ast_equal(tree, tree)
        list(iter_fields(tree.body[0]))

    no_leak(op, warmup=20)
