"""The source analysers: symbol trees built from real code, the imports and
exports collected into them, across modules of a small registry."""
from __future__ import annotations

import ast
import json
import os
import subprocess
import sys
import sysconfig
import textwrap
from pathlib import Path
from types import SimpleNamespace

import pytest

from quillon.fast.code_model import source as S
from quillon.fast.code_model.symbol_keys import SymbolKey, SymbolTrace
from quillon.tarvine.code_model import symbol_model as sm
from quillon.tarvine.code_model.options import NodeOptions, NoReloadOption, OptionCollector, split_source_lines
from tests.helpers.symbol_trees import build_module

STDLIB = Path(sysconfig.get_paths()["stdlib"])


def src(text):
    return textwrap.dedent(text).lstrip("\n")


class Source:
    """A source module as the pipeline keeps it: its tree is published when it
    is loaded, its imports and exports are collected when it is processed."""

    def __init__(self, registry, name, text, package=False):
        self.registry, self.full_name, self.text = registry, name, text
        self.loaded = self.processing = False
        self.tree = ast.parse(text)
        lines = split_source_lines(text)
        parts = name.split(".")
        path = Path("/project", *parts[:-1], "__init__.py" if package else parts[-1] + ".py")
        self.symbol = sm.Module(tracing=SymbolTrace.from_dotted(name), key=SymbolKey(parts[-1]), path=path,
                                source_registry=registry, raw_node_info=sm.ModuleInfo(raw_node=self.tree, lines=lines))
        self.symbol.node_options = OptionCollector(lines).launch(self.tree).node_options
        S.SymbolBuilder(self.symbol, registry).launch(self.tree)

    def process(self):
        self.processing = True
        try:
            S.ImportCollector(self.symbol, self.registry).visit(self.tree)
        except S.SourceAnalysisError:
            pass
        self.symbol.extra_symbols = set(self.symbol.children.values())
        S.ExportCollector(self.symbol, self.registry).visit(self.tree)
        self.symbol.sort_children()
        self.loaded, self.processing = True, False


# A Core as far as a registry reads one: under fast debug it keeps null
# caches, so nothing is read or written on disk.
CORE = SimpleNamespace(fast_debug=SimpleNamespace(is_debugging=True), project_root=Path("/project"))


class Registry(S.SourceModuleRegistry):
    def __init__(self):
        super().__init__(CORE)
        self.modules = {}
        self.asked = []

    def add(self, name, text, package=False):
        self.modules[name] = Source(self, name, src(text), package)
        return self.modules[name]

    def get_module_by_name(self, name):
        found = self.modules.get(name)
        return found.symbol if found else None

    def get_source_module_by_name(self, name):
        self.asked.append(name)
        return self.modules.get(name)


@pytest.fixture
def registry():
    return Registry()


def shape(module):
    return [f"{s.local_name}:{s.kind}" for s in module.walk()]


def at(module, dotted):
    return module.lookup(SymbolTrace.from_dotted(dotted))


# ---- the symbol builder


