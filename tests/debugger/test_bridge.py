"""The debugger bridge inside a real pydevd: the names it relies on exist on
the installed build, a program under `quillon pydev_proxy` sees its
breakpoints added and removed in both of the IDE's modes, and work handed to
a held thread runs there, its failure raised to the caller."""
from __future__ import annotations

import json
import subprocess
import sys

import pytest

from tests.debugger.conftest import DEBUG_ENV, line_of, require
from tests.patcher.live import dedent

pytestmark = pytest.mark.debugger

# Every pydevd name the bridge relies on, with the shapes it accepts: (module,
# dotted name, check). A check names what must hold of the object: "exists",
# "params:<a>,<b>|<c>,<d>" (the leading positional parameters after self are
# one of the alternatives), "uses:<name>" (the function's code uses a name),
# "any-of:<a>|<b>" (at least one attribute of the object).
CONTRACT = [
    ("pydevd", "get_global_debugger", "exists"),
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
    second()
    bridge.remove_breakpoint(spec)
    print("REMOVED", sorted(s.line for s in bridge.breakpoints()))
    print("IDS", bridge.py_db.file_to_id_to_line_breakpoint)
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
    assert debugged.ended() == 0, debugged.output()
    out = debugged.run.stdout
    assert f"ADDED {sorted([2, line_of(BREAKPOINTS, 'ide'), line_of(BREAKPOINTS, 'never')])}" in out
    assert f"REMOVED {sorted([line_of(BREAKPOINTS, 'ide'), line_of(BREAKPOINTS, 'never')])}" in out


TRACE_LOOP = dedent("""
    import threading
    from quillon.tarvine.core_access import state
    bridge = state.core.debugger

    def work():
        x = 1  # held
        return x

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
    print("END")
""")


def test_work_handed_to_a_held_thread_runs_there_and_its_failure_reaches_the_caller(debugged):
    debugged.write("app.py", TRACE_LOOP)
    ide = debugged.legacy()
    ide.start([(debugged.file("app.py"), line_of(TRACE_LOOP, "held"))])
    ide.wait_stop()
    assert debugged.ended() == 0, debugged.output()
    out = debugged.run.stdout
    assert "RAN ON worker" in out, debugged.output()
    assert "RAISED ZeroDivisionError" in out, debugged.output()
    assert "HELD IN work" in out and "END" in out, debugged.output()


def test_work_handed_to_a_held_thread_under_dap(debugged):
    debugged.write("app.py", TRACE_LOOP)
    ide = debugged.dap()
    ide.start({debugged.file("app.py"): [line_of(TRACE_LOOP, "held")]}, stop_all_threads=False)
    ide.wait_stop()
    assert debugged.ended() == 0, debugged.output()
    out = debugged.run.stdout
    assert "RAN ON worker" in out and "RAISED ZeroDivisionError" in out, debugged.output()
