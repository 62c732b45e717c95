"""Saves of a module while the program's main thread never lets go of the
interpreter of its own accord (a tight pure-Python loop): each reload still
goes through, and the loop's next call runs the new code, as a fresh python3
run of the new text answers."""
from __future__ import annotations

import json
import time

import pytest

from tests.file_watcher.test_watch_e2e import atomic_suffix, plain
from tests.patcher.live import Live, dedent, fresh_values

# The main thread spins calling `mod.answer()` and writes down each value it
# has not seen just before (outside the project, so that no event comes of it).
BUSY = r'''
import json, os, sys
sys.path.insert(0, os.getcwd())
import mod
seen_file, last = os.environ["SEEN_FILE"], None
print("ready", flush=True)
while not os.path.exists("stop"):
    for _ in range(20000):
        value = repr(mod.answer())
    if value != last:
        last = value
        with open(seen_file, "a") as f:
            f.write(json.dumps(value) + "\n")
'''

# Each text replaces the one before it. Every name the old or the new code
# calls is there before the save: the loop may call either while the reload
# runs, which applies one action after another.
KEPT = """


class K:
    def m(self):
        return "method"


LIMIT = 3
"""
TEXTS = [
    dedent("""
        def answer():
            return helper(1)


        def helper(n):
            return n + 1
    """) + KEPT,
    dedent("""
        def answer():
            return helper(1) * 10


        def helper(n):
            return n + 1
    """) + KEPT,
    dedent("""
        class K:
            def m(self):
                return "method"


        def answer():
            return K().m() + str(LIMIT + helper(1))


        def helper(n):
            return n + 1


        LIMIT = 3
    """),
    dedent("""
        class K:
            def m(self):
                return "method, edited"


        def answer():
            return K().m() + str(LIMIT + helper(1))


        def helper(n):
            return n + 2


        LIMIT = 4
    """),
]


@pytest.mark.parametrize("save", [plain, atomic_suffix], ids=lambda f: f.__name__)
def test_saves_reach_a_busy_main_thread(project, tmp_path, save):
    seen = tmp_path / "seen.jsonl"
    live = Live(project, tmp_path)
    live.write("mod.py", TEXTS[0])
    live.start(env={"SEEN_FILE": str(seen)}, first_line=BUSY + "\nraise SystemExit(0)\n")
    want = fresh_values([(text, "answer()") for text in TEXTS], tmp_path)

    def last_seen():
        lines = seen.read_text().splitlines() if seen.exists() else []
        return json.loads(lines[-1]) if lines else None

    for text, value in zip(TEXTS[1:], want[1:]):
        done = live.reloads("mod.py")
        live.save("mod.py", text, save)
        live.wait_log(f'Hot reloaded file "{live.path("mod.py")}"', done + 1)
        deadline = time.monotonic() + 20
        while last_seen() != value and time.monotonic() < deadline:
            time.sleep(0.01)
        assert last_seen() == value, live.log_text()[-3000:] + live.run.stdout[-2000:] + live.run.stderr[-2000:]
    assert live.failures() == 0
    live.stop()