@pytest.mark.parametrize("text, expected", [
    ("", []),
    ("x = 1\n", ["x:Variable"]),
    ("a, b = 1, 2\n", ["a:Variable", "b:Variable"]),
    ("a, b = f()\n", ["a:Variable", "b:Variable"]),
    ("a, b = 1, 2, 3\n", ["a:Variable", "b:Variable"]),
    ("a, b, c = 1, 2\n", ["a:Variable", "b:Variable"]),
    ("a, *b, c = x\n", ["a:Variable", "c:Variable"]),
    ("[a, b] = 1, 2\nx.y = 1\nx[0] = 2\n(p, (q, r)) = 1, (2, 3)\n", ["p:Variable"]),
    ("f = lambda: 0\n", ["f:Lambda"]),
    ("f: T = lambda: 0\nd: dict = {1: 2}\nx: int\nself.y: int = 3\n", ["f:Variable", "d:Variable"]),
    ("d = {1: {2: 3}, **e, 4: 5}\n", ["d:Dictionary", "d.1:DictionaryItem", "d.4:DictionaryItem",
                                       "d.1.2:DictionaryItem"]),
    ("d = {1: [{2: 3}], 4: f({5: 6}), 7: lambda: {8: 9}}\n",
     ["d:Dictionary", "d.1:DictionaryItem", "d.4:DictionaryItem", "d.7:DictionaryItem"]),
    ("x += 1\ndel y\nglobal z\nprint(w := 1)\nfor i in r: j = 1\nwith c as k: pass\n[m for m in r]\n", []),
    ("if t:\n    def f(): pass\n    X = 1\ntry:\n    class C: pass\nexcept E:\n    pass\n", []),
    ("async def g():\n    pass\n", ["g:Function"]),
    ("@property\ndef p(self): pass\n", ["p:PropertyGet"]),
    ("class C({1: 2}):\n    pass\n", ["C:Class", "C.1:DictionaryItem"]),
    (src("""
        class C:
            @property
            def t(self): pass
            @t.setter
            def t(self, v): pass
            @t.deleter
            def t(self): pass
            @property
            @t.setter
            def both(self): pass
            @t.getter
            def g(self): pass
            @functools.cached_property
            def c(self): pass
            @my.property
            def q(self): pass
    """), ["C:Class", "C.t:PropertyGet", "C.t:PropertySet", "C.t:PropertyDel", "C.both:PropertyGet",
           "C.g:Method", "C.c:Method", "C.q:Method"]),
    (src("""
        class C:
            def m(self):
                y = 1
                class L:
                    z = 2
                def inner():
                    a = 1
                    class Hidden: pass
                    @property
                    def deeper(): pass
    """), ["C:Class", "C.m:Method", "C.m.y:Variable", "C.m.L:Class", "C.m.inner:Function", "C.m.L.z:Variable",
           "C.m.inner.deeper:Function"]),
])
def test_symbols_of_each_construct(registry, text, expected):
    module = registry.add("m", text).symbol
    assert shape(module) == expected


def test_builder_stack_and_nodes(registry):
    text = "x = 1\nclass C:\n    def m(self): pass\n"
    tree = ast.parse(text)
    source = registry.add("m", "")
    module = source.symbol
    builder = S.SymbolBuilder(module, registry)
    assert list(builder.stack) == [module] and builder.owner is module
    assert builder.target_module is module and builder.object_kinds is registry
    builder.launch(tree)
    assert list(builder.stack) == [module]
    x = at(module, "x")
    assert x.node_info.node is tree.body[0] and type(x.node_info) is sm.AssignInfo
    assert x.node_info.lines is module.node_info.lines
    m = at(module, "C.m")
    assert type(m.node_info) is sm.FunctionInfo and m.parent is at(module, "C")
    assert not m.is_renamed() and m.original_type is sm.Method


def test_one_statement_two_dictionaries(registry):
    module = registry.add("m", "a = b = {'k': v}\n").symbol
    assert shape(module) == ["a:Dictionary", "b:Dictionary", "a.k:DictionaryItem", "b.k:DictionaryItem"]
    ka, kb = at(module, "a").children.values(), at(module, "b").children.values()
    (ia,), (ib,) = ka, kb
    assert ia.node_info.node is ib.node_info.node and ia != ib


@pytest.mark.parametrize("text, kept, later", [
    ("d = {'a': 1, 'a': 2}\n", "d.'a'", "DictionaryItem"),
    ("def f(): pass\nf = 1\n", "f", "Variable"),
])
def test_duplicates_go_to_ordered_children(registry, text, kept, later):
    module = registry.add("m", text).symbol
    first = module
    for part in kept.split("."):
        first = next(s for k, s in first.children.items() if str(k) == part.strip("'") or repr(k) == part
                     or s.local_name.endswith(part))
    assert [s.kind for s in first.ordered_children] == [later]
    assert first.ordered_children[0].parent is first.parent


def test_function_defined_twice_keeps_the_first(registry):
    module = registry.add("m", src("""
        def f():
            pass
        def f():
            def inner():
                pass
    """)).symbol
    f = at(module, "f")
    assert f.children == {} and f.node_info.start_line == 1
    (second,) = f.ordered_children
    assert second.node_info.start_line == 3 and list(second.children) == [SymbolKey("inner")]
    assert shape(module) == ["f:Function"]


