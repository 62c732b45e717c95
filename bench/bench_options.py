"""Comment options and change detection, each against its floor or the same
algorithm written plainly in Python."""
from __future__ import annotations

import ast
import os
import re
import sys
from collections import deque

from bench.harness import Case, use_stage

use_stage()

from quillon.tarvine.code_model import options  # noqa: E402
from quillon.tarvine.code_model.change_detection import ChangeDetector  # noqa: E402
from quillon.tarvine.code_model.options import (  # noqa: E402
    AfterReloadOption, BeforeReloadOption, NoReloadOption, OptionCollector, rewrite_group_markers,
    split_source_lines,
)
from quillon.tarvine.code_model.option_errors import UnknownOptionError  # noqa: E402


# ---- the collector written in Python ------------------------------------------
# The same walk, with the same early exits: a file without "quillon:" parses no
# line, each line is parsed once, nodes without fields or positions are passed
# over, and the pattern has no leading \s* (which would make it quadratic).

_PATTERN = re.compile(r"#\s*?quillon:\s*?(.*)")
_ABOVE = re.compile(r"\s*#\s*?quillon:\s*?(.*)")
_KINDS = (NoReloadOption, BeforeReloadOption, AfterReloadOption)


def _parse_items(text, line):
    out = {}
    for piece in text.split(","):
        piece = piece.strip()
        for kind in _KINDS:
            if piece.startswith(kind.name):
                out.setdefault(kind, kind(line, piece))
                break
        else:
            raise UnknownOptionError(line, piece)
    return set(out.values())


class PyCollector(ast.NodeVisitor):
    def __init__(self, lines):
        self.lines = lines
        self.by_node = {}
        self.option_errors = []
        self.active = set()
        self.group_stack = deque()
        self.memo = {}
        self.any_comment = any("quillon:" in line for line in lines)
        self.may_have_groups = any(not line.isascii() or "__vd_option_group_" in line for line in lines)

    def launch(self, tree):
        if self.any_comment or self.may_have_groups:
            self.visit(tree)

    def line_options(self, lineno):
        if not self.any_comment or lineno < 1 or lineno > len(self.lines):
            return ()
        if lineno in self.memo:
            return self.memo[lineno]
        result = ()
        m = _PATTERN.search(self.lines[lineno - 1])
        line = lineno
        if not m and lineno >= 2:
            m = _ABOVE.match(self.lines[lineno - 2])
            line = lineno - 1
        if m:
            try:
                result = _parse_items(m.group(1), line)
            except UnknownOptionError as e:
                if e not in self.option_errors:
                    self.option_errors.append(e)
        self.memo[lineno] = result
        return result

    def visit(self, node):
        cls = type(node)
        if not cls._fields and not cls._attributes:
            return
        if cls is ast.Expr:
            self.visit_Expr(node)
        lineno = getattr(node, "lineno", None)
        own = self.line_options(lineno) if isinstance(lineno, int) and lineno > 0 else ()
        added = []
        for o in own:
            if o not in self.active:
                self.active.add(o)
                added.append(o)
        for group in self.group_stack:
            for o in group:
                if o not in self.active:
                    self.active.add(o)
                    added.append(o)
        if self.active and lineno is not None and hasattr(node, "col_offset"):
            self.by_node.setdefault((cls, lineno, node.col_offset), set()).update(self.active)
        for field in cls._fields:
            value = getattr(node, field, None)
            if isinstance(value, list):
                for item in value:
                    if isinstance(item, ast.AST):
                        self.visit(item)
            elif isinstance(value, ast.AST):
                self.visit(value)
        for o in added:
            self.active.discard(o)

    def visit_Expr(self, node):
        call = node.value
        if not isinstance(call, ast.Call) or not isinstance(call.func, ast.Name):
            return
        if call.func.id == options.GROUP_START_NAME:
            try:
                group = _parse_items(call.args[0].value, node.lineno)
            except UnknownOptionError as e:
                self.option_errors.append(e)
                group = set()
            self.group_stack.append(group)
        elif call.func.id == options.GROUP_END_NAME and self.group_stack:
            self.group_stack.pop()


def _module_source(lines=5000, marked=True):
    out = []
    i = 0
    while len(out) < lines:
        if marked and i % 40 == 0:
            out.append("# quillon begin: no_reload" if i % 80 == 0 else "# quillon end")
        out.append(f"def function_{i}(a, b=None):")
        out.append(f"    x = a + {i}  # quillon: no_reload" if marked and i % 10 == 0 else f"    x = a + {i}")
        out.append("    if b is not None:")
        out.append("        return [x * k for k in range(b)]")
        out.append("    return {'x': x, 'a': a}")
        out.append("")
        if i % 20 == 0:
            out.append(f"class Holder{i}:")
            out.append(f"    value = {i}")
            out.append("    def get(self):")
            out.append("        return self.value")
            out.append("")
        i += 1
    if marked:
        out.append("# quillon end")
    return "\n".join(out) + "\n"


def _collection_case(marked):
    text = rewrite_group_markers(_module_source(marked=marked))
    tree = ast.parse(text)
    lines = split_source_lines(text)
    ours = OptionCollector(lines)
    ours.launch(tree)
    theirs = PyCollector(lines)
    theirs.launch(tree)
    assert ours.node_options.by_node == theirs.by_node
    what = "options on 10% of lines, groups" if marked else "no options"
    return Case(f"option collection, 5,000-line module ({what})",
                quillon=lambda: OptionCollector(lines).launch(tree),
                baseline=lambda: PyCollector(lines).launch(tree),
                baseline_name="same in python", repeat=15)


def _rewrite_case():
    text = _module_source() * 4
    return Case("group-marker rewrite, 1 MB with markers",
                quillon=lambda: rewrite_group_markers(text),
                baseline=lambda: "".join(
                    (f"__vd_option_group_start__({line[16:].rstrip()!r})\n" if line.startswith("# quillon begin:")
                     else "__vd_option_group_end__()\n" if line.startswith("# quillon end") else line)
                    for line in split_source_lines(text)),
                baseline_name="same in python", repeat=15)


# ---- change detection against the parse -----------------------------------------

def _detection_case():
    old = _module_source(marked=False)
    new = old.replace("    x = a + 400\n    if b is not None:\n", "    x = a + 400\n    if b:\n", 1)
    assert new != old
    from tests.code_model.trees import module_symbol
    old_symbol, new_symbol = module_symbol(old), module_symbol(new)
    found = ChangeDetector(old_symbol, new_symbol).collect()
    assert [str(c) for c in found] == ["Update app.function_400: FunctionDef[{}-{}]".format(
        found[0].node.lineno, found[0].node.end_lineno)]
    # Both trees are given: ast.parse of the new text is a yardstick of the
    # size of the work, not the same work.
    return Case("change detection, one-function edit in a 5,000-line module (ast.parse of it as a yardstick)",
                quillon=lambda: ChangeDetector(old_symbol, new_symbol).collect(),
                baseline=lambda: ast.parse(new),
                baseline_name="ast.parse", repeat=15)


CASES = [_collection_case(False), _collection_case(True), _rewrite_case(), _detection_case()]
