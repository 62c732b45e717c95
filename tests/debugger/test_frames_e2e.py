"""Live frames under the IDE's real debugger: a frame of a thread held at a
breakpoint is restarted at its entry by the runtime (through the bridge's
hand-over to the held thread), and the breakpoint is hit again; a failed
move is reported and leaves the frame where it was."""
from __future__ import annotations

import pytest

from tests.debugger.conftest import line_of
from tests.patcher.live import dedent

pytestmark = pytest.mark.debugger

# A helper thread of the program plays the part of the runtime's reload
# thread: once the main thread is held, it restarts the held frame and
# resumes the thread, as a frame update does after a save.
APP = dedent('''
    import builtins
    import sys
    import threading
    import time

    # Registers the outside package's reload handlers, as the frame hooks do.
    import quillon.lib.instrumentation.frame_reload_handlers

    calls = []


    def compute(n):
        calls.append(n)
        a = n + 1  # stop
        return a * 2


    def outer(n):
        x = compute(n)  # call
        return x


    def restarter(main, how):
        core = builtins.__vd__.__vd_core__
        for _ in range(500):
            if core.debugger.suspended_frame(main) is not None:
                break
            time.sleep(0.01)
        record = core.frames.get_thread_frame(main)
        try:
            if how == "restart":
                record.restart()
            elif how == "drop":
                record.drop()
                back = core.frames.get_thread_frame(main)
                print("back", back.func_name, back.start_line == back.first_lineno + 1, flush=True)
            else:
                record.jump_to_line(record.first_lineno + 5000)
        except Exception as e:
            print("failed", type(e).__name__, flush=True)
        print("mode", record.py_obj.f_locals.get("__vd_mode__"), flush=True)
        core.debugger.resume_thread(main)


    helper = threading.Thread(target=restarter, args=(threading.main_thread(), sys.argv[1]), daemon=True)
    helper.start()
    result = outer(1) if sys.argv[1] == "drop" else compute(1)
    helper.join(10)
    print("result", result, "calls", calls, flush=True)
''')


@pytest.mark.parametrize("how, stops, out", [
    ("restart", 2, ["mode Restart", "result 4 calls [1, 1]"]),
    ("refused", 1, ["failed ValueError", "mode None", "result 4 calls [1]"]),
    ("drop", 2, ["mode Drop", "back outer True", "result 4 calls [1, 1]"]),
])
def test_a_held_frame_restarts_at_its_entry(debugged, mode, how, stops, out):
    debugged.write("app.py", APP)
    ide = debugged.legacy(mode, args=(how,))
    line = line_of(APP, "stop")
    ide.start([(debugged.file("app.py"), line)])
    # The helper resumes the first stop; a second one (the restarted call
    # at its breakpoint) is the IDE's to resume.
    for n in range(stops):
        stop = ide.wait_stop()
        assert (stop.top.name, stop.top.line) == ("compute", line)
    if stops > 1:
        ide.resume()
    assert debugged.ended() == 0, debugged.output()
    for text in out:
        assert text in debugged.run.stdout, debugged.output()


MOD = dedent('''
    loads = []
    loads.append(1)
    value = 5  # stop
''')

MAIN = dedent('''
    import builtins
    import sys
    import threading
    import time

    import quillon.lib.instrumentation.frame_reload_handlers


    def dropper(main):
        core = builtins.__vd__.__vd_core__
        for _ in range(500):
            if core.debugger.suspended_frame(main) is not None:
                break
            time.sleep(0.01)
        record = core.frames.get_thread_frame(main)
        try:
            record.drop()
            print("gone", "mod" not in sys.modules, flush=True)
        except Exception as e:
            print("failed", type(e).__name__, e, flush=True)
        core.debugger.resume_thread(main)


    helper = threading.Thread(target=dropper, args=(threading.main_thread(),), daemon=True)
    helper.start()
    import mod
    helper.join(10)
    print("value", mod.value, "loads", mod.loads, flush=True)
''')


def test_a_dropped_module_body_leaves_sys_modules_and_is_imported_again(debugged, mode):
    debugged.write("mod.py", MOD)
    debugged.write("app.py", MAIN)
    ide = debugged.legacy(mode)
    line = line_of(MOD, "stop")
    ide.start([(debugged.file("mod.py"), line)])
    for _ in range(2):
        stop = ide.wait_stop()
        assert (stop.top.name, stop.top.line) == ("<module>", line), debugged.output()
    ide.resume()
    assert debugged.ended() == 0, debugged.output()
    assert "gone True" in debugged.run.stdout, debugged.output()
    assert "value 5 loads [1]" in debugged.run.stdout, debugged.output()
