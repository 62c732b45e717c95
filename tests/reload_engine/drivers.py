"""Runs a driver program of engine checks under `quillon run` and reads its
one-line JSON report."""
from __future__ import annotations

import json
import os
import subprocess
import sys
from pathlib import Path

from tests.settings.overrides import env_with

ROOT = Path(__file__).resolve().parents[2]


def run_driver(folder: Path, *, timeout: float, **settings) -> tuple:
    """Runs `folder/app.py` with the given runtime settings; answers the
    report and the program's output."""
    env = {k: v for k, v in os.environ.items() if not k.startswith("VD_")}
    env["PYTHONPATH"] = os.pathsep.join(p for p in (env.get("PYTHONPATH", ""), str(ROOT)) if p)
    env["PYTHONDONTWRITEBYTECODE"] = "1"
    # The drivers write their module's file to get new trees from the
    # loader: the watcher must not reload it while they check.
    env["VD_MERGE_EVENTS_PERIOD"] = "3600"
    if settings:
        env = env_with(env, folder / "preset", **settings)
    done = subprocess.run([sys.executable, "-m", "quillon", "run", "app.py"], cwd=folder, env=env,
                          capture_output=True, text=True, timeout=timeout)
    line = next((l for l in done.stdout.splitlines() if l.startswith("REPORT ")), None)
    assert line, done.stdout + done.stderr
    return json.loads(line[len("REPORT "):]), done.stdout
