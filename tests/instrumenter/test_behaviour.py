"""Instrumented programs behave exactly as the plain ones: same output, same
tracebacks, same exit code."""
from __future__ import annotations

import pytest

SNIPPETS = {
    "generators": """
        def count(n):
            for i in range(n):
                got = yield i
                if got:
                    return got
        def relay():
            result = yield from count(5)
            yield ("done", result)
        g = relay()
        print(next(g), next(g), g.send("stop"))
        print(list(count(3)), sum(x * x for x in range(4)))
        def closing():
            try:
                yield 1
            finally:
                print("closed")
        c = closing(); next(c); c.close()
        def stops():
            yield 1
            raise StopIteration
        try:
            list(stops())
        except RuntimeError as exc:
            print("RuntimeError", exc)
    """,
    "async functions and generators": """
        import asyncio
        async def double(x):
            await asyncio.sleep(0)
            return x * 2
        async def ticks(n):
            for i in range(n):
                await asyncio.sleep(0)
                yield await double(i)
            return
        async def main():
            print(await double(4), [v async for v in ticks(3)])
            async with asyncio.timeout(5):
                print(await asyncio.gather(double(1), double(2)))
            agen = ticks(2)
            print(await agen.asend(None), await agen.__anext__())
            try:
                await agen.__anext__()
            except StopAsyncIteration:
                print("exhausted")
        asyncio.run(main())
    """,
    "closures nonlocal global": """
        total = 0
        def counter():
            n = 0
            def bump(by=1):
                nonlocal n
                n += by
                return n
            return bump
        def add(x):
            global total
            total += x
            return total
        b = counter(); b(); b(5)
        print(b(), add(3), add(4), total, b.__code__.co_freevars)
        def outer():
            def inner():
                return [i for i in range(3)]
            return inner
        print(outer()(), outer.__name__, outer().__qualname__)
    """,
    "super without arguments and class cells": """
        class Base:
            def hello(self):
                return "base"
            @classmethod
            def make(cls):
                return cls.__name__
        class Child(Base):
            def hello(self):
                return "child+" + super().hello()
            @classmethod
            def make(cls):
                return "made " + super().make()
            def cell(self):
                return __class__.__name__
        print(Child().hello(), Child.make(), Child().cell())
    """,
    "typing NamedTuple with methods": """
        import typing
        from typing import NamedTuple
        class Point(NamedTuple):
            x: int
            y: int = 0
            def norm(self):
                return abs(self.x) + abs(self.y)
        class Pair(typing.NamedTuple):
            a: str
            def both(self):
                return self.a * 2
        print(Point(3, -4).norm(), Point(1), Pair("ab").both())
    """,
    "user names e and weakref": """
        import weakref
        from math import e
        def uses_e():
            try:
                1 / 0
            except ZeroDivisionError:
                pass
            return round(e, 3)
        def fails_with_e():
            return round(e, 3) + missing
        class Holder:
            def __init__(self):
                self.ref = weakref.ref(self)
        print(uses_e(), Holder().ref() is not None)
        try:
            fails_with_e()
        except NameError as exc:
            print("NameError", exc)
        print(round(e, 3))
    """,
    "except star": """
        def raise_group():
            raise ExceptionGroup("many", [ValueError(1), TypeError(2)])
        def handle():
            try:
                raise_group()
            except* ValueError as group:
                print("values", group.exceptions)
            except* TypeError as group:
                print("types", group.exceptions)
        handle()
    """,
    "match statements": """
        def shape(value):
            match value:
                case {"x": x, "y": y}:
                    return f"point {x},{y}"
                case [first, *rest]:
                    return f"list {first} {rest}"
                case int() | float() as number if number > 0:
                    return "positive"
                case _:
                    return "other"
        print([shape(v) for v in ({"x": 1, "y": 2}, [1, 2, 3], 5, -1)])
    """,
    "decorators and multi-line statements": """
        import functools
        def trace(fn):
            @functools.wraps(fn)
            def wrapper(*args, **kwargs):
                return ("traced", fn(*args, **kwargs))
            return wrapper
        @trace
        @functools.lru_cache(
            maxsize=None,
        )
        def add(a,
                b=(1,
                   2)):
            return (a
                    + b[0])
        value = {
            "k": add(
                1,
            ),
        }
        print(value, add.__wrapped__.__name__, add.__doc__)
    """,
    "docstrings and annotations": '''
        """Module doc."""
        from __future__ import annotations
        import inspect
        def f(x: Undefined) -> int:
            """Function doc."""
            return 1
        class K:
            """Class doc."""
            def m(self):
                "method doc"
        count: int = 3
        print(__doc__, f.__doc__, K.__doc__, K.m.__doc__, f.__annotations__, __annotations__)
        print(inspect.getdoc(f), K().m())
    ''',
    "uncaught exception traceback": """
        def inner(x):
            return 1 / x
        def outer():
            return inner(0)
        class Thing:
            def method(self):
                return outer()
        Thing().method()
    """,
    "chained exceptions and tracebacks printed": """
        import traceback
        def parse(text):
            try:
                return int(text)
            except ValueError as exc:
                raise KeyError(text) from exc
        def load():
            try:
                parse("x")
            except KeyError:
                traceback.print_exc()
            try:
                parse("y")
            except KeyError:
                pass
            return [f.lineno for f in traceback.extract_stack() if f.filename == __file__]
        print(load())
        try:
            {}["missing"]
        except KeyError:
            print(traceback.format_exc())
    """,
    "exception with a false value is not lost": """
        class Quiet(Exception):
            def __len__(self):
                return 0
        def fail():
            raise Quiet("silent")
        try:
            fail()
            print("swallowed")
        except Quiet as exc:
            print("raised", exc)
    """,
    "system exit and keyboard interrupt pass": """
        import sys
        def stop():
            raise KeyboardInterrupt
        try:
            stop()
        except KeyboardInterrupt:
            print("interrupt")
        def leave():
            sys.exit(3)
        leave()
    """,
    "nested definitions in blocks and lambdas": """
        def pick(flag):
            if flag:
                def chosen():
                    return "yes"
            else:
                chosen = lambda: "no"
            class Local:
                def method(self):
                    def deeper():
                        return chosen()
                    return deeper()
            return Local().method()
        for flag in (True, False):
            print(pick(flag))
        def maker():
            def gen():
                yield 1
            return gen
        print(type(maker()).__name__, list(maker()()))
    """,
    "locals, frames and introspection": """
        import inspect, sys
        def peek(a, b=2, *rest, key=None, **extra):
            c = a + b
            names = sorted(n for n in locals() if not n.startswith("__vd"))
            return names, sys._getframe().f_code.co_name, inspect.currentframe().f_lineno
        print(peek(1, 2, 3, key=4, z=5))
        print(inspect.signature(peek), peek.__code__.co_argcount, peek.__defaults__)
        def lines():
            pass
        print(inspect.getsourcelines(peek)[1], inspect.getsourcelines(lines)[0])
    """,
    "recursion and properties": """
        import functools
        def fib(n):
            return n if n < 2 else fib(n - 1) + fib(n - 2)
        class Box:
            def __init__(self, v):
                self._v = v
            @property
            def v(self):
                return self._v
            @v.setter
            def v(self, value):
                self._v = value
            def __repr__(self):
                return f"Box({self._v})"
            def __eq__(self, other):
                return isinstance(other, Box) and other._v == self._v
            __hash__ = None
        b = Box(1); b.v = fib(15)
        print(b, b == Box(610), functools.reduce(lambda x, y: x + y, range(5)))
        def deep(n):
            return 0 if n == 0 else 1 + deep(n - 1)
        print(deep(400))
    """,
    "user scopes that bind locals": """
        def render(fields):
            locals = {"count": len(fields)}
            exec("result = count * 2", None, locals)
            return locals["result"]
        def outer():
            locals = 3
            def inner():
                return locals + 1
            return inner()
        def failing():
            locals = {}
            raise ValueError(locals)
        print(render([1, 2]), outer())
        try:
            failing()
        except ValueError as exc:
            print("ValueError", exc)
        locals = lambda: "module-level"
        def uses_global():
            return locals()
        print(uses_global())
    """,
    "no_reload statements over several lines": """
        import itertools
        counter = itertools.count()
        settings = {  # quillon: no_reload
            "a": next(counter),
            "b": [1,
                  2],
        }
        def load(x):
            cache = dict(  # quillon: no_reload
                key=x,
            )
            first, second = (  # quillon: no_reload
                x, x + 1)
            return cache, first, second
        print(settings, load(1), load(2), next(counter))
    """,
    "module returns early": """
        import partial
        print(partial.before, hasattr(partial, "after"))
    """,
    "dataclasses and enums in the program": """
        import dataclasses, enum
        @dataclasses.dataclass(frozen=True)
        class P:
            x: int
            y: int = 2
            def total(self):
                return self.x + self.y
        class Color(enum.Enum):
            RED = 1
            BLUE = 2
            def label(self):
                return self.name.lower()
        print(P(1), P(1).total(), Color.RED.label(), list(Color))
    """,
}

