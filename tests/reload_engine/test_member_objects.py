"""The function and value kinds of the reload engine on live modules: a
changed function keeps its identity and every holder calls the new body;
what cannot be put in place is refused with nothing changed; values change
in place where they can; every action rolls back by identity. The driver
(member_checks.py) runs under `quillon run`, plainly and under the
debugger's instrumentation, and prints one report."""
from __future__ import annotations

import dataclasses
import inspect
import json
import subprocess
import sys
from pathlib import Path

import pytest

from quillon.tarvine.code_model import change_detection as cd
from quillon.tarvine.reload_engine import member_objects as mo
from quillon.tarvine.reload_engine import reload_objects as ro
from tests.reload_engine.drivers import run_driver

ROOT = Path(__file__).resolve().parents[2]

MOD = '''\
import asyncio
import functools
import os
from json import dumps

__all__ = ["handler"]
TIMEOUT = 5
ITEMS = [1, 2]
PAIR = (1, 2)
OTHER = (1, 2)
CONFIG = {
    "a": 1,
    "gone": 0,
    "nested": {"c": 2},
}
RAN = []


def handler(x):
    return x + 1


class Holder:
    cb = staticmethod(handler)

    def run(self, x):
        return handler(x)


BOUND = Holder().run
CALLBACKS = [handler]


def deco(f):
    @functools.wraps(f)
    def wrapper(*args, **kwargs):
        return f(*args, **kwargs)
    return wrapper


@deco
def decorated(x):
    return x * 2


def make_adder(n):
    k = 0
    def add(x, step=1):
        return x + n
    return add


ADD3 = make_adder(3)
REGISTRY = []


def register(f):
    REGISTRY.append(f)
    return f


@register
def plugin():
    return 'plugin'


@functools.lru_cache(maxsize=None)
def cached(x):
    return x * 10


def memo(cache={}):
    return len(cache)


def scaled(x, factor=2):
    return x * factor


async def fetch():
    return 'fetched'


def run_coroutine(f):
    return asyncio.run(f())


def gen():
    yield 1


GENS = [gen]
SQUARE = lambda x: x * x
SPREAD = (lambda v: (
        v + 1,
        v * 2))


def twice():
    return 'first'


FIRST_TWICE = twice


def twice():
    return 'second'


if TIMEOUT:
    def in_block():
        return 'in block'
    RAN.append('block')
else:
    def in_block():
        return 'not taken'


def pair_const():
    return (1, 2)


def guarded(x):
    try:
        return int(x)
    except ValueError:
        return -1


FIRST, SECOND = [1], [2]
SHADOW = {"dumps": 1}
ONE = lambda: 1; TWO = lambda: 2


def keyed(prefix):
    def inner(x, key=lambda v: v):
        return prefix + str(key(x))
    return inner


KEYED = keyed("p")


def make_in_block(n):
    if n:
        def counted():
            return n + 1
        return counted


IN_BLOCK = make_in_block(1)
'''

USER = "from mod import handler, ITEMS\n"


@pytest.fixture(scope="module", params=[False, True], ids=["plain", "instrumented"])
def report(request, tmp_path_factory):
    folder = tmp_path_factory.mktemp("members")
    (folder / "mod.py").write_text(MOD)
    (folder / "user.py").write_text(USER)
    (folder / "app.py").write_text("import user\n" + (Path(__file__).parent / "member_checks.py").read_text())
    r, stdout = run_driver(folder, timeout=180, mock_debugger=request.param, import_watcher=False)
    assert r["instrumented"] is request.param
    r["stdout"] = stdout
    return r


def result(report, name):
    value = report[name]
    # A check that raised left its trace (an "error" of its own is what the
    # check saw: a refusal it expected, or None).
    assert not (isinstance(value, dict) and "trace" in value), value.get("trace") if isinstance(value, dict) else value
    return value


# ---- functions


