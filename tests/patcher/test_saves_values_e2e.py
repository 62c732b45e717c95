"""Saves that change values: names, tuples, lists and dicts, the modules that
imported them, and saves that fail part way. Each answer of the running
program is the answer of a fresh python3 run of the text on disk."""
from __future__ import annotations

import time

import pytest

from tests.patcher.live import dedent, fresh_value, fresh_values, shared_program

NAMED = "from collections import namedtuple\nP = namedtuple('P', 'x y')\n"

# (id, {file: old text}, {file: new text}, module asked, expression). Each row
# has files of its own, so the rows share one running program.
EDITS = [
    # Importers see what the imported module now holds.
    ("tuple_imported_by_name", {"t1": "SIZES = (1, 2)\n", "t1i": "from t1 import SIZES\n"},
     {"t1": "SIZES = (1, 2, 3)\n"}, "t1i", "SIZES"),
    ("tuple_star_imported", {"t2": "SIZES = (1, 2)\n", "t2i": "from t2 import *\n"},
     {"t2": "SIZES = (1, 2, 3)\n"}, "t2i", "SIZES"),
    ("named_tuple_imported", {"t3": NAMED + "ORIGIN = P(0, 0)\n", "t3i": "from t3 import ORIGIN\n"},
     {"t3": NAMED + "ORIGIN = P(1, 0)\n"}, "t3i", "ORIGIN"),
    ("variable_imported_by_name", {"t4": "Y = 1\n", "t4i": "from t4 import Y\n"}, {"t4": "Y = 2\n"}, "t4i", "Y"),
    ("list_rebound_to_a_number", {"t5": "L = [1, 2]\n", "t5i": "from t5 import L\n"}, {"t5": "L = 5\n"}, "t5i", "L"),
    ("list_rebound_to_a_number_star", {"t6": "L = [1, 2]\n", "t6i": "from t6 import *\n"}, {"t6": "L = 5\n"},
     "t6i", "L"),
    ("name_becomes_a_function", {"t7": "x = 1\n", "t7i": "from t7 import x\n"},
     {"t7": "def x():\n    return 7\n"}, "t7i", "x() if callable(x) else x"),
    ("name_becomes_a_function_star", {"t8": "x = 1\n", "t8i": "from t8 import *\n"},
     {"t8": "def x():\n    return 7\n"}, "t8i", "x() if callable(x) else x"),
    ("name_dropped_from_all", {"t9": "__all__ = ['A', 'B']\nA = 1\nB = 2\n", "t9i": "from t9 import *\n"},
     {"t9": "__all__ = ['A']\nA = 1\nB = 2\n"}, "t9i", "sorted(k for k in dir() if not k.startswith('__'))"),
    ("deleted_name_star", {"t10": "A = 1\nB = 2\n", "t10i": "from t10 import *\n"}, {"t10": "A = 1\n"},
     "t10i", "sorted(k for k in dir() if not k.startswith('__'))"),
    ("tuple_rebound_to_a_list", {"t11": "T = (1, 2)\n", "t11i": "from t11 import T\n"}, {"t11": "T = [1, 2]\n"},
     "t11i", "T"),
    # Dicts hold what the new text gives.
    ("nested_dict_becomes_a_number", {"k1": "D = {'a': {'x': 1}}\n"}, {"k1": "D = {'a': 5}\n"}, "k1", "D"),
    ("number_becomes_a_nested_dict", {"k2": "D = {'a': 5}\n"}, {"k2": "D = {'a': {'x': 1}}\n"}, "k2", "D"),
    ("duplicate_key_later_entry_edited", {"k3": "D = {'a': 1, 'a': 2}\n"}, {"k3": "D = {'a': 1, 'a': 3}\n"},
     "k3", "D"),
    ("nested_entry_reads_module_name", {"k5": "x = 5\nD = {'x': 1, 'inner': {'k': x}}\n"},
     {"k5": "x = 5\nD = {'x': 1, 'inner': {'k': x + 1}}\n"}, "k5", "D"),
    ("unpacked_entries_removed", {"k6": "BASE = {'a': 1}\nD = {**BASE, 'b': 1}\n"}, {"k6": "BASE = {'a': 1}\nD = {'b': 2}\n"},
     "k6", "D"),
    ("entry_removed_keeps_order", {"k7": "D = {'a': 1, 'b': 2, 'c': 3}\n"}, {"k7": "D = {'a': 1, 'c': 4}\n"},
     "k7", "list(D.items())"),
    ("float_entry_becomes_int", {"k8": "D = {'r': 1.0}\n"}, {"k8": "D = {'r': 1}\n"}, "k8", "repr(D['r'])"),
    # A value equal to the old one but of another type is the new one.
    ("float_becomes_int", {"r1": "RATE = 1.0\n"}, {"r1": "RATE = 1\n"}, "r1", "(RATE, list(range(RATE)))"),
    ("int_becomes_bool", {"r2": "LIMIT = 0\n"}, {"r2": "LIMIT = False\n"}, "r2", "LIMIT"),
    ("int_becomes_bool_imported", {"r3": "LIMIT = 0\n", "r3i": "from r3 import LIMIT\n"}, {"r3": "LIMIT = False\n"},
     "r3i", "LIMIT"),
    ("equal_tuple_of_other_type", {"r4": "T = (1, 2)\n"}, {"r4": "T = (1.0, 2)\n"}, "r4", "T"),
]


