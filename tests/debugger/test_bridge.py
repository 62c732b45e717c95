"""The debugger bridge inside a real pydevd: the names it relies on exist on
the installed build, a program under `quillon pydev_proxy` sees its
breakpoints added and removed in both of the IDE's modes, and work handed to
a held thread runs there, its failure raised to the caller."""
from __future__ import annotations

import json
import subprocess
import sys

import pytest

from tests.debugger.conftest import DEBUG_ENV, line_of, pycharm_build, require
from tests.patcher.live import ANSI, dedent

pytestmark = pytest.mark.debugger

# Every pydevd name the bridge relies on, with the shapes it accepts: (module,
# dotted name, check). A check names what must hold of the object: "exists",
# "params:<a>,<b>|<c>,<d>" (the leading positional parameters after self are
# one of the alternatives), "uses:<name>" (the function's code uses a name),
# "any-of:<a>|<b>" (at least one attribute of the object).
CONTRACT = [
    ("pydevd", "get_global_debugger", "exists"),
    ("pydevd", "get_global_debugger", "uses:GlobalDebuggerHolder"),
    ("_pydevd_bundle.pydevd_constants", "GlobalDebuggerHolder.global_dbg", "exists"),
    ("pydevd", "PyDB.set_trace_for_frame_and_parents", "params:frame|thread_ident,frame"),
    ("pydevd", "PyDB", "any-of:clear_skip_caches|_clear_caches|_clear_skip_caches"),
    ("pydevd", "PyDB.do_wait_suspend", "params:thread,frame,event,arg"),
    ("pydevd", "PyDB._do_wait_suspend", "params:thread,frame"),
    ("pydevd", "PyDB.post_internal_command", "params:int_cmd,thread_id"),
    ("pydevd", "PyDB.on_breakpoints_changed", "exists"),
    ("pydevd", "PyDB.notify_thread_created", "params:thread_id,thread"),
    ("pydevd", "PyDB.set_suspend", "params:thread,stop_reason"),
    ("pydevd", "PyDB.__init__", "uses:breakpoints"),
    ("pydevd", "PyDB.__init__", "uses:file_to_id_to_line_breakpoint"),
    ("pydevd", "PyDB.__init__", "uses:_set_breakpoints_with_id"),
    ("pydevd", "PyDB.__init__", "uses:writer"),
    ("_pydevd_bundle.pydevd_comm", "WriterThread.add_command", "params:cmd"),
    ("_pydevd_bundle.pydevd_comm", "ReaderThread.process_command", "params:cmd_id,seq,text"),
    ("_pydevd_bundle.pydevd_trace_dispatch_regular", "global_cache_frame_skips", "exists"),
    ("_pydevd_bundle.pydevd_trace_dispatch_regular", "ThreadTracer.__call__", "uses:f_code"),
    ("_pydevd_bundle.pydevd_breakpoints", "LineBreakpoint.__init__", "params:line,condition|breakpoint_id,line"),
    ("_pydevd_bundle.pydevd_process_net_command", "process_net_command", "exists"),
    ("_pydevd_bundle.pydevd_dont_trace_files", "DONT_TRACE", "exists"),
    ("_pydevd_bundle.pydevd_dont_trace_files", "PYDEV_FILE", "exists"),
    ("_pydevd_bundle.pydevd_utils", "get_non_pydevd_threads", "exists"),
    ("_pydevd_bundle.pydevd_trace_dispatch", "trace_dispatch", "exists"),
    ("_pydevd_bundle.pydevd_frame", "PyDBFrame.trace_dispatch", "params:frame,event,arg"),
    ("pydevd_file_utils", "", "any-of:map_file_to_client|norm_file_to_client"),
    ("pydevd_file_utils", "", "any-of:canonical_normalized_path|norm_file_to_server"),
    ("pydevd_file_utils", "get_abs_path_real_path_and_base_from_frame", "exists"),
    ("_pydev_bundle.pydev_log", "", "any-of:error_once|warn"),
    ("pydevd_tracing", "TracingFunctionHolder._original_tracing", "exists"),
]

