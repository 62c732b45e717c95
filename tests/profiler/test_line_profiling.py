"""The line profiler: what it measures, for which files and threads, what it
sends, and that its tables shrink as frames and threads go."""
from __future__ import annotations

import functools
import sys
import threading
import time
import tracemalloc
import types
from pathlib import Path

import pytest

import quillon.tarvine.ide.events as events
from quillon.tarvine import line_profiling as lp
from quillon.tarvine.log_manager import log_manager

from tests.profiler import helpers, other

HELPERS = helpers.__file__
OTHER = other.__file__


class _StandInLineProfile:
    """Used only while the IDE link has no LineProfile event of its own."""

    def __init__(self, **fields):
        self.__dict__.update(fields)


class FakeIde:
    def __init__(self, files=(HELPERS,)):
        self.active_files = set(files)
        self.sent = []

    def send_event(self, event):
        self.sent.append(event)

    def credits_of(self, thread):
        out = {}
        for e in self.sent:
            if e.thread is thread:
                for line, v in e.time_values.items():
                    out[int(line)] = out.get(int(line), 0) + v
        return out

    def credits(self, path=HELPERS, partial=False):
        """Line -> summed time over every event of `path`."""
        out = {}
        for e in self.sent:
            if str(e.path) == path and bool(e.partial) == partial:
                for line, v in e.time_values.items():
                    out[int(line)] = out.get(int(line), 0) + v
        return out


@pytest.fixture
def line_profile_event(monkeypatch):
    if not hasattr(events, "LineProfile"):
        monkeypatch.setattr(events, "LineProfile", _StandInLineProfile, raising=False)


@pytest.fixture
def make_manager(line_profile_event):
    made = []

    def make(files=(HELPERS,), enabled=True):
        ide = FakeIde(files)
        core = types.SimpleNamespace(ide=ide, frames=object(), user=types.SimpleNamespace(run="the run"))
        m = lp.LineProfilerManager(core, enabled)
        # The tests drive the ticks themselves.
        m.running = False
        made.append(m)
        return m, ide

    yield make
    lp._stop_tracing()


def traced(manager, fn, *args):
    lp._trace_into(manager)
    try:
        return fn(*args)
    finally:
        lp._stop_tracing()


# ---- line statistics

@pytest.mark.parametrize("samples, first_line, expected", [
    # the first sample seeds, the second learns its line, the third credits it
    ([(10, 1000), (11, 1500), (12, 1800)], 5, {11: 300}),
    # the def line and line 1 are never credited
    ([(5, 0), (5, 10), (6, 30), (7, 60)], 5, {6: 30}),
    ([(1, 0), (1, 10), (2, 30), (3, 70)], 0, {2: 40}),
    # memory may shrink: negative credits stay
    ([(10, 500), (11, 400), (12, 100), (13, 100)], 5, {11: -300, 12: 0}),
    # first-credit order, repeats summed
    ([(3, 0), (4, 1), (3, 3), (4, 6), (3, 10)], 2, {4: 6, 3: 3}),
])
def test_line_stats_credit_the_previous_line(samples, first_line, expected):
    s = lp.LineStats()
    for line, value in samples:
        s.accumulate(line, value, first_line)
    assert s.data == expected
    assert list(s.data) == list(expected)


def test_cleared_stats_credit_the_line_before_the_clear():
    s = lp.LineStats()
    for line, value in [(10, 0), (11, 5), (12, 9)]:
        s.accumulate(line, value, 1)
    s.clear_stats()
    assert s.data == {} and s.last_f_lineno == 12
    s.accumulate(13, 20, 1)
    assert s.data == {12: 11}


def test_meter_counts_only_suspensions():
    now = [100]
    m = lp.Meter(lambda: now[0])
    m.on_resume()  # no suspension: nothing
    assert m.suspended_ns == 0
    m.on_suspend()
    now[0] = 400
    m.on_suspend()  # a second suspend restarts the suspension
    now[0] = 1400
    m.on_resume()
    assert (m.suspended_ns, m.suspended_at) == (1000, None)


def _warm_clock():
    """Past the clock's first span, after which it may read the processor's
    cycle counter at a rate of its own measuring."""
    start = lp._clock_ns()
    while lp._clock_ns() - start < 30_000_000:
        time.sleep(0.005)


