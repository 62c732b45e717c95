"""pause, retry and wait_for: counted checks and sleeps, never wall time."""
from __future__ import annotations

import time

import pytest

from quillon.tarvine import helpers
from quillon.tarvine.helpers import common as waits
from quillon.tarvine.utils import common


def sequence(*values):
    calls = []
    it = iter(values)

    def condition():
        calls.append(1)
        value = next(it)
        if isinstance(value, BaseException):
            raise value
        return value

    condition.calls = calls
    return condition


def test_package_reexports_the_module():
    assert helpers.retry is waits.retry and helpers.wait_for is waits.wait_for
    assert waits.__all__ == ["retry", "wait_for"] and waits.__QUILLON__ is True


@pytest.mark.parametrize("values, result, sleeps_made", [
    ((None, 0, "found"), "found", 2),
    ((False, False, False), False, 3),
    ((ValueError(), ValueError(), 5), 5, 2),
])
def test_retry_returns_first_truthy_or_last_value(sleeps, values, result, sleeps_made):
    timeouts = []
    cond = sequence(*values)
    assert waits.retry(3, 0.1, cond, on_timeout=lambda: timeouts.append(1)) == result
    assert len(cond.calls) == len(values)
    assert sleeps == [0.1] * sleeps_made
    assert timeouts == ([1] if not result else [])


def test_retry_timeout_error_after_on_timeout(sleeps):
    order = []
    with pytest.raises(TimeoutError, match="^Timeout waiting for condition$"):
        waits.retry(3, 0.1, lambda: order.append("check"), on_timeout=lambda: order.append("timeout"),
                    raise_timeout=True)
    assert order == ["check"] * 3 + ["timeout"]
    assert len(sleeps) == 3


def test_retry_keyword_spellings_of_the_later_callers(sleeps):
    seen = []
    with pytest.raises(TimeoutError):
        helpers.retry(2, 0.01, lambda: False, on_fail=lambda: seen.append(1), raise_on_fail=True)
    assert seen == [1]


def test_last_error_propagates_without_last_sleep_or_timeout(sleeps):
    timeouts = []
    with pytest.raises(ValueError):
        waits.retry(3, 0.1, sequence(ValueError(), ValueError(), ValueError("third")),
                    on_timeout=lambda: timeouts.append(1))
    assert len(sleeps) == 2 and timeouts == []


@pytest.mark.parametrize("interrupt", [KeyboardInterrupt, SystemExit])
def test_interrupts_are_never_swallowed(sleeps, interrupt):
    cond = sequence(interrupt(), True)
    with pytest.raises(interrupt):
        waits.retry(5, 0.1, cond)
    assert len(cond.calls) == 1 and sleeps == []


def test_zero_tries_and_default_condition(sleeps):
    assert waits.retry(0, 0.1, lambda: 1 / 0) is None
    with pytest.raises(TimeoutError):
        waits.retry(0, 0.1, raise_timeout=True)
    actions = sequence(ValueError(), ValueError(), None)
    assert waits.retry(5, 0.5, action=actions) is True
    assert len(actions.calls) == 3


@pytest.mark.parametrize("timeout, interval, checks", [(2, 0.25, 8), (5, 0.1, 51), (0, 0.1, 0)])
def test_wait_for_counts_checks_by_float_subtraction(sleeps, timeout, interval, checks):
    cond = sequence(*([False] * 60))
    assert waits.wait_for(cond, check_interval=interval, timeout=timeout, raise_on_timeout=False) is False
    assert len(cond.calls) == checks and len(sleeps) == checks
    with pytest.raises(TimeoutError, match="Timeout waiting for condition"):
        waits.wait_for(lambda: False, check_interval=interval, timeout=timeout)


def test_wait_for_gives_true_not_the_value_and_lets_errors_out(sleeps):
    assert waits.wait_for(lambda: [1]) is True
    with pytest.raises(KeyError):
        waits.wait_for(sequence(False, KeyError()))


def test_pause_follows_time_sleep_but_waits_keep_the_import_one(monkeypatch):
    seen = []
    monkeypatch.setattr(time, "sleep", seen.append)
    common.pause(0.25)
    assert seen == [0.25]
    assert waits._sleep is not time.sleep
    start = time.perf_counter()
    waits.retry(1, 0.001, lambda: False)
    assert seen == [0.25] and time.perf_counter() - start >= 0.001
