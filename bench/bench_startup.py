"""Start-up: the interpreter plus Quillon against the interpreter alone."""
from __future__ import annotations

import compileall
import os
import importlib.util
import shutil
import sys
import tempfile

from bench.harness import ROOT, Case

HELLO = os.path.join(ROOT, "examples", "hello.py")
PY = sys.executable

# A hot-reloading peer is compared only when it is installed for this
# interpreter (it is started as `python -m jurigged`, so that is what counts).
_peers = {}
if importlib.util.find_spec("jurigged") is not None:
    _peers["jurigged"] = [PY, "-m", "jurigged", HELLO]
else:
    print("start-up: jurigged is not installed for this interpreter; no peer case", file=sys.stderr)


def _without_pydevd() -> dict:
    """The environment with pydevd hidden, as if it were not installed (it is
    installed for the tests): a folder first on the path whose `pydevd`
    cannot be imported."""
    folder = tempfile.mkdtemp(prefix="no-pydevd-")
    for name in ("pydevd", "_pydevd_bundle", "_pydev_bundle"):
        with open(os.path.join(folder, name + ".py"), "w") as f:
            f.write(f"raise ModuleNotFoundError({name!r})\n")
    path = os.environ.get("PYTHONPATH", "")
    return {**os.environ, "PYTHONPATH": folder + (os.pathsep + path if path else "")}


def _compile_package() -> None:
    """Bytecode for Quillon's own Python modules, as an installed build has
    (the interpreter's library has its own): without it, with
    PYTHONDONTWRITEBYTECODE set, every run would compile them anew. A dev
    stage links its `lib` folder, which compileall does not follow."""
    spec = importlib.util.find_spec("quillon")
    if spec is None or not spec.submodule_search_locations:
        return
    for folder in spec.submodule_search_locations:
        compileall.compile_dir(folder, quiet=1)
        compileall.compile_dir(os.path.join(folder, "lib"), quiet=1)


def _project_folder() -> str:
    """A folder holding only the program: the runtime watches the working
    folder, so run from the repository it would watch the whole tree (build
    folder and tests included), which measures that tree, not start-up."""
    folder = tempfile.mkdtemp(prefix="hello-project-")
    shutil.copy(HELLO, folder)
    return folder


_compile_package()
_PROJECT = _project_folder()
_HIDDEN = _without_pydevd()
_pydevd_state = "installed" if importlib.util.find_spec("pydevd") is not None else "not installed"

# The part of a run's cost that the file watcher's library sets: watchdog's
# modules imported and an observer scheduled on the project folder and
# started, as the watcher does before the program runs, then stopped as the
# runtime does at exit (shown beside the run, as "watcher alone").
_WATCHDOG_ALONE = (
    "import watchdog.events, watchdog.observers\n"
    "o = watchdog.observers.Observer()\n"
    "o.daemon = True\n"
    "o.schedule(watchdog.events.FileSystemEventHandler(), '.', recursive=True)\n"
    "o.start()\n"
    "print('hello')\n"
    "o.stop()\n"
    "o.join(0.5)\n"
)

# The watcher alone plus the private instance of the standard logging
# package the runtime's log handlers must derive from: logging and
# logging.handlers loaded a second time under names of their own, with the
# modules the runtime defers left out as it leaves them ("watcher + logging").
_WATCHDOG_AND_LOGGING = (
    "import os, sys, types, importlib.util\n"
    "import watchdog.events, watchdog.observers\n"
    "LIB = os.path.join(os.path.dirname(os.__file__), 'logging')\n"
    "def private(name, file, stand_ins, **where):\n"
    "    spec = importlib.util.spec_from_file_location(name, os.path.join(LIB, file), **where)\n"
    "    module = importlib.util.module_from_spec(spec)\n"
    "    sys.modules[name] = module\n"
    "    saved = {n: sys.modules.get(n) for n in stand_ins}\n"
    "    sys.modules.update(stand_ins)\n"
    "    spec.loader.exec_module(module)\n"
    "    for n, old in saved.items():\n"
    "        if old is None: del sys.modules[n]\n"
    "        else: sys.modules[n] = old\n"
    "    return module\n"
    "stub = types.ModuleType\n"
    "logging = private('own_logging', '__init__.py', {'traceback': stub('traceback')},\n"
    "                  submodule_search_locations=[LIB])\n"
    "private('own_logging.handlers', 'handlers.py',\n"
    "        {'logging': logging, **{n: stub(n) for n in ('socket', 'pickle', 'queue', 'copy')}})\n"
    + _WATCHDOG_ALONE.split("\n", 1)[1]
)

CASES = []
for _label, _env in ((f"pydevd {_pydevd_state}", None), ("pydevd hidden", _HIDDEN)):
    CASES += [
        Case(f"import quillon.tarvine, quillon.fast ({_label})",
             quillon=[PY, "-c", "import quillon.tarvine, quillon.fast"],
             baseline=[PY, "-c", "pass"], repeat=20, env=_env),
        Case(f"start-up: run hello.py in its own folder ({_label})",
             quillon=[PY, "-m", "quillon", "run", "hello.py"],
             baseline=[PY, "hello.py"], peers={"watcher alone": [PY, "-c", _WATCHDOG_ALONE],
                    "watcher + logging": [PY, "-c", _WATCHDOG_AND_LOGGING]},
             versus="watcher alone", repeat=20, cwd=_PROJECT, env=_env),
        Case(f"start-up: run examples/hello.py from the repository root ({_label})",
             quillon=[PY, "-m", "quillon", "run", HELLO],
             baseline=[PY, HELLO], peers=_peers if _env is None else {}, repeat=20, cwd=ROOT, env=_env),
    ]