FILES = {
    "module returns early": {"partial.py": """
        before = 1
        __vd__.__return_from_module__()
        after = 2
    """},
}


@pytest.mark.parametrize("name", list(SNIPPETS))
def test_instrumented_program_behaves_as_plain(run_both, name):
    if name in FILES:
        # Only the instrumented side may end a module early.
        pair = run_both(SNIPPETS[name], FILES[name])
        assert pair.instrumented.stdout == "1 False\n", pair.instrumented.stderr
        assert "ReturnFromModule" not in pair.instrumented.stderr
        return
    pair = run_both(SNIPPETS[name])
    assert pair.plain.stdout or pair.plain.stderr
    pair.assert_same()


def test_imported_modules_behave_as_plain(run_both):
    pair = run_both(
        """
        import helpers, pkg.sub
        from pkg import sub
        print(helpers.twice(3), sub.VALUE, pkg.sub.describe(), helpers.__doc__)
        helpers.fail()
        """,
        {
            "helpers.py": '''
                """Helpers."""
                def twice(x):
                    return x * 2
                def fail():
                    raise ValueError("from a module")
            ''',
            "pkg/__init__.py": "",
            "pkg/sub.py": """
                from __future__ import annotations
                VALUE = [n for n in range(3)]
                def describe() -> Missing:
                    return __name__
            """,
        },
    )
    assert "from a module" in pair.plain.stderr
    pair.assert_same()


