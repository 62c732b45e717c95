"""A statement that binds several names runs once per save, however many of
its names the save changed: its side effects happen as often as in a fresh
python3 run of the saved text, every changed name is updated and told on
the console, and a failed save gives every name back its value."""
from __future__ import annotations

import ast
import re

import pytest

from tests.patcher.live import fresh_values, shared_program

# `f` records each call and gives a list (a list object in the engine), `g`
# records and gives the number itself (a plain variable), `d` decorates a
# function by recording what it gives and returning it (a lambda stays one).
HEAD = ("CALLS = []\n\n\ndef f(v):\n    CALLS.append(v)\n    return [v]\n\n\n"
        "def g(v):\n    CALLS.append(v)\n    return v\n\n\n"
        "def d(fn):\n    CALLS.append(fn())\n    return fn\n\n\n")

# (id, the statement at start, the saved statement, the names it binds, the
# names the console tells as updated).
# After the save the names hold what a fresh run of the saved text gives
# them, and the saved statement's calls happened once: CALLS grew by what a
# fresh run appends.
SAVES = [
    ("two_lists", "a, b = f(1), f(2)\n", "a, b = f(10), f(20)\n", "a, b", "ab"),
    ("two_numbers", "a, b = g(1), g(2)\n", "a, b = g(10), g(20)\n", "a, b", "ab"),
    ("list_and_number", "a, b = f(1), g(2)\n", "a, b = f(10), g(20)\n", "a, b", "ab"),
    ("three_names", "a, b, c = f(1), g(2), f(3)\n", "a, b, c = f(10), g(20), f(30)\n", "a, b, c", "abc"),
    ("starred", "a, *b = g(1), g(2), g(3)\n", "a, *b = g(10), g(20), g(30)\n", "a, b", "a"),
    ("one_call_unpacked", "a, b = f(1) + f(2)\n", "a, b = f(10) + f(20)\n", "a, b", "ab"),
    ("chained", "a = b = f(1)\n", "a = b = f(10)\n", "a, b, a is b", "ab"),
    ("list_literals", "a, b = [g(1)], [g(2)]\n", "a, b = [g(10)], [g(20)]\n", "a, b", "ab"),
    ("tuples", "a, b = (g(1),), (g(2),)\n", "a, b = (g(10),), (g(20),)\n", "a, b", "ab"),
    ("in_a_class", "class K:\n    a, b = f(1), g(2)\n", "class K:\n    a, b = f(10), g(20)\n", "K.a, K.b", "ab"),
    ("dicts", "a, b = {'k': g(1)}, {'k': g(2)}\n", "a, b = {'k': g(10)}, {'k': g(20)}\n", "a, b", "ab"),
    ("one_grown_below", "a, b = g(1), f(2)\nb += f(0)\n", "a, b = g(10), f(20)\nb += f(0)\n", "a, b", "ab"),
    ("one_bound_again_below", "a, b = g(1), g(2)\nb = b + g(5)\n", "a, b = g(10), g(20)\nb = b + g(5)\n", "a, b", "ab"),
    ("both_bound_again_below", "a, b = f(1), g(2)\nb = b + g(4)\na = a + f(3)\n",
     "a, b = f(10), g(20)\nb = b + g(4)\na = a + f(3)\n", "a, b", "ab"),
    ("decorated_lambdas", "a, b = d(lambda: 1), d(lambda: 2)\n", "a, b = d(lambda: 10), d(lambda: 20)\n",
     "a(), b()", "ab"),
    # A lambda's default values are evaluated where it is made.
    ("lambdas", "a, b = (lambda x=g(1): x), (lambda x=g(2): x)\n",
     "a, b = (lambda x=g(10): x), (lambda x=g(20): x)\n", "a(), b()", "ab"),
    ("one_of_two_lambdas", "a, b = (lambda x=g(1): x), (lambda x=g(2): x)\n",
     "a, b = (lambda x=g(10): x), (lambda x=g(2): x)\n", "a(), b()", "a"),
    ("lambda_and_number", "a, b = (lambda: 1), g(2)\n", "a, b = (lambda: 10), g(20)\n", "a(), b", "ab"),
    ("lambda_and_list", "a, b = (lambda x=g(1): x), f(2)\n", "a, b = (lambda x=g(10): x), f(20)\n", "a(), b", "ab"),
    ("three_lambdas", "a, b, c = (lambda x=g(1): x), (lambda: 2), (lambda x=g(3): x)\n",
     "a, b, c = (lambda x=g(10): x), (lambda: 20), (lambda x=g(30): x)\n", "a(), b(), c()", "abc"),
    ("lambdas_in_a_class", "class K:\n    a, b = (lambda x=g(1): x), (lambda x=g(2): x)\n",
     "class K:\n    a, b = (lambda x=g(10): x), (lambda x=g(20): x)\n", "K.a(), K.b()", "ab"),
    ("lambda_defined_again", "a, b = (lambda x=g(1): x), (lambda x=g(2): x)\nb = lambda: 3\n",
     "a, b = (lambda x=g(10): x), (lambda x=g(20): x)\nb = lambda: 3\n", "a(), b()", "ab"),
]


