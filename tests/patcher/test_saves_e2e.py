"""Saves of a running program's modules, as a user makes them: each edit shows
on the program's next call like a fresh python3 run of the new text, with the
reload's lines on the console; a save that fails anywhere leaves the program
as it was, says why, and the next good save applies."""
from __future__ import annotations


import pytest

from tests.file_watcher.test_watch_e2e import SAVES
from tests.patcher.live import Live, dedent, fresh_value, fresh_values, kinds_present, shared_program


# (id, kinds needed, {file: old text}, {file: new text}, module asked, expression, console lines)
# Each row has files of its own, so the rows share one running program.
EDITS = [
    ("added_variable", (), {"a1": "X = 1\n"}, {"a1": "X = 1\nY = X + 4\n"}, "a1", "Y",
     ["Update Module: a1", "Add Variable: Y(2)"]),
    ("added_function", (), {"a2": "X = 1\n"}, {"a2": "X = 1\n\n\ndef g(n=2):\n    return X * n + 1\n"}, "a2", "g()",
     ["Add Function: g(4-5)"]),
    ("added_two_names_in_one_statement", (), {"a3": "X = 1\n"}, {"a3": "X = 1\nA, B = X + 1, X + 2\n"}, "a3",
     "(A, B)", ["Add Variable: A(2)", "Add Variable: B(2)"]),
    ("star_importer_gets_added_name", ("Imported",), {"lib5": "X = 1\n", "imp5": "from lib5 import *\n"},
     {"lib5": "X = 1\nW = 3\n"}, "imp5", "W", ["Update Module: lib5", "Update RelatedModule: imp5"]),
    ("variable_run_again", ("Variable",), {"v1": "X = 1\nY = X + 2\n"}, {"v1": "X = 1\nY = X + 3\n"}, "v1", "Y",
     ["Update Variable: Y(2)"]),
    ("list_refilled", ("List",), {"v2": "X = 1\nY = [X, 2]\n"}, {"v2": "X = 1\nY = [X, 3]\n"}, "v2", "Y",
     ["Update List: Y(2)"]),
    ("function_body", ("Function",), {"f1": "def f(a=1):\n    return a + 1\n"},
     {"f1": "def f(a=1):\n    return a * 10\n"}, "f1", "f(4)", ["Update Function: f(1-2)"]),
    ("function_held_elsewhere_runs_new_code", ("Function",),
     {"f2": "def f():\n    return 'old'\n\n\nHELD = {'f': f}\n"},
     {"f2": "def f():\n    return 'new'\n\n\nHELD = {'f': f}\n"}, "f2", "HELD['f']()", ["Update Function: f(1-2)"]),
    ("function_defaults", ("Function",), {"f3": "def f(a=1):\n    return a\n"}, {"f3": "def f(a=5):\n    return a\n"},
     "f3", "f()", ["Update Function: f(1-2)"]),
    ("decorated_function", ("Function",),
     {"f4": "def twice(fn):\n    return lambda: fn() * 2\n\n\n@twice\ndef f():\n    return 1\n"},
     {"f4": "def twice(fn):\n    return lambda: fn() * 2\n\n\ndef f():\n    return 1\n"}, "f4", "f()", []),
    ("deleted_variable", ("Variable",), {"d1": "X = 1\nZ = 3\n"}, {"d1": "X = 1\n"}, "d1", "'Z' in dir()",
     ["Delete Variable: Z(2)"]),
    ("deleted_function", ("Function",), {"d2": "X = 1\n\n\ndef g():\n    return 1\n"}, {"d2": "X = 1\n"}, "d2",
     "'g' in dir()", ["Delete Function: g(4-5)"]),
    ("variable_becomes_function", ("Variable",), {"d3": "x = 1\n"}, {"d3": "def x():\n    return 7\n"}, "d3",
     "x()", ["Delete Variable: x(1)", "Add Function: x(1-2)"]),
    ("importer_of_changed_name", ("Variable", "Imported"), {"lib6": "X = 1\n", "imp6": "from lib6 import X\n"},
     {"lib6": "X = 2\n"}, "imp6", "X", ["Update Module: lib6", "Update RelatedModule: imp6"]),
    ("star_importer_of_changed_name", ("Variable", "Imported"), {"lib7": "X = 1\n", "imp7": "from lib7 import *\n"},
     {"lib7": "X = 2\n"}, "imp7", "X", ["Update RelatedModule: imp7"]),
    ("dict_item", ("Dictionary",), {"k1": "D = {'a': 1, 'b': 2}\n"}, {"k1": "D = {'a': 1, 'b': 3}\n"}, "k1",
     "sorted(D.items())", []),
    ("dict_item_added", ("Dictionary",), {"k2": "D = {'a': 1}\n"}, {"k2": "D = {'a': 1, 'c': 4}\n"}, "k2",
     "sorted(D.items())", []),
    ("method_body", ("Class", "Method"),
     {"c1": "class K:\n    def m(self):\n        return 1\n\n\nINSTANCE = K()\n"},
     {"c1": "class K:\n    def m(self):\n        return 2\n\n\nINSTANCE = K()\n"}, "c1", "INSTANCE.m()",
     ["Update Method: K.m(2-3)"]),
    ("class_attribute", ("Class",), {"c2": "class K:\n    ATTR = 1\n"}, {"c2": "class K:\n    ATTR = 2\n"}, "c2",
     "K.ATTR", []),
    ("added_method", ("Class",), {"c3": "class K:\n    ATTR = 1\n\n\nINSTANCE = K()\n"},
     {"c3": "class K:\n    ATTR = 1\n\n    def n(self):\n        return self.ATTR + 1\n\n\nINSTANCE = K()\n"}, "c3",
     "INSTANCE.n()", []),
    ("kept_instance_sees_new_class_attribute", ("Class",),
     {"c4": "class K:\n    ATTR = 1\n\n    def get(self):\n        return self.ATTR\n\n\nI = K()\n"},
     {"c4": "class K:\n    ATTR = 5\n\n    def get(self):\n        return self.ATTR\n\n\nI = K()\n"}, "c4",
     "(I.get(), I is I)", []),
]


