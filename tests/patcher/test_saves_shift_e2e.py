"""Lines added or removed near the top of a module move every definition
below: after the save, the live functions' code, a traceback through them
and a frame's line give the lines a fresh python3 run of the saved text
gives, for a function, a method, a nested function made before the save,
a lambda and a decorated function."""
from __future__ import annotations

import pytest

from tests.patcher.live import fresh_values, shared_program

BODY = '''import functools
import sys
import traceback


def boom():
    x = 1
    raise ValueError(x)


def traceback_lines():
    try:
        boom()
    except ValueError as e:
        return [f.lineno for f in traceback.extract_tb(e.__traceback__)]


def where():
    return sys._getframe().f_lineno


class K:
    def m(self):
        return sys._getframe().f_lineno


def outer():
    def inner():
        return sys._getframe().f_lineno
    return inner


made = outer()
lam = lambda: sys._getframe().f_lineno


@functools.lru_cache(maxsize=None)
def cached():
    return sys._getframe().f_lineno
'''

CHECKS = [
    "traceback_lines()",
    "where()",
    "K().m()",
    "made()",
    "lam()",
    "cached.__wrapped__()",
    "[f.__code__.co_firstlineno for f in (boom, where, K.m, outer, made, lam, cached.__wrapped__)]",
    "[c.co_firstlineno for c in outer.__code__.co_consts if hasattr(c, 'co_code')]",
]

# The texts saved one after the other: lines added at the top, more, some
# taken away again, and every definition back where it started.
SAVES = [
    ("one_line_added", "# a comment\n" + BODY),
    ("three_lines_added", "# a comment\n\n\nX = 1\n" + BODY),
    ("two_taken_away", "# a comment\nX = 1\n" + BODY),
    ("back_at_the_start", BODY),
]


@pytest.fixture(scope="module")
def live(tmp_path_factory):
    with shared_program(tmp_path_factory, "shift", {"shifted.py": BODY}) as running:
        assert running.ask("shifted", "where()") == "19"
        yield running


def test_moved_definitions_have_the_lines_of_the_saved_text(live, tmp_path):
    expr = "[" + ", ".join(CHECKS) + "]"
    for name, text in SAVES:
        want = fresh_values([(text, expr)], tmp_path)[0]
        live.save_and_wait("shifted.py", text)
        assert live.ask("shifted", expr) == want, name
    assert live.failures() == 0
