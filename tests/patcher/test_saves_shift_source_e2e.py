"""Lines added or taken away at the top of a module move every definition
below without changing one: after each save, the source that `inspect`
finds for a moved function (a module function, a method, a nested function
made before the save, a decorated one) is the saved text's, at the line
where the saved text has it, and a traceback through a moved function names
the line a fresh python3 run of the saved text names."""
from __future__ import annotations

import pytest

from tests.patcher.live import fresh_values, shared_program

BODY = '''import functools
import inspect
import traceback


def boom():
    x = 1
    raise ValueError(x)


def caught():
    try:
        boom()
    except ValueError as e:
        return traceback.extract_tb(e.__traceback__)[-1].lineno


class K:
    def m(self):
        return 1


def outer():
    def inner():
        return 2
    return inner


made = outer()


@functools.lru_cache(maxsize=None)
def cached():
    return 3


def source(f):
    lines, start = inspect.getsourcelines(f)
    return [start, lines[0].strip(), len(lines)]
'''

# What inspect is asked for, with the first line of each definition (its
# first decorator's for a decorated one) and its length in lines.
SOURCES = [
    ("boom", "def boom():", 3),
    ("K.m", "def m(self):", 2),
    ("made", "def inner():", 2),
    ("cached.__wrapped__", "@functools.lru_cache(maxsize=None)", 3),
]

SAVES = [
    ("one_line_added", "# a comment\n" + BODY),
    ("five_lines_added", "# a comment\n\n\nX = 1\nY = 2\n" + BODY),
    ("three_taken_away", "# a comment\nY = 2\n" + BODY),
    ("back_at_the_start", BODY),
]


def expected_sources(text: str) -> list:
    lines = [line.strip() for line in text.splitlines()]
    return [[lines.index(first) + 1, first, length] for _, first, length in SOURCES]


@pytest.fixture(scope="module")
def live(tmp_path_factory):
    with shared_program(tmp_path_factory, "shift_source", {"moved.py": BODY}) as running:
        assert running.ask("moved", "caught()") == "8"
        yield running


def test_inspect_and_tracebacks_see_the_saved_lines_of_moved_definitions(live, tmp_path):
    sources = "[" + ", ".join(f"source({expr})" for expr, _, _ in SOURCES) + "]"
    for name, text in SAVES:
        want_caught = fresh_values([(text, "caught()")], tmp_path)[0]
        live.save_and_wait("moved.py", text)
        assert live.ask("moved", "caught()") == want_caught, name
        assert live.ask("moved", sources) == repr(expected_sources(text)), name
        # The traceback's line is the raise, two lines into boom as inspect has it.
        assert int(want_caught) == expected_sources(text)[0][0] + 2
    assert live.failures() == 0
