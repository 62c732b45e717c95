"""The rewrite passes, each run over snippets: the rewritten code behaves as
the plain code (same output, same exception, same traceback lines), and the
rewrite has the shape and lines the runtime relies on."""
from __future__ import annotations

import ast
import builtins
import contextlib
import io
import os
import subprocess
import sys
import textwrap
import traceback
import types
import weakref

import pytest

import quillon.tarvine.builtin_hooks  # noqa: F401 - registers builtins.__vd__
from quillon.fast.code_model import source
from quillon.fast.instrumentation import injector

FILE = "/snippets/app.py"


class Marks:
    """A module symbol whose no_reload marks are the lines given."""

    def __init__(self, *lines, path=FILE):
        self.lines = set(lines)
        self.path = path

    def is_no_reload_node(self, node):
        return getattr(node, "lineno", None) in self.lines


def source_passes(tree, instrumenting=True):
    source.SuperFixer().visit(tree)
    source.ObjectTrackerTransformer().visit(tree)
    if instrumenting:
        source.HandledExceptionsTransformer().visit(tree)
    return tree


def outcome(code):
    """Runs a code object in a fresh namespace: its output, and the escaping
    exception with the snippet's lines of its traceback."""
    out = io.StringIO()
    module = types.ModuleType("snippet")
    module.__file__ = FILE
    sys.modules["snippet"] = module  # dataclasses and pickling look classes up there
    error = None
    try:
        with contextlib.redirect_stdout(out):
            exec(code, module.__dict__)
    except Exception as exc:  # noqa: BLE001 - compared, not handled
        lines = [f.lineno for f in traceback.extract_tb(exc.__traceback__) if f.filename == FILE]
        error = (type(exc).__name__, str(exc), lines)
    finally:
        del sys.modules["snippet"]
    return out.getvalue(), error


def same_as_plain(text, rewrite):
    text = textwrap.dedent(text)
    plain = outcome(compile(text, FILE, "exec"))
    tree = rewrite(ast.parse(text, FILE))
    rewritten = outcome(compile(tree, FILE, "exec"))
    assert rewritten == plain
    return plain


@pytest.fixture
def frame_hooks():
    """The runtime's least frame hooks in builtins.__vd__, as instrumented runs have them."""
    from quillon.tarvine.instrumentation.frame_reloader import FrameReloader

    FrameReloader(None, frames=None, debugger=None)


# ---- behaviour: rewritten snippets run as plain ones --------------------------------

