"""The symbol tree of a source file: records, identity, containers, kinds."""
import ast
import pickle
import textwrap
from pathlib import Path

import pytest

from quillon.fast.code_model.symbol_keys import SymbolKey, SymbolTrace
from quillon.tarvine.code_model import symbol_model as sm
from tests.helpers.symbol_trees import build_module, split_lines


def src(text):
    return textwrap.dedent(text).lstrip("\n")


def record(kind, text, index=0):
    tree = ast.parse(text)
    return kind(tree.body[index], split_lines(text))


# ---- node information records

def test_decorated_function_range_and_content():
    text = "\n" * 9 + "@a\n@b(\n  1)\ndef f(x):\n    y = 1\n\n    return y   \n\n"
    info = record(sm.FunctionInfo, text)
    assert (info.start_line, info.end_line) == (10, 16)
    assert info.content.startswith("@a\n")
    assert info.content.endswith("return y")
    assert info.decorators is ast.parse(text).body[0].decorator_list or len(info.decorators) == 2


def test_one_line_definition():
    text = "\n\n\n\ndef f(): return 1\n"
    info = record(sm.FunctionInfo, text)
    assert (info.start_line, info.end_line) == (5, 5)
    assert info.content == "def f(): return 1"
    assert info.text_lines == ["def f(): return 1"]


def test_end_line_from_block_when_node_has_none():
    text = "@d\ndef f():\n    a = 1\n    b = 2\nx = 3\n"
    node = ast.parse(text).body[0]
    node.end_lineno = None
    info = sm.FunctionInfo(node, split_lines(text))
    assert (info.start_line, info.end_line) == (1, 4)


def test_function_arguments():
    info = record(sm.FunctionInfo, "def f(a, b=1, *rest, c, d=2, **kw): pass")
    assert info.args == ["*rest", "a", "b"]
    assert info.kwonly_args == ["c", "d"]
    assert info.kwarg == "kw" and info.name == "f"
    assert record(sm.FunctionInfo, "def g(p, /, q): pass").args == ["q"]
    only = record(sm.FunctionInfo, "def h(*, k): pass")
    assert only.args == [] and only.kwonly_args == ["k"] and only.kwarg is None


@pytest.mark.parametrize("text, body", [
    ("square = lambda x: x * x\n", "x * x"),
    ("pick = lambda: {1: 2}\n", "2}"),
])
def test_lambda_text(text, body):
    info = record(sm.LambdaInfo, text)
    assert info.content == text.rstrip()
    assert info.body == body


def test_lambda_over_two_lines():
    text = "f = (lambda a,\n     b: a)\nx = 1\n"
    info = record(sm.LambdaInfo, text)
    assert info.content == "f = (lambda a,\n     b: a)"


def test_module_info_and_create(tmp_path):
    text = "x = 1\n\ny = 2   \n"
    info = sm.ModuleInfo(raw_node=ast.parse(text), lines=split_lines(text))
    assert (info.start_line, info.end_line) == (1, 3)
    assert info.content == text and info.body == text
    copy = info.text_lines
    copy.append("z")
    assert len(info.lines) == 3 and info.all_lines == info.lines
    assert repr(info).startswith("ModuleInfo(raw_node=")
    good = tmp_path / "good.py"
    good.write_text(text)
    created = sm.ModuleInfo.create(good)
    assert created.lines == split_lines(text) and created.end_line == 3
    bad = tmp_path / "bad.py"
    bad.write_text("def (:\n")
    assert sm.ModuleInfo.create(bad) is None
    nul = tmp_path / "nul.py"
    nul.write_bytes(b"x = 1\x00\n")
    assert sm.ModuleInfo.create(nul) is None
    missing = sm.ModuleInfo.create(tmp_path / "missing.py")
    assert (missing.start_line, missing.end_line, missing.content) == (1, 0, "")


def test_module_lines_split_only_at_line_feeds(tmp_path):
    path = tmp_path / "ff.py"
    path.write_text("a = 1\n\x0c\nb = 'x\u2028y'\ndef f():\n    pass\n")
    info = sm.ModuleInfo.create(path)
    f = info.node.body[2]
    assert info.lines[f.lineno - 1].startswith("def f")