def test_comment_options_reach_the_symbols(registry):
    module = registry.add("m", "x = 1  # quillon: no_reload\ndef f():  # quillon: no_reload\n    pass\ny = 2\n").symbol
    assert at(module, "x").is_no_reload() and at(module, "f").is_no_reload()
    assert not at(module, "y").is_no_reload()


class MarkingStore(NodeOptions):
    def lookup(self, node):
        return {"marked"}


@pytest.mark.parametrize("own", ["subclass", "patched class"])
def test_an_option_store_of_its_own_is_asked_even_when_empty(registry, monkeypatch, own):
    module = registry.add("m", "").symbol
    if own == "subclass":
        module.node_options = MarkingStore()
    else:
        monkeypatch.setattr(NodeOptions, "lookup", lambda self, node: {"marked"})
        module.node_options = NodeOptions()
    node = ast.parse("def f():\n    pass\n").body[0]
    made = S.SymbolBuilder(module, registry).add_symbol(sm.Function, node, key=SymbolKey("f"))
    assert made.node_info.options == {"marked"}


def test_analyser_needs_the_registry_type(registry):
    module = registry.add("m", "").symbol
    with pytest.raises(TypeError):
        S.SymbolBuilder(module, object())
    with pytest.raises(TypeError):
        S.ImportCollector(module, None)


def test_entered_pops_only_on_a_normal_exit(registry):
    module = registry.add("m", "x = 1\n").symbol
    builder = S.SymbolBuilder(module, registry)
    x = at(module, "x")
    with builder.entered(x):
        assert builder.owner is x
    assert list(builder.stack) == [module]
    with pytest.raises(KeyError):
        with builder.entered(x):
            raise KeyError
    assert list(builder.stack) == [module, x]


def test_add_symbol_builds_the_kinds_record(registry):
    text = "def f():  # quillon: no_reload\n    pass\n"
    module = registry.add("m", text).symbol
    node = module.node_info.node.body[0]
    builder = S.SymbolBuilder(module, registry)
    made = builder.add_symbol(sm.Function, node, key=SymbolKey("g"))
    assert type(made.node_info) is sm.FunctionInfo and made.parent is module
    assert any(isinstance(o, NoReloadOption) for o in made.node_info.options)
    assert SymbolKey("g") not in module.children  # not attached
    other = builder.add_symbol(sm.Function, node, parent=at(module, "f"), key=SymbolKey("g"))
    assert str(other.tracing) == "m.f.g"
    module.raw_node_info.lines = tuple(module.raw_node_info.lines)
    with pytest.raises(TypeError):
        S.SymbolBuilder(module, registry).add_symbol(sm.Function, node, key=SymbolKey("h"))


def test_failure_leaves_built_symbols_and_stack(registry):
    module = registry.add("m", "").symbol
    tree = ast.parse("class C:\n    x = 1\n    def m(self): pass\n")
    del tree.body[0].body[1].body  # fails once the method is made and entered
    builder = S.SymbolBuilder(module, registry)
    with pytest.raises(AttributeError):
        builder.launch(tree)
    assert shape(module) == ["C:Class", "C.x:Variable", "C.m:Method"]
    assert [str(s.tracing) for s in builder.stack] == ["m", "m.C", "m.C.m"]


def test_launch_logs(registry, monkeypatch):
    seen = []
    monkeypatch.setattr(S, "logger", type("L", (), {"debug": lambda self, text: seen.append(text)})())
    registry.add("m", "x = 1\n")
    assert seen == ["Building symbols"]


# ---- real code: the builder against the tests' own builder of the same rules


@pytest.mark.parametrize("relative", ["argparse.py", "typing.py", "json/__init__.py", "collections/__init__.py",
                                      "dataclasses.py", "enum.py", "email/message.py", "asyncio/tasks.py"])