@pytest.mark.parametrize("mock_debugger", [True, False])
def test_stand_ins_for_standard_modules(run_both, request, mock_debugger):
    if not mock_debugger and request.node.callspec.params["run_both"] == "injector":
        pytest.skip("the injector side always instruments")
    # A program may put test doubles under standard names in sys.modules;
    # the runtime keeps using the real modules, importing, reporting and
    # ending as it did.
    pair = run_both(
        """
        import sys, types
        for name in ("pathlib", "collections"):
            sys.modules[name] = types.ModuleType(name)
        import helpers
        print(helpers.twice(21))
        helpers.fail()
        """,
        {"helpers.py": """
            def twice(x):
                return x * 2
            def fail():
                raise ValueError("with stand-ins")
        """},
        mock_debugger=mock_debugger,
    )
    assert pair.plain.stdout == "42\n" and "with stand-ins" in pair.plain.stderr
    pair.assert_same()


@pytest.mark.parametrize("mock_debugger", [True, False])
def test_injected_builtins_have_signatures(run_both, request, mock_debugger):
    if not mock_debugger and request.node.callspec.params["run_both"] == "injector":
        pytest.skip("the injector side always instruments")
    # The interpreter's own check that every builtin callable has a signature
    # inspect can read, beside a walk that prints them.
    pair = run_both(
        """
        import builtins, inspect, sys, unittest
        from test.test_inspect import test_inspect
        for name, obj in sorted(vars(builtins).items()):
            if name.startswith("__vd") and callable(obj):
                print(name, inspect.signature(obj))
        case = test_inspect.TestSignatureDefinitions("test_builtins_have_signatures")
        result = unittest.TextTestRunner(stream=sys.stdout, verbosity=0).run(case)
        print(result.wasSuccessful())
        """,
        mock_debugger=mock_debugger,
    )
    assert pair.plain.stdout.endswith("True\n"), pair.plain.stdout
    assert pair.instrumented.stdout.endswith("True\n"), pair.instrumented.stdout
    assert pair.instrumented.code == pair.plain.code == 0, pair.instrumented.stderr