def test_a_changed_function_reaches_every_reference_and_rolls_back(report):
    r = result(report, "function_body_edit_reaches_every_reference")
    assert r["error"] is None
    # module name, a name imported elsewhere, a bound method calling it, a
    # callback list, a decorator's wrapper, a closure made before the edit,
    # a method holding it
    assert r["before"] == [2, 2, 2, 2, 2, 4, 2]
    assert r["after"] == [101, 101, 101, 101, 200, 301, 101]
    assert r["thread"] == 101, "a thread calling it in a loop runs the new body on its next call"
    assert r["same"], "the function object is the one every holder had"
    assert r["back"] == r["before"] and r["code_back"] and r["thread_back"] == 2
    assert r["actions"] == ["Function.Update: Update Function: handler(19-20)",
                            "Function.Update: Update Function: decorated(41-43)",
                            "Function.Update: Update Function: make_adder(46-50)",
                            "NestedFunction.Update: Update Function: make_adder.add(48-49)"]


def test_decorators_do_not_run_again_and_caches_forget(report):
    r = result(report, "registering_decorator_runs_once")
    assert (r["after"], r["count"], r["same"], r["back"], r["error"]) == (["plugin v2"], 1, True, ["plugin"], None)
    r = result(report, "cached_results_are_forgotten")
    assert (r["first"], r["after"], r["back"], r["error"]) == (20, 2000, 20, None)


def test_defaults_are_kept_unless_their_expressions_changed(report):
    r = result(report, "defaults_stay_unless_changed")
    # A memo dict default keeps its entries across a body edit.
    assert r["kept"] and r["changed"] == [3, [3]] and r["back"] == [2, True] and r["errors"] == [None, None]


def test_coroutines_in_place_and_a_generator_made_plain_runs_again(report):
    r = result(report, "kinds_of_function")
    assert r["coroutine"] == ["fetched", "fetched v2", "fetched"]
    value, same, list_holds_new, actions = r["plain"]
    assert value == 1 and not same and actions == ["FunctionBase.DeepUpdate: DeepUpdate Function: gen(88-89)"]
    # The redirect reaches the dicts that hold it: a list keeps the old object.
    assert list_holds_new is False
    assert r["back"] == [[1], True, True] and r["errors"] == [None, None]


def test_closures_made_before_the_edit_and_what_they_cannot_take(report):
    r = result(report, "closures_made_before_the_edit")
    assert r["after"] == [7, True, 9] and r["back"] == 13
    error, code_kept, value, done = r["refused"]
    assert error == ("MessageError: Could not reload make_adder.add: its new code takes the variables (k, n) "
                     "from its enclosing function, while the running function holds (n). Call the enclosing "
                     "function again, or restart the program, to run the new code.")
    # Nothing of the closure changed; the enclosing function's own update ran
    # before the refusal and rolls back with the reload.
    assert code_kept and value == 13 and done == ["Update Function: make_adder(46-50)"]
    error, defaults = r["defaults"]
    assert "new default values read 'n' of the enclosing function" in error and defaults == [1]


def test_lambdas_take_their_code_in_place(report):
    r = result(report, "lambdas_in_place")
    assert r["after"] == [27, True, ["Lambda.Update: Update Lambda: SQUARE(93)"]] and r["back"] == 9
    assert r["multi"] == [[3, 2], ["Lambda.Update: Update Lambda: SPREAD(94-96)"], None]
    assert r["multi_back"] == [2, 2]


def test_moved_functions_keep_identity_and_move_back(report):
    r = result(report, "moved_functions_keep_identity")
    assert r["moved"] == [3, True, 2, 2] and r["back"] == 0 and r["error"] is None
    # The class's methods move as methods, the lambdas as lambdas.
    assert r["kinds"] == ["Function.Move", "Lambda.Move", "Method.Move", "NestedFunction.Move"]


def test_a_name_defined_twice_updates_the_definition_edited(report):
    r = result(report, "a_name_defined_twice")
    assert r["second_edit"] == ["second v2", "first", True, ["Function.Update: Update Function: twice(106-107)"]]
    assert r["first_edit"] == ["second", "first v2", ["Function.Update: Update Function: twice(99-100)"]]
    assert r["back"] == ["second", "first"] and r["errors"] == [None, None]