@pytest.fixture(scope="module")
def live(tmp_path_factory):
    files = {}
    for _, old, _, _, _ in EDITS:
        files.update({f"{name}.py": text for name, text in old.items()})
    with shared_program(tmp_path_factory, "values", files) as running:
        yield running


@pytest.mark.parametrize("row", EDITS, ids=[r[0] for r in EDITS])
def test_a_changed_value_shows_like_a_fresh_run(live, row, tmp_path):
    name, old, new, module, expr = row
    after = {**old, **new}
    was, becomes = fresh_value(tmp_path, old, module, expr), fresh_value(tmp_path, after, module, expr)
    assert was != becomes, "the row's edit must change the answer"
    assert live.ask(module, expr) == was
    for file, text in new.items():
        live.save_and_wait(f"{file}.py", text)
    assert live.ask(module, expr) == becomes


# A save that fails after changing values: (id, old text, bad text, expression).
# The program is left as a fresh run of the old text would have it.
FAILURES = [
    ("dict_entries_rolled_back_in_order", "D = {'a': 1, 'b': [1]}\n", "D = {'a': 2, 'b': [2]}\nBAD = 1 / 0\n",
     "list(D.items())"),
    ("dict_run_again_rolled_back_in_order", "BASE = {}\nD = {**BASE, 'a': 1, 'b': [1]}\n",
     "BASE = {}\nD = {**BASE, 'b': [2]}\nBAD = 1 / 0\n", "list(D.items())"),
    ("dict_entry_added_rolled_back", "D = {'a': 1}\n", "D = {'a': 1, 'z': 0}\nBAD = 1 / 0\n", "list(D.items())"),
    ("name_popped_by_a_statement", "TMP = 1\nZ = 0\n", "TMP = 1\nZ = globals().pop('TMP')\nBAD = 1 / 0\n",
     "(TMP, Z)"),
    ("name_popped_by_a_list", "TMP = 1\nZ = [0]\n", "TMP = 1\nZ = [globals().pop('TMP')]\nBAD = 1 / 0\n",
     "(TMP, Z)"),
    ("name_popped_by_a_tuple", "TMP = 1\nZ = (0,)\n", "TMP = 1\nZ = (globals().pop('TMP'),)\nBAD = 1 / 0\n",
     "(TMP, Z)"),
    ("name_popped_by_a_dict", "TMP = 1\nZ = {'k': 0}\n", "TMP = 1\nZ = {'k': globals().pop('TMP')}\nBAD = 1 / 0\n",
     "(TMP, Z)"),
    ("name_popped_by_a_failing_statement", "TMP = 1\nZ = [0]\n",
     "TMP = 1\nZ = [globals().pop('TMP'), 1 / 0]\n", "(TMP, Z)"),
    ("annotations_restored", "X: int = 1\n", "X: int = 1\nY: str = 'a'\nBAD = 1 / 0\n", "__annotations__"),
    ("annotation_changed_restored", "X: int = 1\n", "X: float = 2.0\nBAD = 1 / 0\n", "(X, __annotations__)"),
    ("list_refill_rolled_back", "L = [1, 2]\nHELD = L\n", "L = [3]\nHELD = L\nBAD = 1 / 0\n", "(L, HELD is L)"),
    ("tuple_rolled_back", "T = (1, 2)\n", "T = (1, 2, 3)\nBAD = 1 / 0\n", "T"),
]


