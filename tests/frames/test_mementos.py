"""The base mementos: plain records that only log each step, the async one
only once it is awaited."""
from __future__ import annotations

import asyncio

import pytest

from quillon.tarvine.mementos import AsyncMemento, Memento
from quillon.tarvine.sanitizing import sanitizer
from tests.diagnostics.conftest import records  # noqa: F401  (the fixture)


@pytest.mark.parametrize("cls, op, prefix", [
    (Memento, "create_memento", "Creating memento for"),
    (Memento, "restore", "Restoring memento for"),
    (Memento, "clean_up", "Cleaning up memento for"),
    (AsyncMemento, "create_memento", "Creating async memento for"),
    (AsyncMemento, "restore", "Restoring async memento for"),
    (AsyncMemento, "clean_up", "Cleaning up async memento for"),
])
def test_each_step_logs_once(records, cls, op, prefix):
    memento = cls("app.work")
    result = getattr(memento, op)()
    if cls is AsyncMemento:
        assert not [r for r in records if prefix in r.getMessage()]  # nothing until awaited

        async def run():
            return await result

        result = asyncio.run(run())
    assert result is None
    assert [r.getMessage() for r in records if r.getMessage().startswith(prefix)] == [f'{prefix} "{sanitizer.full_name("app.work")}"']


def test_text_forms_and_equality():
    assert repr(Memento("a")) == "Memento" and repr(AsyncMemento("a")) == "AsyncMemento"
    assert Memento("a") == Memento("a") and Memento("a") != Memento("b")
    assert Memento("a") != AsyncMemento("a")
