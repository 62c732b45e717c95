"""What the start path loads before a program's first line, side by side with
python3: `quillon run` against python3 doing what the file watcher's library
forces (watchdog imported, an observer started on the folder), and the
extensions' import against a bare interpreter. A program that then imports
those modules itself gets the interpreter's own, working as under python3."""
from __future__ import annotations

import os
import subprocess
import sys

import pytest

from tests.cli.test_like_python3 import report_of

# Standard-library modules the runtime has no use for before a program
# starts (or at import of the extensions), each of which it once loaded there.
NAMED = [
    "typing", "pathlib", "urllib", "urllib.parse", "ipaddress", "inspect", "dataclasses", "logging",
    "logging.handlers", "logging.config", "ctypes", "threading", "enum", "functools", "collections",
    "warnings", "importlib.machinery", "types", "operator", "reprlib", "keyword", "re", "ast", "copy",
    "datetime", "_datetime", "json", "pickle", "uuid", "socket", "socketserver", "queue", "traceback",
    "tokenize", "textwrap", "string", "struct", "weakref", "shutil", "subprocess", "tempfile", "random",
    "hashlib", "glob", "fnmatch", "contextlib", "dis", "linecache", "platform", "sysconfig", "unittest",
    "unittest.mock", "asyncio", "concurrent.futures", "email", "http", "urllib.request", "zipfile",
    "argparse", "signal", "selectors", "locale", "importlib", "importlib.util", "importlib._abc", "runpy",
]

# `quillon` as its installed command starts it (no -m), and as `python -m`.
SCRIPT = "import sys; from quillon.__main__ import main; sys.argv[0] = 'quillon'; main()"

FIRST_LINE = "import sys; print('FIRST ' + ' '.join(sorted(sys.modules)), flush=True)\n" \
    "print('MAPS ' + ' '.join(sorted({l.split()[-1] for l in open('/proc/self/maps') if '.so' in l})), flush=True)\n"

# After its first line the program uses each named module itself; what it
# prints is compared with python3's.
USES = """
import json as _json
import ctypes, dataclasses, datetime, enum, functools, inspect, ipaddress, logging, logging.handlers
import pathlib, pickle, threading, typing, urllib.parse, uuid, warnings, collections

@dataclasses.dataclass
class Point:
    x: int
    y: "typing.List[int]" = dataclasses.field(default_factory=list)

def area(w: int, h: int = 2) -> int:
    return w * h

Colour = enum.Enum("Colour", "RED GREEN")
logging.basicConfig(level=logging.INFO, format="%(levelname)s %(name)s %(message)s", stream=sys.stdout)
logging.getLogger("app").info("logged")
with warnings.catch_warnings(record=True) as caught:
    warnings.simplefilter("always")
    warnings.warn("careful")
print("REPORT " + _json.dumps({
    "files": {n: sys.modules[n].__file__ for n in ("ctypes", "dataclasses", "datetime", "enum", "functools",
              "inspect", "ipaddress", "logging", "logging.handlers", "pathlib", "pickle", "threading", "typing",
              "urllib.parse", "uuid", "warnings", "collections", "json")},
    "point": repr(Point(1)), "fields": [f.name for f in dataclasses.fields(Point)],
    "hints": str(typing.get_type_hints(area)), "signature": str(inspect.signature(area)),
    "colour": [Colour.RED.value, str(Colour.GREEN)],
    "root": [logging.getLogger().level, len(logging.getLogger().handlers), logging.getLevelName(20)],
    "handlers": logging.handlers.RotatingFileHandler.__module__,
    "path": [pathlib.Path("a/b.py").suffix, pathlib.Path.cwd() == pathlib.Path(".").resolve()],
    "url": urllib.parse.urlsplit("http://h/p?q=1").query,
    "ip": ipaddress.ip_address("127.0.0.1").is_loopback,
    "int": ctypes.sizeof(ctypes.c_int), "main": threading.current_thread() is threading.main_thread(),
    "partial": functools.partial(area, 3)(), "counter": collections.Counter("aab").most_common(1),
    "pickle": pickle.loads(pickle.dumps({"a": (1, 2)})), "uuid": len(str(uuid.uuid4())),
    "date": datetime.date(2024, 2, 29).isoformat(), "warned": [str(w.message) for w in caught],
}))
"""

# The floor: the part of a run that the watcher's library sets, done by
# python3 as the runtime's watcher does it before the program.
FLOOR = """
import watchdog.events, watchdog.observers
observer = watchdog.observers.Observer()
observer.daemon = True
observer.schedule(watchdog.events.FileSystemEventHandler(), ".", recursive=True)
observer.start()
""" + FIRST_LINE + "observer.stop()\n"


def _run(project, *words):
    from tests.conftest import _child_env

    return subprocess.run([sys.executable, *words], cwd=project.root, env=_child_env(project.env),
                          stdin=subprocess.DEVNULL, capture_output=True, text=True, timeout=60)


def _first_line(done, tag="FIRST"):
    line = next((l for l in done.stdout.splitlines() if l.startswith(tag + " ")), None)
    assert line, done.stdout + done.stderr
    return set(line.split()[1:])