def test_frame_hooks_see_the_path_of_the_code(run_both, request, tmp_path):
    if request.node.callspec.params["run_both"] == "injector":
        pytest.skip("the injector side instruments only the program's own folder")
    # A package folder reached through a symbolic link: the path the frame
    # hooks are given is the one the function's code carries.
    root = tmp_path / "app"
    real = root / "real_pkg"
    real.mkdir(parents=True)
    (real / "__init__.py").write_text("")
    (real / "mod.py").write_text("def f():\n    return 7\n")
    (root / "pkg").symlink_to(real, target_is_directory=True)
    pair = run_both(
        """
        import builtins
        seen = []
        vd = getattr(builtins, "__vd__", None)
        if vd is not None:
            real_context = vd.__frame_context__
            # a lambda, which no template wraps, so it does not record itself
            vd.__frame_context__ = lambda path, *rest: (seen.append(path), real_context(path, *rest))[1]
        import pkg.mod
        value = pkg.mod.f()
        filename = pkg.mod.f.__code__.co_filename
        print(value, filename.split("/")[-2])
        print(vd is None or seen == [filename] or seen)
        """,
        folder=root,
    )
    assert pair.plain.stdout == "7 pkg\nTrue\n", pair.plain.stderr
    pair.assert_same()


CLASSES = {
    "shapes.py": """
        import typing as t
        from typing import NamedTuple as NT

        class Filtering(type):
            # Passes a namespace of its own to type.__new__, without the cell.
            def __new__(mcs, name, bases, ns, **kw):
                kept = {k: v for k, v in ns.items() if k != "__classcell__"}
                return super().__new__(mcs, name, bases, kept, **kw)

        class Plain(metaclass=Filtering):
            def hello(self):
                return "hello"

        class Point(NT):
            x: int
            def double(self):
                return self.x * 2

        class Pair(t.NamedTuple):
            a: int
            b: int = 0
            def total(self):
                return self.a + self.b

        class Replacing(type):
            def __new__(mcs, name, bases, ns):
                made = super().__new__(mcs, name, bases, dict(ns))
                return type(name + "Copy", (), {"m": made.__dict__["m"]})

        class Swapped(metaclass=Replacing):
            def m(self):
                return "m"

        class Ordered(type):
            @classmethod
            def __prepare__(mcs, name, bases, **kw):
                return {"prepared": kw}

        class Base:
            def __init_subclass__(cls, tag=None, **kw):
                super().__init_subclass__(**kw)
                cls.tag = tag

        class Tagged(Base, metaclass=Ordered, tag="t"):
            def m(self):
                return self.tag

        class Sub(Tagged, tag="s"):
            def m(self):
                return super().m() + "!"

        options = {"tag": "kw"}
        class Spread(Base, **options):
            def m(self):
                return self.tag

        def make():
            return {"__module__": __name__, "m": lambda self: "lambda"}
        Made = type("Made", (), make())
    """,
}


