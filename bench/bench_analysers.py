"""The source analysers over a 5,000-line module: building its symbol tree,
and the whole analysis (symbols, imports, exports), against ast.parse of the
same text (the floor of anything that reads a file) and against the same
symbol-building rules written plainly in Python."""
from __future__ import annotations

import ast
import os
import sys
from pathlib import Path
from types import SimpleNamespace

from bench.harness import Case, use_stage
from bench.texts import big_module_text

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
use_stage()
sys.path.insert(0, ROOT)

from quillon.fast.code_model import source  # noqa: E402
from quillon.fast.code_model.symbol_keys import SymbolKey, SymbolTrace  # noqa: E402
from quillon.tarvine.code_model import symbol_model as sm  # noqa: E402
from tests.helpers.symbol_trees import Builder, split_lines  # noqa: E402

TEXT = big_module_text()
TREE = ast.parse(TEXT)
LINES = split_lines(TEXT)


class Registry(source.SourceModuleRegistry):
    """No module of the project is loaded: every import is a library's."""

    def get_module_by_name(self, name):
        return None

    def get_source_module_by_name(self, name):
        return None


# Under fast debug a registry keeps null caches: nothing touches the disk.
REGISTRY = Registry(SimpleNamespace(fast_debug=SimpleNamespace(is_debugging=True), project_root=Path("/nonexistent")))


def new_module(tree=TREE):
    return sm.Module(tracing=SymbolTrace.from_dotted("big"), key=SymbolKey("big"), path=Path("/nonexistent/big.py"),
                     source_registry=REGISTRY, raw_node_info=sm.ModuleInfo(raw_node=tree, lines=LINES))


def build(tree=None):
    # From a parse of the text, as a cold load builds it (the parse is the
    # baseline's whole cost).
    tree = ast.parse(TEXT) if tree is None else tree
    module = new_module(tree)
    source.SymbolBuilder(module, REGISTRY).launch(tree)
    return module


def build_in_python(tree=None):
    tree = ast.parse(TEXT) if tree is None else tree
    module = new_module(tree)
    Builder(module).body(tree.body)
    return module


def analyse():
    tree = ast.parse(TEXT)
    module = build(tree)
    source.ImportCollector(module, REGISTRY).visit(tree)
    module.extra_symbols = set(module.children.values())
    source.ExportCollector(module, REGISTRY).visit(tree)
    module.sort_children()
    return module


_built, _double = build(TREE), build_in_python(TREE)
assert [s.tracing for s in _built.walk()] == [s.tracing for s in _double.walk()]
print(f"analysers: module of {TEXT.count(chr(10))} lines, {sum(1 for _ in _built.walk())} symbols")

CASES = [
    Case("analysers: parse and build the symbol tree of a 5,000-line module vs ast.parse of it",
         quillon=build, baseline=lambda: ast.parse(TEXT), baseline_name="ast.parse",
         peers={"same rules in Python": build_in_python}, repeat=9),
    Case("analysers: parse, then symbols, imports and exports of a 5,000-line module vs ast.parse of it",
         quillon=analyse, baseline=lambda: ast.parse(TEXT), baseline_name="ast.parse", repeat=9),
]