def _shared_objects_beyond(floor, quillon):
    """The shared objects mapped under `quillon` and not under `floor`,
    but the runtime's own extensions and the interpreter's own modules."""
    import importlib.util
    import sysconfig

    own = {os.path.realpath(p) for p in importlib.util.find_spec("quillon").submodule_search_locations}
    own.add(os.path.realpath(sysconfig.get_config_var("DESTSHARED")))
    return {p for p in _first_line(quillon, "MAPS") - _first_line(floor, "MAPS")
            if os.path.dirname(os.path.realpath(p)) not in own}


@pytest.mark.parametrize("floor_words, quillon_words", [
    (["floor.py"], ["-c", SCRIPT]),
    # The interpreter's own -m machinery counts on both sides.
    (["-m", "floor"], ["-m", "quillon"]),
], ids=["command", "dash-m"])
def test_the_start_path_loads_no_module_that_the_watcher_s_library_does_not(project, floor_words, quillon_words):
    project.write("app.py", FIRST_LINE + USES)
    project.write("floor.py", FLOOR)
    floor = _run(project, *floor_words)
    quillon = _run(project, *quillon_words, "run", "app.py")
    python = _run(project, "app.py")
    assert floor.returncode == quillon.returncode == python.returncode == 0, \
        floor.stderr + quillon.stderr + python.stderr
    named = set(NAMED)
    assert named & _first_line(quillon) - _first_line(floor) == set()
    # Nor does it map a shared library python3 does not (the C++ runtime is
    # the extensions' own).
    assert _shared_objects_beyond(floor, quillon) == set()
    # The named modules the program then imports are the interpreter's own
    # files and work as under python3.
    assert report_of(quillon) == report_of(python)
    assert [l for l in quillon.stdout.splitlines() if not l.startswith(("FIRST ", "MAPS "))] == \
        [l for l in python.stdout.splitlines() if not l.startswith(("FIRST ", "MAPS "))]


def test_importing_the_extensions_loads_no_module_that_a_bare_interpreter_does_not(project):
    show = "import sys; print('FIRST ' + ' '.join(sorted(sys.modules)))"
    bare = _run(project, "-c", show)
    loaded = _run(project, "-c", "import quillon.tarvine, quillon.fast; " + show)
    assert bare.returncode == loaded.returncode == 0, bare.stderr + loaded.stderr
    assert set(NAMED) & _first_line(loaded) - _first_line(bare) == set()


def test_the_package_s_command_line_names_are_the_command_line_module_s(project):
    """The package's top level gives the command-line module's names, made
    when first read, so importing the package alone does not build it."""
    code = ("import sys, quillon.tarvine as t; print('cli' in dir(t)); names = list(t.__all__); "
            "from quillon.tarvine import *; import quillon.tarvine.cli as c; "
            "print(names == c.__all__, all(getattr(t, n) is getattr(c, n) for n in names), start is c.start)")
    done = _run(project, "-c", code)
    assert done.returncode == 0, done.stderr
    assert done.stdout.split() == ["False", "True", "True", "True"]


# The reload engine's modules that only a reload needs: its kinds beyond the
# module's own, their registry, and the update of a changed module.
ENGINE_KINDS = ["quillon.tarvine.reload_engine.member_objects", "quillon.tarvine.reload_engine.class_objects",
                "quillon.tarvine.reload_engine.dataclass_support", "quillon.tarvine.reload_engine.object_kinds",
                "quillon.tarvine.reload_engine.update"]

SHOP = """
import dataclasses


@dataclasses.dataclass
class Point:
    x: int
    y: int = {y}


class Shop:
    def price(self, n):
        return n * {rate}


def total(n):
    return Shop().price(n) + Point(n).y


KEPT = Shop()
"""


def test_the_engine_s_kinds_load_on_the_first_save_not_at_start(project, tmp_path):
    """A program's first line finds none of the engine's kind modules loaded;
    the first save loads them, and the save then reloads a class, a method
    and a dataclass as a fresh python3 run of the new text answers."""
    from tests.patcher.live import Live, fresh_values

    first = "import sys as _sys; ENGINE_AT_START = sorted(n for n in _sys.modules if n in %r)\n" % ENGINE_KINDS
    live = Live(project, tmp_path).start({"shop.py": SHOP.format(y=2, rate=3)}, first_line=first)
    asks = ["total(4)", "KEPT.price(2)", "repr(Point(1))", "[f.name for f in dataclasses.fields(Point)]",
            "Point.__init__.__defaults__"]
    loaded = "sorted(n for n in sys.modules if n in %r)" % ENGINE_KINDS
    try:
        assert live.ask("__main__", "ENGINE_AT_START") == "[]"
        assert [live.ask("shop", a) for a in asks] == fresh_values([(SHOP.format(y=2, rate=3), a) for a in asks],
                                                                   tmp_path)
        live.save_and_wait("shop.py", SHOP.format(y=5, rate=7))
        assert [live.ask("shop", a) for a in asks] == fresh_values([(SHOP.format(y=5, rate=7), a) for a in asks],
                                                                   tmp_path)
        assert live.ask("__main__", loaded) == repr(sorted(ENGINE_KINDS))
    finally:
        live.stop()
