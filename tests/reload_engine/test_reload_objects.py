"""The engine objects and actions on a live module the runtime loaded: each
action runs and rolls back exactly, namespaces change by what the statement
did, references are redirected and put back, and the module registry files
every module where callers will look."""
from __future__ import annotations

import inspect
from pathlib import Path

import pytest

from quillon.tarvine.reload_engine import reload_objects as ro
from tests.reload_engine.drivers import run_driver
from quillon.tarvine.reload_engine.module_objects import Module, ModuleRegistry

ROOT = Path(__file__).resolve().parents[2]

MOD = """\
CALLS = 0
FACTOR = 2
TIMEOUT = 5


def build():
    global CALLS
    CALLS += 1
    return [1, 2]


TABLE = build()


def boom():
    raise ValueError("boom")


def handler():
    return "handler"


def other():
    return "other"


class Holder:
    cb = handler

    def cb_name(self):
        return type(self).cb()


Holder().cb_name()
HANDLERS = {"h": handler}
"""


@pytest.fixture(scope="module")
def report(tmp_path_factory):
    folder = tmp_path_factory.mktemp("engine")
    (folder / "mod.py").write_text(MOD)
    (folder / "app.py").write_text((Path(__file__).parent / "engine_checks.py").read_text())
    return run_driver(folder, timeout=120)[0]


def result(report, name):
    value = report[name]
    assert not (isinstance(value, dict) and "error" in value), value.get("trace") if isinstance(value, dict) else value
    return value


def test_the_registry_files_each_module_where_every_caller_looks(report):
    r = result(report, "registry_and_module")
    assert r["linked"], "a path through a linked folder finds the module imported by its real path"
    assert r["same"] and r["module_is_self"] and r["code_weak"] and r["path"] and r["eq_hash"]
    assert r["main_shared"], "the main module's engine object is the one reloads update"
    assert (r["full_name"], r["describe"], r["missing"]) == ("mod", "Module: mod", "[]")
    assert (r["public"], r["public_path"].endswith("mod.py")) == ("Module", True)
    # The extension's kind takes its place among the engine's by priority.
    assert r["module_kinds"] == ["Imported", "Import", "Dictionary", "All", "List", "Tuple", "Enum", "DataClass",
                                 "Class", "Lambda", "Function", "Var", "Variable"]


def test_lookups_that_find_nothing_say_so(report):
    r = result(report, "lookup_errors")
    # Both the path and the name reach the message pseudonymised.
    assert r["lookup"].startswith('Could not get module info for "') and ' and fullname "' in r["lookup"]
    assert "nope" not in r["lookup"] and "mod.py" not in r["lookup"]
    assert r["child"] == ["ZZZ", True, []]


def test_a_rerun_statement_keeps_the_globals_its_functions_wrote(report):
    r = result(report, "exec_keeps_globals_written_by_the_statement")
    assert (r["calls"], r["table"]) == (1, [1, 2, 0])
    # The rollback undoes what the statement bound and leaves what the
    # program did since: a name it rebound keeps the program's value.
    assert r["back"] and r["calls_kept"] == 11 and r["later_kept"] == "made by the program"


def test_added_statements_run_as_module_code_and_roll_back_by_identity(report):
    r = result(report, "add_and_rollback_restore_by_identity")
    # What python3 gives for the same text: comprehensions see the names the
    # statement bound.
    assert r["added"] == [[0, 2, 4], [0, 2, 4]]
    assert r["describe"] == ["Add Variable: NEWER(37)", "Add Variable: F2(38)\nAdd Variable: S2(38)"]
    assert r["public"] == ["Update", "Update"] and r["restored"]


