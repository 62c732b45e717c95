"""The standard-error proxy and the scoped swaps."""
from __future__ import annotations

import io
import sys
import threading
import traceback
import warnings

import pytest

from quillon.tarvine.utils import common


@pytest.fixture
def initial(monkeypatch):
    stream = io.StringIO()
    monkeypatch.setattr(sys, "__stderr__", stream)
    return stream


def test_redirect_sends_text_to_the_initial_stderr(initial, monkeypatch):
    before = io.StringIO()
    monkeypatch.setattr(sys, "stderr", before)
    with common.redirect_stderr() as value:
        assert value is None and isinstance(sys.stderr, common.StderrProxy)
        print("hello", file=sys.stderr)
        assert sys.stderr.write("abc") == 3
    assert sys.stderr is before
    assert initial.getvalue() == "hello\nabc" and before.getvalue() == ""


def test_proxy_members(initial):
    proxy = common.StderrProxy()
    assert (proxy.mode, proxy.name, proxy.closed, proxy.errors) == ("", "std", False, None)
    proxy.close()
    assert proxy.closed is False and proxy.writable() and not proxy.readable() and not proxy.seekable()
    assert (proxy.read(), proxy.readline(), proxy.tell(), proxy.seek(5), proxy.truncate()) == ("", "", 0, 0, 0)
    first, second = proxy.readlines(), proxy.readlines()
    assert first == [] and first is not second
    with proxy as bound:
        assert bound is None
    proxy.writelines(["a", "b\n"])
    assert initial.getvalue() == "ab\n"
    assert list(proxy) == []
    assert proxy.encoding == initial.encoding and proxy.line_buffering is False
    assert proxy.isatty() is False


def test_proxy_delegates_the_real_descriptor():
    proxy = common.StderrProxy()
    assert proxy.fileno() == sys.__stderr__.fileno() != 0


def test_proxy_drops_text_without_an_initial_stderr(monkeypatch):
    monkeypatch.setattr(sys, "__stderr__", None)
    proxy = common.StderrProxy()
    assert proxy.write("lost") == 0
    proxy.flush()


@pytest.mark.parametrize("flag", [False, 0])
def test_discarding_sink(initial, flag):
    with common.redirect_stderr(flag):
        assert sys.stderr.write("zzz") is None
    with common.redirect_stderr(use_proxy=flag):
        sys.stderr.write("zzz")
    assert initial.getvalue() == ""


def test_sink_discards_only_for_the_probing_thread(monkeypatch):
    before = io.StringIO()
    monkeypatch.setattr(sys, "stderr", before)
    with common.redirect_stderr(use_proxy=False):
        sys.stderr.write("probe")
        t = threading.Thread(target=lambda: sys.stderr.write("user thread"))
        t.start()
        t.join()
    assert before.getvalue() == "user thread"


def test_every_swap_restores_on_errors_and_nests(monkeypatch):
    before = io.StringIO()
    monkeypatch.setattr(sys, "stderr", before)
    warn = warnings.warn
    with pytest.raises(ValueError):
        with common.redirect_stderr():
            with common.real_stderr():
                assert sys.stderr is sys.__stderr__
                with common.suppress_warnings():
                    assert warnings.warn("ignored", UserWarning) is None
                    raise ValueError
    assert sys.stderr is before and warnings.warn is warn


def test_overlapping_blocks_on_two_threads_leave_nothing_behind(monkeypatch):
    before = io.StringIO()
    monkeypatch.setattr(sys, "stderr", before)
    first, second = common.redirect_stderr(), common.redirect_stderr(use_proxy=False)
    first.__enter__()
    second.__enter__()
    first.__exit__(None, None, None)   # ends below the top
    assert not isinstance(sys.stderr, common.StderrProxy)
    second.__exit__(None, None, None)
    assert sys.stderr is before


def test_assignment_inside_the_block_stands(monkeypatch):
    before, mine = io.StringIO(), io.StringIO()
    monkeypatch.setattr(sys, "stderr", before)
    with common.redirect_stderr():
        sys.stderr = mine
    assert sys.stderr is mine


def test_suppressed_warnings_of_other_threads_still_count():
    seen = []
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        with common.suppress_warnings():
            warnings.warn("mine")
            t = threading.Thread(target=lambda: warnings.warn("theirs"))
            t.start()
            t.join()
        seen = [str(w.message) for w in caught]
    assert seen == ["theirs"]


def test_temp_attr():
    def walker(tb):
        return iter(())

    original = traceback.walk_tb
    with common.temp_attr(traceback, "walk_tb", walker):
        assert traceback.walk_tb is walker
    assert traceback.walk_tb is original

    class K:
        value = 1

    obj = K()
    with common.temp_attr(obj, "value", 2):
        assert obj.value == 2
    assert vars(obj) == {"value": 1}
    with pytest.raises(AttributeError):
        with common.temp_attr(obj, "missing", 1):
            pass
    assert not hasattr(obj, "missing")
