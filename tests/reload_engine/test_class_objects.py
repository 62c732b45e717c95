"""The class kinds on a live module the runtime loaded: class-level
statements run in the class's context and write the class through the type,
a change of bases is refused, enum members keep their identity, dataclasses
follow their new text, and every action rolls back by identity."""
from __future__ import annotations

import sys
from pathlib import Path

import pytest

from tests.reload_engine.drivers import run_driver

ROOT = Path(__file__).resolve().parents[2]

pytestmark = pytest.mark.skipif(sys.version_info[:2] != (3, 11), reason="the enum and dataclass internals of 3.11")

MOD = '''\
import enum
from dataclasses import dataclass, field

INIT_CALLS = []


def passthrough(f):
    return f


class Base:
    def hello(self):
        return "base"


class Shop(Base):
    LIMIT = 3
    ITEMS = [
        1, 2]

    def __init__(self):
        INIT_CALLS.append(id(self))
        self.opened = True

    def hello(self):
        return "shop+" + super().hello()

    def __secret(self):
        return "secret"

    def reveal(self):
        return self.__secret()

    def greet(self, name="you"):
        """Says hello."""
        return "hi " + name

    @property
    def size(self):
        return self.LIMIT

    @size.setter
    def size(self, value):
        self.set_to = value

    @size.deleter
    def size(self):
        self.deleted = True

    double = lambda self, x: x * 2
    shout = lambda self: self.__secret().upper()

    @staticmethod
    def tag():
        return "tag"

    @classmethod
    def make(cls):
        return cls()

    class Inner:
        pass


class Child(Shop):
    pass


class Twice:
    def again(self):
        return "first"

    def again(self):
        return "second"


class Sub(Shop):
    def __init__(self):
        super().__init__()
        self.sub = True


OldShop = Shop


class Counting(type):
    writes = []

    def __setattr__(cls, name, value):
        Counting.writes.append(name)
        super().__setattr__(name, value)

    def __delattr__(cls, name):
        Counting.writes.append("-" + name)
        super().__delattr__(name)


class Counted(metaclass=Counting):
    GONE = 1

    def ping(self):
        return "old"


class OnlyMethods:
    def first(self):
        return 1

    VALUE = 2


class Color(enum.Enum):
    RED = 1
    GREEN = 2
    BLUE = 3
    CRIMSON = 1


OldColor = Color


class Perm(enum.Flag):
    R = 1
    W = 2


class Level(enum.IntEnum):
    LOW = 1
    HIGH = 2


class Both(enum.Enum):
    __dataclass_fields__ = {}
    ONE = 1


@dataclass
class Point:
    x: int = 1
    y: int = 2

    def norm(self):
        return self.x + self.y


@dataclass
class Holder:
    class Inner:
        pass

    inner: Inner = field(default_factory=Inner)
    count: int = 0


class HolderBase:
    def __init__(self):
        self.made_by = "base"


@dataclass
class Custom(HolderBase):
    tag: str = "t"

    def __init__(self):
        super().__init__()
        self.tag = type(self).tag
'''


# Plain, and instrumented as under a debugger (the frame reloader's
# injector rewrites new code as the loader rewrote the module).
@pytest.fixture(scope="module", params=[False, True], ids=["plain", "instrumented"])
def report(request, tmp_path_factory):
    folder = tmp_path_factory.mktemp("classes")
    (folder / "shop.py").write_text(MOD)
    (folder / "app.py").write_text((Path(__file__).parent / "class_checks.py").read_text())
    r, _ = run_driver(folder, timeout=300, mock_debugger=request.param, import_watcher=False)
    assert r["instrumented"] is request.param
    return r


def result(report, name):
    value = report[name]
    assert not (isinstance(value, dict) and "trace" in value), value["trace"] if isinstance(value, dict) else value
    return value


def in_order(names, *wanted):
    return [n for n in names if n in wanted] == list(wanted)


# ---- the class kind

