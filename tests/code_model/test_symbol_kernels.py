"""Symbols keep their fields in a C++ kernel: what Python sees of them, how
they pickle, and a stored tree whose body waits in its cache file."""
import copy
import pickle

import pytest

from quillon.tarvine.code_model import symbol_model as sm
from tests.helpers.symbol_trees import build_module

TEXT = ("import os\n\nX = {'a': 1}\n\nclass C:\n    def m(self):\n        return os.sep\n\n"
        "def f():\n    return 1\n\ndef f():\n    return 2\n")
KERNEL_FIELDS = {"raw_node_info", "key", "tracing", "local_trace", "parent", "ordered_children",
                 "original_trace", "original_type"}


def test_fields_live_in_the_kernel_and_read_write_as_attributes():
    module = build_module(TEXT, "app")
    symbols = list(module.walk())
    assert {s.kind for s in symbols} >= {"Dictionary", "Class", "Method", "Function"}
    for symbol in [module, *symbols]:
        # None of the kernel's fields sits in the instance dict.
        assert not (KERNEL_FIELDS | {"children"}) & set(vars(symbol)), (symbol, vars(symbol))
    f = module.children[next(k for k in module.children if str(k) == "f")]
    assert f.parent is module and [s.node_info.start_line for s in f.ordered_children] == [12]
    c = next(s for s in symbols if s.kind == "Class")
    m = next(iter(c.children.values()))
    assert m.parent is c and m.tracing == c.tracing + m.key
    # Set, read back and deleted through the descriptor, as a dict field was.
    m.local_trace = c.local_trace
    assert m.local_trace is c.local_trace
    del m.original_type
    with pytest.raises(AttributeError):
        m.original_type
    assert not {"local_trace", "original_type"} & set(vars(m))


@pytest.mark.parametrize("how", ["pickle", "deepcopy"])
def test_state_keeps_the_dict_form_and_round_trips(how):
    module = build_module(TEXT, "app")
    symbol = next(s for s in module.walk() if s.kind == "Method")
    state = symbol.__getstate__()
    # What a record that kept its fields in its attribute dict gave.
    assert type(state) is dict and KERNEL_FIELDS <= set(state) and state["parent"] is symbol.parent
    back = pickle.loads(pickle.dumps(module)) if how == "pickle" else copy.deepcopy(module)
    assert back == module and [str(s) for s in back.walk()] == [str(s) for s in module.walk()]
    for old, new in zip(module.walk(), back.walk()):
        assert type(new) is type(old) and new.node_info.start_line == old.node_info.start_line
        assert [str(s) for s in new.ordered_children] == [str(s) for s in old.ordered_children]
        assert str(new.parent) == str(old.parent) and new.original_type is old.original_type


def test_a_dict_form_state_is_restored_into_the_kernel():
    module = build_module(TEXT, "app")
    symbol = next(s for s in module.walk() if s.kind == "Function")
    made = type(symbol).__new__(type(symbol))
    made.__setstate__(dict(symbol.__getstate__()))
    assert made == symbol and made.parent is module and not KERNEL_FIELDS & set(vars(made))


@pytest.fixture
def stored(cache_home, tmp_path):
    project = tmp_path / "project"
    project.mkdir()
    source = project / "app.py"
    source.write_text(TEXT)
    module = build_module(TEXT, "app", path=source)
    cache = sm.ModuleCache(project_root=project, name="sources")
    cache.store(module)
    return module, cache, source


@pytest.mark.parametrize("first_read", ["children", "key", "raw_node_info", "ordered_children", "tracing",
                                        "parent"])
def test_a_waiting_tree_fills_its_kernel_on_the_first_read(stored, first_read):
    module, cache, source = stored
    back = cache.core_lookup(source)
    assert type(back) is not sm.Module  # its body waits in the file
    value, want = getattr(back, first_read), getattr(module, first_read)
    assert type(back) is sm.Module
    if first_read == "children":
        assert [str(k) for k in value] == [str(k) for k in want]
    elif first_read == "raw_node_info":
        assert (type(value), value.start_line, value.end_line) == (type(want), want.start_line, want.end_line)
    else:
        assert value == want
    assert back == module and [str(s) for s in back.walk()] == [str(s) for s in module.walk()]
    assert not (KERNEL_FIELDS | {"children"}) & set(vars(back))


def test_a_field_set_on_a_waiting_tree_is_kept_when_it_loads(stored):
    module, cache, source = stored
    back = cache.core_lookup(source)
    key = type(module.key)("renamed")
    back.key = key  # set before the body is read: the loaded body does not replace it
    assert type(back) is not sm.Module
    assert back.children and type(back) is sm.Module and back.key is key
    assert back.tracing == module.tracing


def test_a_stored_tree_stored_again_after_it_loads(stored):
    module, cache, source = stored
    back = cache.core_lookup(source)
    assert len(back.children) == len(module.children)
    cache.store(back)
    again = cache.core_lookup(source)
    assert type(again) is not sm.Module
    assert again == module and [str(s) for s in again.walk()] == [str(s) for s in module.walk()]