def test_definitions_in_module_blocks(report):
    r = result(report, "definitions_in_module_blocks")
    assert r["edited_def"] == ["in block v2", True, ["Function.Update: Update Function: in_block(111-112)"]]
    assert r["back"] == "in block"
    value, actions, error = r["other_branch"]
    assert value == "in block" and error is None
    assert actions == ["Object.NotReloaded: NotReloaded Function: in_block(115-116): no running function was "
                       "made by this definition (the code around it did not run it when the module was imported), "
                       "so there is nothing to reload"]
    actions, unchanged, error = r["statement"]
    assert actions == ["Object.NotReloaded: NotReloaded Module: mod(110-116): the `if` block changed outside the "
                       "bodies of the functions it defines; the module's own code runs only when the module is "
                       "imported, so restart the program to run it"]
    assert unchanged and error is None
    # The line reaches the user whether or not the console is verbose.
    printed = [l for l in report["stdout"].splitlines() if l.startswith("NotReloaded")]
    assert printed == [
        "NotReloaded Function: in_block(115-116): no running function was made by this definition (the code "
        "around it did not run it when the module was imported), so there is nothing to reload",
        "NotReloaded Module: mod(110-116): the `if` block changed outside the bodies of the functions it defines; "
        "the module's own code runs only when the module is imported, so restart the program to run it"]


def test_new_code_looks_like_the_code_the_loader_made(report):
    r = result(report, "new_code_looks_like_the_loaded_code")
    assert r == {"handler": True, "memo": True, "fetch": True, "plugin": True, "guarded": True, "gen": True}


def test_repeated_function_updates_and_rollbacks_leave_nothing_behind(report):
    r = result(report, "repeated_function_update_and_rollback_do_not_leak")
    assert sum(r["per_type"].values()) <= 5, r["per_type"]
    assert r["blocks"] < 500, r
    assert r["back"] == 2


def test_repeated_updates_of_a_closure_made_in_a_block_leave_nothing_behind(report):
    r = result(report, "repeated_block_closure_update_and_rollback_do_not_leak")
    assert r["applied"] == [21, 21], r
    assert sum(r["per_type"].values()) <= 5, r["per_type"]
    assert r["blocks"] < 500, r
    assert r["back"] == 2


# ---- values


def test_variables_and_all(report):
    r = result(report, "variables_and_all")
    assert r["after"] == [7, ["handler", "memo"], ["All.Update: Update All: __all__(6)",
                                                   "Variable.Update: Update Variable: TIMEOUT(7)"]]
    assert r["back"] == [5, ["handler"]] and r["error"] is None


def test_dictionaries_change_entry_by_entry_in_the_same_object(report):
    r = result(report, "dictionaries_in_place")
    contents, same, inner_same, actions = r["after"]
    assert contents == {"a": 10, "nested": {"c": 20, "d": 4}, "new": 5} and same and inner_same
    assert actions[:5] == ["Object.Delete: Delete DictionaryItem: CONFIG.gone(13)",
                           "DictionaryItem.Update: Update DictionaryItem: CONFIG.a(12)",
                           "Dictionary.Add: Add DictionaryItem: CONFIG.new(13)",
                           "DictionaryItem.Update: Update DictionaryItem: CONFIG.nested.c(15)",
                           "Dictionary.Add: Add DictionaryItem: CONFIG.nested.d(15)"]
    assert r["back"] == [{"a": 1, "nested": {"c": 2}, "gone": 0}, True, True] and r["error"] is None


def test_imports(report):
    r = result(report, "imports")
    assert r["swapped"] == "loads" and r["import_removed_keeps"] and r["from_removed"] is False
    assert r["back"] == ["dumps", True] and r["errors"] == [None, None, None]


