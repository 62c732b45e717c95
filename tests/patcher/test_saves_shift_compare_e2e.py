"""Definitions that move (lines added above them) and are edited in the
same save on one line of theirs: a class header, the last line of a value
spread over lines, a line in the middle of a class. The edit must reach the program as
a fresh python3 run of the saved text shows it; the definitions that only
moved keep their objects."""
from __future__ import annotations

import pytest

from tests.patcher.live import fresh_values, shared_program

BODY = '''class K:
    """Doc."""
    A = 1
    B = 2


class B1:
    X = "b1"


class B2:
    X = "b2"


class C(B1):
    def m(self):
        return self.X


V = [1,
     2]


class D: Z = 1


class Same:
    Y = 1
'''

EXPR = "[K.A, K.B, C().m(), V, D.Z, Same.Y]"

# The texts saved one after the other, each with more lines at the top
# and one more edit.
STEPS = [
    ("class_header", "# one\n", lambda t: t.replace("class D: Z = 1", "class D: Z = 2")),
    ("last_line_of_a_value", "# two\n", lambda t: t.replace("     2]", "     3]")),
    ("middle_of_a_class", "# three\n", lambda t: t.replace("    A = 1", "    A = 10")),
    ("only_moved", "# four\n", lambda t: t),
]


@pytest.fixture(scope="module")
def live(tmp_path_factory):
    with shared_program(tmp_path_factory, "shift_compare", {"moving.py": BODY}) as running:
        assert running.ask("moving", "D.Z") == "1"
        yield running


def test_an_edit_on_a_moved_definitions_own_line_reaches_the_program(live, tmp_path):
    first_same = live.ask("moving", "id(Same)")
    text = BODY
    for name, top, edit in STEPS:
        text = top + edit(text)
        want = fresh_values([(text, EXPR)], tmp_path)[0]
        live.save_and_wait("moving.py", text)
        assert live.ask("moving", EXPR) == want, name
        # The class that only ever moved is the one the program made first.
        assert live.ask("moving", "id(Same)") == first_same, name
    assert live.failures() == 0