def test_records_compare_as_records_and_pickle_without_lines():
    text = "x = 1\n"
    tree = ast.parse(text)
    lines = split_lines(text)
    a, b = sm.AssignInfo(tree.body[0], lines), sm.AssignInfo(tree.body[0], lines)
    assert a == b
    with pytest.raises(TypeError):
        hash(a)
    restored = pickle.loads(pickle.dumps(sm.BlockInfo(tree.body[0], lines)))
    assert restored.lines == [] and restored.start_line == 1 and restored.content == ""
    assert "lines" not in pickle.loads(pickle.dumps(a)).__dict__ or pickle.loads(pickle.dumps(a)).lines == []


# ---- symbols

CLASSY = src("""
    import os

    X = 1

    class C:
        a = {1: {2: 3}, **z, 'k': 4}

        @property
        def total(self):
            return 1

        @total.setter
        def total(self, v):
            pass

        @total.deleter
        def total(self):
            pass

        def m(self):
            def inner():
                def deeper():
                    pass
            local = 1

    async def f():
        pass

    def f():
        pass

    sq = lambda v: v * v
""")


@pytest.fixture
def module():
    return build_module(CLASSY, "pkg.mod")


def test_tree_shape_and_kinds(module):
    kinds = {s.local_name + ":" + s.kind for s in module.walk()}
    assert {"X:Variable", "C:Class", "C.a:Dictionary", "C.total:PropertyGet", "C.total:PropertySet",
            "C.total:PropertyDel", "C.m:Method", "C.m.inner:Function", "C.m.inner.deeper:Function",
            "C.m.local:Variable", "f:Function", "sq:Lambda"} <= kinds
    c = module.lookup(SymbolTrace.from_dotted("C"))
    assert [str(k) for k in c.children][:1] == ["a"]
    keys = {str(k) for k in c.children}
    assert {"total__get__", "total__set__", "total__del__"} <= keys


def test_traces_names_and_module(module):
    m = module.lookup(SymbolTrace.from_dotted("C.m"))
    assert str(m.tracing) == "pkg.mod.C.m" and str(m.local_trace) == "C.m"
    assert m.full_name == "pkg.mod.C.m" and m.local_name == "C.m" and m.name == "m"
    assert m.module is module and module.module is module
    assert module.name == module.full_name == str(module) == "pkg.mod"
    assert module.local_name == "" and not module.local_trace
    assert repr(module) == repr(module.tracing)
    assert not m.is_renamed() and m.original() is m
    getter = module.lookup(SymbolTrace.from_dotted("C.total__get__"))
    assert getter.name == "total" and getter.full_name == "pkg.mod.C.total"
    assert str(getter.tracing) == "pkg.mod.C.total__get__"


def test_duplicate_key_goes_to_ordered_children(module):
    f = module.lookup(SymbolTrace.from_dotted("f"))
    assert f.is_coroutine()
    assert len(f.ordered_children) == 1 and not f.ordered_children[0].is_coroutine()
    assert f.ordered_children[0].parent is module
    assert all(s is not f.ordered_children[0] for s in module.walk())


def test_dictionary_items(module):
    a = module.lookup(SymbolTrace.from_dotted("C.a"))
    items = list(a.children.values())
    assert [i.kind for i in items] == ["DictionaryItem", "DictionaryItem"]
    assert [str(k) for k in a.children] == ["1", "k"]
    assert len(items[0].children) == 1
    assert hash(items[0]) == hash((a, items[0].key))


def test_walk_order():
    m = build_module(src("""
        class C:
            def a(self): pass
            def b(self): pass
        def f(): pass
    """))
    assert [s.local_name for s in m.walk()] == ["C", "f", "C.a", "C.b"]
    assert next(iter(m.walk())).local_name == "C"


def test_sort_children():
    m = build_module("z = 1\nb = 2; a = 3\nclass C:\n    y = 1; B = 2; a = 3\n", sort=False)
    m.sort_children()
    assert [str(k) for k in m.children] == ["z", "a", "b", "C"]
    c = m.lookup(SymbolTrace.from_dotted("C"))
    assert [str(k) for k in c.children] == ["B", "a", "y"]


