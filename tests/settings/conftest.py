from __future__ import annotations

import pytest

from quillon.tarvine import runtime_config


@pytest.fixture
def settings():
    """`settings(**values)` layers test settings for the rest of the test."""
    tokens = []

    def apply(**values):
        tokens.append(runtime_config.override(**values))

    yield apply
    for token in reversed(tokens):
        token.restore()
