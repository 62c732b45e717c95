"""Mementos of `async def` frames under the IDE's real debugger: a frame with
a breakpoint in it is tracked, the program's own integration gives it a
memento whose clean-up the frame context awaits when the frame ends, once
per call and with no "never awaited" warning; a failing clean-up is logged as
the runtime's and the program ends as under python3."""
from __future__ import annotations

import subprocess
import sys

import pytest

from tests.debugger.conftest import line_of
from tests.patcher.live import dedent

pytestmark = pytest.mark.debugger

# The integration lives outside the project, as the outside package's do:
# its code is not the program's.
INTEGRATION = dedent('''
    import asyncio

    cleaned = []
    restored = []


    class Memento:
        def __init__(self, kind, name):
            self.kind, self.name = kind, name

        def restore(self):
            if self.kind == "sync":
                restored.append(self.name)
                return None

            async def restore():
                await asyncio.sleep(0)
                restored.append(self.name)
            return restore()

        def clean_up(self):
            if self.kind == "sync":
                cleaned.append(self.name)
                return None

            async def clean():
                await asyncio.sleep(0)
                if self.kind == "fails":
                    raise RuntimeError("the clean-up failed")
                cleaned.append(self.name)
            return clean()


    class Integration:
        def __init__(self, kind):
            self.kind = kind

        async def create_async_memento(self, full_name):
            await asyncio.sleep(0)
            return Memento(self.kind, full_name)

        def create_function_memento(self, full_name, is_coroutine):
            return Memento(self.kind, full_name)
''')

APP = dedent('''
    import asyncio
    import builtins
    import sys

    sys.path.insert(0, sys.argv[2])
    import integration

    vd = getattr(builtins, "__vd__", None)
    if vd is not None:
        vd.__vd_core__.extensions.integrations = [integration.Integration(sys.argv[1])]


    async def work(n):
        total = 0
        for i in range(n):
            await asyncio.sleep(0)
            total += i
        if total < 0:
            print("negative")  # never reached
        return total


    async def main():
        return await asyncio.gather(work(3), work(5))


    print("RESULT", asyncio.run(main()), flush=True)
    print("CLEANED", sorted(integration.cleaned), flush=True)
''')


def python3_result(debugged, kind, outside):
    done = subprocess.run([sys.executable, "app.py", kind, str(outside)], cwd=debugged.path("app.py").parent, capture_output=True,
                          text=True, timeout=60)
    assert done.returncode == 0, done.stderr
    return [line for line in done.stdout.splitlines() if line.startswith("RESULT")]


@pytest.mark.parametrize("kind, cleaned", [
    ("async", "['__main__.work', '__main__.work']"),
    ("sync", "['__main__.work', '__main__.work']"),
    ("fails", "[]"),
])
def test_an_async_frame_awaits_the_clean_up_of_its_mementos(debugged, tmp_path, kind, cleaned):
    outside = tmp_path / "outside"
    outside.mkdir()
    (outside / "integration.py").write_text(INTEGRATION)
    debugged.write("app.py", APP)
    ide = debugged.legacy("LINE", args=(kind, str(outside)))
    ide.start([(debugged.file("app.py"), line_of(APP, "never reached"), {"func": "work"})])
    assert debugged.ended(120) == 0, debugged.output()
    out = debugged.run.stdout.splitlines()
    assert [line for line in out if line.startswith("RESULT")] == python3_result(debugged, kind, outside), \
        debugged.output()
    assert f"CLEANED {cleaned}" in out, debugged.output()
    assert "never awaited" not in debugged.output(), debugged.output()
    log = debugged.log_text()
    if kind == "fails":
        # The runtime's failure, logged with its traceback, once per frame;
        # the program is shown only the runtime's note.
        assert log.count("Reloader Error") == 2 and "the clean-up failed" in log, log[-4000:]
        assert "Traceback" not in debugged.run.stderr, debugged.output()
    else:
        assert "Reloader Error" not in log, log[-4000:]


# A helper thread restarts the held async frame, as a frame update does
# after a save, and lets the thread go; the restarted call stops again and
# the IDE lets it go.
RESTARTED = dedent('''
    import asyncio
    import builtins
    import sys
    import threading
    import time

    sys.path.insert(0, sys.argv[2])
    import integration

    import quillon.lib.instrumentation.frame_reload_handlers

    calls = []


    WORK


    def restarter(main):
        core = builtins.__vd__.__vd_core__
        for _ in range(500):
            if core.debugger.suspended_frame(main) is not None:
                break
            time.sleep(0.01)
        record = core.frames.get_thread_frame(main)
        try:
            record.restart()
        except Exception as e:
            print("failed", type(e).__name__, e, flush=True)
        core.debugger.resume_thread(main)


    builtins.__vd__.__vd_core__.extensions.integrations = [integration.Integration(sys.argv[1])]
    helper = threading.Thread(target=restarter, args=(threading.main_thread(),), daemon=True)
    helper.start()
    print("RESULT", RUN, "calls", calls, flush=True)
    helper.join(10)
    print("CLEANED", sorted(integration.cleaned), "RESTORED", integration.restored, flush=True)
''')

