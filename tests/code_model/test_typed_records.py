"""The change records and the node records keep their fields in typed C++
state, which the engine reads without a name: their Python faces still
behave as the records they were (fields, defaults, copies, pickles, user
subclasses), an old stored state (a plain attribute dict) still loads, and
the engine tells a change's kind by its class, a user's subclass included."""
from __future__ import annotations

import ast
import copy
import dataclasses
import pickle
import textwrap
from pathlib import Path

import pytest

from quillon.tarvine.code_model import change_detection as cd
from quillon.tarvine.code_model import symbol_model as sm
from tests.code_model.trees import module_symbol
from tests.reload_engine.drivers import run_driver

NODE = ast.parse("x = 1").body[0]

# kind, its fields in order, and what `describe` starts with
KINDS = [
    (cd.Update, ["symbol", "new_symbol", "node"]),
    (cd.HardUpdate, ["symbol", "new_symbol", "node"]),
    (cd.Exec, ["symbol", "node"]),
    (cd.Add, ["symbol", "node", "new_symbol", "symbols"]),
    (cd.Move, ["symbol", "new_symbol"]),
    (cd.Delete, ["symbol", "parent"]),
    (cd.NotReloaded, ["symbol", "node", "reason"]),
]


def tree():
    return module_symbol("def f():\n    return 1\n\nx = 2\n")


def values_for(names, module):
    f = next(iter(module.children.values()))
    given = {"symbol": module, "new_symbol": f, "node": NODE, "symbols": [f], "parent": module,
             "reason": "a reason"}
    return {n: given[n] for n in names}


@pytest.mark.parametrize("kind,names", KINDS, ids=[k.__name__ for k, _ in KINDS])
def test_change_records_keep_their_fields_copies_and_pickles(kind, names):
    module = tree()
    values = values_for(names, module)
    positional = kind(*values.values())
    change = kind(**values)
    assert [f.name for f in dataclasses.fields(change)] == names
    for n, v in values.items():
        assert getattr(change, n) is v and getattr(positional, n) is v
    assert change.kind == kind.__name__ and str(change) == change.describe()
    assert copy.copy(change).symbol is module
    again = pickle.loads(pickle.dumps(change))
    assert type(again) is kind and all(type(getattr(again, n)) is type(v) for n, v in values.items())
    assert str(again) == str(change)
    # The fields are assignable and deletable as plain attributes are.
    change.symbol = None
    assert change.symbol is None
    del change.symbol
    with pytest.raises(AttributeError):
        change.symbol
    with pytest.raises(TypeError):
        kind()


def test_an_add_starts_with_its_own_list_and_a_subclass_adds_fields():
    module = tree()
    a, b = cd.Add(module, NODE, module), cd.Add(module, NODE, module)
    assert a.symbols == [] and a.symbols is not b.symbols

    @dataclasses.dataclass
    class Noted(cd.Update):
        note: str = "n"

    noted = Noted(module, module, NODE)
    assert noted.note == "n" and noted.node is NODE and isinstance(noted, cd.Update)
    assert [f.name for f in dataclasses.fields(noted)] == ["symbol", "new_symbol", "node", "note"]


def test_a_detector_keeps_its_trees_and_maps():
    old, new = tree(), module_symbol("def f():\n    return 3\n\nx = 2\n")
    d = cd.ChangeDetector(old, new)
    assert d.symbol is old and d.new_symbol is new and d.changes == {}
    (change,) = d.collect()
    assert type(change) is cd.Update and d.changes and isinstance(d.node_symbols, dict)
    assert d.instance_logger is not None


def test_node_records_keep_their_fields_and_load_an_old_state():
    module = tree()
    f = next(iter(module.children.values()))
    info = f.node_info
    assert (info.start_line, info.end_line) == (1, 2) and info.node is info.raw_node
    assert info.lines is module.node_info.lines and info.options == set()
    state = info.__getstate__()
    assert state["lines"] == [] and state["start_line"] == 1 and state["raw_node"] is info.raw_node
    # The state a record kept in its attribute dict had: fields and the
    # kind's own entries in one dict.
    old = type(info).__new__(type(info))
    old.__setstate__({"raw_node": info.raw_node, "lines": ["a\n"], "start_line": 4, "end_line": 5,
                      "options": set(), "name": "f"})
    assert (old.start_line, old.end_line, old.lines, old.name) == (4, 5, ["a\n"], "f")
    assert "start_line" not in vars(old) and vars(old)["name"] == "f"
    back = pickle.loads(pickle.dumps(info))
    assert (back.start_line, back.end_line, back.lines) == (1, 2, [])
    fresh = sm.NodeInfo(NODE, ["x = 1\n"])
    assert (fresh.start_line, fresh.end_line) == (1, 1)
    bare = sm.NodeInfo.__new__(sm.NodeInfo)
    with pytest.raises(AttributeError):
        bare.start_line