@pytest.fixture(scope="module")
def live(tmp_path_factory):
    with shared_program(tmp_path_factory, "once") as running:
        yield running


def calls(live, module):
    return ast.literal_eval(live.ask(module, "CALLS"))


@pytest.mark.parametrize("row", SAVES, ids=[r[0] for r in SAVES])
def test_a_statement_whose_names_all_changed_runs_once(live, row, tmp_path):
    name, first, saved, names, told = row
    module = f"once_{name}"
    old, new = HEAD + first, HEAD + saved
    want_values, want_calls = fresh_values([(new, names), (new, "CALLS")], tmp_path)
    live.write(f"{module}.py", old)
    assert live.ask(module, names) == fresh_values([(old, names)], tmp_path)[0] != want_values
    before = calls(live, module)
    seen = len(live.run.stdout)
    live.save_and_wait(f"{module}.py", new)
    assert live.ask(module, names) == want_values
    after = calls(live, module)
    assert after[:len(before)] == before
    assert after[len(before):] == ast.literal_eval(want_calls), "the saved statement ran once, as in python3"
    # Each name the save changed has its own line.
    for n in told:
        live.wait_console(re.compile(rf"^\w+ \w+: (K\.)?{n}[(.]", re.M), seen)


def test_each_save_runs_the_statement_once_again(live, tmp_path):
    """A second and a third save of the same statement each run it once."""
    module = "once_again"
    live.write(f"{module}.py", HEAD + "a, b = f(1), g(2)\n")
    assert live.ask(module, "a, b") == "([1], 2)"
    for n in (3, 5):
        text = HEAD + f"a, b = f({n}), g({n + 1})\n"
        before = calls(live, module)
        live.save_and_wait(f"{module}.py", text)
        assert live.ask(module, "a, b") == fresh_values([(text, "a, b")], tmp_path)[0]
        assert calls(live, module)[len(before):] == [n, n + 1]


# (id, the text at start, a saved text whose reload fails, the names to
# check): python3 fails the import of the saved text; the program keeps
# every name as it was.
FAILING = [
    ("second_raises", HEAD + "a, b = f(1), g(2)\n", HEAD + "a, b = f(10), 1 / 0\n", "a, b"),
    ("later_statement_raises", HEAD + "a, b = f(1), g(2)\n", HEAD + "a, b = f(10), g(20)\nc = 1 / 0\n", "a, b"),
    ("three_then_raise", HEAD + "a, b, c = f(1), g(2), f(3)\n",
     HEAD + "a, b, c = f(10), g(20), f(30)\nCALLS.append(1 / 0)\n", "a, b, c"),
    ("deleted_pair_then_raise", HEAD + "A, B = f(1), g(2)\nX = 0\n", HEAD + "X = 0\n1 / 0\n",
     "[(n, globals().get(n)) for n in ('A', 'B')]"),
]


@pytest.mark.parametrize("row", FAILING, ids=[r[0] for r in FAILING])
def test_a_failed_save_gives_every_name_back(live, row, tmp_path):
    name, first, bad, names = row
    module = f"once_bad_{name}"
    assert fresh_values([(bad, names)], tmp_path)[0].startswith("!ZeroDivisionError"), "python3 fails the import"
    live.write(f"{module}.py", first)
    before = live.ask(module, names)
    assert before == fresh_values([(first, names)], tmp_path)[0]
    held = live.ask(module, "[id(v) for v in (%s,)]" % names) if not name.startswith("deleted") else None
    said = live.save_and_fail(f"{module}.py", bad)
    assert "ZeroDivisionError" in said, said
    assert live.ask(module, names) == before
    if held is not None:
        assert live.ask(module, "[id(v) for v in (%s,)]" % names) == held, "the very objects are back"
    # The next good save applies, its statement once.
    good = first.replace("(1)", "(7)")
    calls_before = calls(live, module)
    live.save_and_wait(f"{module}.py", good)
    assert live.ask(module, names) == fresh_values([(good, names)], tmp_path)[0]
    grown = calls(live, module)[len(calls_before):]
    if first != good:
        assert grown == ast.literal_eval(fresh_values([(good, "CALLS")], tmp_path)[0])