def test_the_clock_keeps_time_with_perf_counter():
    _warm_clock()
    last = lp._clock_ns()
    for pause in (0.0, 0.001, 0.03, 0.06):
        # The clock's interval lies inside perf_counter's around it, and
        # covers at least the pause.
        p0 = time.perf_counter_ns()
        c0 = lp._clock_ns()
        time.sleep(pause)
        c1 = lp._clock_ns()
        p1 = time.perf_counter_ns()
        assert last <= c0 <= c1
        assert pause * 1e9 * 0.99 <= c1 - c0 <= (p1 - p0) * 1.01 + 20_000, (pause, c1 - c0, p1 - p0)
        last = c1


# ---- what the manager measures

def test_a_sleeping_line_costs_more_than_a_busy_loop(make_manager):
    m, ide = make_manager()
    _warm_clock()
    started = time.perf_counter_ns()
    traced(m, helpers.sleepy_and_busy, 2000)
    took = time.perf_counter_ns() - started
    m.flush_now()
    credits = ide.credits()
    assert set(credits) == {7, 8, 9, 10, 11}, credits
    sleep_line = credits.pop(10)
    # about the sleep: at least it, at most the whole call
    assert 50_000_000 <= sleep_line <= took * 1.01, (sleep_line, took)
    assert all(v < sleep_line for v in credits.values())
    # the return sample closes the last line; the def line is never credited
    assert 6 not in credits
    e = ide.sent[0]
    assert e.thread is threading.current_thread() and e.partial is False and e.pointer is None


def test_files_not_open_are_not_measured_and_their_time_is_the_callers(make_manager):
    m, ide = make_manager()
    traced(m, helpers.calls_out, 300_000, other.spin)
    m.flush_now()
    assert {str(e.path) for e in ide.sent} == {HELPERS}
    credits = ide.credits()
    # the whole call of the unopened function is its calling line's
    assert set(credits) == {15, 16} and credits[15] > credits[16]
    assert all(OTHER != f for (f, _), _ in m.file_profilers[threading.get_ident()].stats.items())


def test_nothing_is_sampled_when_profiling_is_off_or_no_file_is_open(make_manager):
    for files, enabled in [((HELPERS,), False), ((), True)]:
        m, ide = make_manager(files, enabled)
        traced(m, helpers.sleepy_and_busy, 10)
        m.flush_now()
        assert ide.sent == [] and m.file_profilers == {} and m.pending_samples == {}


def test_files_opened_later_are_measured_from_then_on(make_manager):
    m, ide = make_manager(files=())
    traced(m, helpers.sleepy_and_busy, 10)
    ide.active_files = {HELPERS}  # the IDE replaces the set
    traced(m, helpers.sleepy_and_busy, 10)
    m.flush_now()
    assert 10 in ide.credits()


def test_memory_follows_the_quick_config(make_manager):
    assert not tracemalloc.is_tracing()
    m, ide = make_manager()
    m.on_quick_config({"profiler": "Memory", "always_collect_memory": False})
    assert m.collect_memory and tracemalloc.is_tracing()
    traced(m, helpers.allocates)
    m.flush_now()
    memory = {}
    for e in ide.sent:
        memory.update(e.memory_values)
    assert memory[20] > 1_000_000
    m.on_quick_config({"profiler": "Time", "always_collect_memory": False})
    assert not m.collect_memory and not tracemalloc.is_tracing()
    ide.sent.clear()
    traced(m, helpers.allocates)
    m.flush_now()
    assert all(v == 0 for e in ide.sent for v in e.memory_values.values())
    m.on_quick_config({"profiler": "Time", "always_collect_memory": True})
    assert tracemalloc.is_tracing()
    m.on_quick_config({"profiler": "Time", "always_collect_memory": False})
    assert not tracemalloc.is_tracing()


def test_the_programs_own_memory_tracing_is_left_running(make_manager):
    tracemalloc.start()
    try:
        m, _ = make_manager()
        m.on_quick_config({"profiler": "Memory", "always_collect_memory": False})
        m.on_quick_config({"profiler": "Time", "always_collect_memory": False})
        assert tracemalloc.is_tracing()
        t = threading.current_thread()
        traced(m, helpers.sleepy_and_busy, 1)
        m.on_suspend(t)
        m.on_resume(t)
        assert tracemalloc.is_tracing()
    finally:
        tracemalloc.stop()


def test_a_quick_config_without_profiler_keys_is_no_error(make_manager):
    m, _ = make_manager()
    m.on_quick_config({"error_handling_mode": "Raise"})
    assert (m.collect_memory, m.profiler_kind) == (False, "")