@pytest.mark.parametrize("row", FAILURES, ids=[r[0] for r in FAILURES])
def test_a_failed_save_leaves_the_values_as_they_were(live, row, tmp_path):
    name, old, bad, expr = row
    module = f"bad_{name}"
    live.write(f"{module}.py", old)
    before = live.ask(module, expr)
    assert before == fresh_value(tmp_path, {module: old}, module, expr)
    said = live.save_and_fail(f"{module}.py", bad)
    assert "ZeroDivisionError" in said, said
    assert live.ask(module, expr) == before
    good = bad.replace("BAD = 1 / 0\n", "") if "BAD =" in bad else old + "GOOD = 1\n"
    live.save_and_wait(f"{module}.py", good)
    assert live.ask(module, expr) == fresh_value(tmp_path, {module: good}, module, expr)


MORE = "LIMIT = {limit}\n\n\ndef zip_offset():\n    return 'zip'\n\n\ndef other():\n    return {other!r}\n"


@pytest.mark.parametrize("edit, changed", [({"other": "b"}, None), ({"limit": 2}, "LIMIT")])
def test_a_package_s_star_import_names_only_what_changed(live, edit, changed, tmp_path):
    package = f"zp_{changed or 'none'}"
    first = MORE.format(limit=1, other="a")
    live.write(f"{package}/__init__.py", "from .more import *\n")
    live.write(f"{package}/more.py", first)
    assert live.ask(package, "(LIMIT, other())") == "(1, 'a')"
    new = MORE.format(**{"limit": 1, "other": "a", **edit})
    seen = len(live.run.stdout)
    live.save_and_wait(f"{package}/more.py", new)
    assert live.ask(package, "(LIMIT, other())") == fresh_values([(new, "(LIMIT, other())")], tmp_path)[0]
    console = live.run.stdout[seen:]
    assert "Update Imported: zip_offset" not in console, console
    assert "Update Imported: other" not in console, console
    if changed:
        assert f"Update Imported: {changed}(1)" in console, console


HOOKED = dedent("""
    CALLS = []


    def after(actions):  # quillon: after_reload
        CALLS.append([str(a) for a in actions])


    X = {x}
""")


def test_an_after_reload_hook_runs_with_the_save_s_actions(live, tmp_path):
    live.write("hooked.py", HOOKED.format(x=1))
    assert live.ask("hooked", "(X, CALLS)") == "(1, [])"
    new = HOOKED.format(x=2)
    live.save_and_wait("hooked.py", new)
    assert live.ask("hooked", "X") == fresh_values([(new, "X")], tmp_path)[0]
    deadline = time.monotonic() + 10
    while live.ask("hooked", "len(CALLS)") == "0" and time.monotonic() < deadline:
        time.sleep(0.02)
    assert live.ask("hooked", "CALLS") == "[['Update Variable: hooked.X']]"


def test_an_importer_that_cannot_follow_fails_the_save_and_every_importer_goes_back(live, tmp_path):
    """`B` is removed while a module still imports it by name: as python3
    would fail that import, the save fails, and the module that took the new
    `A` meanwhile has the old one again."""
    live.write("fl_lib.py", "A = (1,)\nB = 2\n")
    live.write("fl_one.py", "from fl_lib import A\n")
    live.write("fl_two.py", "from fl_lib import A, B\n")
    assert (live.ask("fl_one", "A"), live.ask("fl_two", "(A, B)")) == ("(1,)", "((1,), 2)")
    new = {"fl_lib": "A = (1, 2)\n", "fl_two": "from fl_lib import A, B\n"}
    assert fresh_values([(new["fl_two"], "A")], tmp_path, {"fl_lib": new["fl_lib"]})[0].startswith("!ImportError")
    said = live.save_and_fail("fl_lib.py", new["fl_lib"])
    assert "ImportError" in said, said
    assert (live.ask("fl_one", "A"), live.ask("fl_two", "(A, B)"), live.ask("fl_lib", "(A, B)")) == \
        ("(1,)", "((1,), 2)", "((1,), 2)")
