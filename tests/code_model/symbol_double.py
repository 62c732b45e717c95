"""A small stand-in for the symbol model, as far as the change detector reads
it: containers with children by key, node information with the definition's
source text and options, traces, lookup and structural equality. Used only
while the real symbol model is not in the tree."""
from __future__ import annotations

import ast
import sys
import types
from typing import Dict, List, Optional

from quillon.tarvine.code_model.options import NoReloadOption, OptionCollector, rewrite_group_markers
from quillon.tarvine.code_model.options import split_source_lines


class NodeInfo:
    def __init__(self, node, lines, options):
        self.node = node
        first = getattr(node, "lineno", 1)
        if getattr(node, "decorator_list", None):
            first = min([d.lineno for d in node.decorator_list] + [first])
        self.start_line = first
        self.end_line = getattr(node, "end_lineno", len(lines))
        self.options = options
        self._lines = lines

    @property
    def content(self):
        return "".join(self._lines[self.start_line - 1:self.end_line])


class Symbol:
    kind = "Symbol"

    def __init__(self, name, node, parent, module, lines):
        self.name = name
        self.parent = parent
        self.module = module if module is not None else self
        store = self.module.node_options
        self.node_info = NodeInfo(node, lines, set(store.lookup(node)))
        self.ordered_children: List[Symbol] = []

    def is_no_reload(self):
        return any(isinstance(o, NoReloadOption) for o in self.node_info.options)

    @property
    def tracing(self):
        return (self.parent.tracing + (self.name,)) if self.parent else (self.name,)

    @property
    def local_trace(self):
        return self.tracing[1:]

    @property
    def full_name(self):
        return f"{self.parent.full_name}.{self.name}" if self.parent else self.name

    def __str__(self):
        return ".".join(self.tracing)

    __repr__ = __str__

    def __eq__(self, other):
        if not isinstance(other, Symbol):
            return False
        return (ast.dump(self.node_info.node) == ast.dump(other.node_info.node)
                and self.tracing == other.tracing)

    __hash__ = None


class Variable(Symbol):
    kind = "Variable"


class Import(Symbol):
    kind = "Import"


class Container(Symbol):
    def __init__(self, *args):
        super().__init__(*args)
        self.children: Dict[object, Symbol] = {}

    def add(self, child):
        if child.name in self.children:
            self.children[child.name].ordered_children.append(child)
        else:
            self.children[child.name] = child
            self.ordered_children.append(child)

    def lookup(self, trace):
        cur = self
        for key in trace:
            if not isinstance(cur, Container) or key not in cur.children:
                return None
            cur = cur.children[key]
        return cur

    def build(self, body, lines):
        for stmt in body:
            for sym in symbols_of(stmt, self, lines):
                self.add(sym)


class Function(Container):
    kind = "Function"

    def build(self, body, lines):
        # a function holds its nested definitions, not its locals
        super().build([s for s in body if isinstance(s, (ast.FunctionDef, ast.AsyncFunctionDef, ast.ClassDef))],
                      lines)


class Class(Container):
    kind = "Class"


class Module(Container):
    kind = "Module"

    def __init__(self, name, node, lines, node_options):
        self.node_options = node_options
        super().__init__(name, node, None, None, lines)

    def is_no_reload_node(self, node):
        return any(isinstance(o, NoReloadOption) for o in self.node_options.lookup(node))


def _names(target):
    if isinstance(target, ast.Name):
        yield target.id
    elif isinstance(target, (ast.Tuple, ast.List)):
        for elt in target.elts:
            yield from _names(elt)


def symbols_of(stmt, parent, lines):
    module = parent.module
    if isinstance(stmt, (ast.FunctionDef, ast.AsyncFunctionDef)):
        fn = Function(stmt.name, stmt, parent, module, lines)
        fn.build(stmt.body, lines)
        yield fn
    elif isinstance(stmt, ast.ClassDef):
        cls = Class(stmt.name, stmt, parent, module, lines)
        cls.build(stmt.body, lines)
        yield cls
    elif isinstance(stmt, ast.Assign):
        for target in stmt.targets:
            for name in _names(target):
                yield Variable(name, stmt, parent, module, lines)
    elif isinstance(stmt, ast.AnnAssign):
        yield from (Variable(n, stmt, parent, module, lines) for n in _names(stmt.target))
    elif isinstance(stmt, (ast.Import, ast.ImportFrom)):
        for alias in stmt.names:
            yield Import((alias.asname or alias.name).split(".")[0], stmt, parent, module, lines)
    elif isinstance(stmt, (ast.If, ast.Try, ast.With)):
        pass


def module_symbol(source: str, name: str = "app") -> Module:
    text = rewrite_group_markers(source)
    tree = ast.parse(text)
    lines = split_source_lines(text)
    collector = OptionCollector(lines)
    collector.launch(tree)
    mod = Module(name, tree, lines, collector.node_options)
    mod.build(tree.body, lines)
    return mod


def install() -> None:
    """Makes this module answer for the symbol model, when there is none."""
    try:
        import quillon.tarvine.code_model.symbol_model  # noqa: F401
    except ModuleNotFoundError:
        model = types.ModuleType("quillon.tarvine.code_model.symbol_model")
        model.Container = Container
        model.Function = Function
        sys.modules[model.__name__] = model