def test_classes_enums_and_dataclasses_get_their_kinds(report):
    r = result(report, "kinds_of_the_module_and_its_classes")
    assert r["kinds"] == {"Shop": "Class", "Child": "Class", "Color": "Enum", "Perm": "Enum", "Point": "DataClass",
                          "Counted": "Class", "Both": "Enum"}
    assert r["members"] == {"RED": "EnumAttr", "CRIMSON": "EnumAttr"}
    assert r["inner"] == ["Class", True]
    # An alias of a class or an enum at module level is not the class's statement.
    assert r["alias"] == [False, False]
    # Highest priority first: the enum and dataclass kinds claim their classes before Class does.
    for kinds in (r["module_children"], r["class_children"]):
        assert in_order(kinds, "Enum", "DataClass", "Class")
    assert r["enum_children"][0] == "EnumAttr"
    # Under a class: the accessor, initialiser and lambda kinds before Method, Variable last.
    kinds = r["class_children"]
    assert in_order(kinds, "Enum", "DataClass", "Class", "Method", "Variable")
    for k in ("PropertyGet", "PropertySet", "PropertyDel", "InitMethod", "LambdaMethod"):
        assert kinds.index("DataClass") < kinds.index(k) < kinds.index("Method"), k
    assert "Method" not in r["module_children"] and "LambdaMethod" not in r["module_children"]
    assert r["public"] == ["Class", "Enum", "DataClass"]


def test_an_added_statement_runs_in_the_class_and_rolls_back_by_identity(report):
    r = result(report, "class_add_runs_in_the_class_and_rolls_back_by_identity")
    assert r["describe"] == ["Add Variable: Shop.DOUBLE(18)", "Add Variable: Shop.NAMES(19)",
                             "Add Method: Shop.extra(21-22)", "Add Class: Shop.Extra(24-25)"]
    assert r["kinds"] == ["Class.Add"] * 4
    # Class-level names are seen, super() and a private name work, the new
    # class is Shop.Extra and pickles, an old instance and a subclass see it all.
    assert r["after"] == [6, ["a", "b"], "base/secret", "Shop.Extra", True, "Shop.extra", "base/secret"]
    assert r["cell"] == [True], "the __class__ cell is the live class"
    assert r["registered"]
    assert r["restored"] == [], "names that differ from before, by identity"


def test_a_failing_added_statement_leaves_the_class_alone(report):
    r = result(report, "an_add_with_a_failing_statement_leaves_the_class_alone")
    assert r["error"] == ["UserError", "ZeroDivisionError: integer division or modulo by zero"]
    assert r["unchanged"]


def test_a_change_of_bases_is_refused_with_its_message(report):
    r = result(report, "changed_bases_are_refused")
    for label in ("swap", "add", "dotted"):
        assert r[label] == ["MessageError", 'Changed base class for class "shop.Child"'], label
    assert r["dataclass"] == ["MessageError", 'Changed base class for class "shop.Point"']
    # The Part compares the bases only.
    assert r["keyword"] == []


def test_the_class_is_written_through_its_type_and_only_where_names_changed(report):
    r = result(report, "class_namespace_writes_go_through_the_type_and_only_for_changed_names")
    assert r["unchanged"] == [], "an unchanged namespace writes nothing"
    assert r["changed"] == ["-GONE", "ADDED"]
    assert (r["gone"], r["added"], r["back"]) == (False, 5, [False, 1])
    assert r["cache"] == ["old", "new"], "the method cache follows the write"


def test_class_statements_compile_and_run_in_the_class_context(report):
    r = result(report, "class_statements_run_in_the_class_context")
    assert r["probe"] == [True, "secret"] and r["got"] == 3
    # Nothing is written by exec_node itself, nor into the module's globals.
    assert r["untouched"] and r["globals"] and r["no_helpers"] == ["probe"]
    assert r["error"] == ["UserError", "NameError: name 'missing_name' is not defined"]


def test_accessors_and_private_names_are_found_in_the_class(report):
    r = result(report, "lookups_of_accessors_and_private_names")
    assert r == {"size__get__": ["size", True], "size__set__": ["size", True], "size__del__": ["size", True],
                 "secret": ["_Shop__secret", True]}


