"""Symbol keys and traces: values that hash and compare by content."""
import ast
import copy
import pickle

import pytest

from quillon.fast.code_model import symbol_keys
from quillon.fast.code_model.symbol_keys import SymbolKey, SymbolTrace


def node(text):
    return ast.parse(text).body[0]


def test_key_of_name():
    k = SymbolKey("x")
    assert k == SymbolKey("x") and hash(k) == hash(SymbolKey("x")) == hash("x")
    assert k.hashable == "x"
    assert (k == "x") is False and (k != "x") is True
    assert ("x" == k) is False
    assert (k == SymbolTrace.from_key_value("x")) is False
    assert (SymbolTrace.from_key_value("x") == k) is False
    assert k != SymbolKey("y")
    assert (k == None) is False  # noqa: E711


def test_key_of_node_is_position_free():
    a = SymbolKey(node("def f(x):\n    return x"))
    b = SymbolKey(ast.parse("\n\n\nclass C:\n    def f(x):\n\n        return x").body[0].body[0])
    assert a == b and hash(a) == hash(b)
    assert SymbolKey(node("def f(x):\n    return 1")) != a
    assert SymbolKey(node("x").value) != SymbolKey("x")
    # Constants of different types name different keys.
    assert SymbolKey(node("1").value) != SymbolKey(node("True").value)
    assert SymbolKey(node("1").value) != SymbolKey(node("1.0").value)


@pytest.mark.parametrize("data, text, rep", [
    ("total", "total", "'total'"),
    (ast.Constant("a"), "a", "'a'"),
    (ast.Constant(1), "1", "1"),
    (ast.Name("x"), "x", "x"),
    (node("lambda: 0").value, "Lambda", "Lambda"),
    (ast.Index(ast.Constant("k")), "k", "'k'"),
    (7, "7", "7"),
])
def test_key_text_forms(data, text, rep):
    k = SymbolKey(data)
    assert str(k) == text
    assert repr(k) == rep


def test_node_text_needs_text_from_function():
    with pytest.raises(TypeError):
        SymbolKey("x").node_text("x", lambda v: 1)


def test_trace_from_dotted():
    t = SymbolTrace.from_dotted("mod.Class.method")
    assert len(t) == 3 and str(t) == "mod.Class.method"
    assert repr(t) == "'mod'.'Class'.'method'"
    assert [str(k) for k in t] == ["mod", "Class", "method"]
    assert [k.data for k in SymbolTrace.from_dotted("a..b")] == ["a", "", "b"]
    empty_part = SymbolTrace.from_dotted("")
    assert empty_part and len(empty_part) == 1 and str(empty_part) == ""
    empty = SymbolTrace([])
    assert not empty and len(empty) == 0 and str(empty) == ""


@pytest.mark.parametrize("call", [lambda: SymbolTrace.from_dotted(1), lambda: SymbolTrace.from_key_value(None)])
def test_trace_factories_need_text(call):
    with pytest.raises(TypeError):
        call()


def test_trace_arithmetic_and_slices():
    t = SymbolTrace.from_dotted("a.b.c")
    k = SymbolKey("d")
    t2 = t + k
    assert str(t2) == "a.b.c.d" and str(t) == "a.b.c"
    assert str(t + SymbolTrace.from_dotted("x.y")) == "a.b.c.x.y"
    with pytest.raises(RuntimeError, match="Can only add a key or trace"):
        t + "x"
    with pytest.raises(TypeError):
        k + t
    assert str(t[:-1]) == "a.b" and str(t[1:]) == "b.c"
    assert not t[:0] and isinstance(t[:0], SymbolTrace)
    with pytest.raises(TypeError):
        t[0]
    with pytest.raises(IndexError):
        t[5]
    with pytest.raises(TypeError):
        t < t2


class SubTrace(SymbolTrace):
    pass


class TaggingTrace(SymbolTrace):
    def __add__(self, other):
        return ("tagged", super().__add__(other))