def test_lookup():
    m = build_module("x = 1\nclass C:\n    y = 2\n")
    assert m.lookup(SymbolTrace([])) is m
    assert m.lookup(SymbolTrace.from_dotted("C.y")).kind == "Variable"
    assert m.lookup(SymbolTrace.from_dotted("x.y")) is None
    assert m.lookup(SymbolTrace.from_dotted("nothing")) is None


@pytest.mark.parametrize("old, new, equal", [
    ("def f():\n    return 1\n", "\n\n\ndef f():\n\n    return 1\n", True),
    ("def f():\n    return 1\n", "def f():\n    return 2\n", False),
    ("x = 1\n", "x = True\n", False),
    ("x = 1\n", "x = 1.0\n", False),
    ("class A: pass\n", "\n\nclass A: pass\n", True),
    ("class A: pass\n", "class A(B): pass\n", False),
    ("def f(a=1): pass\n", "def f(a=2): pass\n", False),
])
def test_identity_of_edited_definitions(old, new, equal):
    a, b = build_module(old), build_module(new)
    sa, sb = next(iter(a.children.values())), next(iter(b.children.values()))
    assert (sa == sb) is equal
    assert hash(sa) == hash(sb)
    assert (a == b) is equal


def test_identity_ignores_kind_but_not_trace():
    a = build_module("def f(): pass\n")
    b = build_module("class K:\n    def f(): pass\n")
    f = a.lookup(SymbolTrace.from_dotted("f"))
    m = b.lookup(SymbolTrace.from_dotted("K.f"))
    assert f != m
    assert (f == "f") is False and (f == None) is False  # noqa: E711
    renamed = build_module("def g(): pass\n").lookup(SymbolTrace.from_dotted("g"))
    assert renamed != f


def test_kind_is_not_an_initialiser_argument(module):
    info = sm.AssignInfo(ast.parse("x = 1").body[0], ["x = 1\n"])
    with pytest.raises(TypeError):
        sm.Variable(raw_node_info=info, key=SymbolKey("x"), parent=module, kind="Other")
    v = sm.Variable(raw_node_info=info, key=SymbolKey("x"), parent=module)
    assert v.kind == "Variable"


def test_symbol_needs_a_parent():
    info = sm.AssignInfo(ast.parse("x = 1").body[0], ["x = 1\n"])
    with pytest.raises(AssertionError):
        sm.Variable(raw_node_info=info, key=SymbolKey("x"), parent=None)


def test_property_method_needs_name_key(module):
    node = ast.parse("def f(): pass").body[0]
    info = sm.FunctionInfo(node, ["def f(): pass\n"])
    with pytest.raises(AssertionError):
        sm.PropertyMethod(raw_node_info=info, key=SymbolKey(node), parent=module, accessor_type="get")
    with pytest.raises((AttributeError, TypeError)):
        sm.PropertyMethod(raw_node_info=info, key=SymbolKey("f"), parent=module)


def test_create_symbol_aliases_under_another_container(module):
    other = build_module("y = 2\n", "other")
    x = module.lookup(SymbolTrace.from_dotted("X"))
    node = ast.parse("from pkg.mod import X").body[0]
    alias = x.create_symbol(node, other, get_owner_class=sm.Imported)
    assert alias.key == x.key and str(alias.tracing) == "other.X"
    assert alias.is_renamed() and alias.original_trace == x.tracing and alias.original_type is sm.Variable
    renamed = x.create_symbol(node, other, get_owner_class=sm.Imported, name="Y")
    assert str(renamed.tracing) == "other.Y"

    class Registry:
        def find_module_for_trace(self, trace):
            return module if str(trace).startswith("pkg.mod") else None

    other.source_registry = Registry()
    assert alias.original() is x
    other.source_registry = type("Empty", (), {"find_module_for_trace": lambda self, t: None})()
    assert alias.original() is alias