def test_stdlib_trees(relative):
    path = STDLIB / relative
    text = path.read_text(encoding="utf-8")
    name = ".".join(Path(relative).with_suffix("").parts).removesuffix(".__init__")
    expected = build_module(text, name, path=path)
    registry = Registry()
    source = Source(registry, name, text, package=relative.endswith("__init__.py"))
    source.symbol.sort_children()
    built = [s for s in source.symbol.walk() if s.kind not in ("Import", "Imported", "StarImport")]
    want = list(expected.walk())
    assert [(str(s.tracing), s.kind) for s in built] == [(str(s.tracing), s.kind) for s in want]
    assert [(s.node_info.start_line, s.node_info.end_line) for s in built] == \
        [(s.node_info.start_line, s.node_info.end_line) for s in want]
    assert all(a == b for a, b in zip(built, want))
    assert [len(s.ordered_children) for s in built] == [len(s.ordered_children) for s in want]


def test_stdlib_imports_and_exports():
    text = (STDLIB / "json/__init__.py").read_text(encoding="utf-8")
    registry = Registry()
    registry.modules["json"] = source = Source(registry, "json", text, package=True)
    source.process()
    module = source.symbol
    kinds = {str(k): s.kind for k, s in module.children.items()}
    # from .decoder import JSONDecoder, JSONDecodeError; import codecs
    assert kinds["JSONDecoder"] == kinds["JSONDecodeError"] == "Imported" and kinds["codecs"] == "Import"
    assert "json.decoder" in registry.asked
    assert sorted(s.name for s in module.extra_symbols) == sorted(
        ["dump", "dumps", "load", "loads", "JSONDecoder", "JSONDecodeError", "JSONEncoder"])
    assert module.exports_from_all is True


# ---- the import collector


def test_plain_imports_of_library_modules(registry):
    module = registry.add("m", "import os, xml.dom, xml.dom as d\n").symbol
    registry.modules["m"].process()
    # sorted: one line, so by name
    assert [(str(k), s.kind) for k, s in module.children.items()] == [("d", "Import"), ("dom", "Import"),
                                                                      ("os", "Import")]
    node = module.node_info.node.body[0]
    assert all(s.node_info.node is node and not s.is_renamed() for s in module.children.values())


def test_plain_import_of_a_source_module(registry):
    registry.add("pkg.lib", "x = 1\n")
    module = registry.add("app", "import pkg.lib\nimport pkg.lib as other\n").symbol
    registry.modules["app"].process()
    lib = at(module, "lib")
    assert lib.kind == "Import" and lib.original_trace == SymbolTrace.from_dotted("pkg.lib")
    assert lib.is_renamed() and lib.original_type is sm.Module
    assert at(module, "other").original_trace == SymbolTrace.from_dotted("pkg.lib")
    assert type(lib.node_info) is sm.NodeInfo


def test_from_import_of_library_names(registry):
    module = registry.add("m", "from collections import deque, OrderedDict as OD\nfrom os.path import *\n").symbol
    registry.modules["m"].process()
    statement = module.node_info.node.body[0]
    deque, od = at(module, "deque"), at(module, "OD")
    assert deque.kind == od.kind == "Imported"
    for symbol, alias in zip((deque, od), statement.names):
        copy = symbol.node_info.node
        assert copy is not statement and copy.names == [alias] and copy.names[0] is alias
        assert (copy.module, copy.level, copy.lineno) == ("collections", 0, 1)
    assert len(statement.names) == 2
    star = next(s for k, s in module.children.items() if str(k) == "os.path.*")
    assert star.kind == "StarImport" and star.node_info.node is module.node_info.node.body[1]


@pytest.mark.parametrize("name, package, text, asked", [
    ("a.b", True, "from .. import x\n", "a"),
    ("a.mod", False, "from . import x\n", "a"),
    ("a.mod", False, "from .sub import x\n", "a.sub"),
    ("a.b.mod", False, "from ..c import x\n", "a.c"),
])
def test_relative_from_imports(registry, name, package, text, asked):
    registry.add(name, text, package=package).process()
    assert registry.asked == [asked]


