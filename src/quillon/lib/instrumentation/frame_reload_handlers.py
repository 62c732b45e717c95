"""Reload handlers of restarted frames.

When the debugger restarts a frame of instrumented code, the frame runs its
old code again from its first line, and the generated header hands over to
one of these: a function frame calls the method handler with its arguments
and returns what the function's new code returns; a module frame calls the
module handler and takes the module's new global names from its result.
Importing this module registers the three handlers in the runtime's
namespace, where generated code finds them as ``__vd__.<name>``.
"""
from __future__ import annotations

import inspect
import sys
import types
from typing import Any, Dict, List, Optional

__all__ = [
    "__method_frame_reload_handler__",
    "__method_frame_reload_handler_async__",
    "__module_frame_reload_handler__",
]


def _current_function(frame: types.FrameType) -> Any:
    """The function whose old code runs in `frame`, as it is now (with its new
    code), found by its qualified name in the frame's module."""
    code = frame.f_code
    parts = code.co_qualname.split(".")
    if "<locals>" in parts:
        return _current_nested_function(frame)
    try:
        obj: Any = frame.f_globals[parts[0]]
        for part in parts[1:]:
            obj = vars(obj)[part] if part in getattr(obj, "__dict__", {}) else getattr(obj, part)
    except (KeyError, AttributeError):
        raise RuntimeError(f"Cannot find function {code.co_qualname} to restart") from None
    if isinstance(obj, (staticmethod, classmethod)):
        obj = obj.__func__
    # Past decorators to the function itself: the arguments are its own.
    while getattr(getattr(obj, "__code__", None), "co_name", None) != code.co_name:
        wrapped = getattr(obj, "__wrapped__", None)
        if wrapped is None:
            break
        obj = wrapped
    return obj


def _running_function(frame: types.FrameType) -> Any:
    try:
        from quillon.tarvine.frames import running_function
    except ImportError:
        return None
    return running_function(frame)


def _current_nested_function(frame: types.FrameType) -> Any:
    """A nested function lives only as the closures its enclosing calls
    made: the frame's own one, whose code a save replaces in place, keeps the
    cells it shares with its enclosing call."""
    fn = _running_function(frame)
    if fn is None:
        raise RuntimeError(f"Cannot restart nested function {frame.f_code.co_qualname}")
    return fn


def _guarded():
    """The guard a memento's step runs in: its failure is the runtime's."""
    try:
        from quillon.tarvine.errors import error_guard
    except ImportError:
        import contextlib

        return contextlib.suppress(Exception)
    return error_guard()


def _restore(mementos: List[Any]) -> None:
    for memento in mementos:
        with _guarded():
            _no_await(memento.restore())


def _clean_up(mementos: List[Any]) -> None:
    for memento in mementos:
        with _guarded():
            _no_await(memento.clean_up())


def _no_await(step: Any) -> None:
    # An async memento's step cannot be awaited in a plain frame: closed, it
    # does not warn in the program.
    if inspect.iscoroutine(step):
        step.close()


async def _restore_async(mementos: List[Any]) -> None:
    for memento in mementos:
        with _guarded():
            step = memento.restore()
            if inspect.isawaitable(step):
                await step


async def _clean_up_async(mementos: List[Any]) -> None:
    for memento in mementos:
        with _guarded():
            step = memento.clean_up()
            if inspect.isawaitable(step):
                await step


def _generator_with(called: Any, mementos: List[Any]) -> Any:
    _restore(mementos)
    result = yield from called
    _clean_up(mementos)
    return result


async def _coroutine_with(called: Any, mementos: List[Any]) -> Any:
    await _restore_async(mementos)
    result = await called
    await _clean_up_async(mementos)
    return result


async def _async_generator_with(called: Any, mementos: List[Any]) -> Any:
    await _restore_async(mementos)
    async for item in called:
        yield item
    await _clean_up_async(mementos)


# The restarted frame's mementos come along: their state is put back before
# the new code runs, and they are cleaned up when it ends normally, as the
# frame context would have done had the frame not been restarted.

def __method_frame_reload_handler__(args: List[Any], kwargs: Dict[str, Any], mementos: List[Any]) -> Any:
    function = _current_function(sys._getframe(1))
    if not mementos:
        return function(*args, **kwargs)
    if inspect.isgeneratorfunction(function):
        return _generator_with(function(*args, **kwargs), list(mementos))
    _restore(mementos)
    result = function(*args, **kwargs)
    _clean_up(mementos)
    return result


def __method_frame_reload_handler_async__(args: List[Any], kwargs: Dict[str, Any], mementos: List[Any]) -> Any:
    # The coroutine function's call is the awaitable the caller awaits (an
    # async generator's, the iterator it iterates).
    called = _current_function(sys._getframe(1))(*args, **kwargs)
    if not mementos:
        return called
    if inspect.isasyncgen(called):
        return _async_generator_with(called, list(mementos))
    return _coroutine_with(called, list(mementos))


def _current_text(path: str) -> str:
    """The module's text as the runtime has it (a text the IDE sent wins over
    the file on disk), or the file's when the runtime is not loaded."""
    try:
        from pathlib import Path

        from quillon.tarvine.source_cache import source_cache
    except ImportError:
        source_cache = None
    if source_cache is not None:
        text = source_cache.lookup(Path(path).absolute())
        if text:
            return text
    with open(path, encoding="utf-8") as f:
        return f.read()


def __module_frame_reload_handler__() -> Optional[types.ModuleType]:
    """Runs the module's current source in a fresh namespace and returns it."""
    frame = sys._getframe(1)
    path = frame.f_globals.get("__file__")
    if not path:
        return None
    source = _current_text(path)
    module = types.ModuleType(frame.f_globals.get("__name__", "__main__"))
    module.__file__ = path
    exec(compile(source, path, "exec"), vars(module))
    return module


def _register() -> None:
    try:
        from quillon.tarvine.builtin_hooks import InjectedNames, injected
    except ModuleNotFoundError:
        return
    injected.define(InjectedNames.METHOD_FRAME_RELOAD_HANDLER, __method_frame_reload_handler__)
    injected.define(InjectedNames.METHOD_FRAME_RELOAD_HANDLER_ASYNC, __method_frame_reload_handler_async__)
    injected.define(InjectedNames.MODULE_FRAME_RELOAD_HANDLER, __module_frame_reload_handler__)


_register()