@pytest.fixture(scope="module")
def live(tmp_path_factory):
    files = {}
    for _, _, old, _, _, _, _ in EDITS:
        files.update({f"{name}.py": text for name, text in old.items()})
    with shared_program(tmp_path_factory, "saves", files) as running:
        yield running


@pytest.mark.parametrize("row", EDITS, ids=[r[0] for r in EDITS])
def test_an_edit_shows_on_the_next_call_like_a_fresh_run(live, row, tmp_path):
    name, kinds, old, new, module, expr, says = row
    if not kinds_present(*kinds):
        pytest.skip(f"needs the {', '.join(kinds)} kinds")
    after = {**old, **new}
    was, becomes = fresh_value(tmp_path, old, module, expr), fresh_value(tmp_path, after, module, expr)
    assert was != becomes, "the row's edit must change the answer"
    assert live.ask(module, expr) == was
    seen = len(live.run.stdout)
    for file, text in new.items():
        live.save_and_wait(f"{file}.py", text)
    assert live.ask(module, expr) == becomes
    for line in says:
        live.wait_console(line, seen)


# A save whose reload fails: (id, kinds, old text, bad text, what stderr says). The bad text also
# adds a name before the failing point, which must not stay.
FAILURES = [
    ("syntax_error", (), "X = 1\n", "X = 1\nADDED = 1\ndef broken(:\n", ["SyntaxError"]),
    ("raising_body", (), "X = 1\n", "X = 1\nADDED = 1\nBAD = 1 / 0\n", ["ZeroDivisionError", "Oops"]),
    ("system_exit", (), "import sys\nX = 1\n", "import sys\nX = 1\nADDED = 1\nBAD = sys.exit(3)\n",
     ["SystemExit: 3", "Reload failed"]),
    ("keyboard_interrupt_in_saved_code", (), "X = 1\n",
     "X = 1\nADDED = 1\ndef stop():\n    raise KeyboardInterrupt\nBAD = stop()\n", ["KeyboardInterrupt"]),
    ("raising_variable_update", ("Variable",), "X = 1\nADDED = 0\n", "X = 1\nADDED = 1\nX = 1 / 0\n",
     ["ZeroDivisionError"]),
    ("refused_base_change", ("Class",), "class A:\n    pass\n\n\nclass K:\n    pass\n\n\nADDED = 0\n",
     "class A:\n    pass\n\n\nclass K(A):\n    pass\n\n\nADDED = 1\n", ['Changed base class for class "bad_refused_base_change.K"']),
]


