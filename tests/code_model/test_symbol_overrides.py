"""The analysis makes and links the symbol model's records in C++ while the
classes keep the model's own members, and honours a class that overrides them
(a subclass, or a member a test rebinds)."""
from __future__ import annotations

import ast

import pytest

from quillon.fast.code_model import source as S
from quillon.fast.code_model.symbol_keys import SymbolKey, SymbolTrace
from quillon.tarvine.code_model import symbol_model as sm
from quillon.tarvine.code_model.options import split_source_lines
from tests.code_model.test_analysers import Registry

TEXT = "import os\nx = 1\nclass C:\n    def m(self): pass\n    y = {'k': 2}\ndef f(): pass\n"


class Recording(sm.Module):
    def add_child(self, symbol):
        self.seen.append(str(symbol.local_name))
        super().add_child(symbol)


def module_of(cls, registry):
    tree = ast.parse(TEXT)
    lines = split_source_lines(TEXT)
    module = cls(tracing=SymbolTrace.from_dotted("m"), key=SymbolKey("m"), path="/project/m.py",
                 source_registry=registry, raw_node_info=sm.ModuleInfo(raw_node=tree, lines=lines))
    return module, tree


def shape(module):
    return [(str(s.local_name), s.kind, type(s.node_info).__name__) for s in module.walk()]


def test_plain_tree():
    module, tree = module_of(sm.Module, Registry())
    S.SymbolBuilder(module, module.source_registry).launch(tree)
    S.ImportCollector(module, module.source_registry).visit(tree)
    assert shape(module) == [("x", "Variable", "AssignInfo"), ("C", "Class", "ClassInfo"),
                             ("f", "Function", "FunctionInfo"), ("os", "Import", "ImportInfo"),
                             ("C.m", "Method", "FunctionInfo"), ("C.y", "Dictionary", "DictionaryInfo"),
                             ("C.y.k", "DictionaryItem", "BlockInfo")]
    assert at(module, "C.m").parent is at(module, "C")


def at(module, dotted):
    return module.lookup(SymbolTrace.from_dotted(dotted))


@pytest.mark.parametrize("how", ["subclass", "rebound"])
def test_an_overridden_add_child_sees_every_child(how, monkeypatch):
    seen = []
    if how == "subclass":
        cls = Recording
    else:
        cls = sm.Module
        own = sm.Container.add_child

        def add_child(self, symbol):
            seen.append(str(symbol.local_name))
            own(self, symbol)

        monkeypatch.setattr(sm.Container, "add_child", add_child)
    module, tree = module_of(cls, Registry())
    module.seen = seen
    S.SymbolBuilder(module, module.source_registry).launch(tree)
    S.ImportCollector(module, module.source_registry).visit(tree)
    # A subclass of the module sees the module's children; a rebound
    # Container.add_child sees every container's.
    expected = ["x", "C", "f", "os"] if how == "subclass" else ["x", "C", "C.m", "C.y", "C.y.k", "f", "os"]
    assert seen == expected
    assert [str(s.local_name) for s in module.walk()] == ["x", "C", "f", "os", "C.m", "C.y", "C.y.k"]


def test_hash_of_the_model_and_of_overrides(monkeypatch):
    module, tree = module_of(sm.Module, Registry())
    S.SymbolBuilder(module, module.source_registry).launch(tree)
    symbols = list(module.walk()) + [module]
    for s in symbols:
        assert hash(s) == s.__hash__()
    assert set(symbols) == set(symbols[::-1]) and len(set(symbols)) == len(symbols)

    class Own(sm.Function):
        def __hash__(self):
            return 12345

    f = at(module, "f")
    mine = Own(raw_node_info=f.raw_node_info, key=f.key, parent=module)
    assert hash(mine) == 12345 and mine in {mine}

    typed = hash(f)
    monkeypatch.setattr(sm.Function, "__hash__", lambda self: -1)
    assert hash(f) == -2 and hash(at(module, "C.m")) == at(module, "C.m").__hash__() != -2
    assert {f: 1}[f] == 1
    monkeypatch.undo()
    assert hash(f) == typed == f.__hash__()
