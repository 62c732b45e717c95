"""The line profiler as the IDE plugin sees it: a real program under
`quillon run` whose lines are fed to the profiler (as the debugger's hooks
feed it), LineProfile events on the link, memory switched by the plugin's
quick configuration, threads that end, and a program that ends before the
next tick."""
from __future__ import annotations

import textwrap

import pytest

from tests.ide.plugin import FakePlugin

APP = textwrap.dedent('''
    import os, threading, time, tracemalloc
    from quillon.tarvine.core_access import state
    from quillon.tarvine import line_profiling as lp

    def busy(n):
        total = 0
        for i in range(n):
            total += i
        time.sleep(0.2)
        return total

    def alloc():
        keep = [bytearray(1000) for _ in range(3000)]
        return len(keep)

    def wait_for(name):
        while not os.path.exists(name):
            time.sleep(0.01)

    core = state.core
    manager = lp.LineProfilerManager(core, True)
    core.quick_config.add_listener(manager.on_quick_config)

    def in_thread():
        # A code of its own: a thread's claim on a code holds off others a while.
        own = type(busy)(busy.__code__.replace(), globals())
        lp._trace_into(manager)
        own(20000)
        lp._stop_tracing()

    t = threading.Thread(target=in_thread, name="side")
    t.start()
    t.join()
    lp._trace_into(manager)
    busy(20000)
    lp._stop_tracing()
    print("ran", flush=True)
    wait_for("memory")
    print("tracing", tracemalloc.is_tracing(), flush=True)
    lp._trace_into(manager)
    alloc()
    lp._stop_tracing()
    wait_for("time")
    print("tracing", tracemalloc.is_tracing(), flush=True)
    lp._trace_into(manager)
    busy(10)
    lp._stop_tracing()
    print("end", flush=True)
''')

# Lines of APP
LOOP, ADD, SLEEP, RETURN, ALLOC = 7, 8, 9, 10, 13  # the file starts at APP's second line


def quick_config(profiler):
    return {"ID": "QuickConfig", "content": {"error_handling_mode": "Always", "profiler": profiler,
                                             "frame_scope": "All", "cumulate_type": "Never",
                                             "always_collect_memory": False}}


@pytest.fixture
def plugin():
    p = FakePlugin()
    yield p
    p.close()


def credits(events, key="time_values"):
    out = {}
    for e in events:
        for line, v in e.get(key, {}).items():
            out[int(line)] = out.get(int(line), 0) + v
    return out


def test_profile_lines_of_a_running_program(project, plugin):
    app = project.write("app.py", APP)
    other = project.write("other.py", "x = 1\n")
    run = project.start("run", "app.py", env=plugin.env(VD_ACTIVE_FILES=f"{app}:{other}"))
    plugin.accept()
    run.wait_for_output("ran")
    def by_thread(ms):
        out = {}
        for m in ms:
            if m["ID"] == "LineProfile" and not m["partial"]:
                out.setdefault(m["thread_id"], []).append(m)
        return out

    plugin.wait_until(lambda ms: len([t for t in by_thread(ms).values() if SLEEP in credits(t)]) == 2,
                      what="the sleeping line of both threads")
    profiles = [m for m in plugin.messages if m["ID"] == "LineProfile" and not m["partial"]]
    assert {m["path"] for m in plugin.messages if m["ID"] == "LineProfile"} == {str(app)}
    per_thread = {}
    for m in profiles:
        per_thread.setdefault(m["thread_id"], []).append(m)
    for thread_events in per_thread.values():
        c = credits(thread_events)
        assert {LOOP, ADD, SLEEP} <= set(c)
        assert c[SLEEP] > c[LOOP] and c[SLEEP] > c[ADD]
        assert all(v == 0 for v in credits(thread_events, "memory_values").values())

    plugin.send(quick_config("Memory"))
    plugin.wait_for("QuickConfig")
    (project.root / "memory").write_text("")
    run.wait_for_output("tracing True")
    memory = plugin.wait_until(
        lambda ms: (lambda c: c if c.get(ALLOC, 0) > 1_000_000 else None)(
            credits([m for m in ms if m["ID"] == "LineProfile" and not m["partial"]], "memory_values")),
        what="memory of the allocating line")
    assert memory[ALLOC] > 1_000_000

    plugin.send(quick_config("Time"))
    plugin.wait_for("QuickConfig", count=2)
    mark = plugin.mark()
    (project.root / "time").write_text("")
    run.wait_for_output("tracing False")
    assert run.wait() == 0, run.stderr
    plugin.wait_ended()
    # The last lines were taken after the last tick: they went out at the end.
    last = [m for m in plugin.since(mark) if m["ID"] == "LineProfile" and not m["partial"]]
    assert SLEEP in credits(last)
    assert "Traceback" not in run.stderr