def trace_of_state(keys, data):
    t = SymbolTrace.__new__(SymbolTrace)
    t.__setstate__({"keys": keys, "data": data})
    return t


@pytest.mark.parametrize("make", [
    lambda ks: SymbolTrace(ks),
    lambda ks: SymbolTrace(tuple(ks)),
    lambda ks: SubTrace(ks),
    lambda ks: trace_of_state(list(ks), list(ks)),  # data restored as a list
])
def test_adding_a_key_makes_the_trace_built_whole(make):
    ks = [SymbolKey("a"), SymbolKey(node("def f(): pass"))]
    base = make(ks)
    k = SymbolKey("c")
    t = base + k
    whole = SymbolTrace(ks + [k])
    assert type(t) is SymbolTrace and t == whole and hash(t) == hash(whole)
    assert t.__getstate__() == whole.__getstate__()
    assert type(t.keys) is list and type(t.data) is tuple
    assert len(base) == 2 and (base + SymbolTrace([k])) == t


def test_a_subclass_adding_its_own_way_is_asked():
    t = TaggingTrace([SymbolKey("a")])
    tag, added = t + SymbolKey("b")
    assert tag == "tagged" and added == SymbolTrace.from_dotted("a.b")
    with pytest.raises(TypeError):
        SymbolKey("b") + t


def test_trace_equality_and_hash():
    keys = [SymbolKey("a"), SymbolKey("b")]
    a, b = SymbolTrace(keys), SymbolTrace(tuple(keys))
    assert a == b and hash(a) == hash(b)
    keys.append(SymbolKey("c"))
    assert len(a) == 2 and a == b
    assert a != SymbolTrace.from_dotted("a.c")
    assert (a == keys) is False
    assert {a: 1}[SymbolTrace.from_dotted("a.b")] == 1


def test_trace_data_is_tuple_only():
    t = SymbolTrace.from_dotted("a.b")
    with pytest.raises(TypeError):
        t.data = [SymbolKey("a")]
    t.data = (SymbolKey("z"),)
    assert str(t) == "z" and t == SymbolTrace.from_dotted("z")


def test_text_of_trace_holding_non_keys():
    with pytest.raises(TypeError):
        str(SymbolTrace(["a"]))


@pytest.mark.parametrize("make", [
    lambda: SymbolKey("x"),
    lambda: SymbolKey(node("def f(): pass")),
    lambda: SymbolTrace.from_dotted("pkg.mod.f"),
    lambda: SymbolTrace([SymbolKey(node("{1: 2}").value.keys[0])]),
])
def test_pickle_and_copy_round_trip(make):
    obj = make()
    for restored in (pickle.loads(pickle.dumps(obj, pickle.HIGHEST_PROTOCOL)), copy.copy(obj),
                     copy.deepcopy(obj)):
        assert restored == obj and hash(restored) == hash(obj)
        assert type(restored) is type(obj)


def test_unpickled_key_keeps_stored_hashable():
    k = SymbolKey("x")
    k.hashable = "other"
    restored = pickle.loads(pickle.dumps(k))
    assert restored.hashable == "other" and restored.data == "x"
    assert restored == SymbolKey("other")


def test_pickled_state():
    k = SymbolKey("x")
    assert k.__getstate__() == {"data": "x", "hashable": "x"}
    t = SymbolTrace([k])
    assert t.__getstate__() == {"keys": [k], "data": (k,)}


def test_module_marker_and_exports():
    assert symbol_keys.__QUILLON__ is True
    assert symbol_keys.__all__ == ["SymbolKey", "SymbolTrace"]


def test_keys_and_traces_do_not_leak(no_leak):
    tree = ast.parse("def f(a, b):\n    return {a: b}\n")

    def op():
        t = SymbolTrace.from_dotted("a.b")
        k = SymbolKey(tree.body[0])
        (t + k)[1:]
        hash(t + k)
        pickle.loads(pickle.dumps(t + k))

    no_leak(op)
