"""Symbol trees built from source text the way the loader's symbol builder
does: definitions, assignments and dict displays of module, class and
function bodies become symbols; everything else produces none."""
from __future__ import annotations

import ast
from pathlib import Path

from quillon.fast.code_model.symbol_keys import SymbolKey, SymbolTrace
from quillon.tarvine.code_model import symbol_model as sm

FUNCTION_DEFS = (ast.FunctionDef, ast.AsyncFunctionDef)


def split_lines(text: str) -> list:
    return text.splitlines(keepends=True)


class Builder:
    def __init__(self, module):
        self.module = module
        self.lines = module.node_info.lines
        self.stack = [module]

    @property
    def owner(self):
        return self.stack[-1]

    def add(self, kind, node, **fields):
        info = kind.node_info_type(node, lines=self.lines)
        symbol = kind(raw_node_info=info, parent=self.owner, **fields)
        self.owner.add_child(symbol)
        return symbol

    def body(self, statements):
        for stmt in statements:
            if isinstance(stmt, ast.ClassDef):
                self.class_def(stmt)
            elif isinstance(stmt, FUNCTION_DEFS):
                self.function_def(stmt)
            elif isinstance(stmt, ast.Assign):
                self.assign(stmt)
            elif isinstance(stmt, ast.AnnAssign):
                if isinstance(stmt.target, ast.Name) and stmt.value is not None:
                    self.add(sm.Variable, stmt, key=SymbolKey(stmt.target.id))

    def enter(self, symbol, fn, *args):
        self.stack.append(symbol)
        fn(*args)
        self.stack.pop()

    def class_def(self, node):
        symbol = self.add(sm.Class, node, key=SymbolKey(node.name))
        self.enter(symbol, self.body, node.body)

    def function_def(self, node):
        if isinstance(self.owner, sm.Function):
            return self.nested(node)
        decorators = node.decorator_list
        fields = {}
        if any(isinstance(d, ast.Name) and d.id == "property" for d in decorators):
            kind, fields = sm.PropertyMethod, {"accessor_type": "get"}
        elif any(isinstance(d, ast.Attribute) and d.attr == "setter" for d in decorators):
            kind, fields = sm.PropertyMethod, {"accessor_type": "set"}
        elif any(isinstance(d, ast.Attribute) and d.attr == "deleter" for d in decorators):
            kind, fields = sm.PropertyMethod, {"accessor_type": "del"}
        else:
            kind = sm.Method if isinstance(self.owner, sm.Class) else sm.Function
        symbol = self.add(kind, node, key=SymbolKey(node.name), **fields)
        self.enter(symbol, self.function_body, node.body)

    def function_body(self, statements):
        for stmt in statements:
            if isinstance(stmt, ast.ClassDef):
                self.class_def(stmt)
            elif isinstance(stmt, FUNCTION_DEFS):
                self.nested(stmt)
            elif isinstance(stmt, ast.Assign):
                self.assign(stmt)
            elif isinstance(stmt, ast.AnnAssign):
                self.body([stmt])

    def nested(self, node):
        symbol = self.add(sm.Function, node, key=SymbolKey(node.name))
        self.enter(symbol, self.nested_body, node.body)

    def nested_body(self, statements):
        for stmt in statements:
            if isinstance(stmt, FUNCTION_DEFS):
                self.nested(stmt)

    def assign(self, node):
        for target in node.targets:
            if isinstance(target, ast.Tuple):
                if isinstance(node.value, ast.Tuple):
                    pairs = list(zip(target.elts, node.value.elts))
                else:
                    pairs = [(t, node.value) for t in target.elts]
            else:
                pairs = [(target, node.value)]
            for name, value in pairs:
                if not isinstance(name, ast.Name):
                    continue
                if isinstance(value, ast.Lambda):
                    kind = sm.Lambda
                elif isinstance(value, ast.Dict):
                    kind = sm.Dictionary
                else:
                    kind = sm.Variable
                symbol = self.add(kind, node, key=SymbolKey(name.id))
                if kind is sm.Dictionary:
                    self.enter(symbol, self.dict_items, value)

    def dict_items(self, node):
        for key, value in zip(node.keys, node.values):
            if key is None:
                continue
            symbol = self.add(sm.DictionaryItem, value, key=SymbolKey(key))
            if isinstance(value, ast.Dict):
                self.enter(symbol, self.dict_items, value)


def build_module(text: str, name: str = "mod", path=None, registry=None, sort: bool = True):
    """The symbol tree of `text` as the module `name` (dotted)."""
    tree = ast.parse(text)
    lines = split_lines(text)
    info = sm.ModuleInfo(raw_node=tree, lines=lines)
    tracing = SymbolTrace.from_dotted(name)
    module = sm.Module(tracing=tracing, key=SymbolKey(name.split(".")[-1]),
                       path=Path(path) if path is not None else Path(f"/nonexistent/{name}.py"),
                       source_registry=registry, raw_node_info=info)
    Builder(module).body(tree.body)
    if sort:
        module.sort_children()
    return module
