"""Classes made by the record builder: the small demo family and what Python sees of it."""
from __future__ import annotations

import abc
import copy
import dataclasses
import gc
import pickle
import subprocess
import sys
import weakref

import pytest

from quillon.tarvine.utils import record_demo as demo
from quillon.tarvine.utils.record_demo import (Container, LabelledTally, Node, Scope, Shape, Square, Symbol, Tally,
                                               TaggedTally)


def test_field_order_defaults_and_init_false():
    assert [f.name for f in dataclasses.fields(Container)] == [
        "name", "parent", "children", "hooks_run", "kind", "depth"]
    assert Container.__match_args__ == ("name", "parent", "kind")
    root = Node("root")
    assert (root.parent, root.children) == (None, [])
    assert Node("x").children is not root.children  # a fresh list per instance
    assert Symbol("s").kind == "symbol" and Symbol.kind == "symbol"
    assert "children" not in vars(Node) and "depth" not in vars(Scope)
    with pytest.raises(AttributeError):
        Scope.depth
    sym = Symbol(name="s", kind="k", parent=root)
    assert (sym.name, sym.kind, sym.parent) == ("s", "k", root)


@pytest.mark.parametrize("call, message", [
    (lambda: Node(), "Node.__init__() missing 1 required positional argument: 'name'"),
    (lambda: Symbol("a", None, "k", 4), "Symbol.__init__() takes 4 positional arguments but 5 were given"),
    (lambda: Node("a", name="b"), "Node.__init__() got multiple values for argument 'name'"),
    (lambda: Node("a", children=[]), "Node.__init__() got an unexpected keyword argument 'children'"),
    (lambda: Node.Change(), "Node.Change.__init__() missing 1 required positional argument: 'node'"),
])
def test_init_rejects_what_a_dataclass_rejects(call, message):
    with pytest.raises(TypeError) as err:
        call()
    assert str(err.value) == message


def test_post_init_chain_runs_base_first_once_per_class():
    root = Scope("root")
    c = Container("c", root)
    assert root.children == [c] and root.depth == 0 and c.depth == 1
    assert c.hooks_run == ["Symbol", "Scope", "Container"]
    assert Container.__mro__[1:] == (Scope, Symbol, Node, object)

    class Mine(Container):
        def __post_init__(self):
            self.hooks_run.append("Mine before")
            super().__post_init__()

    m = Mine("m", root)
    assert m.hooks_run == ["Mine before", "Symbol", "Scope", "Container"] and m in root.children


def test_repr_eq_hash():
    a = Container("a", Node("r"))
    assert repr(a) == "Container(name='a', parent=Node(name='r', parent=None), kind='symbol', depth=0)"
    assert a == Container("a", Node("r")) and a != Container("a", Node("q"))
    assert Node("a") != Symbol("a")  # another class never compares equal
    assert Node.__eq__(Node("a"), 3) is NotImplemented
    assert hash(Node("n")) == hash("n") and hash(Scope("n")) == hash("n")
    assert len({Node("n"), Node("n")}) == 1
    # Inherited along the MRO: Container(Scope, Symbol) meets Symbol's None first.
    assert Symbol.__hash__ is None and Container.__hash__ is None and Node.Change.__hash__ is None
    with pytest.raises(TypeError):
        hash(Symbol("s"))
    loop = Node("loop")
    loop.parent = loop
    assert repr(loop) == "Node(name='loop', parent=...)"
    assert repr(Square(2.0)).startswith("<quillon.tarvine.utils.record_demo.Square object")  # repr=False


def test_classes_are_plain_python_classes():
    assert type(Node) is type and demo.is_record_class(Container) and demo.is_record_class(Node("a"))
    assert not demo.is_record_class(int)
    assert Node.Change.__qualname__ == "Node.Change" and Node.Change.__module__ == demo.__name__
    assert Node.Change.__doc__ == "A change of one node."
    assert Symbol.__doc__ == "Symbol(name: str, parent=None, kind: str = 'symbol')"
    assert Symbol.__annotations__ == {"kind": str} and Scope.__annotations__ == {}
    with pytest.raises(TypeError, match="abstract method area"):
        Shape()
    assert Square(3.0).area() == 9.0

    class Partial(Shape):
        pass

    with pytest.raises(TypeError, match="abstract"):
        Partial()