SNIPPETS = {
    "super() in methods, nested classes, class and static methods, properties": """
        class Base:
            def __init__(self):
                self.log = ["base"]
            def name(self):
                return "base"
            @classmethod
            def make(cls):
                return cls()
        class Child(Base):
            def __init__(self):
                super().__init__()
                self.log.append("child")
            def name(self):
                return "child<" + super().name() + ">"
            @classmethod
            def make(cls):
                made = super().make()
                made.log.append("made")
                return made
            @staticmethod
            def twice(x):
                return 2 * x
            @property
            def upper(self):
                return self.name().upper()
            class Inner(Base):
                def name(self):
                    return "inner<" + super().name() + ">"
        c = Child.make()
        print(c.log, c.name(), c.upper, Child.twice(4), Child.Inner().name())
        print(Child.name.__code__.co_freevars, Base.name.__doc__)
    """,
    "dataclasses with __post_init__ and NamedTuple classes with methods": """
        import dataclasses, typing
        from typing import NamedTuple
        @dataclasses.dataclass
        class Point:
            x: int
            y: int = 0
            def __post_init__(self):
                self.norm = abs(self.x) + abs(self.y)
        @dataclasses.dataclass
        class Tagged(Point):
            tag: str = "t"
            def __post_init__(self):
                super().__post_init__()
                self.tag = self.tag.upper()
        @dataclasses.dataclass(slots=True)
        class Slotted:
            a: int
            def double(self):
                return 2 * self.a
        class Pair(NamedTuple):
            a: int
            b: int
            def total(self):
                return self.a + self.b
        class Named(typing.NamedTuple):
            a: int
            def show(self):
                return f"Named({self.a})"
        print(Point(3, -4).norm, Tagged(1, 2).tag, Slotted(4).double(), Pair(1, 2).total(), Named(5).show())
        print(dataclasses.fields(Tagged)[-1].name, Pair._fields)
    """,
    "methods that read their own locals": """
        class Config:
            def __init__(self, a, b=2):
                for k, v in list(locals().items()):
                    if k != "self":
                        setattr(self, k, v)
            def names(self):
                return sorted(vars())
            def listing(self):
                x = 1
                return dir()
        class Sub(Config):
            pass
        s = Sub(1)
        print(type(s).__name__, s.a, s.b, s.names(), s.listing())
    """,
    "initialisers that are tracked: early return, weakref in the module, inheritance": """
        import weakref
        class Node:
            def __init__(self):
                self.ref = weakref.ref(self)
                self.children = []
        class Leaf(Node):
            def __init__(self):
                super().__init__()
                if len(self.children) == 0:
                    return
                self.never = True
        class Slots:
            __slots__ = ("a",)
            def __init__(self):
                self.a = 1
        class Fails:
            def __init__(self):
                raise ValueError("no")
        n, leaf = Node(), Leaf()
        print(n.ref() is n, leaf.ref() is leaf, hasattr(leaf, "never"), Slots().a)
        Fails()
    """,
    "handlers whose types are bound inside the try body, or have side effects": """
        import sys
        def parse(text):
            try:
                import json
                return json.loads(text)
            except json.JSONDecodeError as exc:
                return "bad: " + exc.msg
        calls = []
        def errors():
            calls.append(1)
            return (KeyError, IndexError)
        def pick(d, k):
            try:
                return d[k]
            except errors():
                return None
        def never_raises():
            try:
                return 1
            except UndefinedName:
                return 2
        print(parse("[1]"), parse("{"), pick({}, 1), pick({1: 2}, 1), calls, never_raises())
    """,
    "nested handlers, finally, except*, handlers in class bodies and generators": """
        import asyncio
        class Widget:
            class Broken(Exception):
                pass
            try:
                raise Broken("at class level")
            except Broken as exc:
                caught = str(exc)
        def nested():
            log = []
            try:
                try:
                    {}["k"]
                except KeyError:
                    log.append("inner")
                    raise ValueError("outer")
                finally:
                    log.append("finally")
            except ValueError as exc:
                log.append(str(exc))
            return log
        def grouped():
            try:
                raise ExceptionGroup("g", [ValueError(1), TypeError(2)])
            except* ValueError as eg:
                print("values", [str(e) for e in eg.exceptions])
            except* TypeError as eg:
                print("types", [str(e) for e in eg.exceptions])
        def gen():
            try:
                yield 1
                yield 2
            except GeneratorExit:
                print("closed")
                raise
        async def main():
            try:
                await asyncio.sleep(0)
                raise OSError("io")
            except OSError as exc:
                return str(exc)
        g = gen(); next(g); g.close()
        print(Widget.caught, nested(), asyncio.run(main()))
        grouped()
        try:
            raise KeyError("escapes")
        except ValueError:
            pass
    """,
}


@pytest.mark.parametrize("text", SNIPPETS.values(), ids=SNIPPETS.keys())
@pytest.mark.parametrize("instrumenting", [False, True], ids=["source passes", "with handled exceptions"])
def test_rewritten_snippets_behave_as_plain(text, instrumenting, frame_hooks):
    output, _ = same_as_plain(text, lambda tree: source_passes(tree, instrumenting))
    assert output  # the snippet ran


def outside_classes(node, made={}):
    """The same tree in node classes written outside `ast`, whose fields the
    passes read through the attribute look-up, not the parser's dict."""
    if isinstance(node, list):
        return [outside_classes(item) for item in node]
    if not isinstance(node, ast.AST):
        return node
    base = type(node)
    cls = made.setdefault(base, type("Outside" + base.__name__, (base,), {"__module__": __name__}))
    copy = cls()
    for name, value in vars(node).items():
        setattr(copy, name, outside_classes(value))
    return copy


def plain_dump(tree):
    """ast.dump naming each node by its parser class, with positions."""
    def back(node):
        if isinstance(node, list):
            return [back(item) for item in node]
        if not isinstance(node, ast.AST):
            return node
        base = next(c for c in type(node).__mro__ if c.__module__ == "ast")
        copy = base()
        for name, value in vars(node).items():
            setattr(copy, name, back(value))
        return copy
    return ast.dump(back(tree), include_attributes=True)