def test_a_class_update_ends_at_the_last_statement_before_the_first_function(report):
    r = result(report, "class_update_ends_before_the_first_function")
    start, end, items_line = r["shop"]
    assert (start, end) == (16, items_line), "the first line of the multi-line ITEMS"
    assert r["functions_first"][0] == r["functions_first"][1]


# ---- methods

def test_edited_methods_run_their_new_code_in_the_live_functions(report):
    r = result(report, "method_bodies_change_in_the_live_functions")
    assert r["kinds"] == ["Method.Update"] * 5
    assert r["describe"] == ["Update Method: Shop.__secret(28-29)", "Update Method: Shop.hello(25-26)",
                             "Update Method: Shop.make(57-59)", "Update Method: Shop.reveal(31-32)",
                             "Update Method: Shop.tag(53-55)"]
    # A held bound method, a subclass, a private method, a method without
    # super(), a staticmethod and a classmethod all run the new code.
    assert r["after"] == ["shop2+base", "shop2+base", "shop2+base", "secret2!", "tag2", "Shop", "Child"]
    assert r["same"] == [True] * 5 and r["cells"] == [[True]] and r["registered"]
    assert r["back"] == ["shop+base", "secret", "tag", "Shop"] and r["codes_back"] == [True] * 5


def test_new_defaults_and_docstrings_come_with_the_new_code(report):
    r = result(report, "defaults_and_docstrings_follow_the_new_definition")
    assert r["body"] == ["hello you", "Says hello.", ["you"]]
    assert r["defaults"] == ["hi all", "Says hi.", ["all"], True]
    assert r["back"] == ["hi you", "Says hello.", ["you"]]


def test_each_member_of_a_class_gets_its_kind(report):
    r = result(report, "the_method_kinds_of_a_class")
    assert r["__init__"] == ["InitMethod", "Method", True] and r["Sub.__init__"] == "InitMethod"
    for name in ("hello", "__secret", "reveal", "tag", "make"):
        assert r[name] == ["Method", "Method", True], name
    assert r["size__get__"] == ["PropertyGet", "PropertyGet", True]
    assert r["size__set__"] == ["PropertySet", "PropertySet", True]
    assert r["size__del__"] == ["PropertyDel", "PropertyDel", True]
    assert r["double"] == r["shout"] == ["LambdaMethod", "LambdaMethod", None]
    assert r["LIMIT"][0] == "Variable" and r["ITEMS"][0] == "List" and r["Inner"][0] == "Class"


def test_compile_method_compiles_in_the_live_class(report):
    r = result(report, "compile_method_gives_the_function_and_what_the_body_binds")
    assert r["hello"] == ["function", "hello", "Shop.hello", [True]]
    assert r["tag"] == ["staticmethod", "tag", "Shop.tag", [True]]
    assert r["make"] == ["classmethod", "make", "Shop.make", [True]]
    assert r["__secret"] == ["function", "__secret", "Shop.__secret", [True]]
    assert r["tag_runs"] == "tag3" and r["untouched"] == "tag"


def test_a_method_with_new_decorators_is_made_again_in_the_class(report):
    r = result(report, "a_decorator_change_makes_the_method_again_in_the_class")
    assert r["kinds"] == ["Method.DeepUpdate"]
    assert r["after"] == ["shop+base", "shop+base", True] and r["restored"]
    assert r["private"] == ["secret", True] and r["private_restored"]


def test_a_method_defined_twice_gets_its_last_definition_again(report):
    r = result(report, "a_method_defined_twice_with_new_decorators")
    assert r["kinds"] == ["Method.DeepUpdate"]
    assert r["after"] == ["second", True] and r["back"] == ["second", True]


def test_a_moved_method_is_moved_and_moved_back(report):
    r = result(report, "a_moved_method_moves_its_code_and_moves_back")
    assert r["kinds"] == ["Method.Move"] and r["describe"] == ["Move"]
    assert r["moved"] == [2, "shop+base", True] and r["back"] == 0


