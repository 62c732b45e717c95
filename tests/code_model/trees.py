"""Module symbols as the loader makes them: group markers rewritten, the
parse, the options collected and attached, the symbol tree built."""
from __future__ import annotations

import ast
from pathlib import Path

from quillon.fast.code_model.symbol_keys import SymbolKey, SymbolTrace
from quillon.tarvine.code_model import symbol_model as sm
from quillon.tarvine.code_model.options import OptionCollector, rewrite_group_markers, split_source_lines
from tests.helpers.symbol_trees import Builder


def module_symbol(source: str, name: str = "app"):
    text = rewrite_group_markers(source)
    tree = ast.parse(text)
    lines = split_source_lines(text)
    collector = OptionCollector(lines)
    collector.launch(tree)
    module = sm.Module(tracing=SymbolTrace.from_dotted(name), key=SymbolKey(name),
                       path=Path(f"/nonexistent/{name}.py"), source_registry=None,
                       raw_node_info=sm.ModuleInfo(raw_node=tree, lines=lines))
    module.node_options = collector.node_options
    Builder(module).body(tree.body)
    module.sort_children()
    for symbol in module.walk():
        symbol.node_info.options = set(collector.node_options.lookup(symbol.node_info.node))
    return module