@pytest.mark.parametrize("text", SNIPPETS.values(), ids=SNIPPETS.keys())
@pytest.mark.parametrize("instrumenting", [False, True], ids=["source passes", "with handled exceptions"])
def test_the_parsers_nodes_are_rewritten_as_any_others(text, instrumenting):
    # The parser's nodes are read in their dicts; nodes of other classes
    # through the attribute look-up: the same rewrite either way.
    parsed = ast.parse(textwrap.dedent(text), FILE)
    general = outside_classes(parsed)
    assert plain_dump(general) == plain_dump(parsed)
    assert plain_dump(source_passes(general, instrumenting)) == plain_dump(source_passes(parsed, instrumenting))


# ---- super-call pass -----------------------------------------------------------------


def fixed(text):
    tree = ast.parse(textwrap.dedent(text), FILE)
    source.SuperFixer().visit(tree)
    namespace = {}
    exec(compile(tree, FILE, "exec"), namespace)
    return tree, namespace


def has_cell(function):
    function = getattr(function, "fget", function)
    function = getattr(function, "__func__", function)
    return "__class__" in function.__code__.co_freevars


def test_methods_get_the_class_cell_and_keep_their_docstring_first():
    tree, ns = fixed("""
        import typing
        class A:
            def plain(self):
                return 1
            def documented(self):
                '''Doc.'''
                return 2
            def only_doc(self):
                '''Only.'''
            async def coro(self):
                pass
            @staticmethod
            def static():
                pass
            @classmethod
            def klass(cls):
                pass
            @property
            def prop(self):
                return 3
            lam = lambda self: 4
            if True:
                def under_if(self):
                    pass
            def outer(self):
                def inner():
                    pass
                return inner
            class Nested:
                def m(self):
                    pass
            def reads(self):
                return locals()
        class T(typing.NamedTuple):
            a: int
            def m(self):
                return self.a
        def factory():
            class Local:
                def m(self):
                    pass
            return Local
    """)
    A = ns["A"]
    wanted = {"plain": True, "documented": True, "only_doc": True, "coro": True, "static": True, "klass": True,
              "prop": True, "lam": False, "under_if": False, "outer": True, "Nested.m": False, "reads": False}
    got = {}
    for name in wanted:
        obj = A
        for part in name.split("."):
            obj = obj.__dict__[part]
        got[name] = has_cell(obj)
    assert got == wanted
    # A class whose metaclass would not set the cell (the named tuple's drops
    # the namespace it is given) gets the cell all the same.
    assert not has_cell(A().outer()) and has_cell(ns["T"].m) and has_cell(ns["factory"]().m)
    assert ns["T"](5).m() == 5 and ns["T"].m.__closure__[0].cell_contents is ns["T"]
    assert A.documented.__doc__ == "Doc." and A.only_doc.__doc__ == "Only."
    methods = {f.name: f for f in tree.body[1].body if isinstance(f, ast.FunctionDef)}
    # The added statement follows the docstring and has no line of its own.
    documented = methods["documented"].body
    assert isinstance(documented[0], ast.Expr) and isinstance(documented[1], ast.If)
    assert (documented[1].lineno, documented[1].end_lineno) == (-1, -1)
    only_doc = methods["only_doc"].body
    assert [type(s) for s in only_doc] == [ast.Expr, ast.If]


@pytest.mark.parametrize("header, kept", [
    ("class A:", False),
    ("class A(Base):", True),
    ("class A(metaclass=Meta):", True),
    ("class A(Base, metaclass=Meta):", True),
    ("class A(**options):", False),
], ids=["no bases", "a base", "a metaclass", "both", "spread keywords"])
def test_the_cell_keeper_wraps_only_classes_type_may_not_make(header, kept):
    # Without bases or keywords the class is type's, which fills the cell
    # itself; any base or keyword may bring a metaclass that does not.
    tree = ast.parse(f"{header}\n    def m(self):\n        return 1\n")
    source.SuperFixer().visit(tree)
    wrapped = [k for k in tree.body[0].keywords if k.arg == "metaclass" and isinstance(k.value, ast.Call)]
    assert bool(wrapped) == kept
    if header == "class A:":
        ns = {}
        exec(compile(tree, FILE, "exec"), ns)
        assert has_cell(ns["A"].m) and ns["A"].m.__closure__[0].cell_contents is ns["A"]