def test_an_edited_initialiser_runs_once_per_live_instance_per_save(report):
    r = result(report, "an_edited_initialiser_runs_again_once_on_each_live_instance")
    assert r["registry"] == "InstanceRegistry"
    assert r["kinds"] == ["InitMethod.Update"] and r["order"] == [100]
    # Three saves (each rolled back before the next): one more run per
    # instance each time, a subclass's instance in its base's registry too.
    assert r["runs"] == [[1] * 4, [2] * 4, [3] * 4]
    assert r["opened"] == ["again"] * 4
    assert r["base_untouched"] and r["new_instances"] is True
    # The subclass's initialiser runs on its own instances only.
    assert r["sub"] == ["again", [0, 0, 0, 1]]


def test_unit_tests_rerun_initialisers_on_daemon_threads(report):
    assert result(report, "unit_tests_rerun_initialisers_on_threads_of_their_own") == [["init-reload", True, True]] * 2


def test_a_failing_initialiser_fails_as_the_users_error_and_undoes_its_swap(report):
    r = result(report, "a_failing_initialiser_fails_the_action_and_takes_its_code_back")
    assert r["error"] == ["UserError", "ZeroDivisionError: integer division or modulo by zero"]
    assert r["code_back"] and r["new"] is True


def test_class_level_lambdas_change_in_place(report):
    r = result(report, "a_class_level_lambda_changes_in_place")
    assert r["kinds"] == ["Lambda.Update"] * 2
    assert r["after"] == [6, "Secret", True, True] and r["back"] == [4, "SECRET"]


# ---- properties

def test_an_edited_accessor_changes_in_the_live_property(report):
    r = result(report, "an_edited_accessor_changes_in_the_live_property")
    assert r["kinds"] == ["Method.Update"] * 2
    assert r["after"] == [30, -4, True, True] and r["back"] == [3, 4]


def test_removed_accessors_leave_a_property_without_them(report):
    r = result(report, "removed_accessors_leave_the_property_and_come_back")
    assert r["setter_kinds"] == ["PropertySet.Delete"]
    assert r["setter"] == [True, True, True, None, "AttributeError"] and r["setter_back"]
    assert r["both"] == [2, None, None, True] and r["both_back"]
    # The whole property in one save: the getter's removal takes it, the
    # others find nothing left to take.
    assert r["whole_kinds"] == ["PropertyGet.Delete", "PropertySet.Delete", "PropertyDel.Delete"]
    assert r["whole_error"] is None and r["whole"] is False and r["whole_back"]


def test_an_accessor_with_new_decorators_rebuilds_the_property_on_the_class(report):
    r = result(report, "an_accessor_with_new_decorators_gives_the_class_a_rebuilt_property")
    assert r["kinds"] == ["PropertyMethod.DeepUpdate"]
    assert r["after"] == [True, 3, 5, True, True] and r["back"]


def test_repeated_method_updates_and_rollbacks_leave_nothing_behind(report):
    r = result(report, "repeated_method_update_and_rollback_leave_nothing_behind")
    assert sum(r["per_type"].values()) <= 5, r["per_type"]
    assert r["blocks"] < 500, r
    assert r["classes"] == 1, "no class made to compile a method outlives its action"


# ---- enums

def test_added_enum_members_are_members_and_roll_back(report):
    r = result(report, "enum_members_added_keep_identity_and_roll_back")
    assert r["order"] == ["RED", "GREEN", "BLUE", "YELLOW", "ORANGE", "PINK"]
    assert r["members"] == ["RED", "GREEN", "BLUE", "CRIMSON", "YELLOW", "SCARLET", "ORANGE", "PINK"]
    assert r["lookups"] == [True, True, True]
    # An added alias is the live member it names.
    assert r["alias"] == [True, True] and r["kept"] == [True, True]
    assert r["values"] == [8, 9]
    assert r["restored"] == [True, True, True, [False, False, False]]
    assert r["classes"] == 1, "no enum made to build members outlives its action"


def test_an_added_member_with_a_live_members_value_is_refused(report):
    r = result(report, "enum_additions_that_cannot_be_members_are_refused")
    assert r["error"] == ["MessageError", 'Cannot add member "NEW" to enum "shop.Color": its value 1 is the value of '
                                          'member "RED"']
    assert r["unchanged"] and r["no_new"] is False


