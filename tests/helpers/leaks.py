"""Leak check for operations that run many times, such as repeated reloads.

`assert_no_leak(op)` runs `op` a few times to warm caches, then several rounds
of many runs each. After every round it counts the live objects tracked by
the collector per type, and the allocated memory blocks. A leak grows in
every round; caches and free lists settle. So it fails when some type's
count, or the blocks, grew beyond the slack in each round, and names the
types that grew.
"""
from __future__ import annotations

import gc
import sys
from collections import Counter
from typing import Callable, Dict, Tuple

import pytest


def _by_type() -> Counter:
    return Counter(type(o).__qualname__ for o in gc.get_objects())


def _snapshot() -> Tuple[Counter, int]:
    gc.collect()
    gc.collect()
    return _by_type(), sys.getallocatedblocks()


def growth(op: Callable[[], object], *, warmup: int = 5, repeat: int = 50,
           rounds: int = 3) -> Tuple[Dict[str, int], int]:
    """The least growth over `rounds` rounds of `repeat` runs each: per type of
    live object (types that grew in every round) and in allocated blocks."""
    for _ in range(warmup):
        op()
    before = _snapshot()
    per_type: Dict[str, int] = {}
    blocks = None
    for i in range(rounds):
        for _ in range(repeat):
            op()
        after = _snapshot()
        grown = {k: n - before[0].get(k, 0) for k, n in after[0].items() if n > before[0].get(k, 0)}
        per_type = grown if i == 0 else {k: min(v, grown[k]) for k, v in per_type.items() if k in grown}
        b = after[1] - before[1]
        blocks = b if blocks is None else min(blocks, b)
        before = after
    return per_type, blocks or 0


def assert_no_leak(op: Callable[[], object], *, warmup: int = 5, repeat: int = 50,
                   objects_slack: int = 20, blocks_slack: int = 200, rounds: int = 3) -> None:
    per_type, blocks = growth(op, warmup=warmup, repeat=repeat, rounds=rounds)
    total = sum(per_type.values())
    leaking = sorted(((n, k) for k, n in per_type.items()), reverse=True)[:8]
    assert total <= objects_slack, (
        f"{total} more live objects after each round of {repeat} runs: "
        + ", ".join(f"{k} +{n}" for n, k in leaking))
    assert blocks <= blocks_slack, f"{blocks} more allocated blocks after each round of {repeat} runs"


@pytest.fixture
def no_leak():
    return assert_no_leak