@pytest.mark.parametrize("statement", [
    "x = [super for _ in ()]",
    "x = [1 for _ in super]",
    "x = [1 for _ in () for y in super]",
    "x = {k: super for k in ()}",
    "f = lambda: super",
    "f = lambda a=super: a",
    "def n(self, a=super):\n        return a",
    "def n(self):\n        return __class__",
    "def n(self):\n        __class__ = 1",
    "def n(self):\n        def inner():\n            return super\n        return inner",
    "@super\n    def n(self):\n        return 1",
    "class Inner:\n        def n(self):\n            return super",
])
def test_the_class_has_its_own_cell_where_python3_gives_it_one(statement):
    # A class whose own code needs the cell keeps python3's class creation;
    # one whose cell only the pass adds gets the keeper. Which it is, is
    # what python3's compiler makes of the class as written.
    text = f"class A(Base):\n    {statement}\n    def m(self):\n        return 1\n"
    body = next(c for c in compile(text, FILE, "exec").co_consts if isinstance(c, types.CodeType))
    own_cell = "__class__" in body.co_cellvars
    tree = ast.parse(text)
    source.SuperFixer().visit(tree)
    kept = [k for k in tree.body[0].keywords if k.arg == "metaclass"]
    assert bool(kept) == (not own_cell)


def unplaced(text):
    """The first statement of `text` with no position at all: what the
    passes insert must read so, to give a tracer no line of its own."""
    statement = ast.parse(text).body[0]
    for node in ast.walk(statement):
        if "lineno" in node._attributes:
            node.lineno = node.end_lineno = node.col_offset = node.end_col_offset = -1
    return ast.dump(statement, include_attributes=True)


def test_inserted_statements_are_fresh_nodes_without_a_line():
    # Each insertion is a copy of one parsed template, with no position.
    tree = ast.parse("class A:\n    def __init__(self):\n        x = 1\n\n        y = 2\n"
                     "    def m(self):\n        \"Doc.\"\n\n        return 3\n")
    source.SuperFixer().visit(tree)
    source.ObjectTrackerTransformer().visit(tree)
    init, m = tree.body[0].body
    super_call = "if False:\n    super()\n"
    assert ast.dump(init.body[0], include_attributes=True) == unplaced(super_call)
    assert ast.dump(m.body[1], include_attributes=True) == unplaced(super_call)
    tracker = ast.unparse(init.body[-1]) + "\n"
    assert ast.dump(init.body[-1], include_attributes=True) == unplaced(tracker)
    first, second = init.body[0], m.body[1]
    assert not {id(n) for n in ast.walk(first)} & {id(n) for n in ast.walk(second)}


def test_a_second_visit_by_the_same_fixer_adds_nothing():
    tree = ast.parse("class A:\n    def m(self):\n        return 1\n")
    fixer = source.SuperFixer()
    fixer.visit(tree)
    once = ast.dump(tree)
    fixer.visit(tree)
    assert ast.dump(tree) == once
    assert len(tree.body[0].body[0].body) == 2


# ---- object-tracker pass ---------------------------------------------------------------


@pytest.mark.parametrize("signature, tracked", [
    ("def __init__(self):", True),
    ("def __post_init__(self):", True),
    ("def __init__(me):", True),
    ("def __init__(self, x):", False),
    ("def __init__(self, x=1):", False),
    ("def __init__(self, *args):", False),
    ("def __init__(self, **kw):", False),
    ("def __init__(self, *, k):", False),
    ("async def __init__(self):", False),
    ("def __init__(self, /):", False),
    ("def __init__():", False),
    ("def setup(self):", False),
])
def test_which_initialisers_are_tracked(signature, tracked):
    tree = ast.parse(f"class A:\n    {signature}\n        x = 1\n        y = 2\n")
    source.ObjectTrackerTransformer().visit(tree)
    body = tree.body[0].body[0].body
    assert (len(body) == 3) == tracked
    if tracked:
        block = body[-1]
        assert isinstance(block, ast.Try)
        assert {n.lineno for n in ast.walk(block) if "lineno" in n._attributes} == {-1}
        assert ast.unparse(block.body[0]).startswith("__vd_track_object__(")


def test_nested_classes_keep_their_initialisers():
    tree = ast.parse("class A:\n    class B:\n        def __init__(self):\n            pass\n")
    source.ObjectTrackerTransformer().visit(tree)
    assert len(tree.body[0].body[0].body[0].body) == 1


def tracked_class(text="class C:\n    def __init__(self):\n        self.x = 1\n"):
    tree = ast.parse(text, FILE)
    source.ObjectTrackerTransformer().visit(tree)
    namespace = {}
    exec(compile(tree, FILE, "exec"), namespace)
    return namespace


