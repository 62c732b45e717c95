"""What the IDE's debugger shows of a program under `quillon`: its own
frames and threads only, no line of pydevd's log, and a save made while a
breakpoint suspends every thread is applied while the program is held."""
from __future__ import annotations

import os

import pytest

from tests.debugger.conftest import line_of
from tests.patcher.live import dedent

pytestmark = pytest.mark.debugger

LIB = dedent('''
    FACTOR = 2  # lib module


    def scale(n):
        return n * FACTOR  # lib scale
''')

APP = dedent('''
    import sys
    import threading
    import time

    started = threading.Event()
    done = threading.Event()


    def work():
        started.set()
        done.wait()


    worker = threading.Thread(target=work, name="worker")
    worker.start()
    started.wait()
    import lib


    def outer(n):
        return lib.scale(n)  # app outer


    print("scaled", outer(21), flush=True)
    print("own error line", file=sys.stderr, flush=True)
    done.set()
    worker.join()
''')

# Where a breakpoint stops, and the stack (innermost first) the IDE must see.
STACKS = [
    ("lib module", [("<module>", "lib.py"), ("<module>", "app.py")]),
    ("lib scale", [("scale", "lib.py"), ("outer", "app.py"), ("<module>", "app.py")]),
]


def shown(frames):
    return [(name, os.path.basename(file)) for name, file in frames]


@pytest.mark.parametrize("where, stack", STACKS, ids=[s[0] for s in STACKS])
def test_legacy_stacks_and_threads_hold_only_the_program_s(debugged, mode, where, stack):
    debugged.write("lib.py", LIB)
    debugged.write("app.py", APP)
    ide = debugged.legacy(mode)
    ide.start([(debugged.file("lib.py"), line_of(LIB, where))])
    stop = ide.wait_stop()
    assert shown((f.name, f.file) for f in stop.frames) == stack
    assert stop.top.line == line_of(LIB, where)
    # The program's threads, and no thread of the runtime or of its watcher.
    assert sorted(t["name"] for t in ide.threads()) == ["MainThread", "worker"]
    ide.resume()
    assert debugged.ended() == 0, debugged.output()
    assert {t["name"] for t in ide.announced_threads()} <= {"MainThread", "worker"}


@pytest.mark.parametrize("where, stack", STACKS, ids=[s[0] for s in STACKS])
def test_dap_stacks_and_threads_hold_only_the_program_s(debugged, where, stack):
    debugged.write("lib.py", LIB)
    debugged.write("app.py", APP)
    ide = debugged.dap()
    ide.start({debugged.file("lib.py"): [line_of(LIB, where)]}, just_my_code=False, stop_all_threads=True)
    stopped = ide.wait_stop()
    frames = ide.stack(stopped["threadId"])
    assert shown((f["name"], f["source"].get("path", "")) for f in frames) == stack
    threads = ide.threads()
    assert sorted(t["name"] for t in threads) == ["MainThread", "worker"]
    ide.continue_(stopped["threadId"])
    assert debugged.ended() == 0, debugged.output()
    program_ids = {t["id"] for t in threads}
    assert {e["threadId"] for e in ide.events("thread") if e.get("reason") == "started"} <= program_ids


def test_pydevd_s_log_is_silent_and_the_program_s_output_kept(debugged):
    """A command pydevd cannot read makes it log an error on stderr."""
    debugged.write("lib.py", LIB)
    debugged.write("app.py", APP)
    ide = debugged.legacy("LINE")
    ide.start([(debugged.file("lib.py"), line_of(LIB, "lib scale"))])
    stop = ide.wait_stop()
    ide.send(112, f"python-line\t{debugged.file('lib.py')}\tnot-an-id")
    ide.threads()  # answered once the command before it was handled
    ide.resume()
    assert debugged.ended() == 0, debugged.output()
    assert "Error removing breakpoint" not in debugged.output()
    assert "own error line" in debugged.run.stderr
    assert "scaled 42" in debugged.run.stdout


HELD = dedent('''
    import os
    import threading
    import time

    import lib

    go = threading.Event()


    def beat():
        while not go.is_set():
            time.sleep(0.01)


    other = threading.Thread(target=beat, name="beat")
    other.start()
    while not os.path.exists("go"):
        time.sleep(0.01)
    print("before", lib.value(), flush=True)  # held here
    print("after", lib.value(), flush=True)
    go.set()
    other.join()
''')


