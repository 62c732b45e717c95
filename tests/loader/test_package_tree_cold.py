"""A package whose modules the main script imports one after another, while
the package itself is loaded: each module adds itself to the package's
tree, and that tree is written to its cache file a few times in all, not
once per module. The warm run finds every module in the package's tree, and
a run killed half-way leaves a cache the next run reads."""
from __future__ import annotations

import math
import signal

import pytest

from tests.loader.conftest import plain

MODULES = 40

# The package's cache file, sampled after each import statement and at the
# exit (after the runtime's own end of the main module): a write replaces
# the file, so each write leaves a stamp of its own.
PROBE = """
import atexit as _atexit, builtins as _b, glob as _glob, hashlib as _hashlib, os as _os
_core = getattr(getattr(_b, "__vd__", None), "__vd_core__", None)
_stamps = []

def _stamp():
    if _core is None:
        return
    import pkg as _pkg
    _key = _hashlib.md5(_os.path.abspath(_pkg.__file__).encode()).hexdigest()
    for _file in _glob.glob(_os.path.join(_os.environ["HOME"], ".quillon", "cache", "*", "sources", _key + ".pkl")):
        _st = _os.stat(_file)
        if (_st.st_ino, _st.st_mtime_ns) not in _stamps:
            _stamps.append((_st.st_ino, _st.st_mtime_ns))

def _report():
    _stamp()
    if _core is None:
        return
    _tree = _core.source_modules.get_module_by_name("pkg")
    print("PACKAGE", bool(_tree.from_cache), len(_stamps), " ".join(sorted(c.name for c in _tree.children.values())))

_atexit.register(_report)
"""


def program(kill_after: int | None = None) -> str:
    lines = [PROBE, "import pkg\n_stamp()\n"]
    for i in range(MODULES):
        lines.append(f"from pkg import m{i:02d}\n_stamp()\n")
        if i == kill_after:
            lines.append("if _core is not None:\n    _os.kill(_os.getpid(), %d)\n" % signal.SIGKILL)
    lines.append("print(sum(getattr(pkg, 'm%02d' % i).VALUE for i in range(" + str(MODULES) + ")))\n")
    return "".join(lines)


def package(text: str):
    line = next((l for l in plain(text).splitlines() if l.startswith("PACKAGE ")), None)
    assert line, text
    words = line.split()
    return words[1] == "True", int(words[2]), words[3:]


@pytest.fixture
def packaged(project):
    project.write("pkg/__init__.py", "")
    for i in range(MODULES):
        project.write(f"pkg/m{i:02d}.py", f"def f():\n    return {i}\n\nVALUE = f()\n")
    return project


ALL = [f"m{i:02d}" for i in range(MODULES)]


def test_a_package_tree_is_written_a_few_times_and_the_warm_run_finds_every_module(packaged, side_by_side):
    packaged.write("app.py", program())
    py, cold = side_by_side("app.py")
    assert py.returncode == cold.returncode == 0, cold.stderr
    assert plain(cold.stdout).splitlines()[0] == py.stdout.strip()
    from_cache, writes, children = package(cold.stdout)
    assert (from_cache, children) == (False, ALL)
    # The package's own store, then one write each time its additions
    # doubled, then the one at the main module's end.
    assert writes <= math.ceil(math.log2(MODULES)) + 2, writes
    py, warm = side_by_side("app.py")
    assert warm.returncode == 0, warm.stderr
    assert plain(warm.stdout).splitlines()[0] == py.stdout.strip()
    assert package(warm.stdout) == (True, 1, ALL)


def test_a_run_killed_half_way_leaves_a_cache_the_next_run_reads(packaged, side_by_side):
    packaged.write("app.py", program(kill_after=MODULES // 2))
    py, killed = side_by_side("app.py")
    assert killed.returncode == -signal.SIGKILL, killed.stderr
    packaged.write("app.py", program())
    py, after = side_by_side("app.py")
    assert py.returncode == after.returncode == 0, after.stderr
    assert plain(after.stdout).splitlines()[0] == py.stdout.strip()
    assert "Couldn't load" not in after.stderr
    # Written last when its additions doubled: at least half of the modules
    # imported before the kill are in the tree the next run reads, and the
    # modules imported only by the next run are added to it.
    from_cache, _, children = package(after.stdout)
    assert from_cache
    before_kill = ALL[: MODULES // 2 + 1]
    assert len([c for c in children if c in before_kill]) * 2 >= len(before_kill), children
    assert ALL[MODULES // 2 + 1:] == [c for c in children if c not in before_kill]
