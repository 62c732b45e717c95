"""Real code under instrumentation: pure-Python modules of the standard
library, copied into a program's folder under their own names, imported as
instrumented modules and exercised by the interpreter's own regression tests.
Each must pass exactly as many tests as the plain copy does."""
from __future__ import annotations

import shutil
import sysconfig
from pathlib import Path

import pytest

STDLIB = Path(sysconfig.get_paths()["stdlib"])

# module (file or package of the library) -> regression tests that exercise it
CORPUS = {
    "json": "test.test_json",
    "textwrap": "test.test_textwrap",
    "difflib": "test.test_difflib",
    "fractions": "test.test_fractions",
    "statistics": "test.test_statistics",
    "shlex": "test.test_shlex",
    "calendar": "test.test_calendar",
    "argparse": "test.test_argparse",
    "dataclasses": "test.test_dataclasses",
    "enum": "test.test_enum",
    "ipaddress": "test.test_ipaddress",
    "graphlib": "test.test_graphlib",
    "string": "test.test_string",
    "pprint": "test.test_pprint",
    "contextlib": "test.test_contextlib",
    "configparser": "test.test_configparser",
    "tomllib": "test.test_tomllib",
    "base64": "test.test_base64",
    "fnmatch": "test.test_fnmatch",
    "copy": "test.test_copy",
    "colorsys": "test.test_colorsys",
    "html": "test.test_html",
    "datetime": "test.datetimetester",
    "ast": "test.test_ast",
    "traceback": "test.test_traceback",
    "doctest": "test.test_doctest",
    "typing": "test.test_typing",
    "functools": "test.test_functools",
    "random": "test.test_random",
    "heapq": "test.test_heapq",
    "uuid": "test.test_uuid",
    "optparse": "test.test_optparse",
    "csv": "test.test_csv",
    "gettext": "test.test_gettext",
    "plistlib": "test.test_plistlib",
    "getopt": "test.test_getopt",
}

MAIN = """
import sys, unittest
# The copies in this folder, not what the interpreter loaded at start-up.
for loaded in [m for m in sys.modules if m == {name!r} or m.startswith({name!r} + ".")]:
    del sys.modules[loaded]
import {name}
assert {name}.__file__.startswith(sys.path[0]), {name}.__file__
suite = unittest.defaultTestLoader.loadTestsFromName({tests!r})
result = unittest.TextTestRunner(stream=open("/dev/null", "w"), verbosity=0).run(suite)
print("ran", result.testsRun, "failed", len(result.failures), "errors", len(result.errors),
      "skipped", len(result.skipped), "unexpected successes", len(result.unexpectedSuccesses))
for test, trace in result.failures + result.errors:
    print(test, trace.strip().splitlines()[-1])
"""


# Each run may take the 600 s it is given (a library's whole suite, on a
# machine busy with the other tests), the default time-out of a test less.
@pytest.mark.timeout(1300)
@pytest.mark.parametrize("name", list(CORPUS))
def test_library_module_passes_its_own_tests_instrumented(run_both, tmp_path, name):
    folder = tmp_path / "app"
    folder.mkdir()
    source = STDLIB / name
    if source.is_dir():
        shutil.copytree(source, folder / name, ignore=shutil.ignore_patterns("__pycache__"))
    else:
        shutil.copy(STDLIB / f"{name}.py", folder / f"{name}.py")
    pair = run_both(MAIN.format(name=name, tests=CORPUS[name]), folder=folder, timeout=600)
    assert pair.plain.code == 0, pair.plain.stderr[-3000:]
    assert pair.plain.stdout.startswith("ran ")
    assert pair.instrumented.stdout == pair.plain.stdout, pair.instrumented.stderr[-3000:]
