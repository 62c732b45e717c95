"""Checks of the outside reload handlers, run in a child interpreter by
test_frame_reload_handlers.py: importing the handlers registers them in the
process-wide runtime namespace, which must not leak into other tests."""
from __future__ import annotations

import asyncio
import functools
import sys
import types

from quillon.lib.instrumentation import frame_reload_handlers as handlers

RESTART = handlers.__method_frame_reload_handler__
RESTART_ASYNC = handlers.__method_frame_reload_handler_async__


def twice(x, restart=False):
    if restart:
        return RESTART([x], {}, [])
    return x * 2


def logged(fn):
    @functools.wraps(fn)
    def wrapper(*args, **kwargs):
        return ("wrapped", fn(*args, **kwargs))
    return wrapper


@logged
def decorated(x, restart=False):
    if restart:
        return RESTART([x], {}, [])
    return x + 1


class Thing:
    def method(self, x, restart=False):
        if restart:
            return RESTART([self, x], {}, [])
        return ("old", x)

    @staticmethod
    def static(x, restart=False):
        if restart:
            return RESTART([x], {}, [])
        return x


async def coro(x, restart=False):
    if restart:
        return await RESTART_ASYNC([x], {}, [])
    return x - 1


def old_copy(fn):
    return types.FunctionType(fn.__code__, fn.__globals__, fn.__name__, fn.__defaults__, fn.__closure__)


def test_function_restarts_with_its_new_code():
    old = old_copy(twice)
    twice.__code__ = (lambda x, restart=False: x * 3).__code__.replace(co_name="twice", co_qualname="twice")
    assert old(5, True) == 15


def test_decorated_function_restarts_inside_its_decorators():
    assert decorated.__wrapped__(1, True) == 2


def test_methods_restart_through_their_class():
    t = Thing()
    old = old_copy(Thing.method)
    original = Thing.method
    try:
        Thing.method = lambda self, x, restart=False: ("new", x)
        Thing.method.__code__ = Thing.method.__code__.replace(co_name="method", co_qualname="Thing.method")
        assert old(t, 4, True) == ("new", 4)
    finally:
        Thing.method = original
    assert Thing.static(3, True) == 3


def test_coroutine_restart_is_awaited():
    assert asyncio.run(coro(3, True)) == 2


def test_nested_function_restarts_the_closure_it_runs():
    # The closure the call runs, with the cells it shares with its
    # enclosing call (another closure of the same code has others).
    def make(scale):
        def inner(x, restart=False):
            if restart:
                return RESTART([x], {}, [])
            return x * scale
        return inner
    other = make(100)
    assert make(3)(2, True) == 6 and other(2) == 200


def test_module_restart_runs_the_current_source(tmp_path):
    path = tmp_path / "mod.py"
    path.write_text("VALUE = 2\n")
    frame_globals = {"__file__": str(path), "__name__": "mod"}
    result = eval("__module_frame_reload_handler__()",
                  {**frame_globals, "__module_frame_reload_handler__": handlers.__module_frame_reload_handler__})
    assert result.VALUE == 2 and result.__name__ == "mod"


def test_importing_registers_the_handlers():
    from quillon.tarvine import builtin_hooks
    import builtins
    for name in handlers.__all__:
        assert getattr(builtins.__vd__, name) is getattr(handlers, name)
    assert builtin_hooks.injected is builtins.__vd__


if __name__ == "__main__":
    import pathlib
    import tempfile
    for name, check in list(globals().items()):
        if name.startswith("test_"):
            if "tmp_path" in check.__code__.co_varnames[:check.__code__.co_argcount]:
                with tempfile.TemporaryDirectory() as tmp:
                    check(pathlib.Path(tmp))
            else:
                check()
            print("passed", name)