def test_object_actions_update_delete_and_replace(report):
    r = result(report, "object_update_delete_and_replace")
    assert r["kind"] == ["Var", "TIMEOUT", True, True]
    kind, scope_is_module, parent_is_module, text, sanitized, public = r["update"]
    assert [kind, scope_is_module, parent_is_module, text, public] == ["Object.Update", True, True,
                                                                       "Update Var: TIMEOUT(3)", "Update"]
    # Sanitised, the name is pseudonymised and the rest of the line kept.
    assert sanitized.startswith("Update Var: ") and sanitized.endswith("(3)") and "TIMEOUT" not in sanitized
    assert r["after_update"] == 7 and r["update_restored"]
    assert r["delete_describe"] == "Delete Var: TIMEOUT(3)" and r["deleted"] is False and r["delete_restored"]
    assert r["not_recreated"] is False
    assert r["replace"] == ["Object.Delete", "Container.Add"]
    assert r["replaced_callable"] and r["replace_restored"]


def test_a_deep_update_redirects_every_holder_and_puts_each_back(report):
    r = result(report, "deep_update_redirects_and_puts_back")
    assert [r["module"], r["class_dict"], r["instance"], r["in_dict"]] == [True] * 4
    assert r["class_call"] == "other", "the class's method cache must see the write"
    assert r["records"] == 4 and r["referrer"] == "Object.DeepUpdate.Referrer" and r["public"] == "DeepUpdate"
    assert r["stuck"] == ["stuck", True, True, True]
    assert r["back"] == [True, True, True, True, "handler"]


def test_nodes_of_the_wrong_kind_fail_an_assertion(report):
    assert result(report, "statements_need_their_node_kind") == ["AssertionError()", "AssertionError()"]


def test_a_failing_statement_leaves_the_module_as_it_was(report):
    assert result(report, "exec_of_a_raising_statement_leaves_the_module_as_it_was") == ["UserError", "ValueError", True]


def test_actions_compare_by_fields_before_they_run_and_are_unhashable(report):
    assert result(report, "actions_compare_before_they_run") == [True, True, False, True, None, True]


def test_python_overrides_and_extension_kinds_are_reached(report):
    r = result(report, "overrides_from_python_are_reached")
    assert r["set_namespace_calls"] == 2 and r["matches_asked"]


def test_repeated_updates_and_rollbacks_leave_nothing_behind(report):
    r = result(report, "repeated_update_and_rollback_do_not_leak")
    assert sum(r["per_type"].values()) <= 5, r["per_type"]
    assert r["blocks"] < 500, r


# ---- the classes as Python sees them

def field_names(cls):
    import dataclasses
    return [f.name for f in dataclasses.fields(cls)]


@pytest.mark.parametrize("cls, bases, fields, signature", [
    (ro.Action, ["ABC"], ["obj", "start_line", "end_line", "enabled"], "(obj)"),
    (ro.NamespaceAction, ["Action", "ABC"],
     ["obj", "start_line", "end_line", "enabled", "parent", "namespace_backup", "scope"], "(obj)"),
    (ro.BaseObject, ["ABC"], ["module", "py_obj", "symbol"], "(module, py_obj, symbol)"),
    (ro.Object, ["BaseObject", "ABC"], ["module", "py_obj", "symbol", "parent", "key"],
     "(module, py_obj, symbol, parent, key)"),
    (ro.Object.Update, ["Action"],
     ["obj", "start_line", "end_line", "enabled", "new_symbol", "parent", "namespace_backup", "scope"],
     "(obj, new_symbol)"),
    (ro.Object.Delete, ["Action"], ["obj", "start_line", "end_line", "enabled", "parent"], "(obj)"),
    (ro.Object.DeepUpdate, ["Action"], ["obj", "start_line", "end_line", "enabled", "new_symbol", "parent",
                                        "referrers"], "(obj, new_symbol)"),
    (ro.Object.DeepUpdate.Referrer, [], ["py_obj", "mapping", "key", "value", "manager"],
     "(py_obj, mapping, key, value, manager)"),
    (ro.Container, ["Object", "ABC"], ["module", "py_obj", "symbol", "parent", "key"],
     "(module, py_obj, symbol, parent, key)"),
    (ro.Container.Exec, ["Action"], ["obj", "start_line", "end_line", "enabled", "node", "namespace_backup"],
     "(obj, node)"),
    (ro.Container.Add, ["NamespaceAction"],
     ["obj", "start_line", "end_line", "enabled", "parent", "namespace_backup", "scope", "old_symbol",
      "new_symbol", "node", "symbols"], "(obj, old_symbol, new_symbol, node, symbols)"),
    (Module, ["Container"], ["module", "py_obj", "symbol", "parent", "key", "code", "module_name", "mutex",
                             "future_annotations", "code_functions"], "(py_obj, symbol, code)"),
])
def test_the_classes_fields_bases_and_initialisers(cls, bases, fields, signature):
    assert [b.__name__ for b in cls.__bases__ if b.__name__ != "KernelRecord"] == bases
    assert field_names(cls) == fields and str(inspect.signature(cls)) == signature