def test_enum_values_change_on_the_live_member(report):
    r = result(report, "enum_values_change_in_place")
    assert r["kinds"] == ["EnumAttr.Update"]
    assert r["value"] == [10, "RED"]
    assert r["lookup"] == [True, ["ValueError", "1 is not a valid Color"]] and r["alias"]
    assert r["back"] == [1, True, ["ValueError", "10 is not a valid Color"]]
    message, as_int, value = r["mixed"]
    assert message == ["MessageError", 'Cannot change the value of member "LOW" of enum "shop.Level": its members '
                                       'are int values themselves']
    assert (as_int, value) == (1, 1)


def test_deleted_enum_members_go_from_every_table_and_come_back(report):
    r = result(report, "enum_members_deleted_and_put_back")
    assert r["kinds"] == ["EnumAttr.Delete"] * 3
    assert r["left"] == ["RED"] and r["red"]
    assert r["gone"] == [False, ["ValueError", "2 is not a valid Color"], False, False]
    assert r["back"] == [["RED", "GREEN", "BLUE"], True, True, True, True]


def test_a_flag_counts_its_added_members(report):
    r = result(report, "flags_count_their_grafted_members")
    assert r["or"] == "Perm.R|X" and r["invert"] == "Perm.W|X" and r["all"] == "Perm.R|W|X"
    assert r["back"][0] == "Perm.W" and r["back"][1][0] == "ValueError"


def test_a_method_added_to_an_enum_with_members(report):
    describe, name, same, left = result(report, "an_enum_gains_a_method")
    assert describe == ["Add Method: Color.describe(117-118)"] and name == "red" and same and left is False


# ---- dataclasses

def test_dataclass_fields_and_defaults_follow_the_text(report):
    r = result(report, "dataclass_fields_and_defaults_follow_the_text")
    assert r["kinds"] == ["DataClass.Update"]
    assert r["new"] == "Point(x=1, y=5, z=7)"
    # An instance made before keeps its values; the class's new default shows through.
    assert r["old"] == [2, "Point(x=1, y=2, z=7)"]
    assert r["eq"] == [False, True] and r["match_args"] == ["x", "y", "z"]
    assert r["init"] == "Point.__init__" and r["fields"] == ["x", "y", "z"] and r["norm"] == 6
    assert r["back"] == ["Point(x=1, y=2)", True, True, ["x", "y"], False, True]


def test_dataclass_arguments_regenerate_the_members(report):
    r = result(report, "dataclass_arguments_regenerate_their_members")
    assert r["frozen"] == ["FrozenInstanceError", "cannot assign to field 'x'"]
    assert r["order"] and r["hash"]
    assert r["back"] == [3, False, False, True]


def test_a_dataclass_keeps_its_nested_classes_and_its_own_init(report):
    r = result(report, "a_dataclass_keeps_its_nested_classes_and_custom_init")
    assert r["inner"] == [True, True, "Holder.Inner"] and r["count"] == 4 and r["holder_back"] == 0
    assert r["custom"] == ["u", "base", [True], "Custom.__init__"] and r["custom_back"] == "t"
    # No class built to compile a body outlives its action.
    assert r["classes"] == ["Custom", "Holder", "Holder.Inner", "Point", "Shop.Inner"]


def test_a_dataclass_whose_new_body_fails_is_left_alone(report):
    assert result(report, "a_dataclass_with_a_failing_body_is_left_alone") == {"error": "UserError", "class": True,
                                                                                 "module": True}


def test_repeated_class_adds_and_rollbacks_leave_nothing_behind(report):
    r = result(report, "repeated_class_add_and_rollback_leave_nothing_behind")
    assert sum(r["per_type"].values()) <= 5, r["per_type"]
    assert r["blocks"] < 500, r


# ---- the classes as Python sees them

def field_names(cls):
    import dataclasses
    return [f.name for f in dataclasses.fields(cls)]