def test_event_data(module):
    import quillon.tarvine.runtime_config as rc
    c = module.lookup(SymbolTrace.from_dotted("C"))
    assert list(c.event_data()) == ["fullname", "file"]
    sanitized = c.event_data()["fullname"]
    assert sanitized != "pkg.mod.C" and sanitized.count(".") == 2
    token = rc.override(sanitize=False)
    try:
        assert c.event_data() == {"fullname": "pkg.mod.C", "file": "/nonexistent/pkg.mod.py"}
    finally:
        token.restore()
    x = module.lookup(SymbolTrace.from_dotted("X"))
    assert list(x.event_data()) == ["fullname"]


def test_resolve_relative():
    mod = build_module("", "a.b.c", path="/p/a/b/c.py")
    assert [mod.resolve_relative(n) for n in range(4)] == ["a.b.c", "a.b", "a", ""]
    assert mod.resolve_relative(5) == ""
    pkg = build_module("", "a.b", path="/p/a/b/__init__.py")
    assert [pkg.resolve_relative(n) for n in range(4)] == ["a.b", "a.b", "a", ""]


def test_module_fields_and_state(module):
    assert module.kind == "Module" and module.parent is None and module.exports_from_all is False
    assert module.trace_nodes[SymbolTrace.from_dotted("q")] == set()
    assert SymbolTrace.from_dotted("q") in module.trace_nodes
    module.source_registry = object()
    state = module.__getstate__()
    assert "source_registry" not in state and "children" in state
    restored = pickle.loads(pickle.dumps(module, pickle.HIGHEST_PROTOCOL))
    assert restored.source_registry is NotImplemented
    assert restored == module and hash(restored) == hash(module)
    assert all(s.node_info.lines == [] for s in restored.walk())
    restored.source_lines(module.node_info.lines)
    c = restored.lookup(SymbolTrace.from_dotted("C"))
    assert c.node_info.content.startswith("class C:")
    getter = restored.lookup(SymbolTrace.from_dotted("C.total__get__"))
    assert getter.kind == "PropertyGet" and str(getter.key) == "total__get__"


def test_module_content_hash_is_of_the_parsed_text(tmp_path):
    path = tmp_path / "m.py"
    path.write_text("x = 2\n")  # saved again between the read and the module symbol
    m = build_module("x = 1\n", "m", path=path)
    import hashlib
    assert m.content_hash == hashlib.md5(b"x = 1\n").hexdigest()
    assert m.outdated


def test_module_exports():
    assert sm.__QUILLON__ is True
    assert sm.__all__ == ["Symbol", "Lambda", "Function", "CodeSymbol", "Class", "Container", "Dictionary",
                          "Variable", "DictionaryItem", "Import", "StarImport", "Imported", "CodeBlockInfo",
                          "PropertyMethod", "Method", "CodeScope", "Module", "ModuleInfo", "ModuleCache",
                          "CodeCache", "CachedCode"]
    ns = {}
    exec("from quillon.tarvine.code_model.symbol_model import *", ns)
    assert "NodeInfo" not in ns and "NullModuleCache" not in ns and "Module" in ns


def test_class_shapes():
    assert [c.__name__ for c in sm.Module.__mro__] == ["Module", "Cacheable", "CodeScope", "Container",
                                                     "CodeSymbol", "Symbol", "KernelRecord", "object"]
    assert sm.PropertyMethod.__mro__[1] is sm.Function and not issubclass(sm.PropertyMethod, sm.Method)
    assert sm.Lambda.node_info_type is sm.LambdaInfo and sm.DictionaryItem.node_info_type is sm.BlockInfo


def test_trees_do_not_leak(no_leak):
    text = CLASSY * 3

    def op():
        m = build_module(text)
        pickle.loads(pickle.dumps(m))
        list(m.walk())

    no_leak(op, warmup=40, repeat=30)