def test_package_init_importing_from_itself(registry):
    registry.add("pkg.sub", "S = 1\n")
    source = registry.add("pkg", "from . import sub\nfrom .sub import S\nimport os\n", package=True)
    source.process()
    assert [(str(k), s.kind) for k, s in source.symbol.children.items()] == [
        ("sub", "Imported"), ("S", "Imported"), ("os", "Import")]
    assert not at(source.symbol, "sub").is_renamed() and at(source.symbol, "S").is_renamed()
    assert registry.asked == ["pkg.sub"]


def test_relative_star_import_key(registry):
    module = registry.add("a.mod", "from .sub import *\n").symbol
    registry.modules["a.mod"].process()
    assert [str(k) for k in module.children] == ["a.sub.*"]


LIB = """
    import os
    X = 1
    Y = {1: 2}
    def f(): pass
    class K: pass
    __all__ = ["X", "f", "missing"]
"""


def test_star_import_of_a_source_module(registry):
    lib = registry.add("lib", LIB).symbol
    module = registry.add("app", "from lib import *\n").symbol
    registry.modules["app"].process()
    assert registry.modules["lib"].loaded  # processed on demand
    statement = module.node_info.node.body[0]
    assert [(str(k), s.kind) for k, s in module.children.items()] == [("X", "Imported"), ("f", "Imported")]
    x = at(module, "X")
    assert x.original_trace == SymbolTrace.from_dotted("lib.X") and x.original_type is sm.Variable
    assert x.node_info.node is statement
    assert module.import_from_nodes == {lib.tracing: statement}
    assert dict(module.trace_nodes) == {SymbolTrace.from_dotted("lib.X"): {statement}}


def test_star_import_of_an_empty_all(registry):
    registry.add("lib", "X = 1\n__all__ = []\n")
    module = registry.add("app", "from lib import *\n").symbol
    registry.modules["app"].process()
    assert module.children == {} and module.import_from_nodes == {} and not module.trace_nodes


def test_named_from_imports_of_a_source_module(registry):
    registry.add("lib", LIB)
    module = registry.add("app", "from lib import nothing, X, f, Y as why, K\n").symbol
    registry.modules["app"].process()
    statement = module.node_info.node.body[0]
    assert [str(k) for k in module.children] == ["K", "X", "f", "nothing", "why"]
    assert not at(module, "nothing").is_renamed()
    x, why = at(module, "X"), at(module, "why")
    assert x.original_trace == SymbolTrace.from_dotted("lib.X") and x.node_info.node.names == [statement.names[1]]
    assert why.original_trace == SymbolTrace.from_dotted("lib.Y") and why.original_type is sm.Dictionary
    assert at(module, "f").original_type is sm.Function and at(module, "K").original_type is sm.Class
    # only variables are traced (a dictionary is a container, not a variable)
    assert dict(module.trace_nodes) == {SymbolTrace.from_dotted("lib.X"): {statement.names[1]}}
    (x_alias,) = module.trace_nodes[SymbolTrace.from_dotted("lib.X")]
    assert x_alias is x.node_info.node.names[0]
    assert module.import_from_nodes == {}


def test_import_chain_keeps_the_first_definition(registry):
    registry.add("a", "V = 1\n")
    registry.add("b", "from a import V\n")
    module = registry.add("c", "from b import V\n").symbol
    registry.modules["c"].process()
    assert at(module, "V").original_trace == SymbolTrace.from_dotted("a.V")
    assert list(module.trace_nodes) == [SymbolTrace.from_dotted("a.V")]


def test_import_cycle(registry):
    first = registry.add("first", "from second import B\nA = 1\nimport os\n")
    second = registry.add("second", "import sys\nfrom first import A\nB = 2\nimport json\n__all__ = ['B']\n")
    first.process()
    # second was processed from inside first: its collection stopped at the cycle
    assert second.loaded and [str(k) for k in second.symbol.children] == ["sys", "B", "__all__"]
    assert [s.name for s in second.symbol.extra_symbols] == ["B"]
    assert [str(k) for k in first.symbol.children] == ["B", "A", "os"]
    assert at(first.symbol, "B").original_trace == SymbolTrace.from_dotted("second.B")


