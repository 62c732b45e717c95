"""Patches of the installed pydevd, each in a fresh interpreter."""
from __future__ import annotations

import json
import textwrap

import pytest

from tests.debugger.conftest import require

pytestmark = pytest.mark.debugger
require("pydevd", module_level=True)

BLOCK_DEBUGGER = """
import sys
class _Block:
    def find_spec(self, name, path=None, target=None):
        if name.split(".")[0] in ("pydevd", "_pydev_bundle", "_pydevd_bundle", "debugpy"):
            raise ModuleNotFoundError(name)
sys.meta_path.insert(0, _Block())
"""


def run_json(child, *parts, **kw):
    code = "\n".join(textwrap.dedent(p) for p in parts)
    done = child(code + "\nprint(json.dumps(result))", **kw)
    assert done.returncode == 0, done.stderr
    return json.loads(done.stdout.strip().splitlines()[-1]), done


@pytest.mark.parametrize("loaded_first", [True, False])
def test_the_debugger_is_patched_when_loaded_and_never_loaded_by_the_runtime(child, loaded_first):
    """Already loaded (the IDE started it): patched at once. Not loaded: the
    runtime leaves it alone, and patches it when the program imports it."""
    result, done = run_json(child, """
        import json, os, sys
        LOADED_FIRST = %r
        if LOADED_FIRST:
            import pydevd
        from quillon.tarvine import cli
        cli.patch_debugger()
        untouched = ["pydevd" in sys.modules, os.environ.get("PYDEVD_USE_CYTHON")]
        import pydevd, _pydev_bundle.pydev_monkey as monkey
        import _pydevd_bundle.pydevd_trace_dispatch_regular as regular
        from _pydevd_bundle import pydevd_trace_dispatch
        result = {
            "before_import": untouched,
            "aliased": sys.modules["pydevd_vd"] is sys.modules["pydevd"],
            "cython_env": os.environ.get("PYDEVD_USE_CYTHON"),
            "log_error_once": monkey.log_error_once("anything"),
            "wrapped_1": pydevd.PyDB.set_trace_for_frame_and_parents.__name__,
            "wrapped_2": regular.fix_top_level_trace_and_get_trace_func.__name__,
            "own_loader": type(pydevd.__loader__).__name__,
            "watching": [type(f).__name__ for f in sys.meta_path if "Debugger" in type(f).__name__],
        }
        if not LOADED_FIRST:
            # Read the same way on both builds: the pure-Python tracer is in
            # use, and no compiled module of the debugger is loaded.
            result["cython_used"] = [pydevd_trace_dispatch.trace_dispatch.__module__,
                                     sorted(m for m in sys.modules if "cython" in m.lower())]
    """ % loaded_first)
    expected = {
        "before_import": [True, "NO"] if loaded_first else [False, None],
        "aliased": True, "cython_env": "NO",
        "log_error_once": None, "wrapped_1": "set_trace_for_frame_and_parents",
        "wrapped_2": "fix_top_level_trace_and_get_trace_func", "own_loader": "SourceFileLoader",
        "watching": [],
    }
    if not loaded_first:
        # Told before its modules ran, the debugger uses no compiled modules.
        expected["cython_used"] = ["_pydevd_bundle.pydevd_trace_dispatch_regular", []]
    assert result == expected


def test_no_debugger_changes_nothing(child):
    result, _ = run_json(child, BLOCK_DEBUGGER, """
        import json, os
        from quillon.tarvine import cli
        env, path, modules = dict(os.environ), list(sys.path), set(sys.modules)
        cli.patch_debugger()
        result = [dict(os.environ) == env, sys.path == path,
                  sorted(m for m in set(sys.modules) - modules if "pydev" in m)]
    """)
    assert result == [True, True, []]


def test_alias_replaces_pydevd_first(child):
    result, _ = run_json(child, """
        import json, sys
        import pydevd
        real = sys.modules["pydevd"]
        sys.modules["pydevd"] = object()       # a stale entry
        sys.modules["pydevd_vd"] = real
        from quillon.tarvine import cli
        cli.patch_debugger()
        result = [sys.modules["pydevd"] is real, sys.modules["pydevd_vd"] is real,
                  real.PyDB.set_trace_for_frame_and_parents.__name__]
    """)
    assert result == [True, True, "set_trace_for_frame_and_parents"]


