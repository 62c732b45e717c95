"""The inotify reader lowers the interpreter's switch interval as soon as the
system wakes it with events of a file the rules may take, before it asks for
the GIL, so that the observer's crossings behind a busy program thread are
short; the program's own interval is back once the events have gone by, and
writes of other files leave it alone."""
from __future__ import annotations

import os
import struct
import subprocess
import sys

import pytest

from quillon.tarvine import file_watcher

pytestmark = pytest.mark.skipif(not hasattr(file_watcher, "_UrgentInotifyFD"), reason="no inotify backend")

# The switch interval and its holds belong to the whole process: in a worker
# of the suite, another test's watcher threads take and give back holds of
# their own. So the tests below run in an interpreter of their own.
ALONE = "QN_READER_TESTS_ALONE"


def test_the_reader_s_rules_in_an_interpreter_of_their_own():
    if os.environ.get(ALONE):
        pytest.skip("this is that interpreter")
    root = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
    run = subprocess.run([sys.executable, "-m", "pytest", __file__, "-q", "-n", "0", "-p", "no:cacheprovider"],
                         cwd=root, env={**os.environ, ALONE: "1"},
                         capture_output=True, text=True, timeout=600)
    assert run.returncode == 0, run.stdout[-6000:] + run.stderr[-3000:]


if os.environ.get(ALONE):
    OURS = 0.0002
    PROGRAM = 0.005
    # Far beyond the time the interval stays low after the last read.
    PAST_LINGER_MS = 2000
    IN_MODIFY, IN_CLOSE_WRITE, IN_MOVED_TO, IN_ISDIR = 0x2, 0x8, 0x80, 0x40000000


    def event(name: str, mask: int = IN_MODIFY) -> bytes:
        """One inotify event record as the system writes it, its name padded."""
        raw = name.encode() + b"\0" * (16 - len(name) % 16)
        return struct.pack("iIII", 1, mask, 0, len(raw)) + raw


    @pytest.fixture
    def reader():
        """A reader, not started, whose inotify descriptor is a pipe the test
        writes events into, keeping .py files and the single file `extra.cfg`."""
        saved_interval = sys.getswitchinterval()
        sys.setswitchinterval(PROGRAM)
        r = file_watcher._UrgentInotifyFD((".py",), ("extra.cfg",))
        real_fd = r._inotify_fd
        events_r, events_w = os.pipe()
        r._inotify_fd = events_r
        r.events_w = events_w
        yield r
        r._inotify_fd = real_fd
        os.close(events_r)
        os.close(events_w)
        r._is_reading = False
        r.close()
        sys.setswitchinterval(saved_interval)


    def wake(r, *events: bytes) -> bytes:
        data = b"".join(events)
        os.write(r.events_w, data)
        return r._read_event_buffer(4096)


    @pytest.mark.parametrize("events, lowered", [
        ([event("mod.py")], True),
        ([event(".mod.py.swp"), event("mod.py", IN_CLOSE_WRITE)], True),
        ([event("mod.py.tmp"), event("mod.py", IN_MOVED_TO)], True),
        ([event("mod.py.saving", IN_CLOSE_WRITE)], True),
        ([event("extra.cfg")], True),
        ([event("notes.txt")], False),
        ([event("run.log"), event("data.json", IN_CLOSE_WRITE)], False),
        ([event("pkg.py", IN_MODIFY | IN_ISDIR)], False),
    ], ids=["a module", "a module's close after a swap file", "a rename onto a module",
            "the file a module's save is renamed from", "a watched file",
            "another file", "other files", "a folder"])
    def test_a_wake_lowers_the_interval_for_a_kept_file_until_its_events_have_gone_by(reader, events, lowered):
        assert reader._read_event_buffer(4096, 0) == b""
        assert sys.getswitchinterval() == pytest.approx(PROGRAM)
        assert wake(reader, *events) == b"".join(events)
        assert sys.getswitchinterval() == pytest.approx(OURS if lowered else PROGRAM)
        # Back in its wait at once: the events are still crossing.
        assert reader._read_event_buffer(4096, 0) == b""
        assert sys.getswitchinterval() == pytest.approx(OURS if lowered else PROGRAM)
        assert reader._read_event_buffer(4096, PAST_LINGER_MS) == b""
        assert sys.getswitchinterval() == pytest.approx(PROGRAM)


    def test_many_wakes_give_the_interval_back_once_quiet(reader):
        for i in range(200):
            assert wake(reader, event(f"m{i}.py"))
        assert sys.getswitchinterval() == pytest.approx(OURS)
        assert reader._read_event_buffer(4096, PAST_LINGER_MS) == b""
        assert sys.getswitchinterval() == pytest.approx(PROGRAM)


    @pytest.mark.parametrize("program_interval", [0.002, 0.0001], ids=["longer than ours", "shorter than ours"])
    def test_the_program_own_interval_is_kept(reader, program_interval):
        sys.setswitchinterval(program_interval)
        assert wake(reader, event("mod.py"))
        assert sys.getswitchinterval() == pytest.approx(min(program_interval, OURS))
        assert reader._read_event_buffer(4096, PAST_LINGER_MS) == b""
        assert sys.getswitchinterval() == pytest.approx(program_interval)


    def test_told_to_stop_it_reads_nothing_and_lowers_nothing(reader):
        os.write(reader._kill_w, b"!")
        assert reader._read_event_buffer(4096) == b""
        assert sys.getswitchinterval() == pytest.approx(PROGRAM)


    def test_a_reader_that_ends_gives_the_interval_back(reader):
        assert wake(reader, event("mod.py"))
        # What the reader's thread runs, on a reader already closed: it ends at once.
        reader._closed = True
        reader.run()
        assert sys.getswitchinterval() == pytest.approx(PROGRAM)
        reader._closed = False


    def test_reads_again_and_again_leave_nothing_behind(reader):
        from tests.helpers.leaks import assert_no_leak

        def one_read():
            assert wake(reader, event("mod.py"), event("notes.txt"))

        assert_no_leak(one_read, repeat=200)
