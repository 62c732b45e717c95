"""Saves of statements that bind several names, that bind none, and names
bound again further down: after each save the running program answers as a
fresh python3 run of the saved text, or the console says what was not
reloaded and why."""
from __future__ import annotations


import pytest

from tests.patcher.live import fresh_values, shared_program

LIB = {"st_lib": "X = 1\nY = 2\n"}

# (id, first text, [saved texts, in order], expression). After each save the
# live answer equals a fresh python3 run of that save's text.
SAVES = [
    # Several names bound by one statement: the edit of one of them, of both,
    # or the statement's removal reaches every name.
    ("first_of_two_lists", "a, b = [1], [2]\n", ["a, b = [10], [2]\n"], "(a, b)"),
    ("second_of_two_lists", "a, b = [1], [2]\n", ["a, b = [1], [20]\n"], "(a, b)"),
    ("both_values", "a, b = 1, 2\n", ["a, b = 3, 4\n"], "(a, b)"),
    ("chained_targets", "a = b = [1]\n", ["a = b = [2]\n"], "(a, b, a is b)"),
    ("first_of_two_lambdas", "f, g = lambda: 'f1', lambda: 'g1'\n", ["f, g = lambda: 'f2', lambda: 'g1'\n"],
     "(f(), g())"),
    ("deleted_pair", "X = 0\nA, B = 1, 2\n", ["X = 0\n"], "[n for n in ('A', 'B') if n in globals()]"),
    ("removed_star_import", "from st_lib import *\nZ = 1\n", ["Z = 1\n"],
     "[n for n in ('X', 'Y', 'Z') if n in globals()]"),
    ("removed_import_of_two", "from st_lib import X, Y\nZ = 1\n", ["Z = 1\n"],
     "[n for n in ('X', 'Y', 'Z') if n in globals()]"),
    # New statements that bind no name run once, in file order; a later save
    # that does not touch them does not run them again.
    ("new_append", "LOG = []\n", ["LOG = []\nLOG.append(1)\n", "LOG = []\nLOG.append(1)\nY = 2\n"], "LOG"),
    ("new_call_in_order", "LOG = []\n\n\ndef register(h):\n    LOG.append(h.__name__)\n    return h\n",
     ["LOG = []\n\n\ndef register(h):\n    LOG.append(h.__name__)\n    return h\n\n\n"
      "def handler():\n    pass\n\n\nregister(handler)\nLOG.append(len(LOG))\n"], "LOG"),
    ("new_del_in_class", "class K:\n    A = 1\n    B = 2\n", ["class K:\n    A = 1\n    B = 2\n    del B\n"],
     "(K.A, hasattr(K, 'B'))"),
    ("new_call_in_class", "LOG = []\n\n\nclass K:\n    A = 1\n",
     ["LOG = []\n\n\nclass K:\n    A = 1\n    LOG.append(A)\n"], "LOG"),
    ("new_del_at_module_level", "A = 1\nB = 2\n", ["A = 1\nB = 2\ndel B\n"], "[n for n in ('A', 'B') if n in globals()]"),
    # A name bound again further down keeps the later binding.
    ("lambda_defined_twice", "f = lambda: 1\nf = lambda: 2\n", ["f = lambda: 1\nf = lambda: 3\n"], "f()"),
    ("augmented_after_edit", "X = 1\nX += 1\n", ["X = 5\nX += 1\n"], "X"),
]


@pytest.fixture(scope="module")
def live(tmp_path_factory):
    files = {f"{name}.py": text for name, text in LIB.items()}
    files.update({f"st_{row[0]}.py": row[1] for row in SAVES})
    with shared_program(tmp_path_factory, "statements", files) as running:
        yield running


@pytest.mark.parametrize("row", SAVES, ids=[r[0] for r in SAVES])
def test_each_save_answers_like_a_fresh_run(live, row, tmp_path):
    name, first, saves, expr = row
    module = f"st_{name}"
    texts = [first] + saves
    want = fresh_values([(t, expr) for t in texts], tmp_path, LIB)
    assert want[0] != want[1], "the row's first save must change the answer"
    assert live.ask(module, expr) == want[0]
    for text, value in zip(saves, want[1:]):
        live.save_and_wait(f"{module}.py", text)
        assert live.ask(module, expr) == value, text


