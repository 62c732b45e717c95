"""Syntax-tree keys and equality, and symbol trees, over a 5,000-line module,
each against the same algorithm written plainly in Python (or against
ast.parse, the floor of anything that reads a file)."""

import ast
import os
import sys
from pathlib import Path

from bench.harness import Case, use_stage
from bench.texts import big_module_text

use_stage()

from quillon.fast.utils.ast_utils import ast_equal, node_key  # noqa: E402


TEXT = big_module_text()
TREE_A = ast.parse(TEXT)
TREE_B = ast.parse("\n\n" + TEXT)  # same code, every line shifted


# ---- the same algorithms in Python ---------------------------------------

_NUMBERS = (int, float, complex)


def _typed(value):
    if isinstance(value, _NUMBERS):
        return (value, type(value).__name__)
    if isinstance(value, tuple):
        return tuple(_typed(v) for v in value)
    if isinstance(value, frozenset):
        return frozenset(_typed(v) for v in value)
    return value


_DROP = ("col_offset", "end_col_offset", "ctx", "parent", "lineno", "end_lineno")


def py_node_key(node):
    if isinstance(node, ast.AST):
        d = dict(vars(node))
        for name in _DROP:
            d.pop(name, None)
        constant = isinstance(node, ast.Constant)
        for k, v in d.items():
            d[k] = _typed(v) if constant and k == "value" else py_node_key(v)
        d["__type__"] = type(node).__name__
        return tuple(d.values())
    if isinstance(node, list):
        return tuple(py_node_key(n) for n in node)
    return node


_SKIP = frozenset(_DROP)


def _typed_equal(a, b):
    if type(a) is not type(b):
        return False
    if isinstance(a, tuple):
        return len(a) == len(b) and all(_typed_equal(x, y) for x, y in zip(a, b))
    return not (a != b)


def py_ast_equal(a, b):
    if type(a) is not type(b):
        return False
    if isinstance(a, list):
        if len(a) != len(b):
            return False
        for x, y in zip(a, b):
            if not py_ast_equal(x, y):
                return False
        return True
    assert isinstance(a, ast.AST) and isinstance(b, ast.AST)
    fa = {k: v for k, v in ast.iter_fields(a) if k not in _SKIP}
    fb = {k: v for k, v in ast.iter_fields(b) if k not in _SKIP}
    if len(fa) != len(fb):
        return False
    constant = isinstance(a, ast.Constant)
    for name, va in fa.items():
        if name not in fb:
            return False
        vb = fb[name]
        if isinstance(va, list):
            if not isinstance(vb, list) or len(va) != len(vb):
                return False
            for x, y in zip(va, vb):
                if isinstance(x, ast.AST):
                    if not py_ast_equal(x, y):
                        return False
                elif x != y:
                    return False
        elif isinstance(va, ast.AST):
            if not py_ast_equal(va, vb):
                return False
        elif constant and name == "value":
            if not _typed_equal(va, vb):
                return False
        elif va != vb:
            return False
    return True


assert py_node_key(TREE_A) == node_key(TREE_A) == node_key(TREE_B)
assert ast_equal(TREE_A, TREE_B) and py_ast_equal(TREE_A, TREE_B)

CASES = [
    Case("symbols: node_key of a 5,000-line module",
         quillon=lambda: node_key(TREE_A), baseline=lambda: py_node_key(TREE_A),
         baseline_name="python walk", repeat=7),
    Case("symbols: ast_equal of a 5,000-line module and its shifted copy",
         quillon=lambda: ast_equal(TREE_A, TREE_B), baseline=lambda: py_ast_equal(TREE_A, TREE_B),
         baseline_name="python walk (ast.iter_fields)", repeat=7),
]


# ---- symbol trees ---------------------------------------------------------

import tempfile  # noqa: E402

