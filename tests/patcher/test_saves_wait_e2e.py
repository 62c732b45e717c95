"""How long a save waits before its reload, as the file system delivers it to
a running program: the save of one file that its writer has left whole (its
write closed, or a file renamed over it) is reloaded without waiting out the
merge period, once and whole; a burst of several files, one of them still
being written, is merged as before and each file reloaded once."""
from __future__ import annotations

import os
import re
import time

import pytest

from tests.file_watcher.test_watch_e2e import atomic_dot, atomic_suffix, plain, rename_away, safe_write
from tests.patcher.live import Live, fresh_values
from tests.patcher.test_saves_watch_e2e import NEW, OLD

ASKED = "(X, K().m(), K().n())"


def in_pieces(target, text):
    """An in-place save whose writer stops twice inside its write, flushed."""
    with open(target, "w") as f:
        for piece in (text[:10], text[10:60], text[60:]):
            f.write(piece)
            f.flush()
            os.fsync(f.fileno())
            time.sleep(0.2)


SAVES = [plain, in_pieces, atomic_dot, atomic_suffix, safe_write, rename_away]

# Far longer than any wait of the test: only a save seen whole is reloaded
# within it.
LONG_PERIOD = {"VD_MERGE_EVENTS_PERIOD": "60"}


@pytest.mark.parametrize("save", SAVES, ids=lambda f: f.__name__)
def test_a_save_left_whole_is_reloaded_once_without_the_merge_period(project, tmp_path, save):
    live = Live(project, tmp_path).start({"mod.py": OLD, "other.py": "Y = 1\n"}, env=LONG_PERIOD)
    assert live.ask("mod", "K().m()") == "'old'" and live.ask("other", "Y") == "1"
    (expected,) = fresh_values([(NEW, ASKED)], tmp_path)
    live.save_and_wait("mod.py", NEW, save)
    assert live.ask("mod", ASKED) == expected
    # A save of another file comes after it: were an event of mod.py's save
    # still waiting, the two files would make a burst that waits the period.
    live.save_and_wait("other.py", "Y = 2\n")
    assert live.ask("other", "Y") == "2"
    mod = live.path("mod.py")
    log = live.log_text()
    assert log.count(f"Handling python file modify event for {mod}.") == 1, log[-5000:]
    assert live.reloads("mod.py") == 1
    assert f"Symbol for {mod} not stale" not in log and "has a newer event waiting" not in log
    assert "Handling delete event" not in log and live.failures() == 0, live.run.stderr
    live.stop()


def checkout_one_still_written(paths, texts):
    """A checkout writing several files, the first of them still open while
    the next ones are written whole."""
    first, *rest = paths
    with open(first, "w") as f:
        f.write(texts[0][:5])
        f.flush()
        for path, text in zip(rest, texts[1:]):
            path.write_text(text)
        time.sleep(0.3)
        f.write(texts[0][5:])


def checkout_back_to_back(paths, texts):
    for path, text in zip(paths, texts):
        path.write_text(text)


@pytest.mark.parametrize("checkout", [checkout_one_still_written, checkout_back_to_back],
                         ids=lambda f: f.__name__)
def test_a_burst_of_several_files_is_merged_into_one_reload_per_file(project, tmp_path, checkout):
    names = ["a.py", "b.py", "c.py"]
    live = Live(project, tmp_path).start({n: "V = 0\n" for n in names}, env={"VD_MERGE_EVENTS_PERIOD": "1.0"})
    for n in names:
        assert live.ask(n[:-3], "V") == "0"
    texts = [f"V = {i + 1}\nNAME = {n!r}\n" for i, n in enumerate(names)]
    expected = fresh_values([(t, "(V, NAME)") for t in texts], tmp_path)
    checkout([live.path(n) for n in names], texts)
    for n in names:
        live.wait_log(f'Hot reloaded file "{live.path(n)}"')
    assert [live.ask(n[:-3], "(V, NAME)") for n in names] == expected
    live.save_and_wait("a.py", "V = 9\n")  # every pass of the burst is over
    log = live.log_text()
    handled = re.findall(r"Handling python file modify event for (\S+)\.\n", log)
    # Each file once, in the order its events first came, then the last save.
    assert handled == [str(live.path(n)) for n in names] + [str(live.path("a.py"))], log[-5000:]
    assert all(live.reloads(n) == 1 + (n == "a.py") for n in names)
    assert "not stale" not in log and "has a newer event waiting" not in log and live.failures() == 0
    if checkout is checkout_one_still_written:
        # The files written whole waited for the one still open: one pass
        # took every event of the burst, the last close among them.
        burst = log[:log.index("Handling python file modify event")]
        assert burst.count('Enqueuing "FileClosedEvent" event') >= len(names), burst[-5000:]
    live.stop()

