"""Engine kinds and actions written in Python, as an extension writes them:
they subclass the engine's classes, call them through super(), pass None
where Python passes None, and get the engine's behaviour for what they do
not override: rollbacks, descriptions, public forms and the redirect."""
from __future__ import annotations

import copy
import pickle
from pathlib import Path

import pytest

from quillon.tarvine.reload_engine import reload_objects as ro
from quillon.tarvine.utils.record_demo import LabelledTally, Tally
from tests.reload_engine.drivers import run_driver

MOD = """\
LIMIT = 1
NOTHING = None


def handler():
    return "handler"


def other():
    return "other"


HANDLERS = {"h": handler}
"""


@pytest.fixture(scope="module")
def report(tmp_path_factory):
    folder = tmp_path_factory.mktemp("extension")
    (folder / "mod.py").write_text(MOD)
    (folder / "app.py").write_text((Path(__file__).parent / "extension_checks.py").read_text())
    return run_driver(folder, timeout=120)[0]


def result(report, name):
    value = report[name]
    assert not (isinstance(value, dict) and "error" in value), value.get("trace") if isinstance(value, dict) else value
    return value


@pytest.mark.parametrize("action", ["Setting.Update", "Container.Exec", "Container.Add"])
def test_an_execute_of_its_own_that_installs_through_set_namespace_rolls_back(report, action):
    name, during, after = result(report, "python_executes_roll_back")[action]
    assert (during, after) == (2, 1), f"{name}: the rollback must bring the name back"


def test_none_is_an_argument_like_any_other(report):
    r = result(report, "none_is_an_argument")
    assert r["module_matches"] is False and r["module_matches_by_keyword"] is False
    assert r["created"] == ["Setting", None, "NOTHING", ["NOTHING"]]
    assert r["holds"] == [True, False] and r["find_child_type"] == "Setting"
    assert r["plain_create"] == [None, None]


def test_a_definition_whose_value_is_none_is_updated_and_rolled_back(report):
    assert result(report, "a_setting_held_as_none_is_updated") == ["Setting.Update", 3, None]


@pytest.mark.parametrize("kind, type_name", [("BaseObject", "BaseObject"), ("Frame", "Frame")])
def test_a_base_object_and_a_direct_kind_of_it_describe_themselves_and_are_acted_on(report, kind, type_name):
    text, same, full, type_text, public, action, public_obj = result(
        report, "base_objects_describe_themselves_and_are_acted_on")[kind]
    assert (text, same, full, type_text) == (f"{type_name}: mod.handler", text, f"{type_name}: handler", type_name)
    assert public == ["Object", "mod.handler", "", "handler", True]
    assert action == f"Action {type_name}: handler(5-6)" and public_obj == "Object"


def test_an_override_of_get_referrers_chooses_what_is_redirected(report):
    asked, table, module_kept, records, back = result(report, "an_override_of_get_referrers_chooses_the_holders")
    assert asked == [True]
    # The frame it named is passed over, and the dict it named twice is written once.
    assert (table, module_kept, records, back) == (True, True, 1, True)


def test_the_runtimes_extension_modules_keep_their_values(report):
    file, held_kept, module_redirected, back = result(report, "the_runtimes_extension_modules_are_not_rewritten")
    assert file is None, "the runtime's extension modules have no __file__"
    assert held_kept and module_redirected and back


def test_repeated_python_actions_and_their_rollbacks_leave_nothing_behind(report):
    r = result(report, "repeated_python_actions_leave_nothing_behind")
    assert r["back"] == [1, True]
    # 334 cycles a round: a leak of one object per cycle grows by hundreds;
    # the log's buffer fills by a few records meanwhile.
    assert max(r["per_type"].values(), default=0) < 30, r["per_type"]
    assert r["blocks"] < 500, r


# ---- kernel fields that hold None survive pickling and copies

@pytest.mark.parametrize("make, fields", [
    (lambda: ro.BaseObject(module=None, py_obj=None, symbol=None), ["module", "py_obj", "symbol"]),
    (lambda: ro.Object.DeepUpdate.Referrer(py_obj=None, mapping={}, key=None, value=None, manager=None),
     ["py_obj", "key", "value", "manager"]),
    # No default, or a default that is not None: a dropped None would not come back as None.
    (lambda: Tally(None), ["label"]),
    (lambda: LabelledTally(1.0, "b", owner=None), ["owner"]),
], ids=["base_object", "referrer", "field_without_default", "field_with_other_default"])
@pytest.mark.parametrize("again", [lambda r: pickle.loads(pickle.dumps(r)), copy.copy, copy.deepcopy],
                         ids=["pickle", "copy", "deepcopy"])
def test_a_field_holding_none_keeps_it_through_pickle_and_copy(make, fields, again):
    record = make()
    assert [getattr(record, f) for f in fields] == [None] * len(fields)
    twin = again(record)
    assert type(twin) is type(record) and twin is not record
    assert [getattr(twin, f, "missing") for f in fields] == [None] * len(fields)