sys.path.insert(0, os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
from tests.helpers.symbol_trees import Builder, split_lines  # noqa: E402
from quillon.fast.code_model.symbol_keys import SymbolKey, SymbolTrace  # noqa: E402
from quillon.tarvine.code_model import symbol_model as sm  # noqa: E402


def build_tree(tree=TREE_A, lines=split_lines(TEXT), path=None):
    info = sm.ModuleInfo(raw_node=tree, lines=lines)
    module = sm.Module(tracing=SymbolTrace.from_dotted("big"), key=SymbolKey("big"),
                       path=path or Path("/nonexistent/big.py"), source_registry=None, raw_node_info=info)
    Builder(module).body(tree.body)
    module.sort_children()
    return module


def _cache_setup():
    import quillon.tarvine.runtime_config as rc
    from quillon.lib.environ import env
    home = Path(tempfile.mkdtemp(prefix="quillon-bench-"))
    rc.override(home_override=str(home / "home"))
    env.cache = True
    source = home / "big.py"
    source.write_text(TEXT)
    cache = sm.ModuleCache(project_root=home, name="sources")
    tree = ast.parse(TEXT)
    cache.store(build_tree(tree, split_lines(TEXT), source))
    return cache, source


_CACHE, _SOURCE = _cache_setup()
_LINES = split_lines(TEXT)


def load_tree():
    module = _CACHE.core_lookup(_SOURCE)
    module.source_lines(_LINES)
    return module


assert load_tree() == build_tree()
print(f"symbols: module of {TEXT.count(chr(10))} lines, {sum(1 for _ in build_tree().walk())} symbols")

CASES += [
    # The tree is built from a parse of the text, as a cold load builds it.
    Case("symbols: parse and build the symbol tree of a 5,000-line module vs ast.parse of it",
         quillon=lambda: build_tree(ast.parse(TEXT)), baseline=lambda: ast.parse(TEXT), baseline_name="ast.parse",
         repeat=9),
    Case("symbols: load the symbol tree of a 5,000-line module from the cache vs ast.parse of it",
         quillon=load_tree, baseline=lambda: ast.parse(TEXT), baseline_name="ast.parse", repeat=9),
]


# ---- one symbol and its record, per kind -----------------------------------
# The baseline is the same family written as dataclasses, with the same fields
# in the same order and the same post-init work in Python (the same C++
# helpers where the real work calls one: trace arithmetic, last_line_of).

import dataclasses  # noqa: E402
import inspect  # noqa: E402
from typing import Any  # noqa: E402

from quillon.tarvine.utils.ast_utils import last_line_of  # noqa: E402

_field = dataclasses.field


@dataclasses.dataclass(repr=False)
class PyNodeInfo:
    raw_node: Any
    lines: Any
    start_line: Any = _field(init=False)
    end_line: Any = _field(init=False)
    options: set = _field(init=False, default_factory=set)

    def __post_init__(self):
        self.compute_line_range()

    def compute_line_range(self):
        node = self.raw_node
        self.start_line = node.lineno
        end = getattr(node, "end_lineno", None)
        self.end_line = end if end is not None else last_line_of(node)


@dataclasses.dataclass(repr=False)
class PyAssignInfo(PyNodeInfo):
    pass


@dataclasses.dataclass(repr=False)
class PyCodeBlockInfo(PyNodeInfo):
    def __post_init__(self):
        super().__post_init__()
        self.compute_end_line()

    def compute_end_line(self):
        end = getattr(self.raw_node, "end_lineno", None)
        if end:
            self.end_line = end
            return
        start = self.start_line
        self.end_line = start + len(inspect.getblock(self.lines[start - 1:])) - 1


@dataclasses.dataclass(repr=False)
class PyDefinitionInfo(PyCodeBlockInfo):
    def compute_line_range(self):
        decorators = self.raw_node.decorator_list
        if decorators:
            self.start_line = decorators[0].lineno
            return
        super().compute_line_range()


@dataclasses.dataclass(repr=False)
class PyFunctionInfo(PyDefinitionInfo):
    args: list = _field(init=False, default_factory=list)
    kwonly_args: list = _field(init=False, default_factory=list)
    kwarg: Any = _field(init=False, default=None)
    name: Any = _field(init=False)

    def __post_init__(self):
        super().__post_init__()
        self.collect_args()
        self.name = self.raw_node.name

    def collect_args(self):
        params = self.raw_node.args
        args = self.args
        if params.vararg is not None:
            args.append("*" + params.vararg.arg)
        for a in params.args:
            args.append(a.arg)
        kwonly = self.kwonly_args
        for a in params.kwonlyargs:
            kwonly.append(a.arg)
        if params.kwarg is not None:
            self.kwarg = params.kwarg.arg


@dataclasses.dataclass(repr=False)
class PyClassInfo(PyDefinitionInfo):
    pass


@dataclasses.dataclass(repr=False, eq=False)
class PySymbol:
    raw_node_info: Any
    key: Any
    tracing: Any = _field(init=False)
    local_trace: Any = _field(init=False)
    parent: Any
    ordered_children: list = _field(init=False, default_factory=list)
    kind: str = _field(init=False)
    original_trace: Any = _field(init=False)
    original_type: Any = _field(init=False)

    def __post_init__(self):
        parent = self.parent
        assert parent is not None
        key = self.key
        self.tracing = tracing = parent.tracing + key
        self.local_trace = parent.local_trace + key
        self.original_trace = tracing
        self.original_type = type(self)


@dataclasses.dataclass(repr=False, eq=False)
class PyVariable(PySymbol):
    kind: str = _field(init=False, default="Variable")


@dataclasses.dataclass(repr=False, eq=False)
class PyContainer(PySymbol):
    kind: str = _field(init=False)
    children: dict = _field(init=False, default_factory=dict)


@dataclasses.dataclass(repr=False, eq=False)
class PyDefinitionSymbol(PyContainer):
    pass


@dataclasses.dataclass(repr=False, eq=False)
class PyFunction(PyDefinitionSymbol):
    kind: str = _field(init=False, default="Function")


@dataclasses.dataclass(repr=False, eq=False)
class PyMethod(PyFunction):
    kind: str = _field(init=False, default="Method")


@dataclasses.dataclass(repr=False, eq=False)
class PyClass(PyDefinitionSymbol):
    kind: str = _field(init=False, default="Class")


@dataclasses.dataclass(repr=False, eq=False)
class PyPropertyMethod(PyFunction):
    accessor_type: Any = NotImplemented
    kind: str = _field(init=False)

    def __post_init__(self):
        data = self.key.data
        assert isinstance(data, str)
        accessor = self.accessor_type
        self.key = SymbolKey(f"{data}__{accessor}__")
        PySymbol.__post_init__(self)
        self.kind = f"Property{accessor.capitalize()}"


_KIND_TEXT = '''\
x = 1

def f(a, b, *rest, c=1, **more):
    return a

class C:
    def m(self, y):
        return y

    @property
    def p(self):
        return 1
'''
_KIND_TREE = ast.parse(_KIND_TEXT)
_KIND_LINES = split_lines(_KIND_TEXT)
_KIND_MODULE = sm.Module(tracing=SymbolTrace.from_dotted("kinds"), key=SymbolKey("kinds"),
                         path=Path("/nonexistent/kinds.py"), source_registry=None,
                         raw_node_info=sm.ModuleInfo(raw_node=_KIND_TREE, lines=_KIND_LINES))
_assign, _function, _class = _KIND_TREE.body
_method, _prop = _class.body
_KIND_CLASS = sm.Class(raw_node_info=sm.ClassInfo(_class, lines=_KIND_LINES), parent=_KIND_MODULE, key=SymbolKey("C"))

# kind, its double, its record's double, node, parent, fields
_KINDS = [
    (sm.Variable, PyVariable, PyAssignInfo, _assign, _KIND_MODULE, {"key": SymbolKey("x")}),
    (sm.Function, PyFunction, PyFunctionInfo, _function, _KIND_MODULE, {"key": SymbolKey("f")}),
    (sm.Class, PyClass, PyClassInfo, _class, _KIND_MODULE, {"key": SymbolKey("C")}),
    (sm.Method, PyMethod, PyFunctionInfo, _method, _KIND_CLASS, {"key": SymbolKey("m")}),
    (sm.PropertyMethod, PyPropertyMethod, PyFunctionInfo, _prop, _KIND_CLASS,
     {"key": SymbolKey("p"), "accessor_type": "get"}),
]
_PER_CALL = 200


def _constructions(kind, info_kind, node, parent, fields):
    lines = _KIND_LINES

    def body():
        for _ in range(_PER_CALL):
            kind(raw_node_info=info_kind(node, lines=lines), parent=parent, **fields)
    return body


def _state_of(record):
    # A record that keeps its fields in a kernel gives them in its state
    # (in field order), with what its dict holds.
    state = record.__getstate__()
    return state if isinstance(state, dict) else vars(record)


def _same_shape(real, double):
    names, double_names = list(_state_of(real)), list(_state_of(double))
    assert sorted(names) == sorted(double_names), (type(real).__name__, names, double_names)
    for name, value in _state_of(real).items():
        if name not in ("raw_node_info", "original_type", "lines", "raw_node"):
            assert value == getattr(double, name), (type(real).__name__, name)


for _kind, _double, _info_double, _node, _parent, _fields in _KINDS:
    _real = _kind(raw_node_info=_kind.node_info_type(_node, lines=_KIND_LINES), parent=_parent, **_fields)
    _copy = _double(raw_node_info=_info_double(_node, lines=_KIND_LINES), parent=_parent, **_fields)
    _same_shape(_real, _copy)
    _same_shape(_real.raw_node_info, _copy.raw_node_info)
    CASES.append(Case(
        f"symbols: make a {_kind.__name__} and its {_kind.node_info_type.__name__} (per {_PER_CALL})",
        quillon=_constructions(_kind, _kind.node_info_type, _node, _parent, _fields),
        baseline=_constructions(_double, _info_double, _node, _parent, _fields),
        baseline_name="dataclasses", repeat=15, inner=10))