def test_the_registry_reads_as_a_mapping_of_live_instances():
    from quillon.tarvine.reload_engine import InitMethod

    ns = tracked_class("class C:\n    def __init__(self):\n        self.x = 1\nclass D(C):\n    pass\n")
    C, D = ns["C"], ns["D"]
    keep = [C(), D(), C()]
    dropped = C()
    del dropped
    registry = getattr(C, InitMethod.instances_attr)
    assert "__vd_objs__" not in vars(D)  # a subclass records in the registry its base holds
    assert len(registry) == 3 and sorted(registry) == sorted(id(o) for o in keep)
    assert [r() for r in registry.values()] == keep
    assert all(registry[id(o)]() is o for o in keep) and id(keep[0]) in registry
    assert registry.get(12345) is None and registry.get(12345, "x") == "x"
    assert dict(registry.items()) == {id(o): registry[id(o)] for o in keep}
    with pytest.raises(KeyError):
        registry[12345]


def test_an_instance_initialised_again_is_held_once():
    # A reload re-runs __init__ on live instances, and a chain of tracked
    # initialisers through super() records each instance twice at creation.
    ns = tracked_class("class B:\n    def __init__(self):\n        self.b = 1\n"
                       "class C(B):\n    def __init__(self):\n        super().__init__()\n        self.c = 1\n")
    B, C = ns["B"], ns["C"]
    keep = [C(), B()]
    for _ in range(200):
        for o in keep:
            type(o).__init__(o)
    # The C instance is recorded by B's initialiser (on C, found first) and by C's.
    for cls, instance in ((C, keep[0]), (B, keep[1])):
        registry = vars(cls)["__vd_objs__"]
        assert len(registry) == 1 and [r() for r in registry.values()] == [instance]
        assert list(registry) == [id(instance)]


def test_tracked_instances_are_not_kept_alive(no_leak):
    C = tracked_class()["C"]
    batch = []

    def op():
        # Kept a while, so that ids are not simply reused and dead
        # references pile up until they are swept.
        batch.append(C())
        if len(batch) == 1000:
            batch.clear()

    no_leak(op, warmup=2000, repeat=100_000)
    instance = C()
    ref = weakref.ref(instance)
    del instance
    assert ref() is None
    assert len(C.__vd_objs__) == 0


# ---- handled-exceptions pass --------------------------------------------------------------


def handled(text):
    tree = ast.parse(textwrap.dedent(text), FILE)
    source.HandledExceptionsTransformer().visit(tree)
    return tree


@pytest.mark.parametrize("handlers, types", [
    ("except:\n    pass", "BaseException,"),
    ("except (A, B) as e:\n    pass", "A, B"),
    ("except ((A, B), C):\n    pass", "(A, B), C"),
    ("except ():\n    pass", None),
    ("except A:\n    pass\nexcept* B:\n    pass", None),
    ("finally:\n    pass", None),
])
def test_the_track_call_lists_the_handled_types(handlers, types):
    if handlers.startswith("except A"):
        handlers, types = "except* A:\n    pass\nexcept* B:\n    pass", "A, B"
    tree = handled("try:\n    x = 1\n" + handlers + "\n")
    wrapper = tree.body[0].body[0]
    assert isinstance(wrapper, ast.With) and ast.unparse(wrapper.body[0]) == "x = 1"
    call = ast.unparse(wrapper.items[0].context_expr)
    if types is None:
        assert call == "__vd__.__vd__track_exceptions__()"
    else:
        # except* handlers are told apart: they catch the matching parts of a group.
        star = ", star=True" if "except*" in handlers else ""
        assert call == f"__vd__.__vd__track_exceptions__(lambda: ({types}){star})"


def test_only_outermost_try_statements_are_wrapped_at_the_try_line():
    tree = handled("""
        def f():
            try:
                try:
                    pass
                except KeyError:
                    pass
            except (ValueError,
                    TypeError):
                try:
                    pass
                finally:
                    pass
        class C:
            if True:
                try:
                    x = 1
                    y = 2
                except OSError:
                    pass
    """)
    outer = tree.body[0].body[0]
    wrapper = outer.body[0]
    assert isinstance(wrapper, ast.With) and isinstance(wrapper.body[0], ast.Try)
    assert not isinstance(wrapper.body[0].body[0], ast.With)
    assert not isinstance(outer.handlers[0].body[0].body[0], ast.With)
    # The multi-line handler tuple lands on the try line and still compiles.
    assert {n.lineno for n in ast.walk(wrapper.items[0].context_expr) if "lineno" in n._attributes} == {outer.lineno}
    in_class = tree.body[1].body[0].body[0]
    # The wrapper has no line of its own: its track call stands on the try
    # line, where python3 gives a tracer the try's own line event.
    wrapper = in_class.body[0]
    assert (wrapper.lineno, wrapper.end_lineno) == (-1, -1)
    assert {n.lineno for n in ast.walk(wrapper.items[0]) if "lineno" in n._attributes} == {in_class.lineno}
    compile(tree, FILE, "exec")


