"""Settings overrides for child processes (`quillon run ...` under test).

The runtime reads no environment variable for its settings. A child gets
test settings from a `sitecustomize` that registers them, before the runtime
is imported, as the module `quillon_test_settings`; the settings module
applies them through its `override()` when it loads.
"""
from __future__ import annotations

import json
import os
from pathlib import Path
from typing import Any, Dict


def preset_dir(folder: Path, **values: Any) -> Path:
    """Writes the sitecustomize into `folder` and returns it (for PYTHONPATH).
    Values must be JSON-serialisable; paths are given as texts."""
    folder.mkdir(parents=True, exist_ok=True)
    (folder / "sitecustomize.py").write_text(
        "import json, sys, types\n"
        "preset = types.ModuleType('quillon_test_settings')\n"
        f"preset.OVERRIDES = json.loads({json.dumps(json.dumps(values))})\n"
        "sys.modules['quillon_test_settings'] = preset\n")
    return folder


def env_with(env: Dict[str, str], folder: Path, **values: Any) -> Dict[str, str]:
    """A copy of `env` whose children start with these settings."""
    out = dict(env)
    site = str(preset_dir(folder, **values))
    out["PYTHONPATH"] = os.pathsep.join(p for p in (site, out.get("PYTHONPATH", "")) if p)
    return out


def apply_to(project, **values: Any) -> None:
    """Makes every later run of the `project` fixture start with these settings."""
    base = {"PYTHONPATH": project.env.get("PYTHONPATH", os.environ.get("PYTHONPATH", ""))}
    project.env.update(env_with(base, project.root.parent / "quillon_preset", **values))
