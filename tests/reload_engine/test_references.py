"""The reference redirect of deep updates: which holders of an old object get
the new one, how each write is recorded, and how it is put back."""
from __future__ import annotations

import gc
import os
import threading
import types

import pytest

import quillon
from quillon.tarvine.reload_engine import code_functions as cf


def redirect(old, new, engine_module_type=None):
    done = []
    cf._replace_references(old, new, done, engine_module_type)
    return done


def roll_back(done):
    for entry in done:
        cf._restore_reference(*entry)


def old(*_):
    return "old"


def new(*_):
    return "new"


# The module's own globals hold `old` too, and are rewritten with the rest:
# tests compare with these locals' values.
OLD_NEW = (old, new)


class EngineModule:
    """Stands for the engine's Module in a mapping's "mod" entry."""


class NoisyKey:
    """A key whose text holds the debugger's marker; its __str__ must never run."""

    calls = 0

    def __str__(self):
        NoisyKey.calls += 1
        return "__py_debug_temp_var_1"


class Plain:
    pass


class Holder:
    method = old

    def call(self):
        return self.method()


@pytest.fixture
def world(tmp_path):
    """Holders of `old` of every kind the redirect meets, and the ones it must
    leave alone."""
    user = types.ModuleType("user_module")
    user.__file__ = str(tmp_path / "quillon" / "app.py")  # a user's folder that happens to be named so
    user.handler = old
    runtime = {"__file__": os.path.join(os.path.dirname(quillon.__file__), "lib", "x.py"), "f": old}
    instance = Plain()
    instance.callback = old
    nested = [{"a": old, "b": old, "__py_debug_temp_var_7": old, NoisyKey(): old}]
    engine = {"mod": EngineModule(), "f": old}
    equal_not_same = {"f": types.FunctionType(old.__code__, globals())}
    return types.SimpleNamespace(user=user, runtime=runtime, instance=instance, nested=nested, engine=engine,
                                 equal=equal_not_same)


def test_holders_are_rewritten_and_put_back(world):
    old, new = OLD_NEW
    # The method is called often enough for the interpreter to cache it.
    for _ in range(100):
        assert Holder().call() == "old"
    done = redirect(old, new, EngineModule)
    try:
        assert Holder().call() == "new" and Holder.method is new
        assert world.user.handler is new and world.instance.callback is new
        assert world.nested[0]["a"] is new and world.nested[0]["b"] is new
        # Left alone: the runtime's namespaces, the engine's records, the
        # debugger's temporaries, a function that is equal but another object.
        assert world.runtime["f"] is old and world.engine["f"] is old
        assert world.nested[0]["__py_debug_temp_var_7"] is old
        assert world.equal["f"] is not new
        # A key that is not a str is no temporary, and its text is never asked.
        noisy = next(k for k in world.nested[0] if isinstance(k, NoisyKey))
        assert world.nested[0][noisy] is new and NoisyKey.calls == 0
        records = {(type(py_obj).__name__, key) for py_obj, _, key, _ in done}
        assert {("type", "method"), ("Plain", "callback"), ("dict", "a"), ("dict", "b"),
                ("dict", "handler")} <= records
        for py_obj, mapping, key, value in done:
            assert value is old and mapping[key] is new
            if py_obj is Holder:
                assert gc.get_referents(Holder.__dict__) == [mapping]
            elif py_obj is world.instance:
                assert mapping is vars(world.instance)
            else:
                assert py_obj is mapping
        assert sum(1 for _, m, _, _ in done if m is world.nested[0]) == 3
    finally:
        roll_back(done)
    assert Holder().call() == "old" and world.user.handler is old and world.instance.callback is old
    assert all(world.nested[0][k] is old for k in world.nested[0])
    assert globals()["old"] is old


def test_the_engine_s_records_are_rewritten_without_the_test():
    old, new = OLD_NEW
    engine = {"mod": EngineModule(), "f": old}
    done = redirect(old, new)
    try:
        assert engine["f"] is new
    finally:
        roll_back(done)


def test_frames_keep_their_locals():
    old, new = OLD_NEW
    ready, go = threading.Event(), threading.Event()
    seen = {}

    def running():
        local = old
        seen["thread"] = locals()
        ready.set()
        go.wait(10)
        return local

    worker = threading.Thread(target=running)
    worker.start()
    ready.wait(10)
    local = old
    mine = locals()
    done = redirect(old, new)
    try:
        go.set()
        worker.join(10)
        assert local is old and mine["local"] is old and seen["thread"]["local"] is old
    finally:
        roll_back(done)


class Refusing(dict):
    def __setitem__(self, key, value):
        if key == "second":
            raise KeyError("refused")
        super().__setitem__(key, value)


def test_a_failing_write_stops_and_keeps_what_was_done():
    old, new = OLD_NEW
    target = Refusing(first=old, second=old)
    done = []
    with pytest.raises(KeyError, match="refused"):
        cf._replace_references(old, new, done)
    assert target["first"] is new and dict.__getitem__(target, "second") is old
    assert (target, target, "first", old) in [tuple(e) for e in done]
    assert all(key != "second" for _, _, key, _ in done)
    roll_back(done)
    assert target["first"] is old
    target.clear()  # no later redirect meets it, should it outlive the test


@pytest.mark.parametrize("shared", [None, True, 1, 2.5, "text", b"raw", (), (1, 2), frozenset(), ...,
                                    old.__code__, int])
def test_values_the_interpreter_shares_are_refused(shared):
    holder = {"x": shared}
    with pytest.raises(ValueError, match="are not redirected"):
        redirect(shared, object())
    assert holder["x"] is shared


def test_the_engine_s_module_type_must_be_a_class():
    old, new = OLD_NEW
    holder = {"f": old}
    with pytest.raises(TypeError, match="must be a class"):
        redirect(old, new, EngineModule())
    assert holder["f"] is old


def test_a_named_tuple_is_redirected():
    from collections import namedtuple
    point = namedtuple("point", "x y")(0, 0)
    holder = {"origin": point, "other": [1]}
    done = redirect(point, "moved")
    assert holder["origin"] == "moved"
    roll_back(done)
    assert holder["origin"] is point


def test_repeated_redirects_and_rollbacks_leak_nothing(no_leak):
    old, new = OLD_NEW
    holders = [{"f": old}, Plain(), types.ModuleType("m")]
    holders[1].f = old
    holders[2].f = old

    def cycle():
        roll_back(redirect(old, new))

    no_leak(cycle)
    assert holders[0]["f"] is old and holders[1].f is old and holders[2].f is old
