"""The rewrite passes: object creation under the object-tracker pass against
the same class compiled plainly, and the source passes over a 5,000-line
module against plain parse and compile of the same text."""
from __future__ import annotations

import ast
import os
import sys

from bench.harness import Case, use_stage

use_stage()

import quillon.tarvine.builtin_hooks  # noqa: E402,F401 - builtins.__vd__
from quillon.fast.code_model import source  # noqa: E402

from bench.bench_symbols import TEXT  # noqa: E402

CLASS = """
class Point:
    def __init__(self):
        self.x = 0
        self.y = 0
"""


def _load(tracked: bool):
    tree = ast.parse(CLASS, "point.py")
    if tracked:
        source.ObjectTrackerTransformer().visit(tree)
    namespace: dict = {}
    exec(compile(tree, "point.py", "exec"), namespace)
    return namespace["Point"]


TRACKED, PLAIN = _load(True), _load(False)
_kept: list = []


def _create(cls):
    def run():
        cls()
        cls()
        cls()
        cls()
        cls()
        cls()
        cls()
        cls()
        cls()
        cls()
    return run


def _kept_a_while(cls):
    # Instances that live a while, so that ids are not simply reused and the
    # registry fills with dead references until it sweeps them.
    def run():
        _kept.extend(cls() for _ in range(10))
        if len(_kept) >= 5000:
            _kept.clear()
    return run


def _source_passes():
    tree = ast.parse(TEXT)
    source.SuperFixer().visit(tree)
    source.ObjectTrackerTransformer().visit(tree)
    source.HandledExceptionsTransformer().visit(tree)
    compile(tree, "big.py", "exec")


def _plain_compile():
    compile(ast.parse(TEXT), "big.py", "exec")


CASES = [
    Case("object creation (__init__, 10 per call), tracked vs plain", _create(TRACKED), _create(PLAIN),
         baseline_name="plain class", inner=20000, repeat=15),
    Case("object creation kept in batches of 5000, tracked vs plain", _kept_a_while(TRACKED), _kept_a_while(PLAIN),
         baseline_name="plain class", inner=20000, repeat=15),
    Case("source passes + compile, 5,000-line module", _source_passes, _plain_compile,
         baseline_name="parse+compile", repeat=10),
]
