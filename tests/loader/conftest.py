"""Programs run under `python3` and `quillon run` side by side, with a home
folder of their own so that the runtime's cache starts empty and stays
between the runs of one test."""
from __future__ import annotations

import json
import re

import pytest

from tests.cli.test_like_python3 import both

ANSI = re.compile(r"\x1b\[[0-9;?]*[A-Za-z]")

# Appended to a program: what the runtime's registry knows of each module
# (under python3 there is no runtime and nothing is printed).
REGISTRY_REPORT = """
import builtins as _b, json as _j
_core = getattr(getattr(_b, "__vd__", None), "__vd_core__", None)
if _core is not None:
    _known = {}
    for _name, _path in _core.source_modules.paths_by_name.items():
        _tree = _core.source_modules.get_module_by_name(str(_name))
        _known[str(_name)] = None if _tree is None else bool(_tree.from_cache)
    print("REGISTRY " + _j.dumps(_known, sort_keys=True))
"""


def plain(text: str) -> str:
    return ANSI.sub("", text)


def registry_of(done) -> dict:
    """Module name -> whether its tree came from the cache, as the program saw it."""
    line = next((l for l in done.stdout.splitlines() if l.startswith("REGISTRY ")), None)
    assert line, done.stdout + done.stderr
    return json.loads(line[len("REGISTRY "):])


def without_registry(text: str) -> str:
    return "".join(l for l in text.splitlines(True) if not l.startswith("REGISTRY "))


@pytest.fixture
def side_by_side(project, tmp_path):
    """Runs `words` under python3 and quillon run; the runtime's home (and so
    its cache) is the test's own."""
    home = tmp_path / "home"
    home.mkdir()

    def run(*words, env=None, **kwargs):
        return both(project, list(words), env={"HOME": str(home), **(env or {})}, **kwargs)

    run.home = home
    return run
