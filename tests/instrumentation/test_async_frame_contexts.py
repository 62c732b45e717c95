"""The frame context of an `async def` against fakes of the frame manager,
the debugger bridge and the Core: the integrations' async mementos are
awaited on entry, their clean-ups awaited on a normal exit, each once; a
failing one is the runtime's, never the program's; a cancelled coroutine
and an async generator leave their context as the plain program would, and
many calls leave nothing behind."""
from __future__ import annotations

import asyncio
import gc
import types
import warnings

import pytest

from tests.helpers.leaks import assert_no_leak
from tests.instrumentation.conftest import in_thread

PROGRAM = """
import asyncio

async def work(n):
    await asyncio.sleep(0)
    return n * 2

async def slow(gate):
    await gate.wait()
    return "done"

async def numbers(n):
    for i in range(n):
        await asyncio.sleep(0)
        yield i

def plain(n):
    return n + 1
"""


class Integration:
    """An integration of the test's own: `kind` says what its async memento's
    clean-up answers."""

    def __init__(self, kind: str, log: list, gate=None) -> None:
        self.kind, self.log, self.gate = kind, log, gate

    async def create_async_memento(self, full_name):
        # Suspends: the frame context forwards the event loop's resumption.
        await asyncio.sleep(0)
        self.log.append(("made", full_name))
        return None if self.kind == "none" else Memento(self, full_name)

    def create_function_memento(self, full_name, is_coroutine):
        self.log.append(("made", full_name))
        return Memento(self, full_name)


class Memento:
    def __init__(self, integration: Integration, name: str) -> None:
        self.integration, self.name = integration, name

    def clean_up(self):
        kind, log = self.integration.kind, self.integration.log
        if kind == "sync":
            log.append(("clean", self.name))
            return None
        if kind == "base":
            from quillon.tarvine.mementos import AsyncMemento
            log.append(("clean", self.name))
            return AsyncMemento(self.name).clean_up()

        async def clean():
            await asyncio.sleep(0)
            if kind == "fails":
                raise RuntimeError("clean-up failed")
            if kind in ("waits", "fails when cancelled"):
                log.append(("waiting", self.name))
                try:
                    await self.integration.gate.wait()
                except asyncio.CancelledError:
                    if kind == "fails when cancelled":
                        raise RuntimeError("clean-up failed") from None
                    raise
            log.append(("clean", self.name))
        return clean()


def with_integrations(live_hooks, *integrations):
    live_hooks.core.extensions = types.SimpleNamespace(integrations=list(integrations))
    live_hooks.debugger.breakpoint_functions.update({"work", "slow", "numbers", "plain"})


def run_async(coroutine_function, *args):
    """The coroutine run on an event loop of its own thread; the warnings of
    the run (a coroutine never awaited shows as one once it is collected)."""
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        result = in_thread(lambda: asyncio.run(coroutine_function(*args)))
        gc.collect()
    return result, [str(w.message) for w in caught]


@pytest.mark.parametrize("kinds, cleaned", [
    (["async"], ["work"]),
    (["sync"], ["work"]),
    (["base"], ["work"]),
    (["none", "async"], ["work"]),
    (["async", "sync", "async"], ["work", "work", "work"]),
])
def test_the_async_frame_awaits_its_mementos_and_their_clean_ups_once(live_hooks, capfd, kinds, cleaned):
    ns = live_hooks.load(PROGRAM)
    log: list = []
    with_integrations(live_hooks, *(Integration(k, log) for k in kinds))
    result, warned = run_async(ns["work"], 21)
    assert result == 42
    assert [n for what, n in log if what == "made"] == ["work"] * len(kinds)
    assert [n for what, n in log if what == "clean"] == cleaned
    assert not [w for w in warned if "never awaited" in w], warned
    assert "internal error" not in capfd.readouterr().err


@pytest.mark.parametrize("kind, cleaned", [("sync", ["plain"]), ("async", [])])
def test_a_plain_frame_cleans_up_its_mementos_and_closes_what_it_cannot_await(live_hooks, capfd, kind, cleaned):
    """An async memento given to a plain frame cannot be awaited there: its
    clean-up is closed, so the program sees no warning of it."""
    ns = live_hooks.load(PROGRAM)
    log: list = []
    with_integrations(live_hooks, Integration(kind, log))
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        assert in_thread(ns["plain"], 1) == 2
        gc.collect()
    assert [n for what, n in log if what == "made"] == ["plain"]
    assert [n for what, n in log if what == "clean"] == cleaned
    assert not [w for w in caught if "never awaited" in str(w.message)]
    assert "Traceback" not in capfd.readouterr().err


