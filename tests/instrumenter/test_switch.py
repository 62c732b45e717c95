"""Code is instrumented only while the Core's instrumentation switch is on
(the mock-debugger mode here), and each mode keeps its own code cache, so a
warm run gets the code of its own mode."""
from __future__ import annotations

import subprocess
import sys

from .conftest import _quillon_env

APP = """
import helper
def f():
    return 1
print(all("__frame_context__" in c.__code__.co_names for c in (f, helper.g)), f() + helper.g())
"""


def test_instrumented_only_with_the_switch_on_across_warm_runs(tmp_path, python_env):
    app = tmp_path / "app"
    app.mkdir()
    (app / "main.py").write_text(APP)
    (app / "helper.py").write_text("def g():\n    return 2\n")
    instrumenting = _quillon_env(python_env, tmp_path)
    plain = {**python_env, "HOME": instrumenting["HOME"]}

    def run(env):
        proc = subprocess.run([sys.executable, "-m", "quillon", "run", "main.py"], cwd=app, env=env,
                              capture_output=True, text=True, timeout=120)
        assert proc.returncode == 0, proc.stderr
        return proc.stdout

    outputs = [run(env) for env in (instrumenting, plain, instrumenting, plain)]
    assert outputs == ["True 3\n", "False 3\n", "True 3\n", "False 3\n"]
    cache = next((tmp_path / "home" / ".quillon" / "cache").iterdir())
    assert {p.name for p in cache.iterdir()} >= {"debug", "run", "sources"}
    assert any((cache / "debug").iterdir()) and any((cache / "run").iterdir())
