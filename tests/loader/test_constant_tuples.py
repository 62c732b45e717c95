"""The constant tuples of a watched module's code, compiled afresh or read
from the code cache, are left untracked by the collector where they hold
nothing it tracks (as the collector leaves them itself once it has met
them), so that no full collection, the ones at exit included, walks them
again; a constant tuple that holds a tracked object stays tracked. The
program itself runs as under python3."""
from __future__ import annotations

import pytest

from tests.loader.conftest import plain

MODULE = '''
def atomic(x, y=1, z="two", w=(3, (4.0, None))):
    return x + y


def nested():
    def inner(a=(5, 6)):
        return a
    return inner


class Kept:
    def method(self, v):
        # A set literal tested against: a frozenset among the constants.
        return v in {1, 2, 3}
'''

MAIN = '''
import gc
import mod

inner = mod.nested()
print("VALUES", mod.atomic(1), inner(), mod.Kept().method(2))
print("TRACKED",
      gc.is_tracked(mod.atomic.__defaults__), gc.is_tracked(mod.atomic.__defaults__[2]),
      gc.is_tracked(inner.__defaults__), gc.is_tracked(mod.atomic.__code__.co_consts),
      gc.is_tracked(mod.Kept.method.__code__.co_consts))
'''


def line(text: str, word: str) -> list:
    found = next((l for l in plain(text).splitlines() if l.startswith(word + " ")), None)
    assert found, text
    return found.split()[1:]


@pytest.mark.parametrize("run", ["cold", "warm"])
def test_constant_tuples_of_atomic_values_are_untracked_and_the_rest_kept(project, side_by_side, run):
    project.write("mod.py", MODULE)
    project.write("main.py", MAIN)
    if run == "warm":
        side_by_side("main.py")
    python, quillon = side_by_side("main.py")
    assert python.returncode == quillon.returncode == 0, quillon.stderr
    assert line(quillon.stdout, "VALUES") == line(python.stdout, "VALUES")
    # The defaults, a tuple among them and a nested function's, and a code's
    # constants untracked; the constants holding a frozenset tracked.
    assert line(quillon.stdout, "TRACKED") == ["False", "False", "False", "False", "True"]
