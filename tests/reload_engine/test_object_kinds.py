"""The kind registry: which engine kinds it finds, and for each container kind
the child kinds in the order a container tries them."""
from __future__ import annotations

import abc
import dataclasses
import json
import os
import subprocess
import sys
import types


from quillon.tarvine.reload_engine.module_objects import Module
from quillon.tarvine.reload_engine.object_kinds import ObjectKindRegistry
from quillon.tarvine.reload_engine.reload_objects import Action, Container, Object, object_dataclass


def kind(name, *, parents=(), priority=50, base=Object, abstract=False, module="ext"):
    bases = (base, abc.ABC) if abstract else (base,)
    ns = {"__module__": module, "get_parent_types": classmethod(lambda cls: list(parents)),
          "get_priority": classmethod(lambda cls: priority)}
    return dataclasses.dataclass(**object_dataclass)(type(name, bases, ns))


def extension(**entries):
    m = types.ModuleType("ext")
    m.__dict__.update(entries)
    return m


def test_a_new_registry_holds_concrete_kinds_only():
    registry = ObjectKindRegistry()
    for not_a_kind in (Object, Container, Action):
        assert not_a_kind not in registry.kinds
    assert all(isinstance(k, type) and issubclass(k, Object) and abc.ABC not in k.__bases__
               for k in registry.kinds)
    # Nobody's child: a module, and any kind with no parent types.
    assert all(Module not in children for children in registry.kinds_by_parent.values())


def test_a_lookup_of_a_kind_that_holds_nothing_is_an_empty_list_kept_in_the_map():
    registry = ObjectKindRegistry()
    leaf = kind("Leaf")
    assert registry.kinds_by_parent[leaf] == [] and leaf in registry.kinds_by_parent


def test_added_kinds_take_their_place_by_priority_and_refresh_drops_them():
    registry = ObjectKindRegistry()
    low, high = kind("Low", parents=[Module], priority=1), kind("High", parents=[Module], priority=10 ** 10)
    registry.add_kinds([low, high])
    children = registry.kinds_by_parent[Module]
    assert children[0] is high and children[-1] is low
    # A container derived from a listed parent type is a parent too.
    sub = kind("SubModule", base=Module, parents=[])
    registry.add_kinds([sub])
    assert registry.kinds_by_parent[sub][:1] == [high]
    registry.refresh()
    assert low not in registry.kinds and high not in registry.kinds_by_parent[Module]


def test_scanning_takes_kinds_skips_direct_abc_and_names_only_its_own_classes():
    registry = ObjectKindRegistry()
    shape = kind("Shape", parents=[Module], abstract=True)
    square = kind("Square", parents=[Module], base=shape)
    borrowed = kind("Borrowed", parents=[Module], module="elsewhere")
    before = borrowed.namespace
    registry.scan_module(extension(Shape=shape, Square=square, Borrowed=borrowed, number=3, namespace="django"))
    assert square in registry.kinds and borrowed in registry.kinds and shape not in registry.kinds
    # The index waits for the next rebuild.
    assert square not in registry.kinds_by_parent[Module]
    registry.rebuild_index()
    assert square in registry.kinds_by_parent[Module]
    # A class the module only imported keeps its own namespace: another
    # module's kind is not renamed for everyone.
    assert (square.namespace, borrowed.namespace) == ("django", before)


ORDER = """
import dataclasses, json
from quillon.tarvine.reload_engine.module_objects import Module
from quillon.tarvine.reload_engine.object_kinds import ObjectKindRegistry
from quillon.tarvine.reload_engine.reload_objects import Object, object_dataclass
made = [dataclasses.dataclass(**object_dataclass)(type(f"K{i}", (Object,), {
    "get_parent_types": classmethod(lambda cls: [Module]), "get_priority": classmethod(lambda cls: 7)}))
    for i in range(12)]
registry = ObjectKindRegistry()
registry.add_kinds(made)
print(json.dumps([[k.__qualname__ for k in v] for p, v in sorted(registry.kinds_by_parent.items(),
                                                                  key=lambda kv: kv[0].__qualname__)]))
"""


def test_ties_come_out_in_the_same_order_whatever_the_hash_seed():
    def run(seed):
        env = dict(os.environ, PYTHONHASHSEED=str(seed))
        done = subprocess.run([sys.executable, "-c", ORDER], env=env, capture_output=True, text=True, timeout=60)
        assert done.returncode == 0, done.stderr
        return json.loads(done.stdout)

    first = run(1)
    assert first == run(2) == run(12345)
    module_children = next(v for v in first if "K0" in v)
    ties = [k for k in module_children if k.startswith("K")]
    assert ties == [f"K{i}" for i in range(12)]