def test_time_suspended_in_the_debugger_does_not_count(make_manager):
    m, ide = make_manager()
    t = threading.current_thread()

    def suspended_then_slept():
        m.on_suspend(t); time.sleep(0.2); m.on_resume(t)  # noqa: E702
        time.sleep(0.05)
        return 0

    ide.active_files = {__file__}
    traced(m, suspended_then_slept)
    m.flush_now()
    credits = ide.credits(__file__)
    first = suspended_then_slept.__code__.co_firstlineno
    assert credits[first + 1] < 50_000_000 <= credits[first + 2]
    assert m.meters[threading.get_ident()].suspended_ns >= 200_000_000


def test_lines_of_the_reload_header_are_dropped(make_manager, tmp_path):
    source = "def f():\n    x = 1\n" + "\n" * 10000 + "    y = 2\n    return x + y\n"
    path = str(tmp_path / "header.py")
    ns = {}
    exec(compile(source, path, "exec"), ns)
    m, ide = make_manager(files=(path,))
    traced(m, ns["f"])
    m.flush_now()
    lines = set(ide.credits(path))
    assert lines and all(line < 10000 for line in lines)


def test_a_full_buffer_is_flushed_on_the_sampling_thread(make_manager):
    m, ide = make_manager()
    lp._trace_into(m)
    helpers.sleepy_and_busy(int(m.max_pending_samples) // 2 + 10)
    sent_while_tracing = list(ide.sent)
    lp._stop_tracing()
    assert sent_while_tracing, "no flush before the buffer passed its bound"
    assert sum(len(v) for v in m.pending_samples.values()) <= m.max_pending_samples


@pytest.fixture
def failing_event(monkeypatch, line_profile_event):
    """Makes the next `n` LineProfile events fail to build."""
    real = events.LineProfile
    left = [0]

    def make(**fields):
        if left[0]:
            left[0] -= 1
            raise RuntimeError("no event today")
        return real(**fields)

    monkeypatch.setattr(events, "LineProfile", make)

    def fail(n=1):
        left[0] = n
    fail.left = left
    return fail


def test_a_failing_tick_costs_only_that_tick(make_manager, failing_event):
    m, ide = make_manager()
    traced(m, helpers.sleepy_and_busy, 10)
    failing_event()
    with pytest.raises(RuntimeError):
        m.tick()
    traced(m, helpers.sleepy_and_busy, 10)
    m.tick()
    assert 10 in ide.credits()


def test_the_tick_thread_survives_a_failing_tick(failing_event):
    ide = FakeIde()
    core = types.SimpleNamespace(ide=ide, frames=None, user=None)
    m = lp.LineProfilerManager(core, True)
    try:
        failing_event()
        traced(m, helpers.sleepy_and_busy, 10)
        deadline = time.monotonic() + 10
        while failing_event.left[0] and time.monotonic() < deadline:
            time.sleep(0.01)
        traced(m, helpers.sleepy_and_busy, 10)
        while not ide.sent and time.monotonic() < deadline:
            time.sleep(0.01)
        assert ide.sent and m.profiler_thread.is_alive()
    finally:
        m.running = False


def test_uuids_are_per_frame_and_the_return_is_at_the_first_line(make_manager):
    m, ide = make_manager()
    traced(m, lambda: [helpers.sleepy_and_busy(1) for _ in range(3)])
    pending = [s for s in m.pending_samples[threading.get_ident()] if s[0] == HELPERS]
    uuids = sorted({s[2] for s in pending})
    assert len(uuids) == 3  # three calls at one reused address: three frames
    returns = [s for s in pending if s[1] == s[5]]
    assert len(returns) == 6  # a call and a return each, both at the def line
    m.flush_now()
    # returned frames of one file go out together, under the first one's uuid
    assert [e.frame_uuid for e in ide.sent if str(e.path) == HELPERS] == [uuids[0]]


def test_another_threads_claim_on_a_code_drops_its_samples(make_manager):
    m, ide = make_manager()
    started, release = threading.Event(), threading.Event()

    def hold():
        lp._trace_into(m)
        started.set()
        helpers.calls_out(0, lambda n: release.wait(10))
        lp._stop_tracing()

    t = threading.Thread(target=hold)
    t.start()
    started.wait(10)
    time.sleep(0.05)
    traced(m, helpers.calls_out, 5, lambda n: n)
    mine = [s for s in m.pending_samples.get(threading.get_ident(), []) if s[0] == HELPERS]
    release.set()
    t.join()
    assert mine == []


# ---- threads come and go

def _worker(m, n, code=helpers.sleepy_and_busy.__code__):
    # A code object of its own: two threads in one code take turns (the
    # first one's claim holds off the others for a window).
    fn = types.FunctionType(code.replace(), vars(helpers))
    lp._trace_into(m)
    fn(n)
    lp._stop_tracing()


def test_ended_threads_send_their_last_data_and_leave_the_tables(make_manager):
    m, ide = make_manager()
    threads = [threading.Thread(target=_worker, args=(m, 50)) for _ in range(3)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert len(m.file_profilers) == 3
    m.tick()
    assert {e.thread for e in ide.sent} == set(threads)
    for t in threads:
        assert 10 in ide.credits_of(t)
    assert m.file_profilers == {} and m.meters == {} and m.pending_samples == {}
    assert m.frame_uuids == {}


def test_a_long_run_of_threads_leaves_nothing_behind(make_manager, no_leak):
    m, ide = make_manager()

    def one_thread():
        t = threading.Thread(target=_worker, args=(m, 3, helpers.quick.__code__))
        t.start()
        t.join()
        m.tick()
        ide.sent.clear()
        # Without a Core nothing drains the log buffer; each profiler logs
        # its creation.
        del log_manager.buffer_handler.buffer[:]

    # warm past the log buffer's bound: each profiler logs its creation
    no_leak(one_thread, warmup=80, repeat=30)
    assert m.file_profilers == {} and m.frame_uuids == {} and m.pending_samples == {}


def test_a_long_run_in_one_thread_keeps_only_live_frames(make_manager):
    m, ide = make_manager()
    lp._trace_into(m)
    try:
        for _ in range(200):
            helpers.quick(2)
        m.tick()
        profiler = m.file_profilers[threading.get_ident()]
        live = len(profiler.stats)
    finally:
        lp._stop_tracing()
    # the frames of this test (tracing was set here) at most, not the 200 calls
    assert live <= 3
    assert len(m.frame_uuids) <= 3


# ---- the end of the process

ENDS_MID_TICK = r'''
import sys, threading, time, types
sys.path.insert(0, {root!r})
import quillon.tarvine.ide.events as events
from quillon.tarvine import line_profiling as lp
from tests.profiler import helpers

class LineProfile:
    def __init__(self, **fields):
        self.__dict__.update(fields)

if not hasattr(events, "LineProfile"):
    events.LineProfile = LineProfile

class Ide:
    active_files = {{helpers.__file__}}
    def send_event(self, e):
        print("sent", e.thread.name, sorted(int(k) for k in e.time_values), flush=True)

m = lp.LineProfilerManager(types.SimpleNamespace(ide=Ide(), frames=None, user=None), True)

def work():
    # each thread its own code: a claim on one holds off other threads
    fn = types.FunctionType(helpers.sleepy_and_busy.__code__.replace(), vars(helpers))
    lp._trace_into(m)
    fn(10)
    lp._stop_tracing()

t = threading.Thread(target=work, name="worker")
t.start()
t.join()
work()
print("done", flush=True)
'''


def test_a_program_that_ends_before_the_tick_loses_nothing(tmp_path):
    import subprocess
    root = str(Path(__file__).resolve().parents[2])
    script = tmp_path / "app.py"
    script.write_text(ENDS_MID_TICK.format(root=root))
    out = subprocess.run([sys.executable, str(script)], capture_output=True, text=True, timeout=60)
    assert out.returncode == 0, out.stderr
    lines = out.stdout.splitlines()
    assert lines[0] == "done", lines  # nothing went out before the end
    sent = [line for line in lines if line.startswith("sent")]
    assert "sent worker [7, 8, 9, 10, 11]" in sent and "sent MainThread [7, 8, 9, 10, 11]" in sent, lines


def test_a_frame_whose_return_went_unseen_does_not_lend_its_uuid(make_manager):
    m, ide = make_manager()
    lp._trace_into(m)
    helpers.stops_tracing(True, lp._stop_tracing)  # returns untraced
    stale = set(m.frame_uuids.values())
    traced(m, helpers.stops_tracing, False, None)
    samples = [s for s in m.pending_samples[threading.get_ident()] if s[0] == HELPERS]
    later = {s[2] for s in samples[len(samples) // 2:]}
    assert later and not (later & stale)


def test_the_pointer_shows_the_line_a_thread_is_running(make_manager):
    m, ide = make_manager()
    started, release = threading.Event(), threading.Event()
    fn = types.FunctionType(helpers.waits.__code__.replace(), vars(helpers))

    def run():
        lp._trace_into(m)
        fn(started, release)
        lp._stop_tracing()

    t = threading.Thread(target=run)
    t.start()
    started.wait(10)
    waiting_line = fn.__code__.co_firstlineno + 2
    try:
        m.flush_now()
        mine = [e for e in ide.sent if e.thread is t]
        assert [e.pointer for e in mine] == [waiting_line]
        assert waiting_line not in {int(k) for k in mine[0].time_values}
    finally:
        release.set()
        t.join()


# ---- the short path of a running loop

def _lines(fn):
    code = fn.__code__
    return {line for _, _, line in code.co_lines() if line and line != code.co_firstlineno}


def test_a_file_closed_while_its_loop_runs_is_measured_no_further(make_manager):
    m, ide = make_manager()
    first = helpers.loops_around.__code__.co_firstlineno

    def close():
        ide.active_files = set()  # the IDE replaces the set

    traced(m, helpers.loops_around, 2000, close)
    m.flush_now()
    credited = set(ide.credits())
    assert {first + 2, first + 3} <= credited
    # the second loop ran after the file was closed
    assert not credited & {first + 5, first + 6, first + 7}, credited


def test_a_def_line_is_never_credited_even_when_it_is_the_only_line(make_manager):
    m, ide = make_manager()
    traced(m, lambda: [helpers.one_line(1000) for _ in range(20)] + [helpers.quick(5)])
    m.flush_now()
    credited = set(ide.credits())
    assert helpers.quick.__code__.co_firstlineno + 1 in credited
    assert helpers.one_line.__code__.co_firstlineno not in credited, credited


def test_frames_of_alternating_functions_credit_only_their_own_lines(make_manager):
    m, ide = make_manager()

    def alternate():
        # Flushed between rounds: the records of returned frames are reused.
        for _ in range(5):
            for _ in range(50):
                helpers.quick(3)
                helpers.calls_out(2, other.spin)
            m.flush_now()

    ide.active_files = {HELPERS}
    traced(m, alternate)
    m.flush_now()
    credited = set(ide.credits())
    assert credited <= _lines(helpers.quick) | _lines(helpers.calls_out), credited
    assert _lines(helpers.quick) - {helpers.quick.__code__.co_firstlineno + 1} <= credited


def test_a_caller_whose_file_closed_while_its_callee_ran_is_measured_no_further(make_manager, tmp_path):
    # The callee, in a file that stays open, closes the caller's file; the
    # caller goes on from the callee's return with no call of its own.
    callee = tmp_path / "callee.py"
    callee.write_text("def close(ide, keep):\n    ide.active_files = {keep}\n    return keep\n")
    module = types.ModuleType("callee")
    exec(compile(callee.read_text(), str(callee), "exec"), module.__dict__)
    m, ide = make_manager(files=(HELPERS, str(callee)))
    first = helpers.loops_around.__code__.co_firstlineno
    traced(m, helpers.loops_around, 2000, functools.partial(module.close, ide, str(callee)))
    m.flush_now()
    credited = set(ide.credits())
    assert {first + 2, first + 3} <= credited
    assert not credited & {first + 5, first + 6, first + 7}, credited
    assert 2 in ide.credits(str(callee))


def test_lines_of_an_unopened_caller_after_an_open_callee_are_nobodys(make_manager, tmp_path):
    # calls_out -> middle (a file not open) -> quick: once quick returns, the
    # lines middle runs belong to no sampled frame.
    middle = tmp_path / "middle.py"
    middle.write_text("def middle(n, inner):\n    inner(1)\n    total = 0\n    for i in range(n):\n"
                      "        total += i\n    return total\n")
    module = types.ModuleType("middle")
    exec(compile(middle.read_text(), str(middle), "exec"), module.__dict__)
    m, ide = make_manager()
    traced(m, helpers.calls_out, 2000, functools.partial(module.middle, inner=helpers.quick))
    m.flush_now()
    credited = set(ide.credits())
    assert credited <= _lines(helpers.calls_out) | _lines(helpers.quick), credited
    assert helpers.calls_out.__code__.co_firstlineno + 1 in credited


def test_a_frame_sent_while_it_ran_leaves_the_table_once_returned(make_manager):
    m, ide = make_manager()
    # calls_out is running (and so sent as a running frame) while it waits
    # on the flush; it has returned by the second one.
    traced(m, helpers.calls_out, 1, lambda n: m.flush_now())
    m.flush_now()
    assert m.file_profilers[threading.get_ident()].stats == {}
    assert m.frame_uuids == {}