@pytest.mark.parametrize("mock_debugger", [True, False])
def test_classes_whose_metaclass_drops_the_cell(run_both, request, mock_debugger):
    if request.node.callspec.params["run_both"] == "injector":
        pytest.skip("the injector side runs no source passes")
    pair = run_both(
        """
        import pickle
        from shapes import *
        import shapes
        print(Plain().hello(), Point(2).double(), Pair(3, 4).total(), Swapped().m())
        print(type(Plain).__name__, type(Swapped).__name__, type(Tagged).__name__, Tagged.prepared)
        print(Tagged().m(), Sub().m(), Spread().m(), Made().m())
        print(pickle.loads(pickle.dumps(Point(5))), Point._fields, Point.__orig_bases__[0] is shapes.NT)
        for cls in (Plain, Point, Pair, Swapped, Tagged, Sub, Spread):
            print(cls.__name__, sorted(k for k in vars(cls) if "cell" in k or "vd" in k))
        # Its own super() call needs the cell the metaclass drops: python3's
        # error, as python3 gives it.
        try:
            class Needs(metaclass=shapes.Filtering):
                def other(self):
                    return 1
                def m(self):
                    return super().m()
        except RuntimeError as exc:
            print(exc)
        """,
        CLASSES,
        mock_debugger=mock_debugger,
    )
    assert pair.plain.code == 0 and "__class__ not set defining 'Needs'" in pair.plain.stdout, pair.plain.stderr
    pair.assert_same()


def test_handled_types_of_a_class_level_try_are_read_in_the_class(run_both, request):
    if request.node.callspec.params["run_both"] == "injector":
        pytest.skip("the injector side runs no source passes")
    # A stand-in for the runtime reads each try statement's handled types as
    # soon as the try is entered; the program runs on as in python3.
    pair = run_both(
        """
        import builtins, contextlib
        vd = getattr(builtins, "__vd__", None)
        read = []
        if vd is not None:
            def track(*thunks):
                read.extend(thunk() for thunk in thunks)
                return contextlib.nullcontext()
            vd.__vd__track_exceptions__ = track
        import config
        print(config.Config.value, config.Config().method(), config.Config.Inner.found)
        print(vd is None or [[t.__name__ for t in types] for types in read])
        """,
        {"config.py": """
            Missing = OSError  # a module name the class level hides

            class Config:
                class Missing(LookupError):
                    pass
                __Hidden = KeyError

                def _load(key, Missing=Missing):
                    raise Missing(key)

                try:
                    value = _load("x")
                except (Missing, __Hidden) as exc:
                    value = "default for " + str(exc)

                class Inner:
                    Found = ValueError
                    try:
                        found = int("x")
                    except Found:
                        found = -1

                def method(self):
                    try:
                        return {}["k"]
                    except LookupError:
                        return "handled"
        """},
    )
    assert pair.plain.stdout == "default for x handled -1\nTrue\n", pair.plain.stderr
    assert pair.instrumented.stdout.startswith(pair.plain.stdout.splitlines()[0] + "\n"), pair.instrumented.stderr
    assert pair.instrumented.stdout.splitlines()[1] == "[['Missing', 'KeyError'], ['ValueError'], ['LookupError']]"
    assert pair.instrumented.code == 0, pair.instrumented.stderr


@pytest.mark.parametrize("mock_debugger", [True, False])
def test_a_modules_exception_reaches_the_importer_untouched(run_both, request, mock_debugger):
    if request.node.callspec.params["run_both"] == "injector":
        pytest.skip("the injector side runs no guards")
    # One that takes no new attributes, and one pickled: both as python3
    # raises them, then one the program does not catch ends it.
    pair = run_both(
        """
        import errors_def, pickle
        try:
            import failing_frozen
        except errors_def.Frozen as e:
            print("caught", e.code, vars(e), e.__dict__)
        try:
            import failing_plain
        except errors_def.Plain as e:
            print("caught", repr(e), vars(e), pickle.loads(pickle.dumps(e)).__dict__)
            first = e
        try:
            import failing_plain
        except errors_def.Plain as e:
            print("again", e is first, vars(e))
        import failing_frozen
        """,
        {
            "errors_def.py": """
                import dataclasses
                @dataclasses.dataclass(frozen=True)
                class Frozen(Exception):
                    code: int
                class Plain(Exception):
                    pass
            """,
            "failing_frozen.py": "from errors_def import Frozen\nraise Frozen(3)\n",
            "failing_plain.py": "from errors_def import Plain\nraise Plain('p')\n",
        },
        mock_debugger=mock_debugger,
    )
    assert pair.plain.code == 1 and "errors_def.Frozen: 3" in pair.plain.stderr, pair.plain.stderr
    pair.assert_same()
