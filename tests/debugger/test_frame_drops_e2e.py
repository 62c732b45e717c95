"""Dropping frames under the IDE's real debugger: the caller stands again on
its call line and nothing of that line after the call has run, so the
program goes on exactly as python3 does when the call is simply made again
(the dropped call cut short at its breakpoint, its result never used)."""
from __future__ import annotations

import subprocess
import sys

import pytest

from tests.debugger.conftest import line_of
from tests.patcher.live import dedent

pytestmark = pytest.mark.debugger

# A helper thread of the program plays the part of the IDE link's DropFrame:
# once the main thread is held in `compute`, it drops the frames named on
# the command line innermost first (only the last one lets the debugger's
# suspend notice through), tells where the thread stands, and resumes it.
HEAD = dedent('''
    import builtins
    import sys
    import threading
    import time

    OUT = []
    RERUN = sys.argv[1] == "0"


    def out(*words):
        OUT.append(words)
        print("OUT", *words, flush=True)
        return len(OUT)


    def compute(x):
        out("compute", x)
        return x * 10  # stop


    def dropper(main, names):
        import quillon.lib.instrumentation.frame_reload_handlers
        core = builtins.__vd__.__vd_core__
        for _ in range(500):
            if core.debugger.suspended_frame(main) is not None:
                break
            time.sleep(0.01)
        records = list(core.frames.get_thread_frame(main).iter_back_frames())
        chain = records[:names]
        try:
            for n, record in enumerate(chain):
                record.drop(mute_suspend=n != len(chain) - 1)
            back = core.frames.get_thread_frame(main)
            print("LANDED", back.func_name, back.start_line, flush=True)
        except Exception as e:
            print("FAILED", type(e).__name__, e, flush=True)
        core.debugger.resume_thread(main)


    if hasattr(builtins, "__vd__"):
        threading.Thread(target=dropper, args=(threading.main_thread(), int(sys.argv[1])), daemon=True).start()
''')

# (case, the program's body after HEAD, how many frames are dropped). The
# line marked `call` is where the thread lands. The code marked `again` does
# under python3 (RERUN) what the dropped frames did before the breakpoint,
# their result thrown away, where the program would make the call again;
# under the debugger it does nothing. A call on the second line of a
# statement is made again without what the statement's first line did.
CASES = [
    ("module line", dedent('''
        RERUN and compute(1)  # again
        out("RESULT", compute(1))  # call
        out("END", OUT)
    '''), 1),
    ("function line", dedent('''
        def caller(x):
            RERUN and compute(x)  # again
            seen = [out("caller", compute(x))]  # call
            return seen

        out("RESULT", caller(1))
        out("END", OUT)
    '''), 1),
    ("call on the second line of its statement", dedent('''
        def caller(x):
            seen = [out("first") + 0 * (RERUN and compute(x)),  # again
                    out("caller", compute(x))]  # call
            return seen

        out("RESULT", caller(1))
        out("END", OUT)
    '''), 1),
    ("inside a loop and a with block", dedent('''
        import contextlib

        def caller(x):
            seen = []
            with contextlib.suppress(KeyError):
                for i in range(2):
                    RERUN and i == 0 and compute(x + i)  # again
                    seen.append(out("caller", i, compute(x + i)))  # call
            return seen

        out("RESULT", caller(1))
        out("END", OUT)
    '''), 1),
    ("chain down to module code", dedent('''
        def caller(x):
            value = compute(x)
            out("caller", value)
            return value + 1

        RERUN and compute(1)  # again
        out("RESULT", caller(1))  # call
        out("END", OUT)
    '''), 2),
]


def python3(tmp_path, text: str) -> list:
    path = tmp_path / "plain.py"
    path.write_text(text)
    done = subprocess.run([sys.executable, str(path), "0"], capture_output=True, text=True, timeout=60)
    assert done.returncode == 0, done.stderr
    return [line for line in done.stdout.splitlines() if line.startswith("OUT")]


@pytest.mark.parametrize("case, body, dropped", CASES, ids=[c[0] for c in CASES])
def test_a_dropped_call_runs_again_with_nothing_of_its_line_run_twice(debugged, mode, tmp_path, case, body,
                                                                      dropped):
    app = HEAD + body
    debugged.write("app.py", app)
    ide = debugged.legacy(mode, args=(str(dropped),))
    stop = line_of(app, "stop")
    ide.start([(debugged.file("app.py"), stop)])
    # The helper resumes the first stop; the call made again stops at the
    # breakpoint once more (twice for the loop's first pass and its second).
    first = ide.wait_stop()
    assert (first.top.name, first.top.line) == ("compute", stop)
    again = ide.wait_stop(lambda s: s.top.line == stop and s.top.id != first.top.id)
    ide.resume()
    if "range(2)" in body:
        # The loop's second pass may make its frame at the address of the
        # first's: the next stop there is it.
        ide.wait_stop(lambda s: s.top.line == stop)
        ide.resume()
    assert debugged.ended() == 0, debugged.output()
    out = debugged.run.stdout.splitlines()
    landed = [line for line in out if line.startswith(("LANDED", "FAILED"))]
    where = "<module>" if dropped == 2 or "def caller" not in body else "caller"
    assert landed == [f"LANDED {where} {line_of(app, 'call')}"], debugged.output()
    assert [line for line in out if line.startswith("OUT")] == python3(tmp_path, app), \
        debugged.output()
