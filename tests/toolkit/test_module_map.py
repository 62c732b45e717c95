"""The module map drives the module table, the name constants and import_all."""
from __future__ import annotations

import importlib
import re
import subprocess
import sys
from pathlib import Path

import pytest

SRC = Path(__file__).resolve().parents[2] / "src"
ROW = re.compile(r'^QUILLON_MODULE\((\w+),\s*(\w+),\s*"([^"]+)",\s*"([^"]+)",\s*(\w+)\)', re.M)
STEP = re.compile(r'^QUILLON_IMPORT_ALL\((STEP|PENDING),\s*"([^"]+)",\s*"([^"]*)"\)', re.M)
MAP = (SRC / "modules.def").read_text()
# A row with what follows it on its line: the stated reason, if any.
ROW_LINE = re.compile(r'^QUILLON_MODULE\((\w+),\s*(\w+),\s*"([^"]+)",\s*"([^"]+)",\s*(\w+)\)[ \t]*(?://(.*))?$', re.M)


def _parts(name: str) -> list[str]:
    # Below "quillon"; a dunder part is spelled without its underscores
    # (C++ reserves names with a double underscore).
    return [p[2:-2] if p.startswith("__") and p.endswith("__") and len(p) > 4 else p for p in name.split(".")[1:]]


def expected_source(name: str, kind: str) -> str:
    parts = _parts(name)
    if kind in ("ROOT", "PACKAGE"):
        return "/".join(parts + ["package_py.cpp"])
    return "/".join(parts[:-1] + [parts[-1] + "_py.cpp"])


def expected_ident(name: str, kind: str) -> str:
    return "root" if kind == "ROOT" else "_".join(_parts(name)[1:])


def model_header(name: str, kind: str) -> Path:
    parts = _parts(name)
    if kind in ("ROOT", "PACKAGE"):
        return SRC.joinpath(*parts, "package.hpp")
    return SRC.joinpath(*parts[:-1], parts[-1] + ".hpp")


def ident_fault(deliverable: str, ident: str, name: str, kind: str) -> str | None:
    parts = _parts(name)
    if name.split(".")[0] != "quillon" or not parts or parts[0] != deliverable:
        return f"{name} is not under quillon.{deliverable}"
    if (kind == "ROOT") != (len(parts) == 1):
        return f"{name}: ROOT is the extension module itself, and only it"
    if ident != expected_ident(name, kind):
        return f"ident {ident} should be {expected_ident(name, kind)}"
    return None


def file_fault(name: str, source: str, kind: str, src: Path = SRC) -> str | None:
    """Why the row's file (or its model's namespace) does not follow from its name."""
    if source != expected_source(name, kind):
        return f"source {source} should be {expected_source(name, kind)}"
    header = src / model_header(name, kind).relative_to(SRC)
    namespace = "quillon::" + "::".join(_parts(name))
    if header.is_file() and not re.search(rf"\bnamespace\s+{re.escape(namespace)}\b", header.read_text()):
        return f"{header.relative_to(src)} does not open namespace {namespace}"
    return None


def map_faults(text: str, src: Path = SRC) -> dict[str, str]:
    faults = {}
    for deliverable, ident, name, source, kind, reason in ROW_LINE.findall(text):
        fault = ident_fault(deliverable, ident, name, kind)
        if fault is None and not (reason or "").strip():
            fault = file_fault(name, source, kind, src)
            fault = fault and fault + ", or the row says why at its end"
        if fault is None and not (src / source).is_file():
            fault = f"no file {source}"
        if fault:
            faults[name] = fault
    return faults


def test_every_row_names_an_existing_source():
    rows = ROW.findall(MAP)
    assert rows
    missing = [name for _, _, name, source, _ in rows if not (SRC / source).is_file()]
    assert not missing


def test_every_row_follows_the_naming_rule():
    # From a row's dotted name follow its face, its model's namespace and its
    # ident; a file that cannot follow says why at the end of its row, an
    # ident always follows.
    assert ROW_LINE.findall(MAP) and len(ROW_LINE.findall(MAP)) == len(ROW.findall(MAP))
    assert map_faults(MAP) == {}


@pytest.mark.parametrize("row, fault", [
    ('QUILLON_MODULE(tarvine, a_b, "quillon.tarvine.a.b", "tarvine/a/b_py.cpp", MODULE)', None),
    ('QUILLON_MODULE(tarvine, a_b, "quillon.tarvine.a.b", "tarvine/a/b/b_py.cpp", MODULE)', "should be tarvine/a/b_py.cpp"),
    ('QUILLON_MODULE(tarvine, a_b, "quillon.tarvine.a.b", "tarvine/a/b/b_py.cpp", MODULE) //', "should be tarvine/a/b_py.cpp"),
    ('QUILLON_MODULE(tarvine, a_b, "quillon.tarvine.a.b", "tarvine/a/b/b_py.cpp", MODULE) // a is taken', None),
    ('QUILLON_MODULE(tarvine, b, "quillon.tarvine.a.b", "tarvine/a/b_py.cpp", MODULE) // short', "ident b should be a_b"),
    ('QUILLON_MODULE(tarvine, a, "quillon.tarvine.a", "tarvine/a/package_py.cpp", PACKAGE)', None),
    ('QUILLON_MODULE(tarvine, a, "quillon.tarvine.a", "tarvine/a_py.cpp", PACKAGE)', "should be tarvine/a/package_py.cpp"),
    ('QUILLON_MODULE(tarvine, root, "quillon.tarvine", "tarvine/package_py.cpp", ROOT)', None),
    ('QUILLON_MODULE(tarvine, a, "quillon.tarvine.a", "tarvine/a/package_py.cpp", ROOT)', "ROOT is the extension"),
    ('QUILLON_MODULE(fast, a, "quillon.tarvine.a", "tarvine/a_py.cpp", MODULE)', "not under quillon.fast"),
    ('QUILLON_MODULE(tarvine, v, "quillon.tarvine.__v__", "tarvine/v_py.cpp", MODULE)', None),
    ('QUILLON_MODULE(tarvine, a_b, "quillon.tarvine.a.b", "tarvine/a/b_py.cpp", MODULE)', "does not open namespace quillon::tarvine::a::b"),
    ('QUILLON_MODULE(tarvine, a_c, "quillon.tarvine.a.c", "tarvine/a/c_py.cpp", MODULE)', "no file tarvine/a/c_py.cpp"),
])
def test_the_naming_rule_catches_a_row(tmp_path, row, fault):
    # A little tree: a/b_py.cpp and v_py.cpp, a/package_py.cpp and the root;
    # the model a/b.hpp opens the wrong namespace only for the row that checks it.
    for face in ("tarvine/a/b_py.cpp", "tarvine/a/b/b_py.cpp", "tarvine/v_py.cpp", "tarvine/a_py.cpp",
                 "tarvine/a/package_py.cpp", "tarvine/package_py.cpp"):
        (tmp_path / face).parent.mkdir(parents=True, exist_ok=True)
        (tmp_path / face).write_text("")
    wrong = fault and "namespace" in fault
    (tmp_path / "tarvine/a/b.hpp").write_text("namespace quillon::tarvine::a {}" if wrong else
                                               "namespace quillon::tarvine::a::b {}")
    found = map_faults(row + "\n", tmp_path)
    if fault is None:
        assert found == {}
    else:
        assert len(found) == 1 and fault in next(iter(found.values())), found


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
