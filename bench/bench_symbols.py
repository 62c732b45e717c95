"""Syntax-tree keys and equality, and symbol trees, over a 5,000-line module,
each against the same algorithm written plainly in Python (or against
ast.parse, the floor of anything that reads a file)."""
from __future__ import annotations

import ast
import os
import sys
from pathlib import Path

from bench.harness import Case
from bench.texts import big_module_text

STAGE = os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "build", "dev", "stage")
if os.path.isdir(STAGE) and STAGE not in sys.path:
    sys.path.insert(0, STAGE)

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
    Case("symbols: build the symbol tree of a 5,000-line module vs ast.parse of it",
         quillon=build_tree, baseline=lambda: ast.parse(TEXT), baseline_name="ast.parse", repeat=9),
    Case("symbols: load the symbol tree of a 5,000-line module from the cache vs ast.parse of it",
         quillon=load_tree, baseline=lambda: ast.parse(TEXT), baseline_name="ast.parse", repeat=9),
]