def test_a_failing_clean_up_is_the_runtime_s_and_the_rest_of_the_exit_still_runs(live_hooks, capfd):
    ns = live_hooks.load(PROGRAM)
    log: list = []
    with_integrations(live_hooks, Integration("fails", log), Integration("async", log))
    result, warned = run_async(ns["work"], 4)
    assert result == 8
    # The clean-ups stop at the failing one, as in a plain frame.
    assert [what for what, _ in log] == ["made", "made"]
    assert not [w for w in warned if "never awaited" in w], warned
    # Shown as the runtime's failure (the log has its traceback).
    err = capfd.readouterr().err
    assert "Quillon ran into an internal error" in err and "Traceback" not in err, err


def test_a_failing_memento_factory_leaves_the_frame_without_mementos(live_hooks, capfd):
    ns = live_hooks.load(PROGRAM)
    log: list = []

    class Broken(Integration):
        async def create_async_memento(self, full_name):
            await asyncio.sleep(0)
            raise LookupError("no memento today")

    with_integrations(live_hooks, Integration("async", log), Broken("async", log))
    result, _ = run_async(ns["work"], 5)
    assert result == 10
    # The first one was made, but with the collection failed none is kept,
    # so none is cleaned up; the failure stays the runtime's.
    assert [what for what, _ in log] == ["made"]
    assert "Traceback" not in capfd.readouterr().err


@pytest.mark.parametrize("kind", ["waits", "fails when cancelled"])
def test_cancelling_the_coroutine_while_a_clean_up_waits_reaches_the_program(live_hooks, capfd, kind):
    """The cancellation is the program's: it reaches the program also when
    the clean-up it interrupts fails on it, which is the runtime's."""
    ns = live_hooks.load(PROGRAM)
    log: list = []

    async def main():
        gate = asyncio.Event()
        with_integrations(live_hooks, Integration(kind, log, gate))
        task = asyncio.ensure_future(ns["work"](3))
        while ("waiting", "work") not in log:
            await asyncio.sleep(0)
        task.cancel()
        try:
            await task
        except asyncio.CancelledError:
            return "cancelled"
        return "finished"

    result, warned = run_async(main)
    assert result == "cancelled"
    assert ("clean", "work") not in log
    assert not [w for w in warned if "never awaited" in w], warned
    err = capfd.readouterr().err
    assert "Traceback" not in err, err
    assert ("internal error" in err) == (kind == "fails when cancelled"), err


def test_a_coroutine_cancelled_in_its_body_is_never_cleaned_up(live_hooks):
    ns = live_hooks.load(PROGRAM)
    log: list = []
    with_integrations(live_hooks, Integration("async", log))

    async def main():
        gate = asyncio.Event()
        task = asyncio.ensure_future(ns["slow"](gate))
        while not log:
            await asyncio.sleep(0)
        await asyncio.sleep(0)
        task.cancel()
        try:
            await task
        except asyncio.CancelledError:
            return "cancelled"

    result, warned = run_async(main)
    assert result == "cancelled"
    assert [what for what, _ in log] == ["made"]
    assert not [w for w in warned if "never awaited" in w], warned


def test_an_async_generator_cleans_up_once_when_it_ends(live_hooks):
    ns = live_hooks.load(PROGRAM)
    log: list = []
    with_integrations(live_hooks, Integration("async", log))

    async def main():
        return [i async for i in ns["numbers"](3)]

    result, warned = run_async(main)
    assert result == [0, 1, 2]
    assert [n for what, n in log if what == "clean"] == ["numbers"]
    assert not [w for w in warned if "never awaited" in w], warned


def test_many_async_calls_leave_nothing_behind(live_hooks):
    ns = live_hooks.load(PROGRAM)
    log: list = []
    with_integrations(live_hooks, Integration("async", log), Integration("sync", log))

    async def calls():
        for i in range(20):
            await ns["work"](i)
        # The fakes keep what they were given; the runtime must keep nothing.
        log.clear()
        live_hooks.frames.records.clear()
        live_hooks.frames.calls.clear()

    loop = asyncio.new_event_loop()
    try:
        assert_no_leak(lambda: loop.run_until_complete(calls()), repeat=20)
    finally:
        loop.close()


@pytest.mark.parametrize("kinds, stored", [
    ([], None),
    (["none"], None),
    (["none", "async"], 1),
    (["async", "sync"], 2),
])
def test_the_awaited_collection_stores_only_what_the_integrations_gave(live_hooks, kinds, stored):
    ns = live_hooks.load(PROGRAM)
    log: list = []
    with_integrations(live_hooks, *(Integration(k, log) for k in kinds))
    frame = live_hooks.frames.get_or_create(types.SimpleNamespace(
        f_code=ns["work"].__code__, f_back=None))
    frame_locals: dict = {"n": 1}
    collecting = live_hooks.hooks.collect_mementos_async(frame_locals, frame)
    # Nothing is asked until it is awaited.
    assert log == []
    asyncio.run(_awaited(collecting))
    assert [what for what, _ in log] == ["made"] * len(kinds)
    got = frame_locals.get("__mementos__")
    assert (None if got is None else len(got)) == stored
    assert all(isinstance(m, Memento) for m in got or [])


async def _awaited(awaitable):
    return await awaitable
