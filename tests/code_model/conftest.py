"""Fixtures of the code-model tests."""
from __future__ import annotations

from tests.diagnostics.conftest import records, settings  # noqa: F401