def test_a_traceback_through_the_track_call_points_at_the_try_line(monkeypatch):
    class Failing:
        def __call__(self, *types):
            raise RuntimeError("hook")

    monkeypatch.setattr(builtins.__vd__, "__vd__track_exceptions__", Failing(), raising=False)
    tree = handled("x = 0\ntry:\n    x = 1\nexcept KeyError:\n    pass\n")
    with pytest.raises(RuntimeError) as info:
        exec(compile(tree, FILE, "exec"), {})
    assert [f.lineno for f in traceback.extract_tb(info.value.__traceback__) if f.filename == FILE] == [2]


def test_the_handled_types_are_read_only_when_asked(monkeypatch):
    seen = []
    monkeypatch.setattr(builtins.__vd__, "__vd__track_exceptions__",
                        lambda *types: seen.append(types) or contextlib.nullcontext(), raising=False)
    tree = handled("""
        def f():
            try:
                import json
                return json.dumps(1)
            except json.JSONDecodeError:
                pass
        print(f())
    """)
    exec(compile(tree, FILE, "exec"), {})
    (thunk,), = seen
    assert thunk()[0].__name__ == "JSONDecodeError"


def test_handled_types_in_a_class_body_are_the_class_levels(monkeypatch):
    # A thunk in a class body reads the names the class binds, as the
    # handler itself would; other names as a function nested there would.
    seen = []
    monkeypatch.setattr(builtins.__vd__, "__vd__track_exceptions__",
                        lambda *types: seen.append(types) or contextlib.nullcontext(), raising=False)
    # The runtime's hook gives its caller's namespace.
    monkeypatch.setattr(builtins.__vd__, "__vd_locals__", lambda: sys._getframe(1).f_locals, raising=False)
    tree = handled("""
        Bad = OSError
        def factory(Outer):
            class C:
                class Bad(Exception):
                    pass
                __Private = KeyError
                try:
                    pass
                except (Bad, __Private, Outer, ValueError):
                    pass
                Late = TypeError
                try:
                    pass
                except Late:
                    pass
            return C
        C = factory(IndexError)
    """)
    namespace = {}
    exec(compile(tree, FILE, "exec"), namespace)
    (first,), (second,) = seen
    C = namespace["C"]
    assert first() == (C.Bad, KeyError, IndexError, ValueError) and second() == (TypeError,)
    # Read again later, the class's namespace is the one it had then.
    assert first() == (C.Bad, KeyError, IndexError, ValueError)


def test_the_object_trackers_own_try_is_left_alone():
    tree = ast.parse("class A:\n    def __init__(self):\n        pass\n")
    source_passes(tree)
    block = tree.body[0].body[0].body[-1]
    assert isinstance(block, ast.Try) and isinstance(block.body[0], ast.Expr)


# ---- for-loop pass ----------------------------------------------------------------------------


def loops(text):
    tree = ast.parse(textwrap.dedent(text), FILE)
    return injector.ForLoopTransformer().visit(tree)


@pytest.mark.parametrize("text, wrapped", [
    ("for i in x:\n    pass\n", []),
    ("for i in x:\n    break\n", [1]),
    ("def f():\n    if a:\n        while b:\n            for i in x:\n                break\n", [4]),
    ("class C:\n    def m(self):\n        for i in x:\n            if i:\n                break\n", [3]),
    ("with a:\n    try:\n        for i in x:\n            break\n    except E:\n        pass\n", [3]),
    ("for i in x:\n    for j in y:\n        break\n", [1]),
    ("for i in x:\n    while y:\n        break\n", [1]),
    ("for i in x:\n    def g():\n        for j in y:\n            break\n", [1]),
    ("for i in x:\n    pass\nelse:\n    for j in y:\n        break\n", [1]),
    ("async def f():\n    async for i in x:\n        break\n", []),
    ("async def f():\n    async for i in x:\n        for j in y:\n            break\n", [3]),
])
def test_loops_holding_a_break_are_wrapped_in_place(text, wrapped):
    tree = loops(text)
    tries = [n for n in ast.walk(tree) if isinstance(n, ast.Try) and isinstance(n.body[0], ast.For)]
    assert [t.lineno for t in tries] == wrapped
    for t in tries:
        loop = t.body[0]
        assert {n.lineno for n in ast.walk(t.handlers[0]) if "lineno" in n._attributes} == {loop.lineno}
        assert (loop.lineno, loop.end_lineno) != (None, None)


