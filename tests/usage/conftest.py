import pytest

from tests.usage.service import UsageService, make_authority


@pytest.fixture(scope="session")
def authority(tmp_path_factory):
    return make_authority(tmp_path_factory.mktemp("authority"))


@pytest.fixture
def service(authority):
    s = UsageService(authority)
    yield s
    s.close()