def test_lists_refill_and_tuples_never_rewrite_a_shared_constant(report):
    r = result(report, "lists_and_tuples")
    assert r["refilled"] == [[1, 2, 3], True, True] and r["back"] == [[1, 2], True]
    assert r["rebound"] == "text" and r["after_rebound"]
    assert r["tuple"] == [[1, 3], [1, 2], True, [1, 2], True] and r["tuple_back"]
    assert r["errors"] == [None, None, None]


def test_edits_that_used_to_go_wrong(report):
    r = result(report, "faults_stay_mended")
    # A list whose new value fails to evaluate keeps its items; one given
    # itself stays as it is; a name of several targets gets its own value
    # (not the statement's whole tuple), refilled in place as any list.
    failing, same_list, error = r["failing_list"]
    assert failing == [1, 2] and same_list and error.startswith("UserError")
    assert r["itself"] == [1, 2] and r["targets_back"] == [[1], [2]]
    assert r["targets"] == [[1], [3], True, ["List.Update: Update List: SECOND(130)"]]
    # A dict entry reads the module's names, not the dict's keys.
    assert r["shadow"] == '"x"' and r["shadow_back"] == 1
    # Two lambdas on one line: each keeps its own code.
    assert r["lambdas"] == [1, 20] and r["lambdas_back"] == [1, 2]
    # A nested def with a lambda on its first line gets its own new code.
    assert r["keyed"] == ["p!1", True] and r["keyed_back"] == "p1"
    assert r["errors"] == [None, None, None, None, None]


FRESH_RUN = """\
import json, sys, types
out = []
for edit in json.load(sys.stdin):
    mod = types.ModuleType("mod")
    mod.__file__ = "mod.py"
    sys.modules["mod"] = mod
    exec(compile(edit["text"], "mod.py", "exec"), vars(mod))
    out.append([json.loads(json.dumps(eval(p, {"mod": mod}))) for p in edit["probes"]])
print(json.dumps(out))
"""


def test_each_edit_gives_what_a_fresh_run_of_the_new_text_gives(report, tmp_path):
    edits = result(report, "same_as_a_fresh_run")
    done = subprocess.run([sys.executable, "-c", FRESH_RUN], input=json.dumps(edits), cwd=tmp_path,
                          capture_output=True, text=True, timeout=60)
    assert done.returncode == 0, done.stderr
    fresh = json.loads(done.stdout)
    for edit, expected in zip(edits, fresh):
        assert edit["error"] is None, (edit["name"], edit["error"])
        assert dict(zip(edit["probes"], edit["values"])) == dict(zip(edit["probes"], expected)), edit["name"]
    assert len(fresh) == len(edits) == 19


# ---- the classes as Python sees them


def field_names(cls):
    return [f.name for f in dataclasses.fields(cls)]


OBJECT = ["module", "py_obj", "symbol", "parent", "key"]
ACTION = ["obj", "start_line", "end_line", "enabled"]
UPDATE = ACTION + ["new_symbol", "parent", "namespace_backup", "scope"]
DEEP = ACTION + ["new_symbol", "parent", "referrers"]
OBJ_SIG, UPDATE_SIG = "(module, py_obj, symbol, parent, key)", "(obj, new_symbol)"