def test_an_indentation_error_from_a_wrapped_loop_reaches_the_program():
    same_as_plain("""
        def run(texts):
            for text in texts:
                if not text:
                    break
                compile(text, "<x>", "exec")
        try:
            run(["x = 1", "  y = 2"])
        except IndentationError as exc:
            print("caught", exc.msg)
        for line in ["a", "b"]:
            if line == "b":
                break
        else:
            print("no break")
        print(line)
        run(["\\n  z"])
    """, lambda tree: injector.ForLoopTransformer().visit(tree))


# ---- statement-guard pass --------------------------------------------------------------------


def guarded(text, *lines, enter_functions=False):
    tree = ast.parse(textwrap.dedent(text), FILE)
    result = injector.StatementGuardTransformer(Marks(*lines), enter_functions).visit(tree)
    return tree, result


def guards(tree):
    return [n for n in ast.walk(tree) if isinstance(n, ast.If) and "should_execute_no_reload" in ast.unparse(n.test)]


def test_unmarked_code_is_returned_unchanged():
    text = "x = 1\nif x:\n    y = 2\nclass C:\n    z = 3\n"
    tree, result = guarded(text)
    assert result is tree and ast.dump(tree) == ast.dump(ast.parse(text))


def test_marked_simple_statements_are_guarded_where_they_stand():
    tree, _ = guarded("""
        import os
        if os:
            x = 1
        for i in ():
            print(i)
        while False:
            y += 1
        with open(os.devnull) as f:
            z: int = 2
        try:
            a = 1
        except OSError:
            b = 2
        class C:
            c = 3
        match x:
            case 1:
                d = 4
        def f():
            e = 5
    """, *range(1, 30))
    assert sorted(g.body[0].lineno for g in guards(tree)) == [2, 4, 6, 8, 10, 12, 14, 16, 17]
    assert {type(g.body[0]).__name__ for g in guards(tree)} == {"Import", "Assign", "Expr", "AugAssign", "AnnAssign",
                                                               "Match"}
    for g in guards(tree):
        assert g.lineno == g.end_lineno == g.body[0].lineno
        assert (len(g.orelse) > 0) == isinstance(g.body[0], ast.Assign)


@pytest.mark.parametrize("statement, rebound", [
    ("a, (b, c) = 1, (2, 3)", ["a", "b", "c"]),
    ("x = y = 0", ["x", "y"]),
    ("first, *rest = [1, 2]", ["first", "rest"]),
    ("obj.attr = 1", []),
    ("table[key] = 1", []),
    ("[1][0] = 2", []),
])
def test_a_guarded_assignment_rebinds_only_the_names_it_binds(statement, rebound):
    tree, _ = guarded(statement + "\n", 1)
    (guard,) = guards(tree)
    names = [t.id for s in guard.orelse if isinstance(s, ast.Assign) for t in s.targets]
    assert names == rebound
    assert guard.orelse and (rebound or isinstance(guard.orelse[0], ast.Pass))


def test_names_declared_global_are_not_rebound_from_the_root_frame():
    tree, _ = guarded("def f():\n    global g\n    g, h = 1, 2\n", 3, enter_functions=True)
    (guard,) = guards(tree)
    assert [t.id for s in guard.orelse for t in s.targets] == ["h"]


def test_keys_are_distinct_for_identical_statements_and_stable_across_processes(python_env):
    text = "x = 1\ny = 2\nx = 1\n"
    tree, _ = guarded(text, 1, 2, 3)
    keys = [ast.literal_eval(g.test.args[0]) for g in guards(tree)]
    assert len(set(keys)) == 3
    code = (
        "import ast, quillon.tarvine.builtin_hooks\n"
        "from quillon.fast.instrumentation.injector import StatementGuardTransformer as T\n"
        f"print(T.statement_key(ast.parse({text!r}).body[0]))\n"
    )
    printed = {
        subprocess.run([sys.executable, "-c", code], env={**python_env, "PYTHONHASHSEED": seed},
                       capture_output=True, text=True, check=True).stdout.strip()
        for seed in ("1", "2")
    }
    assert printed == {str(injector.StatementGuardTransformer.statement_key(ast.parse(text).body[0]))}
    assert str(keys[0]) in printed


