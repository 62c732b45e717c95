"""Saves of functions, methods and property accessors of a running program,
one after another: each save's answer is what a fresh python3 run of the
saved text gives, also after a save that added or removed a decorator,
for a name defined twice, for a closure made in a block of its enclosing
function, for keyword-only defaults and for the lines a decorated function
reports."""
from __future__ import annotations

from pathlib import Path

import pytest

from tests.patcher.live import dedent, fresh_values, shared_program

# A wrapper that does not say what it wraps (no functools.wraps), and an
# object that holds the function out of sight.
WRAP = dedent("""
    def plain(fn):
        def wrapper(*args, **kwargs):
            return fn(*args, **kwargs)
        return wrapper


    class Holder:
        def __init__(self, fn):
            self.held = fn

        def __call__(self, *args):
            return self.held(*args)


""")


def method(decorators: str, value: int) -> str:
    return WRAP + dedent(f"""
        class K:
            {decorators}def n(self):
                return {value}


        I = K()
    """).replace("@plain ", "@plain\n    ")


def function(decorators: str, value: int) -> str:
    return WRAP + dedent(f"""
        {decorators}def f():
            return {value}


        HELD = {{'f': f}}
    """).replace("@plain ", "@plain\n").replace("@Holder ", "@Holder\n")


def getter(decorators: str, value: int) -> str:
    return WRAP + dedent(f"""
        class K:
            @property
            {decorators}def v(self):
                return {value}


        I = K()
    """).replace("@plain ", "@plain\n    ")


def fallback(top: str, block: str) -> str:
    return dedent(f"""
        def parse(s):
            return {top!r}


        try:
            import json

            def parse(s):
                return {block!r}
        except ImportError:
            pass
    """)


def fallback_in_block(top: str, head: str, block: str = "block") -> str:
    return dedent(f"""
        def parse(s):
            return {top!r}


        HEAD
            def parse(s):
                return BLOCK
    """).replace("HEAD", head).replace("BLOCK", repr(block))


def decorated_method(body: str) -> str:
    return dedent("""
        def same(fn):
            return fn


        class K:
            @same
            @staticmethod
            def m():
                BODY


        def where():
            try:
                K.m()
            except ZeroDivisionError as e:
                return e.__traceback__.tb_next.tb_lineno, K.m.__code__.co_firstlineno
    """).replace("BODY", body)


def closure(block: str, value: int, default: str = "1") -> str:
    head, tail = {
        "if": ("if flag:", ""),
        "for": ("for _ in range(1):", ""),
        "with": ("with memoryview(b''):", ""),
        "try": ("try:", "    except Exception:\n        raise\n"),
    }[block]
    return dedent("""
        def outer(flag=True):
            made = []
            HEAD
                def inner(n=DEFAULT):
                    return n * VALUE
                made.append(inner)
        TAIL    return made[0]


        F = outer()
    """).replace("HEAD", head).replace("TAIL", tail).replace("VALUE", str(value)).replace("DEFAULT", default)


def method_closure(value: int) -> str:
    return dedent("""
        class K:
            def make(self, flag=True):
                if flag:
                    def inner():
                        return VALUE
                    return inner


        F = K().make()
    """).replace("VALUE", str(value))


def kwonly(value: int) -> str:
    return f"def f(*, a={value}, b=2):\n    return (a, b)\n\n\nHELD = [f]\n"


def located(decorators: str, body: str) -> str:
    return dedent("""
        import functools


        def same(fn):
            return fn


        def wrapped(fn):
            @functools.wraps(fn)
            def wrapper(*args):
                return fn(*args)
            return wrapper


        DECORATORS
        def f():
            BODY


        def where():
            try:
                f()
            except ZeroDivisionError as e:
                tb = e.__traceback__
                while tb.tb_next:
                    tb = tb.tb_next
                return tb.tb_lineno, tb.tb_frame.f_code.co_firstlineno
    """).replace("DECORATORS", decorators).replace("BODY", body)