_WALK = r"""
import importlib, json, sys
rows = json.loads(sys.argv[1])
out = []
for module, name, check in rows:
    try:
        obj = importlib.import_module(module)
        for part in [p for p in name.split(".") if p]:
            obj = getattr(obj, part)
        kind, _, arg = check.partition(":")
        if kind == "exists":
            ok = True
        elif kind == "any-of":
            ok = any(hasattr(obj, a) for a in arg.split("|"))
        elif kind == "uses":
            ok = arg in obj.__code__.co_names
        else:
            code = obj.__code__
            params = code.co_varnames[:code.co_argcount]
            params = params[1:] if params[:1] == ("self",) else params
            ok = any(tuple(params[:len(alt.split(","))]) == tuple(alt.split(",")) for alt in arg.split("|"))
        out.append([ok, ""])
    except Exception as e:
        out.append([False, repr(e)])
print(json.dumps(out))
"""


@pytest.fixture(scope="module")
def walked():
    require("pydevd", module_level=True)
    got = subprocess.run([sys.executable, "-c", _WALK, json.dumps(CONTRACT)], capture_output=True, text=True,
                         env={"PYDEVD_USE_CYTHON": "NO", "PYDEVD_DISABLE_FILE_VALIDATION": "1",
                              "PATH": "/usr/bin:/bin"}, timeout=60)
    assert got.returncode == 0, got.stderr
    return dict(zip(range(len(CONTRACT)), json.loads(got.stdout.splitlines()[-1])))


@pytest.mark.parametrize("row", range(len(CONTRACT)), ids=[f"{m}:{n}:{c}" for m, n, c in CONTRACT])
def test_the_installed_pydevd_has_every_name_the_bridge_relies_on(walked, row):
    ok, error = walked[row]
    assert ok, f"{CONTRACT[row]} {error}"


PROBE = dedent("""
    import json
    from quillon.tarvine.core_access import state
    print("ADAPTER", json.dumps(state.core.debugger.adapter))
""")


def test_the_bridge_finds_every_item_of_the_loaded_build(debugged):
    debugged.write("app.py", PROBE)
    ide = debugged.legacy()
    ide.start()
    assert debugged.ended() == 0, debugged.output()
    line = next(l for l in debugged.run.stdout.splitlines() if l.startswith("ADAPTER "))
    adapter = json.loads(line[len("ADAPTER "):])
    off = [k for k, v in adapter.items() if v == "off"]
    assert off == [], adapter
    assert adapter["internal_queue"] and adapter["pure_python_tracer"], adapter


BREAKPOINTS = dedent("""
    def second():
        return 2  # bridge
    def first():
        return 1  # ide
    def never():
        return 0  # never
    import os
    from quillon.tarvine.core_access import state
    from quillon.tarvine.debugger import BreakpointSpec
    bridge = state.core.debugger
    spec = BreakpointSpec(os.path.realpath(__file__), 2, condition="1 ==\\t1")
    bridge.add_breakpoint(spec)
    print("ADDED", sorted(s.line for s in bridge.breakpoints()))
    print("CONDITION", [s.condition for s in bridge.breakpoints() if s.line == 2])
    try:
        bridge.add_breakpoint(BreakpointSpec(os.path.realpath(__file__), 4, func_name="a\\tb"))
    except ValueError:
        print("REFUSED")
    second()
    bridge.remove_breakpoint(spec)
    print("REMOVED", sorted(s.line for s in bridge.breakpoints()))
    key = next(iter(bridge.py_db.breakpoints))
    print("KNOWN", sorted(bridge.known_breakpoints[key]), bridge.known_breakpoints[key] is bridge.py_db.breakpoints[key])
    second()
    first()
    print("END")
""")


