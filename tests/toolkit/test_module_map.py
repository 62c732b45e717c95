"""The module map drives the module table, the name constants and import_all."""
from __future__ import annotations

import importlib
import re
import subprocess
import sys
from pathlib import Path

SRC = Path(__file__).resolve().parents[2] / "src"
ROW = re.compile(r'^QUILLON_MODULE\((\w+),\s*(\w+),\s*"([^"]+)",\s*"([^"]+)",\s*(\w+)\)', re.M)
STEP = re.compile(r'^QUILLON_IMPORT_ALL\((STEP|PENDING),\s*"([^"]+)",\s*"([^"]*)"\)', re.M)
MAP = (SRC / "modules.def").read_text()


def test_every_row_names_an_existing_source():
    rows = ROW.findall(MAP)
    assert rows
    missing = [name for _, _, name, source, _ in rows if not (SRC / source).is_file()]
    assert not missing


def test_no_two_headers_share_a_name():
    # An include names its folder, but a reader (and a debugger's file list)
    # goes by the file name.
    seen: dict[str, list[str]] = {}
    for header in SRC.rglob("*.hpp"):
        seen.setdefault(header.name, []).append(str(header.relative_to(SRC)))
    assert {name: paths for name, paths in seen.items() if len(paths) > 1} == {}


def test_import_all_loads_every_listed_module(python_env, tmp_path):
    done = subprocess.run([sys.executable, "-c", "import quillon.tarvine.import_all as a; print(len(a._pending_steps))"],
                          env=python_env, cwd=tmp_path, capture_output=True, text=True, timeout=60)
    assert done.returncode == 0, done.stderr
    assert int(done.stdout) == sum(kind == "PENDING" for kind, _, _ in STEP.findall(MAP))


def _exists(module, names):
    try:
        mod = importlib.import_module(module)
    except ModuleNotFoundError:
        return False
    for entry in filter(None, names.split(",")):
        name = entry.split("=")[0]
        if name and not hasattr(mod, name):
            return False
    return True


def test_pending_steps_are_still_to_come():
    # A pending step whose module and names exist now must become a STEP, so
    # that import_all fails when it breaks instead of skipping it.
    ready = [(m, n) for kind, m, n in STEP.findall(MAP) if kind == "PENDING" and _exists(m, n)]
    assert not ready, f"switch to STEP in src/modules.def: {ready}"


def test_own_modules_of_the_import_list_have_rows():
    rows = {name for _, _, name, _, _ in ROW.findall(MAP)}
    own = {m for kind, m, _ in STEP.findall(MAP) if kind == "STEP" and m.startswith(("quillon.tarvine", "quillon.fast"))}
    # The private copies of standard modules are made by their package.
    assert {m for m in own - rows if not m.startswith("quillon.tarvine.stdlib.")} == set()


def test_a_missing_import_fails_import_all(python_env, tmp_path):
    # A listed module that cannot be imported ends import_all's import with
    # that error (it is not skipped).
    code = ("import sys; sys.modules['quillon.tarvine.user_db'] = None\n"
            "import quillon.tarvine.import_all\n")
    done = subprocess.run([sys.executable, "-c", code], env=python_env, cwd=tmp_path, capture_output=True,
                          text=True, timeout=60)
    assert done.returncode == 1 and "quillon.tarvine.user_db" in done.stderr, done.stderr
