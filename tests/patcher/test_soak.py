"""Many saves of one module over the whole road from the Core's entry keep
live objects per type, memory, threads and open files flat."""
from __future__ import annotations

import json
import os
import subprocess
import sys
from pathlib import Path

ROOT = Path(__file__).resolve().parents[2]


def soak(folder: Path, saves: int, app: str = "soak_app.py", **settings) -> dict:
    (folder / "soaked.py").write_text("X = 0\n")
    (folder / "app.py").write_text((Path(__file__).parent / app).read_text())
    env = {k: v for k, v in os.environ.items() if not k.startswith("VD_")}
    env["PYTHONPATH"] = os.pathsep.join(p for p in (env.get("PYTHONPATH", ""), str(ROOT)) if p)
    env["PYTHONDONTWRITEBYTECODE"] = "1"
    env["SOAK_SAVES"] = str(saves)
    env.update({f"SOAK_{k.upper()}": str(v) for k, v in settings.items()})
    done = subprocess.run([sys.executable, "-m", "quillon", "run", "app.py"], cwd=folder, env=env,
                          capture_output=True, text=True, timeout=1800)
    line = next((l for l in done.stdout.splitlines() if l.startswith("REPORT ")), None)
    assert line, done.stdout[-3000:] + done.stderr[-3000:]
    return json.loads(line[len("REPORT "):])


def test_repeated_saves_leave_nothing_behind(tmp_path):
    report = soak(tmp_path, 150)
    assert report["saves"] >= 140
    grown = report["grown"]
    assert sum(grown.values()) <= 20, grown
    assert report["blocks"] <= 400, report
    before, after = report["before"], report["after"]
    assert after["threads"] == before["threads"] and after["fds"] == before["fds"], report
    assert after["rss_kb"] - before["rss_kb"] < 8 * 1024, report