def test_engine_objects_are_identities_and_actions_records():
    assert ro.Object.__eq__ is object.__eq__ and ro.Object.__hash__ is object.__hash__
    assert ro.Action.__hash__ is None and ro.Object.Update.__hash__ is None
    assert ro.object_dataclass == {"repr": False, "eq": False} and ro.action_dataclass == {"repr": False}
    assert ro.__all__ == ["Action", "Object", "Container", "object_dataclass", "action_dataclass"]
    assert [ro.Action.name, ro.NamespaceAction.name, ro.Container.Add.name, ro.Container.Exec.name] == \
        ["Action", "Update", "Add", "Exec"]
    assert issubclass(ro.ChildLookupError, Exception) and ro.ChildLookupError("k", parent=None).args == ()
    assert ModuleRegistry.__init__ is not object.__init__


ACTIONS_AT_START = """\
import sys
import threading
from quillon.tarvine.reload_engine import reload_objects as ro
from quillon.tarvine.reload_engine.module_objects import Module
names = ("Update", "Delete", "NotReloaded", "DeepUpdate"), ("Update", "Exec", "Add")
unmade = [n for cls, ns in zip((ro.Object, ro.Container), names) for n in ns if not isinstance(vars(cls)[n], type)]
unmade += [n for n in ("Action", "NamespaceAction", "ExecResult", "ChildLookupError") if n not in vars(ro)]
print("UNMADE", len(unmade))
got = []
sys.setswitchinterval(1e-6)  # threads take turns inside the making
def read(i):
    got.append((ro.Action, ro.Container.Add, Module.Update, ro.Object.DeepUpdate.Referrer)[i % 4])
readers = [threading.Thread(target=read, args=(i,)) for i in range(8)]
for t in readers: t.start()
for t in readers: t.join()
print("READ", len(got), len(set(got)), sorted({c.__qualname__ for c in got}))
print("SAME", vars(ro.Object)["Update"] is ro.Object.Update is ro.Container.Update.__bases__[0],
      vars(ro)["Action"] is ro.Object.Update.__bases__[0], ro.Container.Add.__mro__[1] is ro.NamespaceAction)
"""


def test_a_start_makes_no_action_class_and_threads_reading_one_first_share_them(tmp_path, python_env):
    # Every import makes engine modules, but only a reload acts: the actions'
    # classes are made on the first read of one, once, whichever thread reads.
    import subprocess
    import sys

    (tmp_path / "app.py").write_text(ACTIONS_AT_START)
    out = subprocess.run([sys.executable, "-m", "quillon", "run", "app.py"], cwd=tmp_path, env=python_env,
                         capture_output=True, text=True, timeout=60)
    lines = out.stdout.splitlines()
    assert "UNMADE 11" in lines, out.stdout + out.stderr
    assert "READ 8 4 ['Action', 'Container.Add', 'Container.Update', 'Object.DeepUpdate.Referrer']" in lines, \
        out.stdout + out.stderr
    assert "SAME True True True" in lines, out.stdout + out.stderr


def test_descriptions_of_lines():
    class Named:
        def describe_full(self, sanitize=False):
            return "Object: x"
    assert ro.Action.format_description(Named(), 12, 12) == "Action Object: x(12)"
    assert ro.Object.Delete.format_description(Named(), 12, 15) == "Delete Object: x(12-15)"
    assert ro.NamespaceAction.format_description(Named(), 15, 12) == "Update Object: x(15-12)"
