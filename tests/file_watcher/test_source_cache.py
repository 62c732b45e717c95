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


# What python3 reads from a source file, byte for byte: encodings, line ends
# and the errors of files it cannot decode.
DECODED = {
    "plain": b"x = 1\ny = 2\n",
    "empty": b"",
    "crlf": b"a = 1\r\nb = 2\r\n",
    "lone cr": b"a = 1\rb = 2\n",
    "ends in cr": b"a = 1\r",
    "cr cr lf": b"a = 1\r\r\nb = 2",
    "bom": b"\xef\xbb\xbfx = '\xc3\xa9'\n",
    "bom only": b"\xef\xbb\xbf",
    "latin-1 cookie": "# -*- coding: latin-1 -*-\ns = '\xe9'\n".encode("latin-1"),
    "cookie on line two": "#!/usr/bin/env python3\n# coding=cp1252\ns = '\u20ac'\n".encode("cp1252"),
    "cookie after code is ignored": b"x = 1\n# coding: latin-1\ns = '\xc3\xa9'\n",
    "coding in code": b"encoding = 'utf-8'\n",
    "bom and utf-8 cookie": b"\xef\xbb\xbf# coding: utf-8\nx = 1\n",
    "bom and latin-1 cookie": b"\xef\xbb\xbf# coding: latin-1\nx = 1\n",
    "unknown cookie": b"# coding: no-such-codec\nx = 1\n",
    "not utf-8 on line one": b"x = '\xff'\n",
    "not utf-8 further down": b"x = 1\ny = 2\nz = '\xff'\n",
    "utf-8 text": "s = '\u00e9\u4e2d\U0001f600'\n".encode(),
}


@pytest.mark.parametrize("name", sorted(DECODED))
def test_disk_text_is_what_the_import_system_decodes(cache, tmp_path, name):
    from importlib._bootstrap_external import decode_source
    data = DECODED[name]
    f = tmp_path / "m.py"
    f.write_bytes(data)
    try:
        expected = decode_source(data)
    except (SyntaxError, UnicodeError) as error:
        with pytest.raises(type(error)) as raised:
            cache.lookup(f)
        assert str(raised.value) == str(error)
    else:
        assert cache.lookup(f) == expected
        assert cache.lookup(str(f)) == expected


def test_what_is_not_a_readable_file(cache, tmp_path):
    assert cache.lookup(tmp_path / "missing.py") == ""
    assert cache.lookup(tmp_path / "missing" / "m.py") == ""
    assert cache.lookup(str(tmp_path / "m\0.py")) == ""
    os.symlink(tmp_path / "gone.py", tmp_path / "dangling.py")
    assert cache.lookup(tmp_path / "dangling.py") == ""
    (tmp_path / "folder.py").mkdir()
    with pytest.raises(IsADirectoryError):
        cache.lookup(tmp_path / "folder.py")
