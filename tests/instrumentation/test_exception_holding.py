"""Which escaped exceptions the runtime holds, and that the program goes on
as under python3 either way: an exception a running try statement of the
program catches is never held, whatever form its handlers take, and the
tracking raises nothing inside the user's try."""
from __future__ import annotations

import gc
import threading

import pytest

from tests.instrumentation.conftest import in_thread

PROGRAM = """
import threading
class Boom(Exception):
    def __init__(self):
        raise RuntimeError("a user's constructor ran")
class Group(ExceptionGroup):
    pass
ERRORS = (KeyError, IndexError)

def raises(kind):
    if kind == "key":
        raise KeyError("k")
    if kind == "index":
        raise IndexError("i")
    if kind == "boom":
        raise Boom.__new__(Boom)
    if kind == "group":
        raise ExceptionGroup("g", [ValueError("v")])
    if kind == "mixed group":
        raise ExceptionGroup("g", [ValueError("v"), TypeError("t")])
    raise ValueError(kind)

def catch(kind):
    try:
        {body}
    except {handler}:
        return "caught"
    return "not raised"
"""


def outcome(function, kind):
    try:
        return function(kind)
    except BaseException as exc:  # noqa: BLE001 - compared with python3's
        return "escaped " + type(exc).__name__

# (handler, raised kind, held): held is what the runtime must decide; the
# program's result must be python3's in every row.
ROWS = [
    ("KeyError", "key", False),
    ("(KeyError, ValueError)", "value", False),
    ("ERRORS", "index", False),
    ("LookupError", "key", False),
    ("Boom", "boom", False),
    ("KeyError", "value", True),
    ("ERRORS", "value", True),
    ("missing_name", "value", True),
]
STAR_ROWS = [
    ("ValueError", "group", False),
    ("ValueError", "value", False),
    ("ValueError", "mixed group", True),
]


def run_program(live_hooks, handler, kind, star=False):
    body = "raises(kind)"
    source = PROGRAM.format(body=body, handler=handler)
    if star:
        source = source.replace("except " + handler + ":\n        return \"caught\"",
                                "except* " + handler + ":\n        pass\n    return \"caught\"")
    plain = outcome(live_hooks.plain(source)["catch"], kind)
    # A held frame is let go at once, as a resume in the debugger would.
    live_hooks.frames.on_hold = lambda frame, error: live_hooks.hooks.on_resume(frame.thread)
    instrumented = in_thread(outcome, live_hooks.load(source)["catch"], kind)
    return plain, instrumented


@pytest.mark.parametrize("handler,kind,held", ROWS + [pytest.param(*r, id="except* " + r[0] + " " + r[1]) for r in STAR_ROWS])
def test_held_only_when_no_running_try_accepts_it(live_hooks, request, handler, kind, held):
    star = "except*" in request.node.callspec.id
    plain, instrumented = run_program(live_hooks, handler, kind, star)
    assert instrumented == plain
    assert bool(live_hooks.frames.held) == held, live_hooks.frames.held
    # Every try body took its entry with it.
    assert live_hooks.hooks.exception_tracking.depth(threading.current_thread()) == 0


def test_an_accepted_exception_passes_every_frame_and_a_new_one_is_held_again(live_hooks):
    ns = live_hooks.load("""
        def inner(n):
            raise ValueError(n)
        def outer(n):
            return inner(n)
    """)
    live_hooks.frames.on_hold = lambda frame, error: live_hooks.hooks.on_resume(frame.thread)
    def three():
        for n in range(3):
            # The same address is likely to come back for each new exception.
            with pytest.raises(ValueError):
                ns["outer"](n)
    in_thread(three)
    # Held once per exception, in the frame it escaped first; the accepted
    # one passes the frames further out unheld.
    assert [name for name, _ in live_hooks.frames.held] == ["inner"] * 3


def test_bodies_left_out_of_order_and_on_other_threads_leave_nothing(live_hooks):
    ns = live_hooks.load("""
        import _thread, threading
        def gen():
            try:
                yield 1
                yield 2
            except KeyError:
                pass
        def interleaved():
            g = gen()
            next(g)
            try:
                next(g)
            except IndexError:
                pass
            try:
                g.close()
            finally:
                pass
            return "done"
        def unregistered(out, done):
            try:
                out.append(interleaved())
            except OSError:
                pass
            done.release()
        def foreign():
            out, done = [], _thread.allocate_lock()
            done.acquire()
            _thread.start_new_thread(unregistered, (out, done))
            done.acquire()
            return out
    """)
    assert ns["interleaved"]() == "done"
    # A thread the threading module never registered: no KeyError.
    assert ns["foreign"]() == ["done"]
    g = ns["gen"]()
    next(g)
    finished = []
    t = threading.Thread(target=lambda: finished.append(list(g)))
    t.start()
    t.join()
    assert finished == [[2]]
    assert live_hooks.hooks.exception_tracking.depth(threading.current_thread()) == 0
    gc.collect()
    from quillon.tarvine.instrumentation.frame_reloader import TrackExceptions
    assert not [o for o in gc.get_objects() if type(o) is TrackExceptions]


def test_repeated_try_bodies_keep_nothing(live_hooks):
    from quillon.tarvine.instrumentation.frame_reloader import TrackExceptions
    ns = live_hooks.load("""
        def work(n):
            total = 0
            for i in range(n):
                try:
                    total += {}[i]
                except KeyError:
                    total += 1
            return total
    """)
    threads = [threading.Thread(target=ns["work"], args=(200,)) for _ in range(20)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert ns["work"](1000) == 1000
    gc.collect()
    assert not [o for o in gc.get_objects() if type(o) is TrackExceptions]