def test_where_imports_are_collected(registry):
    module = registry.add("m", src("""
        from typing import TYPE_CHECKING
        if TYPE_CHECKING:
            import a
        try:
            import b
        except ImportError:
            import c
        else:
            import d
        finally:
            import e
        with x:
            for i in r:
                while t:
                    import f
                else:
                    import g
        match v:
            case 1:
                import h
        def fn():
            import no1
        class K:
            import no2
    """)).symbol
    registry.modules["m"].process()
    assert [str(k) for k, s in module.children.items() if s.kind == "Import"] == list("abcdefgh")


def test_single_name_import(registry):
    statement = ast.parse("from .x import a, b as c").body[0]
    collector = S.ImportCollector(registry.add("m", "").symbol, registry)
    copy = collector.single_name_import(statement, statement.names[1])
    assert type(copy) is ast.ImportFrom and copy.names == [statement.names[1]]
    assert (copy.module, copy.level, copy.lineno, copy.end_col_offset) == ("x", 1, 1, statement.end_col_offset)
    assert len(statement.names) == 2
    compile(ast.Module([copy], []), "<x>", "exec")


# ---- the export collector


@pytest.mark.parametrize("text, exported", [
    ("a = 1\ndef f(): pass\n", {"a", "f"}),
    ("a = 1\ndef f(): pass\n__all__ = ('a',)\n", {"a", "f", "__all__"}),
    ("a = 1\n__all__ = ['a']\n__all__ += ['b']\nb = 2\n", {"a"}),
    ("def f(): pass\n__all__ = ['f', 'missing']\n", {"f"}),
    ("a = 1\nb = 2\n__all__ = ['a']\n__all__ = ['b']\n", {"a"}),
    ("a = 1\ndef g():\n    __all__ = ['a']\n", {"a", "g"}),
    ("a = 1\nclass K:\n    __all__ = ['a']\n", {"a", "K"}),
    ("a = 1\nif x:\n    __all__ = ['a', name, b'a']\n", {"a"}),
    ("a = 1\n__all__ = b = ['a']\n", {"a", "b", "__all__"}),
    ("a = 1\n__all__: list = ['a']\n", {"a", "__all__"}),
    ("a = 1\n__all__ = ['a', 1, None]\n", {"a"}),
])
def test_exports(registry, text, exported):
    source = registry.add("m", text)
    source.process()
    assert {s.name for s in source.symbol.extra_symbols} == exported
    assert source.symbol.exports_from_all is (exported == {"a"} or exported == {"f"})


def test_exports_keep_the_set_object(registry):
    source = registry.add("m", "a = 1\nb = 2\n__all__ = ['a']\n")
    module = source.symbol
    module.extra_symbols = extra = set(module.children.values())
    S.ExportCollector(module, registry).visit(source.tree)
    assert module.extra_symbols is extra and [s.name for s in extra] == ["a"]


def test_analysis_does_not_leak(no_leak):
    text = src(LIB) * 5 + "from lib import *\nfrom lib import X\nimport lib\n"

    def op():
        registry = Registry()
        registry.add("lib", LIB)
        registry.add("app", text).process()

    no_leak(op, warmup=300, repeat=20)


# ---- end to end: the trees of a program's modules under `quillon run`

E2E_REPORT = """
import json
from quillon.tarvine.core_access import state

def described(name):
    tree = state.core.source_modules.get_module_by_name(name)
    if tree is None:
        return None
    return {"symbols": [f"{s.local_name}:{s.kind}" + (f"<{s.original_trace}" if s.is_renamed() else "")
                        for s in tree.walk()],
            "exports": sorted(s.name for s in tree.extra_symbols),
            "traced": sorted(str(t) for t in tree.trace_nodes if tree.trace_nodes[t]),
            "from_cache": tree.from_cache}

print("REPORT " + json.dumps({n: described(n) for n in ("shop", "shop.goods", "shop.prices")}))
"""