def test_the_module_walk_leaves_function_bodies_to_the_function_walk():
    tree, _ = guarded("class C:\n    def m(self):\n        x = 1\ndef f():\n    y = 2\n", 3, 5)
    assert guards(tree) == []


def test_nested_functions_get_one_guard_per_statement():
    text = textwrap.dedent("""
        def outer():
            def inner():
                a = 1
            if True:
                def in_block():
                    b = 2
            c = 3
            return inner, in_block
    """)
    tree = ast.parse(text, FILE)
    injector.Injector(Marks(4, 7, 8)).inject(tree)
    assert sorted(g.body[0].lineno for g in guards(tree)) == [4, 7, 8]
    for g in guards(tree):
        assert not guards(ast.Module(body=g.body, type_ignores=[]))


class RootFrames:
    """Stands in for the frame hooks across a restart: every call of the
    function counts as the same root frame, whose locals are remembered."""

    def __init__(self):
        self.ran, self.roots = set(), {}

    def should_execute(self, key):
        frame = sys._getframe(1)
        first = key not in self.ran
        self.ran.add(key)
        if first:
            self.roots.setdefault(frame.f_code.co_name, frame)
        return first

    def root_target(self, name):
        frame = self.roots[sys._getframe(1).f_code.co_name]
        return frame.f_locals.get(name)


def test_a_marked_statement_runs_once_per_root_frame_and_its_names_come_back(monkeypatch):
    hooks = RootFrames()
    monkeypatch.setattr(builtins.__vd__, "__vd__should_execute_no_reload__", hooks.should_execute, raising=False)
    monkeypatch.setattr(builtins.__vd__, "__vd__get_root_assign_target__", hooks.root_target, raising=False)
    text = textwrap.dedent("""
        import itertools
        counter = itertools.count()
        def body(log):
            token = (next(counter),
                     "made")
            log.append(token)
            return token
    """)
    tree = ast.parse(text, FILE)
    tree = injector.StatementGuardTransformer(Marks(5), True).visit(tree)
    namespace = {}
    exec(compile(tree, FILE, "exec"), namespace)
    log = []
    first = namespace["body"](log)
    restarted = namespace["body"](log)
    assert first == restarted == (0, "made") and log == [first, first]


def test_a_multi_line_marked_assignment_keeps_its_lines(frame_hooks):
    text = """
        def parts():
            return [1]
        total = (
            sum(parts()) +
            missing
        )
    """
    plain = same_as_plain(text, lambda tree: injector.StatementGuardTransformer(Marks(4), False).visit(tree))
    assert plain[1][2] == [6]


# ---- frame-scope pass --------------------------------------------------------------------------


def scoped(text):
    tree = ast.parse(textwrap.dedent(text), FILE)
    return injector.FrameScopeTransformer().visit(tree)


def evals(tree):
    return {n.lineno: (ast.literal_eval(n.args[0]), n.args[1].args[0].value)
            for n in ast.walk(tree) if isinstance(n, ast.Call) and getattr(n.func, "id", "") == "eval"}


def test_comprehensions_are_evaluated_in_their_scope():
    tree = scoped("""
        a = [x for x in "ab"]
        class C:
            b = {x: 1 for x in "c"}
            def m(self):
                return {y for y in 'd"e\\\\'}
        def f():
            if True:
                class K:
                    c = list(z for z in [[w for w in ()]])
            def g():
                return [v for v in ()]
        async def h():
            return [u async for u in source()]
    """)
    assert evals(tree) == {
        2: ("[x for x in 'ab']", "<module>"),
        4: ("{x: 1 for x in 'c'}", "C"),
        6: ("{y for y in 'd\"e\\\\'}", "m"),
        10: ("(z for z in [[w for w in ()]])", "K"),
    }
    assert {n.lineno for n in ast.walk(tree.body[0].value) if "lineno" in n._attributes} == {2}


def test_comprehensions_run_against_the_scope_mapping(monkeypatch):
    monkeypatch.setattr(builtins.__vd__, "__get_frame_scope__", lambda name: {"n": 3, "scope": name},
                        raising=False)
    tree = scoped("print([(i, scope) for i in range(n)])\n")
    out = io.StringIO()
    with contextlib.redirect_stdout(out):
        exec(compile(tree, FILE, "exec"), {})
    assert out.getvalue() == "[(0, '<module>'), (1, '<module>'), (2, '<module>')]\n"