@pytest.mark.parametrize("cls, bases, fields, signature", [
    (mo.FunctionBase, ["Object", "ABC"], OBJECT + ["function"], OBJ_SIG),
    (mo.FunctionBase.Update, ["Object.Update"], UPDATE + ["attr_backup"], UPDATE_SIG),
    (mo.FunctionBase.DeepUpdate, ["Object.DeepUpdate"], DEEP, UPDATE_SIG),
    (mo.Function, ["FunctionBase", "Container"], OBJECT + ["function"], OBJ_SIG),
    (mo.Function.Update, ["FunctionBase.Update"], UPDATE + ["attr_backup"], UPDATE_SIG),
    (mo.Function.Move, ["Function.Update"], UPDATE + ["attr_backup"], UPDATE_SIG),
    (mo.NestedFunction, ["Function"], OBJECT + ["function"], OBJ_SIG),
    (mo.NestedFunction.Update, ["Function.Update"], UPDATE + ["attr_backup"], UPDATE_SIG),
    (mo.NestedFunction.Move, ["NestedFunction.Update"], UPDATE + ["attr_backup"], UPDATE_SIG),
    (mo.CodeContainer, ["Container"], OBJECT + ["functions"], OBJ_SIG),
    (mo.Lambda, ["FunctionBase"], OBJECT + ["function"], OBJ_SIG),
    (mo.Lambda.Update, ["FunctionBase.Update"], UPDATE + ["attr_backup"], UPDATE_SIG),
    (mo.Variable, ["Object"], OBJECT, OBJ_SIG),
    (mo.Variable.Update, ["Object.Update"], UPDATE, UPDATE_SIG),
    (mo.All, ["Object"], OBJECT, OBJ_SIG),
    (mo.All.Update, ["Variable.Update"], UPDATE, UPDATE_SIG),
    (mo.Dictionary, ["Container"], OBJECT, OBJ_SIG),
    (mo.Dictionary.Add, ["Container.Add"], ACTION + ["parent", "namespace_backup", "scope", "old_symbol",
                                                     "new_symbol", "node", "symbols"],
     "(obj, old_symbol, new_symbol, node, symbols)"),
    (mo.DictionaryItem, ["Object"], OBJECT, OBJ_SIG),
    (mo.Import, ["Object"], OBJECT, OBJ_SIG),
    (mo.Imported, ["Object"], OBJECT, OBJ_SIG),
    (mo.Iterable, ["Container", "ABC"], OBJECT, OBJ_SIG),
    (mo.List, ["Iterable"], OBJECT, OBJ_SIG),
    (mo.Tuple, ["Iterable"], OBJECT, OBJ_SIG),
    (mo.Tuple.DeepUpdate, ["Object.DeepUpdate"], DEEP, UPDATE_SIG),
    (ro.Object.NotReloaded, ["Action"], ACTION + ["node", "reason"], "(obj, node, reason)"),
])
def test_the_classes_fields_bases_and_initialisers(cls, bases, fields, signature):
    assert [b.__qualname__ for b in cls.__bases__ if b.__name__ != "KernelRecord"] == bases
    assert field_names(cls) == fields and str(inspect.signature(cls)) == signature


def test_priorities_parents_and_names():
    kinds = ["Function", "NestedFunction", "CodeContainer", "Lambda", "Variable", "All", "Dictionary",
             "DictionaryItem", "Import", "Imported", "List", "Tuple"]
    assert {k: getattr(mo, k).get_priority() for k in kinds} == {
        "Function": 10, "NestedFunction": 10, "CodeContainer": 50, "Lambda": 20, "Variable": 5, "All": 1000,
        "Dictionary": 1000, "DictionaryItem": 500, "Import": 20000, "Imported": 30000, "List": 50, "Tuple": 50}
    # The class kind joins once the class kinds exist.
    assert [t.__qualname__ for t in mo.Variable.get_parent_types()] == ["Module", "List", "Tuple", "Dictionary",
                                                                        "Class"]
    assert [t.__qualname__ for t in mo.DictionaryItem.get_parent_types()] == ["Dictionary"]
    assert [t.__qualname__ for t in mo.CodeContainer.get_parent_types()] == ["Container"]
    assert [c.name for c in (mo.Function.Move, mo.Function.Update, mo.FunctionBase.DeepUpdate,
                             mo.Tuple.DeepUpdate, mo.Dictionary.Add, ro.Object.NotReloaded)] == \
        ["Move", "Update", "DeepUpdate", "DeepUpdate", "Add", "NotReloaded"]
    assert mo.__all__ == ["Function", "Lambda", "Dictionary", "DictionaryItem", "Variable", "All", "Import",
                          "Iterable", "List", "Tuple", "Imported"]


def test_a_not_reloaded_change_describes_itself_without_user_names():
    change = cd.NotReloaded(None, None, "why")
    assert change.kind == "NotReloaded" and isinstance(change, cd.Change)