def test_the_exports_of_the_class_kinds():
    from quillon.tarvine.reload_engine import class_objects as co, dataclass_support as ds
    import quillon.tarvine.reload_engine as engine
    assert co.__all__ == ["PropertyGet", "PropertySet", "PropertyDel", "Class", "Method", "InitMethod", "Enum",
                          "EnumAttr", "LambdaMethod"]
    assert ds.__all__ == ["DataClass"]
    for name in co.__all__ + ds.__all__:
        assert getattr(engine, name) is getattr(co, name, None) or getattr(engine, name) is getattr(ds, name, None)
    assert not hasattr(engine, "PropertyMethod"), "the registry never finds the accessors' base"


def test_priorities_parents_and_names():
    from quillon.tarvine.reload_engine import class_objects as co, dataclass_support as ds
    from quillon.tarvine.reload_engine import member_objects as mo, module_objects
    table = {co.Class: (30, [co.Class, module_objects.Module], "Class"),
             co.Method: (20, [co.Class], "Method"), co.InitMethod: (30, [co.Class], "Init"),
             co.LambdaMethod: (30, [co.Class], "LambdaMethod"), co.PropertyMethod: (30, [co.Class], "PropertyMethod"),
             co.PropertyGet: (30, [co.Class], "PropertyGet"), co.PropertySet: (30, [co.Class], "PropertySet"),
             co.PropertyDel: (30, [co.Class], "PropertyDel"), co.Enum: (40, [module_objects.Module, co.Class], "Enum"),
             co.EnumAttr: (10 ** 10, [co.Enum], "EnumAttr"), ds.DataClass: (40, [co.Class, module_objects.Module], "DataClass")}
    for kind, (priority, parents, type_name) in table.items():
        assert (kind.get_priority(), kind.get_parent_types(), kind.type_name) == (priority, parents, type_name), kind
    assert co.LambdaMethod.get_parent_types() is not co.LambdaMethod.get_parent_types()
    assert [co.PropertyMethod.accessor_kind, co.PropertyGet.accessor_kind, co.PropertySet.accessor_kind,
            co.PropertyDel.accessor_kind] == [NotImplemented, "get", "set", "del"]
    assert co.InitMethod.instances_attr == "__vd_objs__"
    assert issubclass(co.Method, mo.Function) and issubclass(co.LambdaMethod, mo.Lambda)
    assert co.Method.Move.name == "Move" and co.InitMethod.Update.__bases__ == (co.Method.Update,)
    assert co.InitMethod.Move is co.Method.Move


@pytest.mark.parametrize("path, bases, fields, signature", [
    ("Method", ["Function"], ["module", "py_obj", "symbol", "parent", "key", "function"],
     "(module, py_obj, symbol, parent, key)"),
    ("Method.Update", ["Function.Update"], ["obj", "start_line", "end_line", "enabled", "new_symbol", "parent",
                                            "namespace_backup", "scope", "attr_backup"], "(obj, new_symbol)"),
    ("Method.Move", ["Method.Update"], ["obj", "start_line", "end_line", "enabled", "new_symbol", "parent",
                                        "namespace_backup", "scope", "attr_backup"], "(obj, new_symbol)"),
    ("InitMethod.Update", ["Method.Update"], ["obj", "start_line", "end_line", "enabled", "new_symbol", "parent",
                                              "namespace_backup", "scope", "attr_backup"], "(obj, new_symbol)"),
    ("PropertyMethod.Delete", ["Object.Delete"], ["obj", "start_line", "end_line", "enabled", "parent", "old_value"],
     "(obj)"),
    ("PropertyGet.Delete", ["PropertyMethod.Delete"], ["obj", "start_line", "end_line", "enabled", "parent",
                                                       "old_value"], "(obj)"),
    ("Class.Add", ["Container.Add"], ["obj", "start_line", "end_line", "enabled", "parent", "namespace_backup", "scope",
                                      "old_symbol", "new_symbol", "node", "symbols"],
     "(obj, old_symbol, new_symbol, node, symbols)"),
])
def test_the_classes_fields_bases_and_initialisers(path, bases, fields, signature):
    import inspect
    from quillon.tarvine.reload_engine import class_objects as co
    cls = co
    for part in path.split("."):
        cls = getattr(cls, part)
    assert [b.__qualname__ for b in cls.__bases__ if b.__name__ != "KernelRecord"] == bases
    assert field_names(cls) == fields and str(inspect.signature(cls)) == signature
