"""The runtime's own threads under the IDE's debugger: pydevd traces none of
them, so a reload costs what it costs without a debugger and code a reload
runs never stops the reload on a thread the IDE does not list, while the
program's own threads stop at their breakpoints as before."""
from __future__ import annotations

import re

import pytest

from tests.debugger.conftest import line_of
from tests.patcher.live import dedent

pytestmark = pytest.mark.debugger

PROBE = dedent('''
    import sys
    import threading
    SEEN = []


    def record():
        SEEN.append((threading.current_thread().name, sys.gettrace() is None))  # probe
''')

LIB = dedent('''
    import probe
    VALUE = 1
''')

APP = dedent('''
    import time
    import probe
    import lib


    def after():
        return len(probe.SEEN)  # app stop


    print("ready", flush=True)
    while not probe.SEEN:
        time.sleep(0.01)
    print("SEEN", probe.SEEN, flush=True)
    print("AFTER", after(), flush=True)
''')


CONFIG = dedent('''
    from quillon.tarvine.config import BaseConfig


    class Config(BaseConfig):
        def before_reload(self, path):
            import probe
            probe.record()
''')

# How the reload's thread comes to run the program's code: a statement the
# save adds to a module, and the project's own hook before each reload.
RUNS = {
    "added statement": ({}, LIB + "probe.record()\n"),
    "before_reload hook": ({"quillon_config.py": CONFIG}, LIB + "VALUE = 2\n"),
}


@pytest.mark.parametrize("how", list(RUNS))
def test_code_a_reload_runs_is_untraced_and_the_program_s_breakpoint_is_still_hit(debugged, mode, how):
    files, saved = RUNS[how]
    for name, text in {"probe.py": PROBE, "lib.py": LIB, "app.py": APP, **files}.items():
        debugged.write(name, text)
    ide = debugged.legacy(mode)
    ide.start([(debugged.file("probe.py"), line_of(PROBE, "probe")),
               (debugged.file("app.py"), line_of(APP, "app stop"))])
    debugged.wait_console("ready")
    # The reload's thread, a runtime thread, runs probe.record.
    debugged.save("lib.py", saved)
    stop = ide.wait_stop()
    # The first stop is the program's own, not one in the code the reload ran.
    assert (stop.top.name, stop.top.line) == ("after", line_of(APP, "app stop")), debugged.output()
    ide.resume()
    assert debugged.ended() == 0, debugged.output()
    # The runtime's own notes of the reload, written from its thread, may land
    # between the words of one print of the program.
    out = re.sub(r"\x1b\[38;2;255;114;0m.*?\x1b\[0m\n?", "", debugged.run.stdout, flags=re.S)
    seen = next(line for line in out.splitlines() if line.startswith("SEEN "))
    assert "MainThread" not in seen and "True" in seen and "False" not in seen, debugged.output()
    assert "AFTER 1" in out, debugged.output()