def test_a_new_print_runs_once_and_unchanged_statements_do_not_run_again(live):
    module = "st_printer"
    live.write(f"{module}.py", "X = 1\n")
    assert live.ask(module, "X") == "1"
    live.save_and_wait(f"{module}.py", "X = 1\nprint('printed-by-the-save', X)\n")
    live.save_and_wait(f"{module}.py", "X = 1\nprint('printed-by-the-save', X)\nY = 2\n")
    assert live.ask(module, "Y") == "2"
    assert live.run.stdout.count("printed-by-the-save 1") == 1, live.run.stdout
    # A changed statement runs again, once.
    live.save_and_wait(f"{module}.py", "X = 1\nprint('printed-by-the-save', X + 1)\nY = 2\n")
    assert live.ask(module, "Y") == "2"
    assert live.run.stdout.count("printed-by-the-save 2") == 1, live.run.stdout
    assert live.run.stdout.count("printed-by-the-save 1") == 1, live.run.stdout


# (id, first text, saved text, what the console says): a new statement that
# fails fails the reload like python3's import, and nothing of the save stays.
FAILING = [
    ("division", "X = 1\n", "X = 1\nADDED = 1\n1 / 0\n", ["ZeroDivisionError"]),
    ("exit", "import sys\nX = 1\n", "import sys\nX = 1\nADDED = 1\nsys.exit(3)\n", ["SystemExit: 3"]),
    ("in_class", "class K:\n    A = 1\n", "class K:\n    A = 1\n    ADDED = 1\n    A / 0\n", ["ZeroDivisionError"]),
]


@pytest.mark.parametrize("row", FAILING, ids=[r[0] for r in FAILING])
def test_a_new_failing_statement_fails_the_reload_and_leaves_the_program_as_it_was(live, row, tmp_path):
    name, first, bad, says = row
    module = f"st_bad_{name}"
    live.write(f"{module}.py", first)
    probe = "sorted(k for k in dir() if not k.startswith('__')) + sorted(vars(K)) if 'K' in dir() else sorted(k for k in dir() if not k.startswith('__'))"
    before = live.ask(module, probe)
    assert before == fresh_values([(first, probe)], tmp_path)[0]
    assert fresh_values([(bad, probe)], tmp_path)[0].startswith("!"), "python3 fails the import"
    said = live.save_and_fail(f"{module}.py", bad)
    for text in says:
        assert text in said, said
    assert live.ask(module, probe) == before
    good = first + "GOOD = 42\n"
    live.save_and_wait(f"{module}.py", good)
    assert live.ask(module, probe) == fresh_values([(good, probe)], tmp_path)[0]
    assert live.run.proc.poll() is None


# (id, first text, saved text, expression, what the console says): edits a
# reload does not run, told on the console; the program keeps its value.
NOT_RELOADED = [
    ("main_block", "X = 1\n", "X = 1\nif __name__ == '__main__':\n    X = 2\n", "X",
     ["NotReloaded Module: st_nr_main_block(2-3): the new `if` block is the module's own code"]),
    ("name_bound_again_in_a_block", "X = 1\nif True:\n    X = 2\n", "X = 5\nif True:\n    X = 2\n", "X",
     ["NotReloaded Variable: X(1): the `if` block further down binds this name again"]),
    ("method_in_a_class_block",
     "class K:\n    if True:\n        def m(self):\n            return 1\n",
     "class K:\n    if True:\n        def m(self):\n            return 2\n", "K().m()",
     ["NotReloaded Class: K(2-4): the `if` block changed; the module's own code runs only when the module is "
      "imported, so restart the program to run it"]),
]


@pytest.mark.parametrize("row", NOT_RELOADED, ids=[r[0] for r in NOT_RELOADED])
def test_an_edit_that_is_not_reloaded_is_told(live, row, tmp_path):
    name, first, new, expr, says = row
    module = f"st_nr_{name}"
    live.write(f"{module}.py", first)
    want_new = fresh_values([(new, expr)], tmp_path)[0]
    before = live.ask(module, expr)
    seen = len(live.run.stdout)
    live.save_and_wait(f"{module}.py", new)
    now = live.ask(module, expr)
    for text in says:
        live.wait_console(text, seen)
    assert now in (want_new, before)