WORKS = {
    "async": (dedent('''
        async def work(n):
            calls.append(n)
            await asyncio.sleep(0)
            a = n + 1  # stop
            return a * 2
    '''), "asyncio.run(work(1))"),
    "plain": (dedent('''
        def work(n):
            calls.append(n)
            a = n + 1  # stop
            return a * 2
    '''), "work(1)"),
    "async generator": (dedent('''
        async def work(n):
            calls.append(n)
            await asyncio.sleep(0)
            a = n + 1  # stop
            yield a * 2


        async def first(items):
            return [item async for item in items][0]
    '''), "asyncio.run(first(work(1)))"),
    "generator": (dedent('''
        def work(n):
            calls.append(n)
            a = n + 1  # stop
            yield a * 2
    '''), "list(work(1))[0]"),
}


@pytest.mark.parametrize("frame, kind", [
    ("async", "async"), ("async", "sync"), ("plain", "sync"), ("async generator", "async"), ("generator", "sync"),
])
def test_a_restarted_frame_puts_its_mementos_back_and_cleans_each_up_once(debugged, tmp_path, frame, kind):
    """The restarted call makes mementos of its own; the first call's come
    along to the restart, put back before the new code runs and cleaned up
    when it ends."""
    outside = tmp_path / "outside"
    outside.mkdir()
    (outside / "integration.py").write_text(INTEGRATION)
    work, run = WORKS[frame]
    text = RESTARTED.replace("WORK\n", work).replace("RUN", run)
    debugged.write("app.py", text)
    ide = debugged.legacy("LINE", args=(kind, str(outside)))
    line = line_of(text, "stop")
    ide.start([(debugged.file("app.py"), line, {"func": "work"})])
    for _ in range(2):
        stop = ide.wait_stop()
        assert (stop.top.name, stop.top.line) == ("work", line)
    ide.resume()
    assert debugged.ended(120) == 0, debugged.output()
    out = debugged.run.stdout.splitlines()
    assert "RESULT 4 calls [1, 1]" in out, debugged.output()
    assert "CLEANED ['__main__.work', '__main__.work'] RESTORED ['__main__.work']" in out, debugged.output()
    assert "never awaited" not in debugged.output(), debugged.output()
    assert "Reloader Error" not in debugged.log_text(), debugged.log_text()[-4000:]


LEAK = dedent('''
    import asyncio
    import builtins
    import json
    import sys

    sys.path.insert(0, sys.argv[2])
    sys.path.insert(0, sys.argv[3])
    import integration
    from tests.helpers.leaks import growth

    builtins.__vd__.__vd_core__.extensions.integrations = [integration.Integration(sys.argv[1])]


    async def work(n):
        total = 0
        for i in range(n):
            await asyncio.sleep(0)
            total += i
        if total < 0:
            print("negative")  # never reached
        return total


    async def cancelled():
        task = asyncio.ensure_future(work(1000))
        await asyncio.sleep(0)
        task.cancel()
        try:
            await task
        except asyncio.CancelledError:
            pass


    async def calls():
        for i in range(10):
            await work(3)
        await cancelled()
        integration.cleaned.clear()


    loop = asyncio.new_event_loop()
    print("GROWTH", json.dumps(growth(lambda: loop.run_until_complete(calls()), repeat=30, rounds=4)), flush=True)
''')


@pytest.mark.parametrize("kind", ["async", "sync"])
def test_tracked_async_calls_and_their_mementos_leave_nothing_behind(debugged, tmp_path, kind):
    """Every call of a function with a breakpoint in it is tracked, and many
    run in a live program: finished or cancelled, each leaves nothing."""
    import json
    import os

    outside = tmp_path / "outside"
    outside.mkdir()
    (outside / "integration.py").write_text(INTEGRATION)
    repo = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
    debugged.write("app.py", LEAK)
    ide = debugged.legacy("LINE", args=(kind, str(outside), repo))
    ide.start([(debugged.file("app.py"), line_of(LEAK, "never reached"), {"func": "work"})])
    assert debugged.ended(240) == 0, debugged.output()
    (line,) = [l for l in debugged.run.stdout.splitlines() if l.startswith("GROWTH ")]
    per_type, blocks = json.loads(line[len("GROWTH "):])
    assert sum(per_type.values()) <= 20, per_type
    assert blocks <= 200, blocks
    assert debugged.log_text().count("Leaving async") >= 10, debugged.log_text()[-3000:]
