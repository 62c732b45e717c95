"""Under pytest, the runtime's loader in place of pytest's own import hook:
watched test files run through the pipeline, every file keeps pytest's
assertion messages."""
from __future__ import annotations

import re
import subprocess
import sys

from tests.loader.conftest import plain

CONFTEST = """
import builtins, sys


def pytest_configure(config):
    # Under the runtime, its loader takes the place of pytest's hook.
    if getattr(getattr(builtins, "__vd__", None), "__vd_core__", None) is None:
        return
    from _pytest.assertion import assertstate_key
    from quillon.fast.integrations.pytest_loader import PytestInstrumentingLoader
    state = config.stash[assertstate_key]
    ours = PytestInstrumentingLoader(config)
    ours._must_rewrite.update(state.hook._must_rewrite)
    sys.meta_path[sys.meta_path.index(state.hook)] = ours
    state.hook = ours
"""

TESTS = """
import builtins, sys


def test_arithmetic():
    assert (3 * 2) == 7


def test_dicts():
    assert {"a": 1, "b": [1, 2], "c": "same"} == {"a": 2, "b": [1, 3], "c": "same"}


def test_where_it_ran():
    core = getattr(getattr(builtins, "__vd__", None), "__vd_core__", None)
    known = core is not None and core.source_modules.get_module_by_name(__name__) is not None
    print("RAN", __name__, type(sys.modules[__name__].__loader__).__name__, known)
"""


# The runtime's own note once imports settle lands wherever the run stands
# by then (a loaded machine gets there mid-run).
SETTLED = re.compile(r"\nLoaded \d+ watched modules so far from paths:\n(?: - [^\n]*\n)*\n")


def normalised(text: str) -> str:
    return re.sub(r" in [0-9.]+s", " in Ns", SETTLED.sub("", plain(text)))


def test_assertion_messages_stay_pytest_s_in_watched_and_ignored_files(project, side_by_side):
    project.write("conftest.py", CONFTEST)
    project.write("test_watched.py", TESTS)
    project.write("ignored/test_ignored.py", TESTS)
    ignored = project.root / "ignored"
    py, ql = side_by_side("-m", "pytest", "-q", "-s", "-p", "no:cacheprovider", "test_watched.py",
                          "ignored/test_ignored.py", env={"QUILLONIGNORE": str(ignored),
                               # pytest lists differing dict items from a set.
                               "PYTHONHASHSEED": "0"})
    assert py.returncode == ql.returncode == 1, ql.stderr
    ran = [line for line in ql.stdout.splitlines() if "RAN" in line]
    assert [line[line.index("RAN"):] for line in ran] == [
        "RAN test_watched PytestInstrumentingLoader True",
        "RAN test_ignored PytestInstrumentingLoader False",
    ]
    assert normalised(ql.stdout).replace("PytestInstrumentingLoader True", "AssertionRewritingHook False") \
        .replace("PytestInstrumentingLoader False", "AssertionRewritingHook False") == normalised(py.stdout)
    assert "assert (3 * 2) == 7" in py.stdout and "Differing items:" in py.stdout


def test_the_loader_needs_pytest(python_env):
    done = subprocess.run([sys.executable, "-c", "import sys; sys.modules['_pytest'] = None\n"
                           "import quillon.fast.integrations.pytest_loader"],
                          env=python_env, capture_output=True, text=True)
    assert done.returncode == 1
    assert "ModuleNotFoundError" in done.stderr or "ImportError" in done.stderr
