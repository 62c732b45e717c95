"""Leak check for operations that run many times, such as repeated reloads.

`assert_no_leak(op)` runs `op` a few times to warm caches, then many times
more, and fails if the live objects or allocated memory blocks keep growing.
"""
from __future__ import annotations

import gc
import sys
from typing import Callable

import pytest


def _live() -> tuple[int, int]:
    gc.collect()
    return len(gc.get_objects()), sys.getallocatedblocks()


def assert_no_leak(op: Callable[[], object], *, warmup: int = 5, repeat: int = 50,
                   objects_slack: int = 20, blocks_slack: int = 200) -> None:
    for _ in range(warmup):
        op()
    objects0, blocks0 = _live()
    for _ in range(repeat):
        op()
    objects1, blocks1 = _live()
    assert objects1 - objects0 <= objects_slack, (
        f"{objects1 - objects0} more live objects after {repeat} runs")
    assert blocks1 - blocks0 <= blocks_slack, (
        f"{blocks1 - blocks0} more allocated blocks after {repeat} runs")


@pytest.fixture
def no_leak():
    return assert_no_leak