WRAPPERS = """
    import json, sys
    import pydevd
    import _pydevd_bundle.pydevd_trace_dispatch_regular as regular
    from quillon.tarvine import cli
    calls = []
    def set_trace(self, *args, **kwargs):
        calls.append(["set_trace", type(self).__name__, list(args), kwargs])
        if args and isinstance(args[0], BaseException):
            raise args[0]
        return "dropped"
    def fix(*args, **kwargs):
        calls.append(["fix", list(args), kwargs])
        if args and isinstance(args[0], BaseException):
            raise args[0]
        return ("trace", "func")
    pydevd.PyDB.set_trace_for_frame_and_parents = set_trace
    regular.fix_top_level_trace_and_get_trace_func = fix
    for _ in range(TIMES):
        cli.patch_pydevd_tracing()
    from quillon.tarvine import log_manager
    private_logging = sys.modules["quillon.tarvine.stdlib.logging"]
    class Capture(private_logging.Handler):
        messages = []
        def emit(self, record):
            self.messages.append(record.getMessage())
    log_manager.log_manager.py_logger.addHandler(Capture())
    class Db:
        method = pydevd.PyDB.__dict__["set_trace_for_frame_and_parents"]
    fix_now = regular.fix_top_level_trace_and_get_trace_func
    def outcome(f, *args, **kwargs):
        try:
            return ["returned", f(*args, **kwargs)]
        except BaseException as e:
            return ["raised", type(e).__name__]
    result = {
        "bound": outcome(Db().method, 1, frame=2),
        "runtime_1": outcome(Db().method, RuntimeError("x")),
        "runtime_1_again": outcome(Db().method, RuntimeError("y")),
        "other_1": outcome(Db().method, ValueError("x")),
        "interrupt_1": outcome(Db().method, KeyboardInterrupt()),
        "passed": outcome(fix_now, "db", frame=3),
        "runtime_2": outcome(fix_now, RuntimeError("x")),
        "runtime_2_again": outcome(fix_now, RuntimeError("y")),
        "other_2": outcome(fix_now, ValueError("x")),
        "calls": calls[:1],
        "logged": [m for m in Capture.messages if "absorbed" in m],
    }
"""


@pytest.mark.parametrize("times", [1, 2])
def test_tracing_wrappers_absorb_runtime_errors_only(child, times):
    result, done = run_json(child, WRAPPERS.replace("TIMES", str(times)))
    assert result["bound"] == ["returned", None]
    assert result["runtime_1"] == result["runtime_1_again"] == ["returned", None]
    assert result["other_1"] == ["raised", "ValueError"]
    assert result["interrupt_1"] == ["raised", "KeyboardInterrupt"]
    assert result["passed"] == ["returned", ["trace", "func"]]
    assert result["runtime_2"] == result["runtime_2_again"] == ["returned", [None, None]]
    assert result["other_2"] == ["raised", "ValueError"]
    # The instance and every argument reach the kept function unchanged.
    assert result["calls"][0] == ["set_trace", "Db", [1], {"frame": 2}]
    # Absorbed, but not silently: one record per wrapped entry point.
    assert len(result["logged"]) == 2, result["logged"]
    assert "set_trace_for_frame_and_parents: x" in result["logged"][0]
    assert "fix_top_level_trace_and_get_trace_func: x" in result["logged"][1]


def test_vendored_pydevd_of_debugpy_goes_first(child, tmp_path):
    vendored = tmp_path / "site" / "debugpy" / "_vendored"
    (vendored / "pydevd").mkdir(parents=True)
    (vendored.parent / "__init__.py").write_text("")
    (vendored / "__init__.py").write_text("")
    result, _ = run_json(child, f"""
        import json, sys
        sys.path.insert(0, {str(tmp_path / "site")!r})
        import debugpy
        from quillon.tarvine import cli
        cli.patch_debugger()
        first = sys.path[0]
        cli.patch_debugger()
        result = [first, sys.path[:2].count(first)]
    """)
    assert result == [str(vendored / "pydevd"), 2]


def test_current_folder_cannot_stand_in_for_the_debugger(child, tmp_path):
    """`quillon help` in a folder holding a pydevd.py does not run it, and
    the folder still comes first on the search path afterwards."""
    (tmp_path / "pydevd.py").write_text('open("hijacked", "w").close()\n')
    done = child("""
        import sys
        sys.argv = ["quillon", "help"]
        from quillon.tarvine import start
        start(sys.argv)
        import os
        assert sys.path[0] == os.getcwd(), sys.path[:3]
    """, cwd=tmp_path, env={"PYTHONSAFEPATH": "1"})
    assert done.returncode == 0, done.stderr
    assert not (tmp_path / "hijacked").exists()
