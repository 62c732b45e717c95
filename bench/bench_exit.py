"""Exit: from the program's last statement to the end of the process, under
Quillon against python3.

The program's last statement prints time.monotonic_ns() (CLOCK_MONOTONIC,
the same clock in every process); the parent reads the clock again as soon
as the child's wait returns. What lies between is the exit: the runtime's
own work after the program, the interpreter's finalization and the process
teardown.
"""
from __future__ import annotations

import os
import subprocess
import sys
import tempfile
import time

from bench.harness import Case, Timed

PY = sys.executable

PROGRAM = "import time\nprint('hello')\nprint(time.monotonic_ns())\n"

# The part of the exit that the file watcher's library sets: an observer
# scheduled on the folder as the watcher does, stopped and joined after the
# program's last statement as the runtime does at exit.
WATCHER_ALONE = (
    "import time, watchdog.events, watchdog.observers\n"
    "o = watchdog.observers.Observer()\n"
    "o.daemon = True\n"
    "o.schedule(watchdog.events.FileSystemEventHandler(), '.', recursive=True)\n"
    "o.start()\n"
    "print('hello')\n"
    "print(time.monotonic_ns())\n"
    "o.stop()\n"
    "o.join(0.5)\n"
)

# What importing the watcher's library alone costs the exit: the
# interpreter's finalization frees every module it loaded.
WATCHER_IMPORTS_ALONE = (
    "import time, watchdog.events, watchdog.observers\n"
    "print('hello')\n"
    "print(time.monotonic_ns())\n"
)


def _project_folder() -> str:
    """A folder holding only the program (the runtime watches the working
    folder; run from the repository it would watch the whole tree)."""
    folder = tempfile.mkdtemp(prefix="exit-project-")
    with open(os.path.join(folder, "app.py"), "w") as f:
        f.write(PROGRAM)
    return folder


_PROJECT = _project_folder()


def _exit_seconds(cmd) -> float:
    with tempfile.TemporaryFile("w+") as out, tempfile.TemporaryFile("w+") as err:
        proc = subprocess.Popen(cmd, cwd=_PROJECT, stdout=out, stderr=err)
        _, status, _ = os.wait4(proc.pid, 0)
        ended = time.monotonic_ns()
        proc.returncode = os.waitstatus_to_exitcode(status)
        out.seek(0)
        err.seek(0)
        text, problems = out.read(), err.read()
    if proc.returncode != 0 or problems:
        raise RuntimeError(f"{' '.join(cmd)} exited {proc.returncode}: {problems[-2000:]}")
    return (ended - int(text.split()[-1])) / 1e9


def _side(cmd) -> Timed:
    return Timed(lambda: _exit_seconds(cmd))


CASES = [
    Case("exit: program end to process exit (app.py in its own folder)",
         quillon=_side([PY, "-m", "quillon", "run", "app.py"]),
         baseline=_side([PY, "app.py"]),
         peers={"watcher alone": _side([PY, "-c", WATCHER_ALONE]),
                "watchdog imports": _side([PY, "-c", WATCHER_IMPORTS_ALONE])},
         repeat=30),
]
