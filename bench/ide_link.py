"""What the IDE link adds to a save: from the write of a save to the new
code callable (a one-function edit of a 1,000-line module, the program
itself writing and then calling), run by `quillon run` without an IDE and
with a connected fake plugin (tests/ide/plugin.py) that reads every line,
side by side in one run; then, inside the connected program, the time of
the events one save sends (ClearErrors and ModuleUpdate) written to the
plugin.

    python3 bench/ide_link.py [repeats] [lines]
"""
from __future__ import annotations

import os
import statistics
import sys
import tempfile
from pathlib import Path

ROOT = Path(__file__).resolve().parent.parent
sys.path.insert(0, str(ROOT))
sys.path.insert(0, str(Path(__file__).resolve().parent))
from reload_road import run  # noqa: E402
from save_wait import QUILLON_APP, prepare  # noqa: E402

from tests.ide.plugin import FakePlugin  # noqa: E402

EVENTS = r'''
import builtins
from quillon.tarvine.ide import ClearErrors, ModuleUpdate
ide = builtins.__vd__.__vd_core__.ide
events = []
for i in range(200):
    t0 = time.perf_counter()
    ide.send_event(ClearErrors(path))
    ide.send_event(ModuleUpdate(path, []))
    events.append(time.perf_counter() - t0)
print("EVENTS " + json.dumps({"connected": ide.is_connected, "times": events}), flush=True)
'''


def one(lines, repeats, plugin=None):
    env = {k: v for k, v in os.environ.items() if not k.startswith("VD_")}
    env["REPEATS"] = str(repeats)
    app = QUILLON_APP.replace('print("RESULT "', EVENTS.replace("\n", "\n") + 'print("RESULT "')
    with tempfile.TemporaryDirectory() as tmp:
        folder = Path(tmp)
        prepare(folder, lines)
        if plugin is not None:
            env.update(plugin.env())
            import threading
            threading.Thread(target=plugin.accept, daemon=True).start()
        (folder / "app.py").write_text(app)
        import subprocess
        done = subprocess.run([sys.executable, "-m", "quillon", "run", "app.py"], cwd=folder, env=env,
                              capture_output=True, text=True, timeout=900)
        out = done.stdout.splitlines()
        result = next((l for l in out if l.startswith("RESULT ")), None)
        events = next((l for l in out if l.startswith("EVENTS ")), None)
        if not result or not events:
            raise RuntimeError(done.stdout[-2000:] + done.stderr[-2000:])
        import json
        return json.loads(result[len("RESULT "):]), json.loads(events[len("EVENTS "):])


def main(argv):
    repeats = int(argv[1]) if len(argv) > 1 else 9
    lines = int(argv[2]) if len(argv) > 2 else 1000
    plain, _ = one(lines, repeats)
    plugin = FakePlugin()
    try:
        linked, events = one(lines, repeats, plugin)
        received = len(plugin.messages)
    finally:
        plugin.close()
    assert events["connected"], "the plugin was not connected"
    print(f"\n{lines} lines, one-function edit, write to callable, median of {repeats}")
    for style in ("in place", "rename"):
        a = statistics.median(plain[style]) * 1000
        b = statistics.median(linked[style]) * 1000
        print(f"  {style:9} no IDE {a:8.2f} ms   fake plugin connected {b:8.2f} ms   difference {b - a:+.2f} ms")
    per_save = statistics.median(events["times"]) * 1000
    print(f"  the events of one save written to the plugin: median {per_save:.3f} ms "
          f"(max {max(events['times']) * 1000:.3f} ms over {len(events['times'])}; plugin read {received} lines)")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
