"""The source cache: texts from the IDE win over the disk."""
import os

import pytest

from quillon.tarvine import source_cache as module
from quillon.tarvine.source_cache import SourceCache


@pytest.fixture
def cache(tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)
    return SourceCache()


def test_module_exports_one_instance():
    assert module.__all__ == ["source_cache"] and isinstance(module.source_cache, SourceCache)


def test_stored_text_wins_until_the_file_is_gone(cache, tmp_path):
    f = tmp_path / "m.py"
    f.write_text("disk\n")
    assert cache.lookup(f) == "disk\n"
    cache.store(os.path.relpath(f), "ide\r\n")  # relative key, same file
    assert cache.lookup(f) == "ide\r\n"
    f.write_text("changed by another tool\n")
    assert cache.lookup(f) == "ide\r\n"
    assert len(cache.source_cache) == 1
    f.unlink()
    assert cache.lookup(f) == ""


def test_disk_reads_follow_the_file(cache, tmp_path):
    f = tmp_path / "m.py"
    f.write_bytes(b"a = 1\r\nb = 2\r\n")
    assert cache.lookup(f) == "a = 1\nb = 2\n"
    f.write_bytes("# -*- coding: latin-1 -*-\ns = '\xe9'\n".encode("latin-1"))
    assert cache.lookup(f) == "# -*- coding: latin-1 -*-\ns = '\xe9'\n"
    assert cache.source_cache == {}


def test_links_and_dots_are_other_keys(cache, tmp_path):
    f = tmp_path / "m.py"
    f.write_text("disk\n")
    (tmp_path / "sub").mkdir()
    os.symlink(f, tmp_path / "link.py")
    cache.store(f, "ide")
    assert cache.lookup(tmp_path / "link.py") == "disk\n"
    assert cache.lookup(tmp_path / "sub" / ".." / "m.py") == "disk\n"


def test_errors(cache, tmp_path):
    with pytest.raises(TypeError):
        cache.store(tmp_path / "m.py", b"bytes are not text")
    with pytest.raises(OSError):
        cache.lookup(tmp_path)
