"""The class kinds on a live module the runtime loaded: class-level
statements run in the class's context and write the class through the type,
a change of bases is refused, enum members keep their identity, dataclasses
follow their new text, and every action rolls back by identity."""
from __future__ import annotations

import json
import os
import subprocess
import sys
from pathlib import Path

import pytest

ROOT = Path(__file__).resolve().parents[2]

pytestmark = pytest.mark.skipif(sys.version_info[:2] != (3, 11), reason="the enum and dataclass internals of 3.11")

MOD = '''\
import enum
from dataclasses import dataclass, field


class Base:
    def hello(self):
        return "base"


class Shop(Base):
    LIMIT = 3
    ITEMS = [
        1, 2]

    def __init__(self):
        self.opened = True

    def hello(self):
        return "shop+" + super().hello()

    def __secret(self):
        return "secret"

    def reveal(self):
        return self.__secret()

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


@pytest.fixture(scope="module")
def report(tmp_path_factory):
    folder = tmp_path_factory.mktemp("classes")
    (folder / "shop.py").write_text(MOD)
    (folder / "app.py").write_text((Path(__file__).parent / "class_checks.py").read_text())
    env = {k: v for k, v in os.environ.items() if not k.startswith("VD_")}
    env["PYTHONPATH"] = os.pathsep.join(p for p in (env.get("PYTHONPATH", ""), str(ROOT)) if p)
    env["PYTHONDONTWRITEBYTECODE"] = "1"
    done = subprocess.run([sys.executable, "-m", "quillon", "run", "app.py"], cwd=folder, env=env,
                          capture_output=True, text=True, timeout=300)
    line = next((l for l in done.stdout.splitlines() if l.startswith("REPORT ")), None)
    assert line, done.stdout + done.stderr
    return json.loads(line[len("REPORT "):])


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
    assert r["public"] == ["Class", "Enum", "DataClass"]


def test_an_added_statement_runs_in_the_class_and_rolls_back_by_identity(report):
    r = result(report, "class_add_runs_in_the_class_and_rolls_back_by_identity")
    assert r["describe"] == ["Add Variable: Shop.DOUBLE(12)", "Add Variable: Shop.NAMES(13)",
                             "Add Method: Shop.extra(15-16)", "Add Class: Shop.Extra(18-19)"]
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
    assert (start, end) == (10, items_line), "the first line of the multi-line ITEMS"
    assert r["functions_first"][0] == r["functions_first"][1]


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
    assert describe == ["Add Method: Color.describe(91-92)"] and name == "red" and same and left is False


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