ENGINE = '''
import json
from pathlib import Path
import builtins
import mod
from quillon.fast.code_model.source import analysed_tree
from quillon.tarvine.code_model import change_detection as cd

core = builtins.__vd__.__vd_core__
PATH = Path(mod.__file__)
engine = core.module_registry.get_by_path(PATH)[0]
new = analysed_tree(PATH, PATH.read_text().replace("return 1", "return 2"))
(change,) = cd.ChangeDetector(engine.symbol, new).collect()
func = engine.create_child(change.symbol)

class MyUpdate(cd.Update):
    pass

class MyHard(cd.HardUpdate):
    pass

class MyMove(cd.Move):
    pass

out = {}
for cls in (cd.Update, MyUpdate, cd.HardUpdate, MyHard):
    made = cls(change.symbol, change.new_symbol, change.node)
    out[cls.__name__] = [type(a).__qualname__ for a in func.get_actions(made)]
out["MyMove"] = [type(a).__qualname__ for a in func.get_actions(MyMove(change.symbol, change.new_symbol))]
print("REPORT " + json.dumps(out))
'''


def test_the_engine_tells_a_change_by_its_class_and_a_subclass_by_its_base(tmp_path):
    (tmp_path / "mod.py").write_text("def f():\n    return 1\n")
    (tmp_path / "app.py").write_text(ENGINE)
    r, _ = run_driver(tmp_path, timeout=120, import_watcher=False)
    assert r["Update"] == r["MyUpdate"] and r["Update"][0].endswith("Update")
    # A HardUpdate (a subclass of Update) replaces: a delete, then an add.
    assert r["HardUpdate"] == r["MyHard"] and len(r["HardUpdate"]) == 2
    assert r["HardUpdate"] != r["Update"] and r["MyMove"][0].endswith("Move")


def cycle_rows():
    rows = [(k, n) for k, names in KINDS for n in names]
    rows += [(cd.ChangeDetector, n) for n in ("symbol", "new_symbol", "changes", "mapped_symbols", "mapped_parents",
                                              "instance_logger")]
    rows += [(sm.NodeInfo, n) for n in ("raw_node", "lines", "start_line", "end_line", "options")]
    return rows


def make(cls):
    if cls is cd.ChangeDetector:
        return cls(tree(), tree())
    if cls is sm.NodeInfo:
        return cls(NODE, ["x = 1\n"])
    return cls(*[None] * len([f for f in dataclasses.fields(cls) if f.init]))


@pytest.mark.parametrize("cls,name", cycle_rows(), ids=lambda v: getattr(v, "__name__", v))
def test_a_record_that_holds_itself_through_a_field_is_collected(cls, name):
    import gc
    import weakref
    record = make(cls)
    setattr(record, name, [record])  # a cycle through the field's kernel member
    gone = weakref.ref(record)
    del record
    gc.collect()
    assert gone() is None


LEAKS = ENGINE.replace('print("REPORT " + json.dumps(out))', """
from tests.helpers.leaks import growth

def save():
    for c in cd.ChangeDetector(engine.symbol, analysed_tree(PATH, PATH.read_text().replace("1", "3"))).collect():
        str(c)
        for a in func.get_actions(c):
            a.describe()

per_type, blocks = growth(save, repeat=100)
print("REPORT " + json.dumps({"per_type": per_type, "blocks": blocks}))
""")


def test_repeated_comparisons_in_a_live_program_leave_nothing_behind(tmp_path):
    (tmp_path / "mod.py").write_text("def f():\n    return 1\n")
    (tmp_path / "app.py").write_text(LEAKS)
    r, _ = run_driver(tmp_path, timeout=120, import_watcher=False)
    assert sum(r["per_type"].values()) <= 5, r["per_type"]
    assert r["blocks"] < 500, r
