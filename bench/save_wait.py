"""From the write of a save to the new code callable, at each tool's default
settings, for a one-function edit of a 1,000-line module, side by side in
one run:

  in place   the file truncated and written, then closed (what most editors
             and `Path.write_text` do)
  rename     the text written to a temporary file beside it and renamed
             over it (an atomic save)

  quillon    a program run by `quillon run`, its merge period left at its
             default
  jurigged   the peer, in the bench's own venv (/work/bench-venv,
             `pip install jurigged`), its debounce left at its default

The program itself writes the file and then calls the edited function
until it answers with the new text's value.

    python3 bench/save_wait.py [repeats] [lines]
"""
from __future__ import annotations

import json
import os
import statistics
import sys
import tempfile
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent))
from reload_road import BENCH_VENV, module_text, run  # noqa: E402

SAVES = r'''
import json, os, sys, time
from pathlib import Path
path = Path(big.__file__)
texts = json.loads(Path("texts.json").read_text())
results = {}
version = 0
GIVE_UP = 10.0
for style in ("in place", "rename"):
    total = []
    # After a save that was never applied the module still answers the old
    # value: the next save must be the other text.
    if (version + 1) % 2 == big.edited() % 2:
        version += 1
    for i in range(int(os.environ["REPEATS"])):
        version += 1
        want = version % 2
        t0 = time.perf_counter()
        if style == "in place":
            path.write_text(texts[want])
        else:
            tmp = path.with_name(path.name + ".tmp")
            tmp.write_text(texts[want])
            os.replace(tmp, path)
        while big.edited() % 2 != want:
            if time.perf_counter() - t0 > GIVE_UP:
                break
            time.sleep(0.0002)
        else:
            total.append(time.perf_counter() - t0)
            time.sleep(0.3)
            continue
        # Never applied: later saves of this style would only wait as long.
        total = None
        break
    results[style] = total
print("RESULT " + json.dumps(results), flush=True)
'''

QUILLON_APP = "import big\n" + SAVES

JURIGGED_APP = r'''
import os, sys, time
from pathlib import Path
sys.path.insert(0, os.getcwd())
import jurigged
import big
watcher = jurigged.watch(str(Path(big.__file__)), logger=lambda *a, **k: None)
time.sleep(1.0)
''' + SAVES


def prepare(folder: Path, lines: int):
    texts = [module_text(lines, 0), module_text(lines, 1)]
    (folder / "texts.json").write_text(json.dumps(texts))
    (folder / "big.py").write_text(texts[0])


def main(argv):
    repeats = int(argv[1]) if len(argv) > 1 else 9
    lines = int(argv[2]) if len(argv) > 2 else 1000
    env = {k: v for k, v in os.environ.items() if not k.startswith("VD_")}
    env["REPEATS"] = str(repeats)
    rows = {}
    with tempfile.TemporaryDirectory() as tmp:
        folder = Path(tmp)
        prepare(folder, lines)
        rows["quillon"] = run([sys.executable, "-m", "quillon", "run"], folder, QUILLON_APP, env)
    jurigged_python = BENCH_VENV / "bin" / "python3"
    if not jurigged_python.exists():
        print(f"jurigged: not run ({jurigged_python} is not there)")
    else:
        with tempfile.TemporaryDirectory() as tmp:
            folder = Path(tmp)
            prepare(folder, lines)
            try:
                rows["jurigged"] = run([str(jurigged_python)], folder, JURIGGED_APP, {**env, "PYTHONPATH": ""})
            except RuntimeError as e:
                print(f"jurigged: not run ({str(e)[-300:]})")
    print(f"\n{lines} lines, one-function edit, write to callable, defaults, median of {repeats}")
    for style in ("in place", "rename"):
        if rows["quillon"][style] is None:
            print(f"  {style:9} quillon never applied the save (gave up after 10 s)")
            continue
        q = statistics.median(rows["quillon"][style]) * 1000
        line = f"  {style:9} quillon {q:8.2f} ms"
        if "jurigged" in rows:
            taken = rows["jurigged"][style]
            if taken is None:
                line += "   jurigged never applied the save (gave up after 10 s)"
            else:
                j = statistics.median(taken) * 1000
                line += f"   jurigged {j:8.2f} ms   jurigged/quillon = {j / q:.2f}"
        print(line)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