def test_comment_options_on_symbols_and_nodes():
    from quillon.tarvine.code_model.options import NoReloadOption, Option, OptionCollector, split_source_lines
    text = "x = 1  # quillon: no_reload\ny = 2\n"
    tree = ast.parse(text)
    lines = split_source_lines(text)
    store = OptionCollector(lines).launch(tree).node_options
    m = build_module(text)
    m.node_options = store
    assert m.is_no_reload_node(tree.body[0]) and not m.is_no_reload_node(tree.body[1])
    x = m.lookup(SymbolTrace.from_dotted("x"))
    assert not x.is_no_reload() and not x.has_option(Option)
    x.node_info.options.update(store.lookup(tree.body[0]))
    assert x.is_no_reload() and x.has_option(Option) and x.has_option(NoReloadOption)
    restored = pickle.loads(pickle.dumps(m))
    assert restored.is_no_reload_node(restored.node_info.node.body[0])  # options are kept by node position
    assert restored.lookup(SymbolTrace.from_dotted("x")).is_no_reload()
    assert isinstance(sm.Module(raw_node_info=m.node_info, key=SymbolKey("m"), tracing=m.tracing,
                                path=Path("/x/m.py")).node_options, type(store))


def test_exit_after_use_prints_nothing(tmp_path):
    import os
    import subprocess
    import sys
    script = tmp_path / "use.py"
    script.write_text(textwrap.dedent(f"""
        import sys
        sys.path.insert(0, {os.getcwd()!r})
        import ast, pickle
        from quillon.fast.utils.ast_utils import FastNodeVisitor, set_line_numbers
        from tests.helpers.symbol_trees import build_module
        m = build_module({CLASSY!r})
        pickle.loads(pickle.dumps(m))
        FastNodeVisitor().visit(ast.parse("x = 1"))
        set_line_numbers(ast.parse("y = 2"), 3)
        kept = m  # alive at exit
    """))
    proc = subprocess.run([sys.executable, str(script)], capture_output=True, text=True, timeout=60)
    assert proc.returncode == 0 and proc.stderr == "", proc.stderr[-2000:]


@pytest.mark.parametrize("text, start, end", [
    ("\n@dec\nclass K:\n    x = 1\n\ny = 2\n", 2, 4),
    ("@a(\n  1)\n@b\ndef f():\n    pass\n", 1, 5),
    ("class K: pass\n", 1, 1),
])
def test_definition_ranges_start_at_the_first_decorator(text, start, end):
    kind = sm.ClassInfo if "class" in text else sm.FunctionInfo
    node = next(n for n in ast.parse(text).body if isinstance(n, (ast.ClassDef, ast.FunctionDef)))
    info = kind(node, split_lines(text))
    assert (info.start_line, info.end_line) == (start, end)
    assert info.content.startswith(text.strip("\n").splitlines()[0])


@pytest.mark.parametrize("text", ["x = 1\ny = 2", "x = 1\n\n   \n", ""])
def test_module_content_is_the_whole_text(text):
    info = sm.ModuleInfo(raw_node=ast.parse(text), lines=split_lines(text))
    assert info.content == info.body == text
    assert info.end_line == len(split_lines(text))


def test_empty_container():
    m = build_module("")
    m.sort_children()
    assert m.children == {} and list(m.walk()) == [] and m.lookup(SymbolTrace([])) is m


def test_dictionary_item_identity():
    m = build_module("a = {'k': 1}\nb = {'k': 1}\n")
    n = build_module("a = {'k': 2}\n")
    def item(module, name):
        (only,) = module.lookup(SymbolTrace.from_dotted(name)).children.values()
        return only

    ia, ib, na = item(m, "a"), item(m, "b"), item(n, "a")
    assert ia != ib and hash(ia) != hash(ib)
    assert ia != na and ia.key == na.key


def test_modules_compare_by_code_and_name():
    a = build_module("def f():\n    return 1\n", "pkg.m")
    b = build_module("\n\n\ndef f():\n\n    return 1\n", "pkg.m")
    c = build_module("def f():\n    return 1\n", "pkg.n")
    assert a == b and hash(a) == hash(b)
    assert a != c


def test_line_range_steps_overridden_in_python_are_used():
    class Shifted(sm.FunctionInfo):
        def compute_line_range(self):
            super().compute_line_range()
            self.start_line += 100

        def compute_end_line(self):
            self.end_line = -1

    info = Shifted(ast.parse("def f():\n    pass\n").body[0], ["def f():\n", "    pass\n"])
    assert (info.start_line, info.end_line) == (101, -1)
    assert info.name == "f"