@pytest.mark.parametrize("row", FAILURES, ids=[r[0] for r in FAILURES])
def test_a_failed_save_leaves_the_program_as_it_was_and_the_next_good_save_applies(live, row, tmp_path):
    name, kinds, old, bad, says = row
    if not kinds_present(*kinds):
        pytest.skip(f"needs the {', '.join(kinds)} kinds")
    module = f"bad_{name}"
    live.write(f"{module}.py", old)
    probe = "sorted(k for k in dir() if not k.startswith('__'))"
    before = live.ask(module, probe)
    assert before == fresh_value(tmp_path, {module: old}, module, probe)
    said = live.save_and_fail(f"{module}.py", bad)
    for text in says:
        assert text in said, said
    assert live.ask(module, probe) == before
    good = old + "GOOD = 42\n"
    live.save_and_wait(f"{module}.py", good)
    assert live.ask(module, probe) == fresh_value(tmp_path, {module: good}, module, probe)
    assert live.run.proc.poll() is None


@pytest.mark.parametrize("save", SAVES, ids=lambda f: f.__name__)
def test_each_way_an_editor_saves_applies_once(live, save, tmp_path):
    module = f"style_{save.__name__}"
    live.write(f"{module}.py", "X = 1\n")
    assert live.ask(module, "X") == "1"
    live.save_and_wait(f"{module}.py", "X = 1\nCOUNT = [X, 2]\n", how=save)
    live.wait_log("Watching")
    import time
    time.sleep(0.4)  # any second pass would come now
    assert live.reloads(f"{module}.py") == 1
    assert live.ask(module, "COUNT") == "[1, 2]"


def test_two_files_saved_in_one_merge_period_both_apply(live):
    live.write("pair_a.py", "X = 1\n")
    live.write("pair_b.py", "X = 1\n")
    assert live.ask("pair_a", "X") == live.ask("pair_b", "X") == "1"
    ra, rb = live.reloads("pair_a.py"), live.reloads("pair_b.py")
    live.save("pair_a.py", "X = 1\nA = 'a'\n")
    live.save("pair_b.py", "X = 1\nB = 'b'\n")
    live.wait_log(f'Hot reloaded file "{live.path("pair_a.py")}"', ra + 1)
    live.wait_log(f'Hot reloaded file "{live.path("pair_b.py")}"', rb + 1)
    assert (live.ask("pair_a", "A"), live.ask("pair_b", "B")) == ("'a'", "'b'")


def test_a_queued_broken_file_does_not_undo_a_good_save_of_another(live):
    live.write("q_lib.py", "X = 1\n")
    live.write("q_other.py", "X = 1\n")
    assert live.ask("q_lib", "X") == live.ask("q_other", "X") == "1"
    live.save_and_fail("q_other.py", "X = 1\nBAD = 1 / 0\n")
    live.save_and_wait("q_lib.py", "X = 1\nNEW = 'kept'\n")
    assert live.ask("q_lib", "NEW") == "'kept'"
    assert live.ask("q_other", "'BAD' in dir()") == "False"
    live.save_and_wait("q_other.py", "X = 1\nFIXED = True\n")
    assert live.ask("q_other", "FIXED") == "True"
    assert live.ask("q_lib", "NEW") == "'kept'"