@pytest.mark.parametrize("make", [
    lambda: Container("c", Scope("root")),
    lambda: Node.Change(Node("n")),
    lambda: Square(1.5),
])
def test_pickle_and_copy_round_trip(make):
    rec = make()
    for again in (pickle.loads(pickle.dumps(rec)), copy.deepcopy(rec)):
        assert type(again) is type(rec) and again == rec and again is not rec
        assert vars(again).keys() == vars(rec).keys()


def test_dataclass_helpers_and_user_dataclass_subclass():
    s = Symbol("s", kind="k")
    assert dataclasses.is_dataclass(Symbol) and dataclasses.is_dataclass(s)
    assert dataclasses.asdict(s) == {"name": "s", "parent": None, "children": [], "hooks_run": ["Symbol"],
                                     "kind": "k"}
    moved = dataclasses.replace(s, kind="other")
    assert (type(moved), moved.name, moved.kind) == (Symbol, "s", "other")
    assert Symbol.__dataclass_params__.repr and not Square.__dataclass_params__.repr

    @dataclasses.dataclass
    class Tagged(Symbol):
        tag: str = "t"

    t = Tagged("x")
    assert [f.name for f in dataclasses.fields(Tagged)][-1] == "tag"
    assert (t.kind, t.tag, t.hooks_run) == ("symbol", "t", ["Symbol"])


def test_user_override_is_reached_from_cpp():
    root = Node("root")
    child = Symbol("child", root)
    assert demo.key_of(child) == "root.child" and demo.key_is_direct(child)

    class Renamed(Node):
        def key(self):
            return "R"

    kid = Symbol("kid", Renamed("x"))
    assert demo.key_of(kid) == "R.kid" and not demo.key_is_direct(Renamed("y"))
    # A change of the class after the first call is seen.
    original = Node.key
    Node.key = lambda self: "patched"
    try:
        assert demo.key_of(child) == "patched" and not demo.key_is_direct(child)
    finally:
        Node.key = original
    assert demo.key_of(child) == "root.child" and demo.key_is_direct(child)


def test_calls_follow_changes_to_the_class_and_subclasses():
    assert Symbol("s").hooks_run == ["Symbol"]  # the first call resolves the class
    generated_init = Symbol.__init__
    Symbol.__init__ = lambda self, name: setattr(self, "name", name.upper())
    try:
        s = Symbol("s")
        assert s.name == "S" and "hooks_run" not in vars(s)
    finally:
        Symbol.__init__ = generated_init
    generated_post_init = Symbol.__post_init__
    Symbol.__post_init__ = lambda self: self.hooks_run.append("patched")
    try:
        assert Symbol("s").hooks_run == ["patched"]
    finally:
        Symbol.__post_init__ = generated_post_init
    assert (Symbol("s").name, Symbol("s").hooks_run) == ("s", ["Symbol"])
    with pytest.raises(TypeError, match="got an unexpected keyword argument 'nope'"):
        Symbol("s", nope=1)

    class Made(Symbol):
        def __new__(cls, *args, **kwargs):
            made = super().__new__(cls)
            made.via_new = True
            return made

        def __init__(self, name, extra):
            super().__init__(name, kind=extra)

    m = Made("m", "x")
    assert (m.via_new, m.name, m.kind, m.hooks_run) == (True, "m", "x", ["Symbol"])
    assert type.__call__(Symbol, "t", kind="k").kind == "k"


def test_building_and_instances_do_not_leak(no_leak):
    root = Scope("root")
    no_leak(lambda: Container("c", Node("r"), kind="k"))
    no_leak(lambda: (repr(Container("c")), Symbol("a") == Symbol("a"), hash(Node("n"))))
    no_leak(lambda: demo.key_of(Symbol("s", root)) and root.children.clear())
    no_leak(lambda: pickle.loads(pickle.dumps(Node.Change(Node("n")))))


