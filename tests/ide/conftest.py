import pytest

from tests.ide.plugin import FakePlugin


@pytest.fixture
def plugin():
    p = FakePlugin()
    yield p
    p.close()