def test_breakpoints_the_bridge_adds_and_removes_leave_the_ides_own(debugged, mode):
    # In id mode the IDE numbers its breakpoints 1, 2: the bridge's line 2
    # would name the IDE's second one if the bridge removed by line.
    debugged.write("app.py", BREAKPOINTS)
    path = debugged.file("app.py")
    ide = debugged.legacy(mode)
    ide.start([(path, line_of(BREAKPOINTS, "never")), (path, line_of(BREAKPOINTS, "ide"))])
    stop = ide.wait_stop()
    assert (stop.top.name, stop.top.line) == ("second", line_of(BREAKPOINTS, "bridge")), debugged.output()
    ide.resume()
    stop = ide.wait_stop()
    assert (stop.top.name, stop.top.line) == ("first", line_of(BREAKPOINTS, "ide")), debugged.output()
    ide.resume()
    code = debugged.ended()
    out = debugged.run.stdout
    assert f"ADDED {sorted([2, line_of(BREAKPOINTS, 'ide'), line_of(BREAKPOINTS, 'never')])}" in out
    assert f"REMOVED {sorted([line_of(BREAKPOINTS, 'ide'), line_of(BREAKPOINTS, 'never')])}" in out
    # Tabs travel escaped; a field pydevd would not unescape is refused.
    assert "CONDITION ['1 ==\\t1']" in out and "REFUSED" in out, debugged.output()
    # The change hook keeps its own copy of each file's table.
    assert f"KNOWN {sorted([line_of(BREAKPOINTS, 'ide'), line_of(BREAKPOINTS, 'never')])} False" in out
    assert code == 0, debugged.output()


TRACE_LOOP = dedent("""
    import threading
    from quillon.tarvine.core_access import state
    bridge = state.core.debugger

    def work():
        x = 1  # held
        return x

    # A failing listener raised outside instrumented code: one the program
    # defined would be held as the program's own escaping exception.
    failing = int
    seen = []
    bridge.hooks.on_suspend.append(failing)
    bridge.hooks.on_suspend.append(lambda t: seen.append(("suspend", t.name)))
    bridge.hooks.on_resume.append(failing)
    bridge.hooks.on_resume.append(lambda t: seen.append(("resume", t.name)))

    worker = threading.Thread(target=work, name="worker")
    worker.start()
    bridge.wait_for_suspend(worker, timeout=20.0, raise_on_fail=True)
    print("RAN ON", bridge.run_in_trace_loop(lambda: threading.current_thread().name, worker, 10.0))
    try:
        bridge.run_in_trace_loop(lambda: 1 / 0, worker, 10.0)
    except ZeroDivisionError:
        print("RAISED ZeroDivisionError")
    else:
        print("NOT RAISED")
    print("HELD IN", bridge.suspended_frame(worker).f_code.co_name)
    bridge.resume_thread(worker)
    worker.join()
    print("AFTER", seen, bridge.suspended_frame(worker))
    print("END")
""")


def test_work_handed_to_a_held_thread_runs_there_and_its_failure_reaches_the_caller(debugged):
    debugged.write("app.py", TRACE_LOOP)
    ide = debugged.legacy()
    ide.start([(debugged.file("app.py"), line_of(TRACE_LOOP, "held"))])
    ide.wait_stop()
    code = debugged.ended()
    out = debugged.run.stdout
    assert "RAN ON worker" in out, debugged.output()
    assert "RAISED ZeroDivisionError" in out, debugged.output()
    assert "HELD IN work" in out and "END" in out, debugged.output()
    # A failing listener neither stops the next one nor loses the resume.
    assert "AFTER [('suspend', 'worker'), ('resume', 'worker')] None" in out, debugged.output()
    # Nothing the hand-over made outlives the program.
    assert "leaked" not in debugged.run.stderr, debugged.output()
    assert code == 0, debugged.output()


def test_work_handed_to_a_held_thread_under_dap(debugged):
    debugged.write("app.py", TRACE_LOOP)
    ide = debugged.dap()
    ide.start({debugged.file("app.py"): [line_of(TRACE_LOOP, "held")]}, stop_all_threads=False)
    ide.wait_stop()
    code = debugged.ended()
    out = debugged.run.stdout
    assert "RAN ON worker" in out and "RAISED ZeroDivisionError" in out, debugged.output()
    assert code == 0, debugged.output()