def test_a_save_while_all_threads_are_suspended_is_applied_while_held_legacy(debugged, mode):
    debugged.write("lib.py", "def value():\n    return 'old'\n")
    debugged.write("app.py", HELD)
    ide = debugged.legacy(mode)
    ide.start([(debugged.file("app.py"), line_of(HELD, "held here"), {"policy": "ALL"})])
    debugged.wait_log("Starting Watchdog")
    debugged.write("go", "")
    # Every thread stops; the one at the breakpoint says so.
    stop = ide.wait_stop(lambda s: s.reason == 111)
    assert stop.top.line == line_of(HELD, "held here")
    debugged.save_and_wait("lib.py", "def value():\n    return 'new'\n")
    ide.resume()
    assert debugged.ended() == 0, debugged.output()
    assert "before new" in debugged.run.stdout and "after new" in debugged.run.stdout


def test_a_save_while_all_threads_are_suspended_is_applied_while_held_dap(debugged):
    debugged.write("lib.py", "def value():\n    return 'old'\n")
    debugged.write("app.py", HELD)
    ide = debugged.dap()
    ide.start({debugged.file("app.py"): [line_of(HELD, "held here")]}, just_my_code=True, stop_all_threads=True)
    debugged.wait_log("Starting Watchdog")
    debugged.write("go", "")
    stopped = ide.wait_stop()
    assert ide.stack(stopped["threadId"])[0]["line"] == line_of(HELD, "held here")
    debugged.save_and_wait("lib.py", "def value():\n    return 'new'\n")
    ide.continue_(stopped["threadId"])
    assert debugged.ended() == 0, debugged.output()
    assert "before new" in debugged.run.stdout and "after new" in debugged.run.stdout


def test_the_compiled_tracer_is_told_once_and_the_pure_one_is_not(debugged):
    """debugpy loads pydevd before the runtime, so pydevd chose its compiled
    tracer, which the step patch cannot reach; pydev_proxy starts the runtime
    first and gets the pure-Python one."""
    debugged.write("app.py", "print('ran')\n")
    ide = debugged.dap()
    ide.start({})
    assert debugged.ended() == 0, debugged.output()
    told = "Set `PYDEVD_USE_CYTHON=NO` in the launch environment"
    assert debugged.count(told) == 1, debugged.log_text()[-3000:]
    assert debugged.run.stderr.count(told) == 1, debugged.output()
    assert debugged.run.stdout.splitlines()[-1:] == ["ran"]


LEAK = dedent('''
    import json, sys
    sys.path.insert(0, REPO)
    from _pydevd_bundle import pydevd_utils
    from tests.helpers.leaks import growth


    def never():
        return 0  # never reached


    def work(n):
        total = 0
        for i in range(n):
            total += i
        return total


    def op():
        work(20)
        pydevd_utils.get_non_pydevd_threads()


    # The debugger's and the runtime's own threads allocate now and then too:
    # a leak grows in every round, their noise does not.
    print("GROWTH", json.dumps(growth(op, repeat=200, rounds=5)), flush=True)
''')


def test_the_patches_leak_nothing_on_events_and_thread_listings(debugged):
    """Each line event of a traced frame goes through the tracer's wrapper,
    and each thread listing through the filter, many times in a live run."""
    from tests.settings import overrides
    overrides.apply_to(debugged.project, log_file=str(debugged.log), sanitize=False, mock_debugger=True)
    repo = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
    text = LEAK.replace("REPO", repr(repo))
    debugged.write("app.py", text)
    ide = debugged.legacy("LINE")
    ide.start([(debugged.file("app.py"), line_of(text, "never reached"))])
    assert debugged.ended(120) == 0, debugged.output()
    import json
    (line,) = [l for l in debugged.run.stdout.splitlines() if l.startswith("GROWTH ")]
    per_type, blocks = json.loads(line[len("GROWTH "):])
    assert sum(per_type.values()) <= 20, per_type
    assert blocks <= 200, blocks


def test_with_the_runtime_s_debug_switch_its_frames_show_and_its_threads_are_announced(debugged):
    """For the runtime's own developer: every frame, and runtime threads
    announced, while the thread listing still leaves them out."""
    from tests.settings import overrides
    overrides.apply_to(debugged.project, log_file=str(debugged.log), sanitize=False, debug=True)
    debugged.write("lib.py", LIB)
    debugged.write("app.py", APP)
    ide = debugged.legacy("LINE")
    ide.start([(debugged.file("lib.py"), line_of(LIB, "lib scale"))])
    stop = ide.wait_stop()
    files = [f.file for f in stop.frames]
    assert any(os.sep + "quillon" + os.sep in f for f in files), files
    assert sorted(t["name"] for t in ide.threads()) == ["MainThread", "worker"]
    ide.resume()
    assert debugged.ended() == 0, debugged.output()
    assert any(t["name"].startswith("quillon-") for t in ide.announced_threads()), ide.announced_threads()