# (id, the module's texts, saved one after another, expression asked after each)
SEQUENCES = [
    ("method_decorated_then_edited", [method("", 1), method("@plain ", 1), method("@plain ", 2),
                                      method("@plain ", 3), method("", 4), method("", 5)], "I.n()"),
    ("function_decorated_then_edited", [function("", 1), function("@plain ", 1), function("@plain ", 2),
                                        function("@plain ", 3), function("", 4), function("", 5)],
     "(f(), HELD['f']())"),
    ("function_held_by_a_decorator_then_edited", [function("", 1), function("@Holder ", 1), function("@Holder ", 2),
                                                  function("@Holder ", 3), function("", 4), function("", 5)],
     "(f(), HELD['f']())"),
    ("getter_decorated_then_edited", [getter("", 1), getter("@plain ", 1), getter("@plain ", 2),
                                      getter("@plain ", 3), getter("", 4), getter("", 5)], "I.v"),
    ("top_definition_of_a_name_redefined_in_a_try", [fallback("fallback", "json"),
                                                     fallback("fallback, edited", "json"),
                                                     fallback("fallback, edited", "json, edited")], "parse('')"),
    ("top_definition_of_a_name_redefined_in_an_if", [fallback_in_block("top", "if True:"),
                                                    fallback_in_block("top, edited", "if True:"),
                                                    fallback_in_block("top, edited", "if True:", "block, edited")],
     "parse('')"),
    ("top_definition_kept_by_a_block_that_did_not_run",
     [fallback_in_block("top", "if False:"), fallback_in_block("top, edited", "if False:")], "parse('')"),
    ("decorated_method_lines", [decorated_method("return 1 / 0"), decorated_method("x = 0\n        return 1 / x")],
     "where()"),
    ("closure_made_in_an_if", [closure("if", 1), closure("if", 2), closure("if", 3)], "F()"),
    ("closure_made_in_a_for", [closure("for", 1), closure("for", 2)], "F()"),
    ("closure_made_in_a_with", [closure("with", 1), closure("with", 2)], "F()"),
    ("closure_made_in_a_try", [closure("try", 1), closure("try", 2)], "F()"),
    ("closure_default_changed", [closure("if", 1), closure("if", 1, "5"), closure("if", 2, "5")], "F()"),
    ("closure_made_in_a_method", [method_closure(1), method_closure(2)], "F()"),
    ("keyword_only_defaults", [kwonly(1), kwonly(2), kwonly(3)], "(f(), HELD[0]())"),
    ("decorated_function_lines", [located("@same", "return 1 / 0"), located("@same", "x = 1\n    return x / 0"),
                                  located("@same\n@wrapped", "return 1 / 0"),
                                  located("@same\n@wrapped", "x = 0\n    return 1 / x")],
     "(where(), f.__code__.co_firstlineno if hasattr(f, '__code__') else None)"),
]


@pytest.fixture(scope="module")
def live(tmp_path_factory):
    files = {f"{name}.py": texts[0] for name, texts, _ in SEQUENCES}
    with shared_program(tmp_path_factory, "funcs", files) as running:
        yield running


@pytest.mark.parametrize("row", SEQUENCES, ids=[r[0] for r in SEQUENCES])
def test_each_save_shows_like_a_fresh_run(live, row, tmp_path: Path):
    module, texts, expr = row
    expected = fresh_values([(text, expr) for text in texts], tmp_path)
    assert len(set(expected)) > 1, "the saves must change the answer"
    assert live.ask(module, expr) == expected[0]
    for i, text in enumerate(texts[1:], 1):
        seen = len(live.run.stdout)
        live.save_and_wait(f"{module}.py", text)
        answer = live.ask(module, expr)
        assert answer == expected[i], (f"save {i}: {text}\n--- console\n{live.run.stdout[seen:]}"
                                       f"\n--- stderr\n{live.run.stderr[-3000:]}")


def test_a_closure_that_cannot_take_its_new_code_is_refused_and_the_next_save_applies(live, tmp_path: Path):
    """A closure made in a block keeps the cells it was made with: new code
    that takes another variable of the enclosing function, or default values
    read from it, cannot run in it, and the save says so."""
    module = "closure_refused"
    text = closure("if", 1)
    live.write(f"{module}.py", text)
    assert live.ask(module, "F()") == "1"
    said = live.save_and_fail(f"{module}.py", text.replace("return n * 1", "return n * len(made)"))
    assert "Could not reload outer.inner" in said, said
    said = live.save_and_fail(f"{module}.py", text.replace("def inner(n=1)", "def inner(n=len(made))"))
    assert "Could not reload outer.inner: its default values changed" in said, said
    assert live.ask(module, "F()") == "1"
    good = closure("if", 7)
    live.save_and_wait(f"{module}.py", good)
    assert live.ask(module, "F()") == fresh_values([(good, "F()")], tmp_path)[0]


def test_a_closure_whose_definition_left_its_place_is_said_not_reloaded(live):
    module = "closure_gone"
    live.write(f"{module}.py", closure("if", 1))
    assert live.ask(module, "F()") == "1"
    seen = len(live.run.stdout)
    live.save_and_wait(f"{module}.py", closure("if", 1).replace("inner", "renamed"))
    live.wait_console("Not reloaded: outer.inner (line 4)", seen)