WAKE = dedent("""
    import json, threading
    import pydevd
    from quillon.tarvine.core_access import state
    bridge = state.core.debugger
    wakeable = state.core.debugger.adapter["wakeable_wait_loop"]
    print("WAKEABLE", wakeable, flush=True)

    def work():
        x = 1  # held
        return x

    inside = threading.Event()
    # On the held thread, before its wait loop: the loop's own sleep, far
    # longer than the test waits for the program's end.
    def sleep_there(thread):
        inside.set()
        if wakeable:
            pydevd.time.sleep(600)
    bridge.hooks.on_suspend.append(sleep_there)
    worker = threading.Thread(target=work, name="worker")
    worker.start()
    inside.wait()
    bridge.resume_thread(worker)
    worker.join()
    print("END", flush=True)
""")


# The IDE's build polls for work between sleeps of its wait loop: a resume or
# a hand-over ends the held thread's sleep rather than waiting it out.
def test_a_resume_ends_the_held_thread_s_wait_loop_sleep(debugged):
    debugged.write("app.py", WAKE)
    ide = debugged.legacy()
    ide.start([(debugged.file("app.py"), line_of(WAKE, "held"))])
    assert debugged.ended(timeout=60) == 0, debugged.output()
    out = debugged.run.stdout
    assert f"WAKEABLE {pycharm_build()}" in out and "END" in out, debugged.output()


RUN_TO_LINE = dedent("""
    import os, threading
    from quillon.tarvine.core_access import state
    bridge = state.core.debugger

    def work():
        x = 1  # held
        y = 2  # target
        return x + y

    worker = threading.Thread(target=work, name="worker")
    worker.start()
    bridge.wait_for_suspend(worker, timeout=20.0, raise_on_fail=True)
    bridge.run_to_line(TARGET, worker, os.path.realpath(__file__), "work")
    print("STOPPED AT", bridge.suspended_frame(worker).f_lineno)
    print("KEPT", sorted((s.line, s.condition) for s in bridge.breakpoints()))
    bridge.resume_thread(worker)
    worker.join()
    print("END")
""")


def test_run_to_line_stops_there_and_keeps_the_users_breakpoint_on_that_line(debugged, mode):
    target = line_of(RUN_TO_LINE, "target")
    text = RUN_TO_LINE.replace("TARGET", str(target))
    debugged.write("app.py", text)
    path = debugged.file("app.py")
    ide = debugged.legacy(mode)
    # The user's breakpoint on the target line never hits (its condition is
    # false), so only the bridge's temporary one can stop the thread there.
    ide.start([(path, line_of(text, "held")), (path, target, {"condition": "x == 5"})])
    code = debugged.ended()
    out = debugged.run.stdout
    assert f"STOPPED AT {target}" in out, debugged.output()
    assert f"KEPT {sorted([(line_of(text, 'held'), None), (target, 'x == 5')])}" in out, debugged.output()
    assert code == 0, debugged.output()


CLEAR = dedent("""
    from quillon.tarvine.core_access import state
    bridge = state.core.debugger
    def never():
        a = 1  # one
        b = 2  # two
        return a + b  # three
    removed = bridge.clear_breakpoints()
    print("REMOVED", sorted(s.line for s in removed), "LEFT", bridge.breakpoints())
""")


def test_clear_breakpoints_removes_every_one_in_both_modes(debugged, mode):
    debugged.write("app.py", CLEAR)
    path = debugged.file("app.py")
    lines = [line_of(CLEAR, w) for w in ("one", "two", "three")]
    ide = debugged.legacy(mode)
    ide.start([(path, n) for n in lines])
    code = debugged.ended()
    assert f"REMOVED {lines} LEFT []" in debugged.run.stdout, debugged.output()

    assert code == 0, debugged.output()


MUTED = dedent("""
    import threading
    from quillon.tarvine.core_access import state
    bridge = state.core.debugger
    seen = []
    bridge.hooks.on_step_over.append(lambda t: seen.append(t.name))

    def quiet():
        return 1  # quiet

    def loud():
        a = 2  # loud
        return a

    with bridge.muting_commands([105]):
        worker = threading.Thread(target=quiet, name="quiet")
        worker.start()
        bridge.wait_for_suspend(worker, timeout=20.0, raise_on_fail=True)
        bridge.resume_thread(worker)
        worker.join()
    worker = threading.Thread(target=loud, name="loud")
    worker.start()
    worker.join()
    print("STEP HOOKS", seen)
""")