def test_trees_of_a_running_program(project):
    home = project.root.parent / "home"
    home.mkdir()
    project.env["HOME"] = str(home)
    project.write("shop/__init__.py", """
        from . import goods
        from .goods import *
        from .prices import price as cost
        import os
    """)
    project.write("shop/goods.py", """
        APPLES = 3
        PEARS = {"ripe": 1}
        def basket():
            return APPLES
        class Crate:
            size = 2
            @property
            def weight(self):
                return self.size * 10
        __all__ = ["APPLES", "Crate"]
    """)
    project.write("shop/prices.py", """
        from .goods import APPLES, PEARS as pears
        def price():
            return APPLES * 2
    """)
    project.write("app.py", """
        import shop
        from shop import Crate, cost
        print("result", cost(), Crate().weight, shop.APPLES)
    """)
    report_code = project.root / "report.py"
    report_code.write_text(E2E_REPORT)
    plain = subprocess.run([sys.executable, "app.py"], cwd=project.root, capture_output=True, text=True,
                           timeout=60, env={**os.environ, "PYTHONDONTWRITEBYTECODE": "1"})
    assert plain.returncode == 0, plain.stderr
    project.write("app.py", project.root.joinpath("app.py").read_text() + "\nimport report\n")
    reports = []
    for _ in range(2):  # the second run takes the trees from the module cache
        run = project.run("run", "app.py", timeout=90)
        assert run.code == 0, run.stderr
        assert run.stdout.splitlines()[0] == plain.stdout.splitlines()[0] == "result 6 20 3"
        line = next(l for l in run.stdout.splitlines() if l.startswith("REPORT "))
        reports.append(json.loads(line[len("REPORT "):]))
    first, second = reports
    shop, goods, prices = first["shop"], first["shop.goods"], first["shop.prices"]
    assert goods["symbols"] == ["APPLES:Variable", "PEARS:Dictionary", "basket:Function", "Crate:Class",
                                "__all__:Variable", "PEARS.ripe:DictionaryItem", "Crate.size:Variable",
                                "Crate.weight:PropertyGet"]
    assert goods["exports"] == ["APPLES", "Crate"] and goods["traced"] == []
    assert prices["symbols"] == ["APPLES:Imported<shop.goods.APPLES", "pears:Imported<shop.goods.PEARS",
                                 "price:Function"]
    assert prices["traced"] == ["shop.goods.APPLES"]
    assert {"APPLES:Imported<shop.goods.APPLES", "Crate:Imported<shop.goods.Crate",
            "cost:Imported<shop.prices.price", "os:Import"} <= set(shop["symbols"])
    assert shop["traced"] == ["shop.goods.APPLES"]
    assert not any(d["from_cache"] for d in first.values())
    assert all(d["from_cache"] for d in second.values())
    for name in first:
        assert {k: v for k, v in first[name].items() if k != "from_cache"} == \
            {k: v for k, v in second[name].items() if k != "from_cache"}


def test_the_analyser_classes_are_made_on_first_read(python_env):
    # A start whose trees come from the cache walks nothing in Python: the
    # classes (and their base's module) wait for a caller, here two threads
    # at once, who then get one family, the same as a star import binds.
    code = """
import sys, threading
from quillon.fast.code_model import source as S
names = ["SourceAnalyser", "SymbolBuilder", "ImportCollector", "ExportCollector"]
print(sorted(n for n in names if n in vars(S)), "quillon.fast.utils.ast_utils" in sys.modules)
seen = []
threads = [threading.Thread(target=lambda: seen.append(S.SymbolBuilder)) for _ in range(2)]
for t in threads: t.start()
for t in threads: t.join()
from quillon.fast.utils.ast_utils import FastNodeVisitor
space = {}
exec("from quillon.fast.code_model.source import *", space)
print(seen[0] is seen[1] is S.SymbolBuilder is space["SymbolBuilder"], S.ImportCollector is space["ImportCollector"],
      [c.__name__ for c in S.SymbolBuilder.__mro__[:3]], issubclass(S.ExportCollector, S.SourceAnalyser),
      S.SourceAnalyser.__mro__[1] is FastNodeVisitor, S.SymbolBuilder.__module__)
"""
    proc = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, env=python_env, timeout=60)
    assert proc.returncode == 0, proc.stderr
    assert proc.stdout.splitlines() == [
        "[] False",
        "True True ['SymbolBuilder', 'SourceAnalyser', 'FastNodeVisitor'] True True quillon.fast.code_model.source"]