@pytest.mark.parametrize("how", ["resolved_file", "link"])
def test_a_module_imported_through_a_linked_folder_reloads_on_a_save_of_its_file(live, how, tmp_path):
    """The watcher names the resolved file (it does not follow the link); the
    reload goes by the path the program imported."""
    real, linked = f"real_{how}", f"linked_{how}"
    live.write(f"{real}/__init__.py", "")
    live.write(f"{real}/lk.py", "X = 1\n")
    live.path(linked).symlink_to(live.path(real), target_is_directory=True)
    assert live.ask(f"{linked}.lk", "X") == "1"
    new = "X = 1\nY = X + 41\n"
    done = live.reloads(f"{linked}/lk.py")
    live.save(f"{real}/lk.py" if how == "resolved_file" else f"{linked}/lk.py", new)
    live.wait_log(f'Hot reloaded file "{live.path(linked)}/lk.py"', done + 1)
    assert live.ask(f"{linked}.lk", "Y") == fresh_values([(new, "Y")], tmp_path)[0]


WARM_SHOP = dedent("""
    RATE = {rate}


    class Shop:
        def price(self, n):
            return n * RATE + {extra}


    def total(n):
        return Shop().price(n) + len(KEPT)


    KEPT = [Shop() for _ in range({kept})]
""")

# The program's own first lines, which a save of the main module changes.
WARM_MAIN = "def main_value():\n    return {value}\n\n\n"

# Whether each module's tree came from the cache, as the running program's
# registry has it.
FROM_CACHE = ("[bool(__import__('builtins').__vd__.__vd_core__.source_modules.get_module_by_name(n).from_cache)"
              " for n in ('__main__', 'shop')]")


# What only a parse of a file or a reload needs of the symbol model.
MADE_FOR_PARSING = ("[n in vars(sys.modules['quillon.tarvine.code_model.symbol_model']) for n in ('NodeInfo', 'Function')]"
                    " + ['quillon.tarvine.code_model.options' in sys.modules]")


def test_a_warm_start_s_stores_and_reads_serve_later_saves_as_a_fresh_run(project, tmp_path):
    """Three runs sharing one cache. A cold one stores both modules. A warm
    one reads the main module's tree from the cache, which makes none of
    what a parse needs, then parses the imported module, changed since,
    storing it as its first write; a save of each then reloads as a fresh
    python3 run of the new text answers. A third run reads
    both trees, the one that warm run stored included, and a save reloads."""
    project.env["HOME"] = str(tmp_path / "home")
    (tmp_path / "home").mkdir()
    asks = ["total(3)", "KEPT[0].price(2)", "len(KEPT)"]
    texts = [WARM_SHOP.format(rate=r, extra=e, kept=k) for r, e, k in ((2, 0, 1), (5, 1, 2), (7, 3, 3))]

    def expect(text):
        return fresh_values([(text, a) for a in asks], tmp_path)

    def run(shop):
        # One log for the three runs: the settings, which the cache's record
        # holds, stay the same.
        (project.root / "stop").unlink(missing_ok=True)
        return Live(project, tmp_path).start({"shop.py": shop}, first_line=WARM_MAIN.format(value=1))

    cold = run(texts[0])
    try:
        assert [cold.ask("shop", a) for a in asks] == expect(texts[0])
        assert cold.ask("__main__", FROM_CACHE) == "[False, False]"
    finally:
        cold.stop()

    warm = run(texts[1])
    try:
        # With the main module's tree read from the cache and nothing parsed
        # yet, the node records and the other symbol kinds are not made, nor
        # are the comment options loaded; the saves below need them.
        assert warm.ask("__main__", MADE_FOR_PARSING) == "[False, False, False]"
        assert [warm.ask("shop", a) for a in asks] == expect(texts[1])
        assert warm.ask("__main__", MADE_FOR_PARSING) == "[True, True, True]"
        assert warm.ask("__main__", FROM_CACHE) == "[True, False]"
        main_text = warm.path("app.py").read_text().replace("return 1", "return 2", 1)
        warm.save_and_wait("app.py", main_text)
        assert warm.ask("__main__", "main_value()") == "2"
        warm.save_and_wait("shop.py", texts[2])
        assert [warm.ask("shop", a) for a in asks] == expect(texts[2])
    finally:
        warm.stop()

    again = run(texts[1])
    try:
        assert [again.ask("shop", a) for a in asks] == expect(texts[1])
        assert again.ask("__main__", FROM_CACHE) == "[True, True]"
        again.save_and_wait("shop.py", texts[0])
        assert [again.ask("shop", a) for a in asks] == expect(texts[0])
    finally:
        again.stop()
