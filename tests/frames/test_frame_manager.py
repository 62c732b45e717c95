"""The frame manager: one record per running frame, keyed by the frame
object; records of frames that ended are dropped; per-thread errors."""
from __future__ import annotations

import asyncio
import sys
import threading
import types

import pytest

from quillon.tarvine import frames as F
from tests.code_model.trees import module_symbol
from tests.helpers.leaks import assert_no_leak


def test_handlers_join_the_bridge_hook_lists(world):
    assert [h.__name__ for h in world.bridge.hooks.on_return] == ["on_frame_return"]
    assert [h.__name__ for h in world.bridge.hooks.on_line] == ["on_trace_line"]


def test_one_record_per_running_frame(world):
    box = []
    world.ns["work"](world.fm, box)
    record = box[0]
    assert isinstance(record, F.Frame)
    assert record.func_name == "work" and record.name == "work"
    assert record.entry_line == record.first_lineno + 10000
    assert record.symbol.name == "work"
    assert record.module == ("module", "app")
    assert record.full_name.endswith("work")
    assert repr(record) == f"work<{hash(record.py_obj)}>"
    assert record == record and record != object()
    assert not record.is_coroutine()
    assert record.get_parent_types() == [] and record.get_parent_types() is not record.get_parent_types()


def test_same_frame_gives_the_same_record_and_refreshes_its_line(world):
    src = ("import sys\ndef inner(fm, got):\n    m = '__vd_mode__'\n    f = sys._getframe()\n"
           "    got.append(fm.get_or_create(f))\n    got.append(fm.get_or_create(f))\n")
    world.core.symbol = module_symbol(src)
    ns = {}
    exec(compile(src, "/nonexistent/app.py", "exec"), ns)
    got = []
    ns["inner"](world.fm, got)
    first, second = got
    assert first is second
    assert second.last_lineno == 6  # refreshed by the second look-up
    assert second.last_f_lineno == 6


def test_a_new_frame_at_a_reused_address_is_not_taken_for_an_old_one(world):
    fm, work = world.fm, world.ns["work"]
    seen_addresses = {}
    for i in range(300):
        box = []
        work(fm, box)
        record = box[0]
        address = id(record.py_obj)
        # Each call's frame has its own record, never finished or stale.
        assert not fm.is_finished(record.py_obj)
        assert fm.find_frame(record.py_obj) is record
        fm.mark_finished(record.py_obj)
        assert fm.find_frame(record.py_obj) is None
        seen_addresses[address] = seen_addresses.get(address, 0) + 1
        del box, record
    # The interpreter reused addresses: the check above met old addresses.
    assert max(seen_addresses.values()) > 1


def test_marking_a_frame_finished_holds_only_while_it_runs(world):
    fm = world.fm
    box = []
    world.ns["work"](fm, box)
    frame = box[0].py_obj
    fm.mark_finished(frame)  # it has returned: nothing is kept
    assert not fm.is_finished(frame)

    seen = []

    def running():
        m = "__vd_mode__"
        f = sys._getframe()
        fm.mark_finished(f)
        seen.append(fm.is_finished(f))

    running()
    assert seen == [True]


def test_the_manager_stays_flat_over_many_calls_with_tracing_off(world):
    fm, work = world.fm, world.ns["work"]
    box = []

    def op():
        box.clear()
        for _ in range(100):
            work(fm, box)
        box.clear()

    for _ in range(100):  # 10,000 calls
        op()
    assert len(fm) < 200
    assert_no_leak(op, repeat=10)


def test_forget_drops_the_entry(world):
    box = []
    world.ns["work"](world.fm, box)
    frame = box[0].py_obj
    world.fm.forget(frame)
    assert world.fm.find_frame(frame) is None


def test_a_return_event_finishes_a_frame_only_outside_its_body(world):
    fm, me = world.fm, threading.current_thread()
    box = []
    world.ns["work"](fm, box)
    inside = box[0]
    fm.on_frame_return(me, inside.py_obj)  # it returned from its last line
    assert fm.find_frame(inside.py_obj) is inside
    # The same code against a symbol that ends before the return line.
    world.core.symbol = module_symbol("def work(fm, box):\n    marker = 1\n")
    box = []
    world.ns["work"](fm, box)
    outside = box[0]
    fm.on_frame_return(me, outside.py_obj)
    assert fm.find_frame(outside.py_obj) is None
    # A frame never registered changes nothing.
    here = sys._getframe()
    fm.on_frame_return(me, here)
    assert not fm.is_finished(here)


def test_other_threads_frames_are_listed_with_their_thread(world):
    fm = world.fm
    inside = threading.Event()
    release = threading.Event()
    src = ("import sys\ndef parked(inside, release):\n    m = '__vd_mode__'\n    inside.set()\n"
           "    release.wait(10)\n")
    world.core.symbol = module_symbol(src)
    ns = {}
    exec(compile(src, "/nonexistent/app.py", "exec"), ns)
    t = threading.Thread(target=ns["parked"], args=(inside, release))
    t.start()
    try:
        assert inside.wait(10)
        listed = fm.get_all_frames()
        assert t in listed and listed[t].thread is t
        assert fm.get_thread_frame(t) is listed[t]
        assert listed[t].func_name == "parked"
        assert threading.current_thread() not in listed
        with pytest.raises(KeyError):
            fm.get_thread_frame(threading.current_thread())
    finally:
        release.set()
        t.join()


def test_errors_are_kept_per_thread_and_cleared_once(world, monkeypatch):
    events = types.ModuleType("quillon.tarvine.ide.events.frames")

    class ClearThreadError:
        def __init__(self, thread):
            self.thread = thread

    events.ClearThreadError = ClearThreadError
    monkeypatch.setitem(sys.modules, "quillon.tarvine.ide.events.frames", events)
    fm, me = world.fm, threading.current_thread()
    assert fm.get_error(me) is None
    fm.set_error(me, "boom")
    assert fm.get_error(me) == "boom"
    fm.clear_error(me)
    fm.clear_error(me)
    assert fm.get_error(me) is None
    assert [type(e).__name__ for e in world.core.ide.events] == ["ClearThreadError"]
    with pytest.raises(AssertionError):
        fm.get_error(threading.Thread(target=lambda: None))


def test_coroutine_is_the_frames_own_flag(world):
    box = []
    asyncio.run(world.ns["coro"](world.fm, box))
    coro_record, plain_record = box
    assert coro_record.is_coroutine()
    assert not plain_record.is_coroutine()


def test_back_frame_passes_over_a_comprehension(world):
    box = []
    world.ns["caller"](world.fm, box)
    record = box[0]
    back = record.get_back_frame()
    assert back is not None and back.func_name == "caller"
    assert list(r.func_name for r in record.iter_back_frames()) == ["work", "caller"]


def test_plain_code_frames_get_no_record(world):
    with pytest.raises(F.FrameError, match="Code is not reloadable"):
        world.fm.get_or_create(sys._getframe())