def test_kernel_fields_read_and_write_through_to_the_kernel():
    t = TaggedTally("a", tag="x")
    assert [f.name for f in dataclasses.fields(t)] == ["label", "owner", "count", "tag"]
    assert (t.label, t.owner, t.count, t.tag) == ("a", None, 0, "x") and vars(t) == {}
    t.bump("item")                     # C++ writes the kernel; Python reads it back
    assert (t.count, t.seen) == (1, ["item"])
    t.count = 7
    t.bump("more")
    assert t.count == 8 and repr(t) == "TaggedTally(label='a', owner=None, count=8, tag='x')"
    with pytest.raises(TypeError, match="'count' cannot hold a 'str'"):
        t.count = "eight"
    del t.owner
    with pytest.raises(AttributeError, match="'TaggedTally' object has no attribute 'owner'"):
        t.owner
    with pytest.raises(AttributeError):
        del t.owner
    with pytest.raises(TypeError, match="doesn't apply to a 'Square' object"):
        Tally.label.__get__(Square(1.0))
    with pytest.raises(TypeError, match="expected a Tally"):
        Tally.bump(Square(1.0), 1)


def test_kernel_families_combine_with_other_families_abc_and_user_subclasses():
    both = LabelledTally(2.0, "b")
    assert both.area() == 4.0 and both.tag is None and dataclasses.fields(both)[0].name == "side"
    assert abc.ABC in LabelledTally.__bases__ and issubclass(LabelledTally, Shape)
    # The redeclared field keeps its kernel member: its default is written
    # there, and no class attribute hides the inherited field.
    assert (both.owner, "owner" in vars(both), "owner" in vars(LabelledTally)) == ("nobody", False, False)
    both.owner = both
    assert both.owner is both and "owner" not in vars(both)

    @dataclasses.dataclass(repr=False, eq=False)
    class Extended(Tally):
        extra: int = 5

    e = Extended("z")
    e.bump(1)
    assert (e.label, e.extra, e.count, e.owner, vars(e)) == ("z", 5, 1, None, {"extra": 5})
    again = copy.copy(e)
    assert (again.label, again.extra, again.count) == ("z", 5, 1)
    tagged = TaggedTally("c", tag=1)
    tagged.bump(0)
    for same in (pickle.loads(pickle.dumps(tagged)), copy.deepcopy(tagged)):
        assert same == tagged and same.count == 1 and same is not tagged


def test_kernel_members_are_seen_by_the_collector(no_leak):
    t = Tally("cycle")
    t.owner = t                  # through a field
    t.bump(t)                    # through a C++-only member
    gone = weakref.ref(t)
    del t
    gc.collect()
    assert gone() is None

    def cycle():
        t = Tally("c")
        t.owner, _ = Tally("d", owner=t), t.bump(t)
    no_leak(cycle)


LAZY_CHECK = """
import sys
import quillon.tarvine, quillon.tarvine.utils
seen = []

class Spy:
    def find_spec(self, name, path=None, target=None):
        seen.append(name)

for name in ("dataclasses", "typing", "inspect"):
    sys.modules.pop(name, None)
sys.meta_path.insert(0, Spy())
import quillon.tarvine.utils.record_demo as d
d.Symbol("s") == d.Symbol("s"), repr(d.Node("n")), hash(d.Node("n")), d.key_of(d.Symbol("s"))
print(sorted({"dataclasses", "typing", "inspect"} & set(seen)))
d.Symbol.__dataclass_fields__
print(sorted({"dataclasses", "typing", "inspect"} & set(seen)))
"""


def test_builder_imports_dataclasses_only_when_its_attributes_are_read(python_env):
    out = subprocess.run([sys.executable, "-c", LAZY_CHECK], env=python_env, capture_output=True, text=True,
                         timeout=60)
    assert out.returncode == 0, out.stderr
    assert out.stdout.split("\n")[:2] == ["[]", "['dataclasses', 'inspect']"]