def test_a_muted_stop_never_reaches_the_ide_and_the_next_one_does(debugged, mode):
    debugged.write("app.py", MUTED)
    path = debugged.file("app.py")
    ide = debugged.legacy(mode)
    ide.start([(path, line_of(MUTED, "quiet")), (path, line_of(MUTED, "loud"))])
    stop = ide.wait_stop()
    assert stop.top.name == "loud", debugged.output()
    # The IDE's step over reaches the step listeners with the thread.
    ide.step_over(stop.thread_id)
    ide.wait_stop()
    ide.resume()
    code = debugged.ended()
    assert [Stop.top.name for Stop in map(ide._stop, ide.messages(105))] == ["loud", "loud"], debugged.output()
    assert "STEP HOOKS ['loud']" in debugged.run.stdout, debugged.output()
    assert code == 0, debugged.output()


REPEATED = dedent("""
    import gc, os, sys, threading
    from quillon.tarvine.core_access import state
    from quillon.tarvine.debugger import BreakpointSpec
    bridge = state.core.debugger

    def work():
        x = 1  # held
        return x

    def spare():
        return 0  # spare

    worker = threading.Thread(target=work, name="worker")
    worker.start()
    bridge.wait_for_suspend(worker, timeout=20.0, raise_on_fail=True)
    spec = BreakpointSpec(os.path.realpath(__file__), SPARE)

    def once():
        bridge.run_in_trace_loop(lambda: 1, worker, 10.0)
        try:
            bridge.run_in_trace_loop(lambda: 1 / 0, worker, 10.0)
        except ZeroDivisionError:
            pass
        with bridge.muting_commands([105]):
            bridge.add_breakpoint(spec)
            bridge.remove_breakpoint(spec)

    for _ in range(30):
        once()
    # Caches and the log's buffer fill in the first rounds; the last shows what stays.
    for _ in range(3):
        gc.collect()
        before = sys.getallocatedblocks()
        for _ in range(300):
            once()
        gc.collect()
        print("GROWTH", sys.getallocatedblocks() - before)
    bridge.resume_thread(worker)
    worker.join()
""")


def test_handing_over_work_and_changing_breakpoints_again_and_again_leaks_nothing(debugged):
    text = REPEATED.replace("SPARE", str(line_of(REPEATED, "spare")))
    debugged.write("app.py", text)
    ide = debugged.legacy()
    ide.start([(debugged.file("app.py"), line_of(text, "held"))])
    ide.wait_stop()
    code = debugged.ended(timeout=120)
    # A runtime message may follow a line on the same pipe with its colour.
    said = ANSI.sub("", debugged.run.stdout)
    growth = [int(l.split()[1]) for l in said.splitlines() if l.startswith("GROWTH ")]
    # Less than a block per repetition: nothing kept per hand-over or breakpoint.
    assert len(growth) == 3 and growth[-1] < 300, debugged.output()
    assert code == 0, debugged.output()


def test_breakpoints_the_bridge_adds_and_removes_leave_the_ides_own_under_dap(debugged):
    debugged.write("app.py", BREAKPOINTS)
    ide = debugged.dap()
    ide.start({debugged.file("app.py"): [line_of(BREAKPOINTS, "never"), line_of(BREAKPOINTS, "ide")]})
    stopped = ide.wait_stop()
    (top, *_) = ide.stack(stopped["threadId"])
    assert (top["name"], top["line"]) == ("second", line_of(BREAKPOINTS, "bridge")), debugged.output()
    ide.continue_(stopped["threadId"])
    stopped = ide.wait_stop()
    (top, *_) = ide.stack(stopped["threadId"])
    assert (top["name"], top["line"]) == ("first", line_of(BREAKPOINTS, "ide")), debugged.output()
    ide.continue_(stopped["threadId"])
    code = debugged.ended()
    out = debugged.run.stdout
    assert f"REMOVED {sorted([line_of(BREAKPOINTS, 'ide'), line_of(BREAKPOINTS, 'never')])}" in out, debugged.output()
    assert code == 0, debugged.output()
