"""The on-disk cache: what a real machine does to it is a miss, never an
error of the user's import."""
import ast
import hashlib
import json
import marshal
import os
import pickle
import random
import stat
import sys
import threading
from pathlib import Path

import pytest

from quillon.tarvine import cache as cache_module
from quillon.tarvine import log_manager
from quillon.tarvine.cache import Cacheable, DiskCache, NullCache
from quillon.tarvine.code_model import symbol_model as sm
from quillon.tarvine.code_model.change_detection import ChangeDetector
from tests.code_model.conftest import messages
from quillon.fast.code_model.symbol_keys import SymbolKey
from tests.helpers.symbol_trees import build_module


def md5(text):
    return hashlib.md5(text.encode()).hexdigest()


@pytest.fixture
def project(tmp_path):
    root = tmp_path / "project"
    root.mkdir()
    return root


@pytest.fixture
def source(project):
    path = project / "app.py"
    path.write_text("def f():\n    return 1\n")
    return path


def cache_dir(cache):
    return Path(cache.cache_dir)


@pytest.fixture
def analysed_again(monkeypatch):
    """The loader's analysis of a file, which a cached tree whose body does
    not load falls back on: here the tests' own builder. The paths analysed."""
    from quillon.fast.code_model import source as source_module
    paths = []

    def analysed_tree(path, text):
        paths.append(path)
        return build_module(text, Path(path).stem, path=path)

    monkeypatch.setattr(source_module, "analysed_tree", analysed_tree)
    return paths


def command_pickle(marker):
    """A pickle that, loaded by a plain unpickler, runs a shell command
    leaving `marker`."""
    return b"cos\nsystem\n(S'touch " + str(marker).encode() + b"'\ntR."


def test_first_construction_creates_private_folder(cache_home, project, records):
    c = sm.ModuleCache(project_root=project, name="sources")
    d = cache_dir(c)
    assert d.name == "sources" and d.parent.name == md5(str(project))
    assert stat.S_IMODE(d.stat().st_mode) == 0o700
    info = d / "info.json"
    assert stat.S_IMODE(info.stat().st_mode) == 0o600
    record = json.loads(info.read_text())
    assert list(record)[:2] == ["version", "python_version"]
    import sys
    import importlib.util
    assert record["python_version"] == sys.version
    assert record["bytecode_magic"] == int.from_bytes(importlib.util.MAGIC_NUMBER, "little")
    assert c.cache_logger.name == "SourcesCache"
    assert not [m for m in messages(records) if "ache" in m]


def test_switched_off_cache_touches_nothing(cache_home, project, source, monkeypatch):
    from quillon.lib.environ import env
    monkeypatch.setattr(env, "cache", False)
    c = sm.CodeCache(project_root=project, name="run")
    assert not cache_dir(c).exists()
    assert not hasattr(c, "info_path") and not hasattr(c, "info")
    c.store(sm.CachedCode.from_code(path=source, code=compile("1", "x", "exec")))
    assert c.core_lookup(source) is None
    assert not cache_dir(c).exists()


def test_store_and_lookup_code(cache_home, project, source, records):
    c = sm.CodeCache(project_root=project, name="run")
    code = compile(source.read_text(), str(source), "exec")
    record = sm.CachedCode.from_code(path=source, code=code)
    assert record.from_cache is False and "from_cache" not in vars(record)
    c.store(record)
    pkl = cache_dir(c) / (md5(str(source)) + ".pkl")
    assert stat.S_IMODE(pkl.stat().st_mode) == 0o600
    assert any(m.startswith('Saved for file "') for m in messages(records, "DEBUG"))
    back = c.core_lookup(source)
    assert back.from_cache is True and back.load_code() == code
    # The record names its file by the very path looked up.
    assert back.path is source and c.core_lookup(Path(str(source))).path == source
    assert any(m.startswith("Loaded for file ") for m in messages(records, "DEBUG"))
    mtime = pkl.stat().st_mtime_ns
    c.store(back)  # still current: nothing written
    assert pkl.stat().st_mtime_ns == mtime
    assert sm.CachedCode.from_code(path=source, code=code).data == record.data


def test_stale_entry_is_a_miss_until_stored_again(cache_home, project, source, records):
    c = sm.CodeCache(project_root=project, name="run")
    c.store(sm.CachedCode.from_code(path=source, code=compile("1", "x", "exec")))
    source.write_text("def f():\n    return 2\n")
    assert c.core_lookup(source) is None
    assert any(m.startswith("Stale cache ") and m.endswith(", not loading") for m in messages(records))
    assert (cache_dir(c) / (md5(str(source)) + ".pkl")).exists()
    c.store(sm.CachedCode.from_code(path=source, code=compile("2", "x", "exec")))
    assert c.core_lookup(source) is not None


def test_content_hash_from_the_text_compiled(cache_home, project, source):
    compiled = source.read_text()
    source.write_text("changed = True\n")  # saved between compile and store
    record = sm.CachedCode.from_code(path=source, code=compile(compiled, "x", "exec"), source=compiled)
    assert record.content_hash == md5(compiled)
    c = sm.CodeCache(project_root=project, name="run")
    c.store(record)
    assert c.core_lookup(source) is None  # the old code never passes for the new text


CORRUPT = {
    "truncated": lambda data: data[: len(data) // 2],
    "garbage": lambda data: b"\x00not a pickle",
    "empty": lambda data: b"",
    "foreign object": lambda data: pickle.dumps({"path": "x"}),
    "other path": None,
    "other path's entry": None,
}


@pytest.mark.parametrize("damage", sorted(CORRUPT))
def test_damaged_entries_are_misses_with_a_warning(cache_home, project, source, records, damage):
    c = sm.CodeCache(project_root=project, name="run")
    record = sm.CachedCode.from_code(path=source, code=compile("1", "x", "exec"))
    c.store(record)
    pkl = cache_dir(c) / (md5(str(source)) + ".pkl")
    if damage == "other path":
        other = sm.CachedCode.from_code(path=source.with_name("other.py"), code=compile("1", "x", "exec"))
        pkl.write_bytes(pickle.dumps(other))
    elif damage == "other path's entry":
        other = source.with_name("other.py")
        other.write_text(source.read_text())
        c.store(sm.CachedCode.from_code(path=other, code=compile("1", "x", "exec")))
        pkl.write_bytes((cache_dir(c) / (md5(str(other)) + ".pkl")).read_bytes())
    else:
        pkl.write_bytes(CORRUPT[damage](pkl.read_bytes()))
    assert c.core_lookup(source) is None
    assert "Couldn't load run" in messages(records, "WARNING")


@pytest.mark.parametrize("cache_class, name", [(sm.CodeCache, "run"), (sm.ModuleCache, "sources")])
def test_a_file_naming_a_command_runs_nothing_and_is_a_miss(cache_home, project, source, records, tmp_path,
                                                            cache_class, name):
    c = cache_class(project_root=project, name=name)
    marker = tmp_path / "ran"
    pkl = cache_dir(c) / (md5(str(source)) + ".pkl")
    pkl.write_bytes(command_pickle(marker))
    pkl.chmod(0o600)
    assert c.core_lookup(source) is None
    assert not marker.exists()
    assert f"Couldn't load {name}" in messages(records, "WARNING")


@pytest.mark.parametrize("damage", [lambda data: data[:-1], lambda data: data + b"\x00"], ids=["cut short", "more after it"])
def test_a_tree_file_whose_body_does_not_fit_is_a_miss_with_a_warning(cache_home, project, source, records, damage):
    c = sm.ModuleCache(project_root=project, name="sources")
    c.store(build_module(source.read_text(), "app", path=source))
    pkl = cache_dir(c) / (md5(str(source)) + ".pkl")
    assert c.core_lookup(source) is not None
    pkl.write_bytes(damage(pkl.read_bytes()))
    assert c.core_lookup(source) is None
    assert "Couldn't load sources" in messages(records, "WARNING")


def test_unit_test_mode_raises_after_the_warning(cache_home, project, source, records):
    import quillon.tarvine.runtime_config as rc
    c = sm.CodeCache(project_root=project, name="run")
    c.store(sm.CachedCode.from_code(path=source, code=compile("1", "x", "exec")))
    (cache_dir(c) / (md5(str(source)) + ".pkl")).write_bytes(b"junk")
    from quillon.tarvine.test_harness import TestType
    token = rc.override(test_type=TestType.UNIT)
    try:
        with pytest.raises(Exception):
            c.core_lookup(source)
    finally:
        token.restore()
    assert "Couldn't load run" in messages(records, "WARNING")


@pytest.mark.parametrize("text, level, message", [
    (None, None, None),
    ("", "ERROR", "Error during decoding cache info file"),
    ('{"version": ', "ERROR", "Error during decoding cache info file"),
    ("[1, 2]", "ERROR", "Error during decoding cache info file"),
    ('{"version": "0.0.1", "python_version": "x"}', "INFO", "Incompatible cache. Deleting."),
    ("\xff\xfe", "ERROR", "Error during decoding cache info file"),
])
def test_bad_version_record_recreates_the_folder(cache_home, project, source, records, text, level, message):
    first = sm.CodeCache(project_root=project, name="run")
    first.store(sm.CachedCode.from_code(path=source, code=compile("1", "x", "exec")))
    sibling = sm.ModuleCache(project_root=project, name="sources")
    sibling.store(build_module(source.read_text(), "app", path=source))
    info = cache_dir(first) / "info.json"
    if text is None:
        info.unlink()
    else:
        info.write_bytes(text.encode("latin-1"))
    records.clear()
    again = sm.CodeCache(project_root=project, name="run")
    assert again.core_lookup(source) is None
    assert [p.name for p in cache_dir(again).iterdir()] == ["info.json"]
    assert json.loads((cache_dir(again) / "info.json").read_text()) == again.info
    assert sibling.core_lookup(source) is not None  # other caches of the project are untouched
    if message:
        assert message in messages(records, level)


def test_matching_record_keeps_entries(cache_home, project, source):
    sm.CodeCache(project_root=project, name="run").store(
        sm.CachedCode.from_code(path=source, code=compile("1", "x", "exec")))
    assert sm.CodeCache(project_root=project, name="run").core_lookup(source) is not None


@pytest.mark.parametrize("version", ["1.5.1", 'a"b\\c/d', "\u00e9\U0001f600\x7f\n\t\b\f\r\x01", 7])
def test_version_record_is_what_json_writes(cache_home, project, source, records, monkeypatch, version):
    """The record is written as json.dumps writes it, for any version text,
    and a cache made again with the same record keeps its entries."""
    import quillon.tarvine.__version__ as version_module
    monkeypatch.setattr(version_module, "version", version)
    c = sm.CodeCache(project_root=project, name="run")
    c.store(sm.CachedCode.from_code(path=source, code=compile("1", "x", "exec")))
    info = cache_dir(c) / "info.json"
    expected = {"version": version, "python_version": __import__("sys").version,
                "bytecode_magic": int.from_bytes(__import__("importlib.util").util.MAGIC_NUMBER, "little"),
                "format": 7}
    assert info.read_text() == json.dumps(expected)
    again = sm.CodeCache(project_root=project, name="run")
    assert again.info == expected
    assert again.core_lookup(source) is not None
    assert not messages(records, "INFO")


def test_other_interpreter_or_release_is_incompatible(cache_home, project, source, records, monkeypatch):
    c = sm.CodeCache(project_root=project, name="run")
    c.store(sm.CachedCode.from_code(path=source, code=compile("1", "x", "exec")))
    info = cache_dir(c) / "info.json"
    record = json.loads(info.read_text())
    record["bytecode_magic"] = 3439
    info.write_text(json.dumps(record))
    assert sm.CodeCache(project_root=project, name="run").core_lookup(source) is None
    assert "Incompatible cache. Deleting." in messages(records, "INFO")
    c = sm.CodeCache(project_root=project, name="run")
    c.store(sm.CachedCode.from_code(path=source, code=compile("1", "x", "exec")))
    import quillon.tarvine.__version__ as version
    monkeypatch.setattr(version, "version", "9.9.9")
    assert sm.CodeCache(project_root=project, name="run").core_lookup(source) is None


def test_folder_others_can_write_is_not_loaded(cache_home, project, source, records):
    c = sm.CodeCache(project_root=project, name="run")
    c.store(sm.CachedCode.from_code(path=source, code=compile("1", "x", "exec")))
    d = cache_dir(c)
    os.chmod(d, 0o777)
    try:
        again = sm.CodeCache(project_root=project, name="run")
        assert again.core_lookup(source) is None
        assert any("not private" in m for m in messages(records, "WARNING"))
        assert (d / (md5(str(source)) + ".pkl")).exists()  # someone else's folder is not deleted
        again.store(sm.CachedCode.from_code(path=source, code=compile("2", "x", "exec")))
    finally:
        os.chmod(d, 0o700)


def test_file_others_can_write_is_not_loaded(cache_home, project, source, records):
    c = sm.CodeCache(project_root=project, name="run")
    c.store(sm.CachedCode.from_code(path=source, code=compile("1", "x", "exec")))
    pkl = cache_dir(c) / (md5(str(source)) + ".pkl")
    os.chmod(pkl, 0o666)
    assert c.core_lookup(source) is None
    assert "Couldn't load run" in messages(records, "WARNING")
    pkl.unlink()
    target = pkl.with_name("elsewhere.pkl")
    target.write_bytes(b"x")
    os.chmod(target, 0o600)
    pkl.symlink_to(target)
    assert c.core_lookup(source) is None


def test_failed_write_is_a_warning(cache_home, project, source, records):
    c = sm.CodeCache(project_root=project, name="run")
    d = cache_dir(c)
    (d / (md5(str(source)) + ".pkl")).mkdir()  # the rename over it fails, even for root
    c.store(sm.CachedCode.from_code(path=source, code=compile("1", "x", "exec")))
    assert any(m.startswith("Couldn't save for run") for m in messages(records, "WARNING"))
    assert sorted(p.name for p in d.iterdir()) == sorted(["info.json", md5(str(source)) + ".pkl"])


@pytest.mark.skipif(not os.path.exists("/dev/full"), reason="needs /dev/full")
def test_full_disk_leaves_no_partial_file(cache_home, project, source, records, monkeypatch):
    c = sm.CodeCache(project_root=project, name="run")
    c.store(sm.CachedCode.from_code(path=source, code=compile("1", "x", "exec")))
    pkl = cache_dir(c) / (md5(str(source)) + ".pkl")
    before = pkl.read_bytes()
    monkeypatch.setattr(c, "serialize", lambda item: (_ for _ in ()).throw(OSError(28, "No space left on device")))
    source.write_text("x = 2\n")
    c.store(sm.CachedCode.from_code(path=source, code=compile("2", "x", "exec")))
    assert pkl.read_bytes() == before
    assert any(m.startswith("Couldn't save for run") for m in messages(records, "WARNING"))


def test_deep_tree_that_cannot_pickle_is_not_stored(cache_home, project, tmp_path, records):
    path = project / "deep.py"
    text = "x = " + "(" * 90 + "1" + ")" * 90 + "\n" + "y = " + " + ".join(["a"] * 2000) + "\n"
    path.write_text(text)
    module = build_module(text, "deep", path=path)
    c = sm.ModuleCache(project_root=project, name="sources")
    import sys
    limit = sys.getrecursionlimit()
    sys.setrecursionlimit(200)
    try:
        c.store(module)
    finally:
        sys.setrecursionlimit(limit)
    assert c.core_lookup(path) is None


def test_two_runs_starting_at_once(cache_home, project, source):
    info_dir = None
    errors = []

    def start():
        try:
            c = sm.CodeCache(project_root=project, name="run")
            c.store(sm.CachedCode.from_code(path=source, code=compile("1", "x", "exec")))
            c.core_lookup(source)
        except Exception as e:  # pragma: no cover - the failure is the finding
            errors.append(e)

    # Someone left a stale folder: every start recreates it at the same moment.
    c = sm.CodeCache(project_root=project, name="run")
    (cache_dir(c) / "info.json").write_text('{"version": "old"}')
    threads = [threading.Thread(target=start) for _ in range(8)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert not errors
    final = sm.CodeCache(project_root=project, name="run")
    assert json.loads((cache_dir(final) / "info.json").read_text()) == final.info
    assert not [p for p in cache_dir(final).parent.iterdir() if p.name.startswith("run.old")]


def test_null_caches_touch_nothing(cache_home, project, source):
    for cls in (sm.NullModuleCache, sm.NullCodeCache):
        c = cls(project_root=project, name="run")
        assert not hasattr(c, "cache_dir") and not hasattr(c, "cache_logger")
        c.store(sm.CachedCode.from_code(path=source, code=compile("1", "x", "exec")))
        assert c.core_lookup(source) is None
    assert not (cache_home / ".quillon").exists()


def test_module_tree_round_trip_through_the_cache(cache_home, project, source):
    module = build_module(source.read_text(), "app", path=source)
    module.source_registry = object()
    c = sm.ModuleCache(project_root=project, name="sources")
    c.store(module)
    back = c.core_lookup(source)
    assert back == module and back.from_cache and back.source_registry is NotImplemented
    back.source_lines(module.node_info.lines)
    f = back.lookup(next(iter(module.children.values())).local_trace)
    assert f.kind == "Function" and f.node_info.content == "def f():\n    return 1"


def test_a_cached_tree_reads_its_body_when_first_used(cache_home, project, source):
    text = "import os\n\nclass C:\n    def m(self):\n        return os.sep\n\ndef f():\n    return 1\n"
    source.write_text(text)
    module = build_module(text, "app", path=source)
    c = sm.ModuleCache(project_root=project, name="sources")
    c.store(module)
    back = c.core_lookup(source)
    # The lookup loads what names and dates the file; the lines and fields
    # given before the body is read are kept for it.
    assert not {"children", "tracing", "key"} & set(vars(back)) and back.path == source
    back.source_lines(module.node_info.lines)
    back.extra_symbols = {"kept"}
    assert type(back) is not sm.Module and back.content_hash == module.content_hash
    assert back == module and type(back) is sm.Module and back.extra_symbols == {"kept"}
    # Fields the class has defaults for are read from the body, not the class.
    for name in ("tracing", "parent"):
        fresh = c.core_lookup(source)
        assert getattr(fresh, name) == getattr(module, name) and type(fresh) is sm.Module
    fresh = c.core_lookup(source)
    fresh.tracing = "set before the body is read"
    assert fresh.tracing == "set before the body is read" and fresh.key == module.key
    assert child_named(back, "C").node_info.content.startswith("class C:")
    again = pickle.loads(pickle.dumps(c.core_lookup(source)))
    assert again == module and type(again) is sm.Module
    # Change detection sees the cached tree as the one stored.
    edited = build_module(text.replace("return 1", "return 2"), "app", path=source)
    cached = c.core_lookup(source)
    cached.source_lines(module.node_info.lines)
    assert [str(x) for x in ChangeDetector(cached, edited).collect()] == \
        [str(x) for x in ChangeDetector(module, edited).collect()] == ["Update app.f: FunctionDef[7-8]"]



def test_a_stored_tree_frees_its_body_at_once_and_keeps_what_others_hold(cache_home, project, source):
    """Once stored, a tree's body waits in its file: the symbols nothing else
    holds are freed at once, without a collection (a class and its methods
    hold one another), while a symbol held elsewhere keeps all it has."""
    import gc
    import weakref

    text = "class A:\n    def m(self):\n        return 1\n\nclass B:\n    x = 1\n    def n(self):\n        return 2\n"
    source.write_text(text)
    module = build_module(text, "app", path=source)
    held = child_named(module, "B")
    gone = [weakref.ref(s) for s in module.walk() if s is not held and s.parent is not held]
    assert len(gone) == 2  # A and A.m
    gc.disable()
    try:
        sm.ModuleCache(project_root=project, name="sources").store(module)
        assert "children" not in vars(module) and [r() for r in gone] == [None] * len(gone)
        assert [c.name for c in held.children.values()] == ["x", "n"] and held.parent is module
        assert all(c.parent is held for c in held.children.values())
    finally:
        gc.enable()
    # The body comes back from the file, the lines with it.
    assert module == build_module(text, "app", path=source)
    assert child_named(module, "A").node_info.content.startswith("class A:")

def test_a_stored_tree_keeps_with_its_small_fields_those_its_class_has_defaults_for(cache_home, project, source):
    """While a tree's body waits in its file, a field its class gives a
    default would be read from the class: such a field stays with the small
    fields, on the tree stored and on one looked up."""
    text = "def f():\n    return 1\n"
    source.write_text(text)
    module = build_module(text, "app", path=source)
    module.update_content_hash(text)
    module.source_passes = ("fix_super", "add_object_tracker")
    c = sm.ModuleCache(project_root=project, name="sources")
    c.store(module)
    back = c.core_lookup(source)
    for tree in (module, back):
        assert "children" not in vars(tree)  # the body waits
        assert tree.source_passes == ("fix_super", "add_object_tracker") and tree.kind == "Module"
    assert child_named(back, "f").name == "f"


def test_a_cached_tree_given_its_text_has_the_lines_a_parse_gives(cache_home, project, source):
    from quillon.tarvine.code_model.options import rewrite_group_markers, split_source_lines
    text = "# quillon begin: no_reload\nX = 1\n# quillon end\n\ndef f():\n    return 1\n"
    source.write_text(text)
    lines = split_source_lines(rewrite_group_markers(text))
    module = build_module(rewrite_group_markers(text), "app", path=source)
    module.update_content_hash(text)  # of the file's text, as the loader hashes it
    c = sm.ModuleCache(project_root=project, name="sources")
    c.store(module)
    back = c.core_lookup(source)
    back.source_lines_of(text)
    assert "children" not in vars(back)  # the text waits for the body
    assert back.node_info.lines == lines and back.node_info.content == module.node_info.content
    assert child_named(back, "f").node_info.content == "def f():\n    return 1"


@pytest.mark.parametrize("functions", [1, 300, 3000], ids=["small", "past the first read", "beyond one frame"])
def test_code_records_of_any_size_come_back(cache_home, project, source, functions):
    text = "".join(f"def f{i}(x):\n    return x + {i}\n" for i in range(functions))
    source.write_text(text)
    c = sm.CodeCache(project_root=project, name="run")
    c.store(sm.CachedCode.from_code(path=source, code=compile(text, str(source), "exec")))
    back = c.core_lookup(source)
    namespace = {}
    exec(back.load_code(), namespace)
    assert namespace[f"f{functions - 1}"](1) == functions


@pytest.mark.parametrize("given, found", [("def f():\n    return 1\n", True), ("def f():\n    return 2\n", False)])
def test_lookup_against_the_text_the_caller_read(cache_home, project, source, given, found):
    c = sm.CodeCache(project_root=project, name="run")
    c.store(sm.CachedCode.from_code(path=source, code=compile(source.read_text(), str(source), "exec")))
    source.write_text("changed on disk since the caller read it\n")
    assert (c.core_lookup(source, text=given) is not None) is found
    assert c.core_lookup(source) is None


def child_named(container, name):
    (found,) = [c for c in container.children.values() if c.name == name]
    return found


def test_cacheable_record():
    assert cache_module.__all__ == ["DiskCache", "NullCache"]
    assert cache_module.__QUILLON__ is True
    assert issubclass(NullCache, DiskCache)
    assert DiskCache[sm.Module] is not None


def test_node_rebuilder_refuses_other_classes():
    with pytest.raises(TypeError):
        sm.rebuild_node(dict, {})
    with pytest.raises(TypeError):
        sm.rebuild_node(ast.Name, [])
    node = sm.rebuild_node(ast.Name, {"id": "x", "ctx": ast.Load()})
    assert isinstance(node, ast.Name) and node.id == "x"


def test_nodes_keep_their_own_attributes_through_the_cache(cache_home, project):
    tree = ast.parse("def f(a):\n    return a + 1\n\ndef g():\n    pass\n\nx = [1, 2]\n")
    tree.body[2].note = "extra"  # a layout of its own class
    del tree.body[1].returns  # another layout of a class already seen, as long as the first
    tree.body[1].note = "extra"
    c = sm.ModuleCache(project_root=project, name="sources")
    back = pickle.loads(c.serialize(tree))
    assert ast.dump(back, include_attributes=True) == ast.dump(tree, include_attributes=True)
    assert [list(vars(n)) for n in ast.walk(back)] == [list(vars(n)) for n in ast.walk(tree)]
    assert back.body[1].note == back.body[2].note == "extra" and "returns" not in vars(back.body[1])
    assert sm.rebuild_node(ast.Name, ("id",), "x").id == "x"
    with pytest.raises(TypeError):
        sm.rebuild_node(ast.Name, ("id", "ctx"), "x")


def keys_and_traces():
    from quillon.fast.code_model.symbol_keys import SymbolKey, SymbolTrace
    name, node = SymbolKey("f"), SymbolKey(ast.parse("{1: 2}").body[0].value.keys[0])
    odd = SymbolKey("g")
    odd.hashable = ("set", "by hand")
    given_tuple = SymbolTrace((name, odd))
    other_keys = SymbolTrace([name])
    other_keys.keys = [name, name]  # keys that are no longer the trace's items
    return [name, node, odd, SymbolTrace.from_dotted("a.b.c"), given_tuple, other_keys,
            SymbolTrace([name, node]) + odd]


@pytest.mark.parametrize("value", keys_and_traces(), ids=repr)
def test_keys_and_traces_come_back_whole_from_the_cache(cache_home, project, value):
    c = sm.ModuleCache(project_root=project, name="sources")
    back, again = pickle.loads(c.serialize([value, value]))
    assert back is again and type(back) is type(value)
    assert back == value and hash(back) == hash(value) and repr(back) == repr(value)
    if hasattr(value, "hashable"):
        assert (back.data == value.data or ast.dump(back.data) == ast.dump(value.data)) and \
            back.hashable == value.hashable
    else:
        assert type(back.keys) is type(value.keys) and list(back.keys) == list(value.keys)
        assert back.data == value.data


# ---- a module's syntax tree stored as one blob

BLOB_TEXT = """import os

class C:
    value = 1

    def m(self, x, *rest, key=b"k", **more):
        del rest
        return [x + self.value for _ in more] or {"a": x}

def f(a=1.5, b=None):
    g = lambda y: (y, ..., -2, 10 ** 40)
    return g(a) if a is not b else not b

TABLE = {"one": {"two": 3j}}
"""


def symbols_of(container):
    for child in container.children.values():
        yield child
        if hasattr(child, "children"):
            yield from symbols_of(child)


def second_part(data):
    """The second part of a stored tree: what follows the first part's one frame."""
    return data[11 + int.from_bytes(data[3:11], "little"):]


def stored_form(data):
    """How a stored tree's second part holds it: "symbols" (the whole state
    in one blob), "syntax" (its syntax tree alone in one blob) or "pickle"."""
    import pickletools
    part = second_part(data)
    first_bytes = next((arg for op, arg, _ in pickletools.genops(part) if isinstance(arg, bytes)), b"")
    if first_bytes[:1] == b"\x02":
        return "symbols"
    return "syntax" if b"load_blob" in part else "pickle"


def stored_and_loaded(project, module, path, equal=True):
    """`module` through the cache and back, its body read; and how its
    second part held it (stored_form)."""
    c = sm.ModuleCache(project_root=project, name="sources")
    c.store(module)
    stored = (cache_dir(c) / (md5(str(path)) + ".pkl")).read_bytes()
    back = c.core_lookup(path)
    assert back is not None
    back.source_lines(module.node_info.lines)
    assert (back == module) is equal
    assert type(back) is sm.Module and back.children.keys() == module.children.keys()
    return back, stored_form(stored)


def walk_places(tree):
    """Each node of `tree` by identity -> its place in a walk; shared nodes
    counted once."""
    places = {}
    for node in ast.walk(tree):
        places.setdefault(id(node), len(places))
    return places


def assert_same_tree(back, module):
    import sys
    tree, fresh = back.node_info.raw_node, module.node_info.raw_node
    digits = sys.get_int_max_str_digits()
    sys.set_int_max_str_digits(0)  # for the dump of a huge constant
    try:
        assert ast.dump(tree, include_attributes=True) == ast.dump(fresh, include_attributes=True)
    finally:
        sys.set_int_max_str_digits(digits)
    assert [list(vars(n)) for n in ast.walk(tree)] == [list(vars(n)) for n in ast.walk(fresh)]
    # Each symbol's node is the very node at the same place of the loaded tree.
    places, fresh_places = walk_places(tree), walk_places(fresh)
    pairs = list(zip(symbols_of(back), symbols_of(module)))
    assert pairs
    for loaded, original in pairs:
        assert places.get(id(loaded.node_info.raw_node)) == fresh_places[id(original.node_info.raw_node)], loaded


def test_a_stored_tree_is_one_blob_whose_nodes_the_symbols_share(cache_home, project, source):
    source.write_text(BLOB_TEXT)
    module = build_module(BLOB_TEXT, "app", path=source)
    back, form = stored_and_loaded(project, module, source)
    assert form == "symbols"
    assert_same_tree(back, module)
    tree = back.node_info.raw_node
    # One context of each kind is shared by the tree, as in a fresh parse.
    names = [n for n in ast.walk(tree) if isinstance(n, ast.Name)]
    assert {type(n.ctx) for n in names} == {ast.Load, ast.Store, ast.Del}
    assert len({id(n.ctx) for n in names}) == 3
    # Identifiers come back interned, as the parser leaves them.
    import sys
    assert all(n.id is sys.intern(n.id) for n in names)
    # Change detection sees the loaded tree as the stored one.
    edited = build_module(BLOB_TEXT.replace("return g(a)", "return g(b)"), "app", path=source)
    assert [str(x) for x in ChangeDetector(back, edited).collect()] == \
        [str(x) for x in ChangeDetector(module, edited).collect()]


CONSTANTS = [None, True, False, ..., 0, 1, 223, 224, -1, 2 ** 63 - 1, -2 ** 63, 2 ** 64, -(10 ** 40),
             10 ** 5000, 1.5, -0.0, float("inf"), float("nan"), 3j, complex(-0.0, float("-inf")), b"",
             b"\x00\xff" * 100, "", "\u00e9\u2713\U0001f600", "x" * 300, (), (1, "a", (2.0, None, b"b")),
             frozenset(), frozenset({1, "x", (2, 3)})]


def constant_id(value):
    text = hex(value) if type(value) is int else str(len(value)) if type(value) is frozenset else repr(value)
    return f"{type(value).__name__}:{text[:20]}"


def same_constant(a, b):
    return type(a) is type(b) and (a == b if type(a) in (int, frozenset) else repr(a) == repr(b))


@pytest.mark.parametrize("value", CONSTANTS, ids=constant_id)
def test_every_kind_of_constant_comes_back_from_the_blob(cache_home, project, source, value):
    text = "X = 0\nY = 0\n"
    source.write_text(text)
    module = build_module(text, "app", path=source)
    first, second = module.node_info.raw_node.body
    first.value.value = value
    second.value.value = (value, [value])
    back, form = stored_and_loaded(project, module, source, equal=value == value)  # NaN is unequal to itself
    assert form == "symbols"
    loaded = back.node_info.raw_node.body
    got, (inner, (listed,)) = loaded[0].value.value, loaded[1].value.value
    for v in (got, inner, listed):
        assert same_constant(v, value)
    assert_same_tree(back, module)


class NamedByHand(ast.Name):
    pass


def fallback_cases():
    """name -> (change to a fresh tree, how the second part holds it, check of the loaded tree)."""

    def shared_node(tree):
        tree.body[1].value = tree.body[0].value  # one node in two places

    def shared_list(tree):
        tree.body[1].targets = tree.body[0].targets

    def children(tree):
        # The contexts are shared by many nodes: they point at none.
        return [(node, child) for node in ast.walk(tree) for child in ast.iter_child_nodes(node)
                if not isinstance(child, ast.expr_context)]

    def parent_links(tree):
        for node, child in children(tree):
            child.parent = node

    def extra_attribute(tree):
        tree.body[0].note = "kept"
        del tree.body[1].end_lineno

    def other_value(tree):
        tree.body[0].value.value = Path("/a/path")

    def lone_surrogate(tree):
        tree.body[0].value.value = "\ud800"

    def same_node(back):
        body = back.node_info.raw_node.body
        return body[1].value is body[0].value

    def same_list(back):
        body = back.node_info.raw_node.body
        return body[1].targets is body[0].targets

    def parents(back):
        return all(child.parent is node for node, child in children(back.node_info.raw_node))

    def note(back):
        body = back.node_info.raw_node.body
        return body[0].note == "kept" and "end_lineno" not in vars(body[1])

    def path_value(back):
        return back.node_info.raw_node.body[0].value.value == Path("/a/path")

    def surrogate(back):
        return back.node_info.raw_node.body[0].value.value == "\ud800"

    return {
        "a node in two places": (shared_node, "symbols", same_node),
        "a list in two places": (shared_list, "symbols", same_list),
        "nodes pointing at their parents": (parent_links, "symbols", parents),
        "attributes of its own": (extra_attribute, "symbols", note),
        "a value of another kind": (other_value, "symbols", path_value),
        "a text without UTF-8": (lone_surrogate, "symbols", surrogate),
    }


@pytest.mark.parametrize("case", sorted(fallback_cases()))
def test_trees_the_blob_does_not_hold_keep_their_shape(cache_home, project, source, case):
    text = "X = 1\nY = 2\n\ndef f():\n    return X\n"
    source.write_text(text)
    change, form_expected, check = fallback_cases()[case]
    module = build_module(text, "app", path=source)
    change(module.node_info.raw_node)
    assert check(module)
    back, form = stored_and_loaded(project, module, source)
    assert form == form_expected
    assert check(back)
    assert_same_tree(back, module)


def test_a_symbol_node_outside_the_module_tree_stays_its_own(cache_home, project, source):
    """A pass may replace a statement that a symbol still points at."""
    source.write_text("def f():\n    return 1\n")
    module = build_module(source.read_text(), "app", path=source)
    tree = module.node_info.raw_node
    (f,) = module.children.values()
    replaced = tree.body[0]
    tree.body[0] = ast.FunctionDef(name="f", args=replaced.args, body=[ast.Pass(lineno=2, col_offset=4)],
                                   decorator_list=[], lineno=1, col_offset=0)
    assert f.node_info.raw_node is replaced
    back, form = stored_and_loaded(project, module, source)
    assert form == "symbols"
    (g,) = back.children.values()
    node = g.node_info.raw_node
    assert node is not back.node_info.raw_node.body[0] and ast.dump(node) == ast.dump(replaced)
    # What the two still share is one object.
    assert node.args is back.node_info.raw_node.body[0].args


def left_record(value):
    """A record of the runtime's own that the walk leaves to the pickler,
    holding `value`."""
    from quillon.tarvine.code_model.options import NodeOptions
    record = NodeOptions()
    record.by_node["value"] = value
    return record


def with_import(module):
    (first, *_) = module.children.values()
    node = ast.parse("import os").body[0]
    module.node_info.raw_node.body.insert(0, node)
    info = sm.ImportInfo(raw_node=node, lines=module.node_info.lines)
    module.add_child(sm.Import(raw_node_info=info, key=SymbolKey("os"), parent=module))


def with_notes(module):
    from quillon.tarvine.code_model.options import NoReloadOption
    note = NoReloadOption(line=1)  # one option shared by every symbol
    for symbol in symbols_of(module):
        symbol.raw_node_info.options.add(note)
    module.extra_symbols.add(next(iter(module.children.values())).tracing)


SYMBOL_KINDS = {
    "functions": ("def f(a, *b, c=1, **d):\n    return a\n\nasync def g(*, k=None):\n    return k\n", None),
    "a class": ("class C:\n    x = 1\n    y: int = 2\n\n    def m(self):\n        return self.x\n", None),
    "properties": ("class C:\n    @property\n    def size(self):\n        return 1\n\n"
                   "    @size.setter\n    def size(self, v):\n        pass\n", None),
    "a lambda": ("g = lambda y: (y, ..., -2)\n", None),
    "dictionaries": ("T = {'a': 1, 2: {'b': 3}, (1, 2): 4, None: 5}\n", None),
    "nested functions": ("def f():\n    def g():\n        return 1\n    return g\n", None),
    "a name defined twice": ("def f():\n    return 1\n\ndef f():\n    return 2\n", None),
    "an import": ("X = 1\n", with_import),
    "values of other kinds": ("def f():\n    return 1\n\nclass C:\n    pass\n", with_notes),
}


def every_symbol(container):
    """The symbols below `container`, with the later definitions of each name."""
    for child in container.children.values():
        yield child
        yield from child.ordered_children
        if hasattr(child, "children"):
            yield from every_symbol(child)
        for later in child.ordered_children:
            if hasattr(later, "children"):
                yield from every_symbol(later)


def assert_same_symbols(back, module):
    """Every symbol, record, key and trace of `back` is what `module` holds,
    shared where the original is shared."""
    loaded_of = {id(module): back}
    pairs = list(zip(every_symbol(back), every_symbol(module)))
    assert len(pairs) == len(list(every_symbol(module)))
    for loaded, original in pairs:
        loaded_of[id(original)] = loaded
    for loaded, original in pairs:
        assert type(loaded) is type(original) and list(vars(loaded)) == list(vars(original))
        assert all(name is sys.intern(name) for name in vars(loaded))
        assert loaded.parent is loaded_of[id(original.parent)]
        assert [loaded_of[id(s)] for s in original.ordered_children] == loaded.ordered_children
        for name in ("key", "tracing", "local_trace", "original_trace"):
            a, b = getattr(loaded, name), getattr(original, name)
            assert type(a) is type(b) and a == b and hash(a) == hash(b) and repr(a) == repr(b), name
        assert loaded.original_type is original.original_type
        assert (loaded.original_trace is loaded.tracing) == (original.original_trace is original.tracing)
        assert (loaded.tracing.keys[-1] is loaded.key) == (original.tracing.keys[-1] is original.key)
        assert type(loaded.tracing.keys) is type(original.tracing.keys)
        data = original.key.data
        if isinstance(data, str):
            # A name from the parser is interned; a property's key is made.
            assert loaded.key.data == data and (loaded.key.data is sys.intern(data) or type(loaded) is sm.PropertyMethod)
        else:
            assert ast.dump(loaded.key.data) == ast.dump(data) and loaded.key.hashable == original.key.hashable
        info, fresh = loaded.raw_node_info, original.raw_node_info
        assert type(info) is type(fresh) and list(vars(info)) == list(vars(fresh))
        for name, value in vars(fresh).items():
            if name not in ("raw_node", "lines"):  # the lines come back with source_lines
                mine = getattr(info, name)
                assert type(mine) is type(value) and (mine == value or name == "options"), name
        assert [type(o) for o in info.options] == [type(o) for o in fresh.options]


@pytest.mark.parametrize("case", sorted(SYMBOL_KINDS))
def test_a_stored_tree_holds_every_kind_of_symbol_as_it_was(cache_home, project, source, case):
    text, change = SYMBOL_KINDS[case]
    source.write_text(text)
    module = build_module(text, "pkg.app", path=source)
    if change:
        change(module)
    back, form = stored_and_loaded(project, module, source)
    assert form == "symbols"
    assert_same_symbols(back, module)
    assert_same_tree(back, module)
    assert back.extra_symbols == module.extra_symbols and back.node_options == module.node_options
    notes = {id(o) for s in symbols_of(back) for o in s.raw_node_info.options}
    assert len(notes) == len({id(o) for s in symbols_of(module) for o in s.raw_node_info.options})


REDEFINED = ("def f():\n    return 1\n\ndef f():\n    return 2\n\nX = 1\nX = 2\n\n"
             "class C:\n    def m(self):\n        return 1\n\nclass C:\n    def m(self):\n        return 2\n\n"
             "g = lambda: 1\ng = lambda: 2\n")


@pytest.mark.parametrize("given", ["lines", "text"])
def test_a_cached_tree_of_names_defined_twice_is_the_fresh_tree(cache_home, project, source, given):
    source.write_text(REDEFINED)
    c = sm.ModuleCache(project_root=project, name="sources")
    c.store(build_module(REDEFINED, "app", path=source))
    cached = c.core_lookup(source)
    fresh = build_module(REDEFINED, "app", path=source)
    if given == "lines":
        cached.source_lines(fresh.node_info.lines)
    else:
        cached.source_lines_of(REDEFINED)
    assert cached == fresh
    pairs = list(zip(every_symbol(cached), every_symbol(fresh)))
    assert len(pairs) == len(list(every_symbol(fresh))) and sum(1 for s in every_symbol(fresh) if s.ordered_children) == 4
    for mine, theirs in pairs:
        assert mine.node_info.lines == theirs.node_info.lines, mine
        assert getattr(mine.node_info, "content", None) == getattr(theirs.node_info, "content", None), mine
    assert [str(change) for change in ChangeDetector(cached, fresh).collect()] == []


def test_what_the_pickler_writes_shares_the_symbols_and_nodes(cache_home, project, source):
    """A value the blob leaves to the pickler that holds a symbol or node:
    the tree keeps the pickler's form, and the value holds the loaded ones."""
    source.write_text("def f():\n    return 1\n\nX = 2\n")
    module = build_module(source.read_text(), "app", path=source)
    f, x = module.children.values()
    x.note = left_record((f, f.node_info.raw_node))
    back, form = stored_and_loaded(project, module, source)
    assert form == "syntax"
    g, y = back.children.values()
    assert y.note.by_node["value"][0] is g and y.note.by_node["value"][1] is g.node_info.raw_node
    assert g.node_info.raw_node is back.node_info.raw_node.body[0]


def test_the_nodes_a_tree_keeps_for_its_traces_are_its_own(cache_home, project, source):
    source.write_text("X = 1\nY = 2\n")
    module = build_module(source.read_text(), "app", path=source)
    x, y = module.children.values()
    module.trace_nodes[x.tracing].add(x.node_info.raw_node)
    module.trace_nodes[y.tracing]  # an empty set, made by the factory
    back, form = stored_and_loaded(project, module, source)
    assert form == "symbols"
    a, b = back.children.values()
    assert type(back.trace_nodes) is type(module.trace_nodes) and back.trace_nodes.default_factory is set
    assert back.trace_nodes == {a.tracing: {a.node_info.raw_node}, b.tracing: set()}
    assert next(iter(back.trace_nodes[a.tracing])) is a.node_info.raw_node


def test_what_the_pickler_writes_may_hold_the_tree_itself(cache_home, project, source):
    source.write_text("X = 1\n")
    module = build_module(source.read_text(), "app", path=source)
    (x,) = module.children.values()
    x.note = left_record(module)
    back, form = stored_and_loaded(project, module, source)
    assert form == "symbols"
    (y,) = back.children.values()
    assert y.note.by_node["value"] is back and y.parent is back


def stored_blob_text(project, source):
    """The tree of BLOB_TEXT stored: the cache, the tree, its file and the file's bytes."""
    source.write_text(BLOB_TEXT)
    module = build_module(BLOB_TEXT, "app", path=source)
    c = sm.ModuleCache(project_root=project, name="sources")
    c.store(module)
    pkl = cache_dir(c) / (md5(str(source)) + ".pkl")
    return c, module, pkl, pkl.read_bytes()


def test_a_damaged_blob_is_a_miss(cache_home, project, source, records, analysed_again):
    c, module, pkl, data = stored_blob_text(project, source)
    at = data.index(b"TABLE")  # an attribute's text inside the blob
    pkl.write_bytes(data[:at] + b"\xff" + data[at + 1:])
    back = c.core_lookup(source)
    assert "Couldn't load sources" not in messages(records, "WARNING")
    back.source_lines(module.node_info.lines)
    assert back == module and analysed_again == [source]
    assert "Couldn't load sources" in messages(records, "WARNING")
    with pytest.raises(ValueError):
        sm.node_at(module.node_info.raw_node, 0)  # outside a part being loaded
    with pytest.raises(ValueError, match="damaged"):
        sm.load_blob(b"\x01\x00\x00\x00\xff")


def with_second_part(data, part):
    """`data` (a stored tree) with `part` in place of its second part, padded
    to the same size (the first part records it)."""
    old = second_part(data)
    assert len(part) <= len(old)
    return data[: len(data) - len(old)] + part + bytes(len(old) - len(part))


def with_foreign_node(module):
    old = module.node_info.raw_node.body[1].targets[0]
    module.node_info.raw_node.body[1].targets[0] = NamedByHand(
        id=old.id, ctx=old.ctx, **{a: getattr(old, a) for a in old._attributes})


class UsersOwn:
    """A value of the user's kind: no cache file may name its class."""


def with_foreign_value(module):
    next(iter(module.children.values())).note = UsersOwn()


def blob_naming_another_module(data, tmp_path, monkeypatch):
    # A blob names classes by module and name ("builtins", "set" for the
    # factory of the module's trace_nodes); one of the same length whose
    # import leaves the marker and that has a `set` of its own.
    monkeypatch.syspath_prepend(str(tmp_path))
    (tmp_path / "pwnmod12.py").write_text(f"open({str(tmp_path / 'ran')!r}, 'w').close()\nset = set\n")
    assert data.count(b"\x08builtins\x03set") == 1
    return data.replace(b"\x08builtins\x03set", b"\x08pwnmod12\x03set")


UNLOADABLE_BODIES = {
    "a second part naming a command": (None, lambda data, tmp_path, _: with_second_part(data, command_pickle(tmp_path / "ran"))),
    "a blob naming another module": (None, blob_naming_another_module),
    "a node of the user's class": (with_foreign_node, None),
    "a value of the user's class": (with_foreign_value, None),
}


@pytest.mark.parametrize("case", sorted(UNLOADABLE_BODIES))
def test_a_tree_whose_body_names_what_the_caches_never_write_is_analysed_again_and_stored_again(
        cache_home, project, source, records, tmp_path, monkeypatch, analysed_again, case):
    change_tree, change_file = UNLOADABLE_BODIES[case]
    text = "import os\nX = 1\nY = 2\n\ndef f():\n    return X\n"
    source.write_text(text)
    c = sm.ModuleCache(project_root=project, name="sources")
    module = build_module(text, "app", path=source)
    if change_tree:
        change_tree(module)
    c.store(module)
    pkl = cache_dir(c) / (md5(str(source)) + ".pkl")
    if change_file:
        pkl.write_bytes(change_file(pkl.read_bytes(), tmp_path, monkeypatch))
    crafted = pkl.read_bytes()
    back = c.core_lookup(source)
    assert back is not None and "Couldn't load sources" not in messages(records, "WARNING")
    back.source_lines(module.node_info.lines)
    # The body is the file's text analysed again, and nothing it named ran.
    fresh = build_module(text, "app", path=source)
    assert back == fresh and analysed_again == [source]
    assert "note" not in vars(next(iter(back.children.values())))
    assert type(back.node_info.raw_node.body[1].targets[0]) is ast.Name
    assert not (tmp_path / "ran").exists()
    assert "Couldn't load sources" in messages(records, "WARNING")
    # The file holds the tree again, whole.
    assert pkl.read_bytes() != crafted
    del records[:]
    again = c.core_lookup(source)
    again.source_lines(module.node_info.lines)
    assert again == fresh and analysed_again == [source]
    assert "Couldn't load sources" not in messages(records, "WARNING")


def altered_copies(blob, seed=7):
    """`blob` cut short at many places, zero-filled to its length (a second
    part keeps its size), and with single bytes changed."""
    rng = random.Random(seed)
    altered = [blob[:cut] + bytes(len(blob) - cut) for cut in range(0, len(blob), 3)]
    for _ in range(200):
        at = rng.randrange(len(blob))
        altered.append(blob[:at] + bytes([rng.randrange(256)]) + blob[at + 1:])
    return altered


def largest_bytes(data):
    import pickletools
    return max((arg for _, arg, _ in pickletools.genops(data) if isinstance(arg, bytes)), key=len)


def test_a_cut_or_altered_syntax_blob_never_loads_as_a_tree(cache_home, project, source):
    source.write_text(BLOB_TEXT)
    module = build_module(BLOB_TEXT, "app", path=source)
    # A value the pickler writes holding a symbol: the tree keeps the
    # pickler's form, with its syntax tree in one blob.
    first = next(iter(module.children.values()))
    first.note = left_record(first)
    c = sm.ModuleCache(project_root=project, name="sources")
    data = c.serialize(module)
    assert stored_form(data) == "syntax"
    blob = largest_bytes(second_part(data))
    assert ast.dump(sm.load_blob(blob)) == ast.dump(module.node_info.raw_node)
    for data in altered_copies(blob):
        try:
            tree = sm.load_blob(data)
        except (ValueError, RecursionError, MemoryError):
            continue
        assert isinstance(tree, ast.AST)  # a changed value, still a tree


def test_a_cut_or_altered_symbol_blob_is_a_miss_or_a_tree(cache_home, project, source):
    c, module, pkl, data = stored_blob_text(project, source)
    assert stored_form(data) == "symbols"
    blob = largest_bytes(second_part(data))
    at = data.index(blob)
    loaded = 0
    for altered in altered_copies(blob):
        pkl.write_bytes(data[:at] + altered + data[at + len(blob):])
        back = c.core_lookup(source)
        try:
            back.source_lines(module.node_info.lines)
            children = back.children
        except Exception:
            continue
        assert type(back) is sm.Module and isinstance(children, dict)  # a changed value, still a tree
        loaded += 1
    assert loaded  # some changes only change a value


def test_storing_and_loading_trees_does_not_leak(cache_home, project, source, no_leak):
    source.write_text(BLOB_TEXT)
    module = build_module(BLOB_TEXT, "app", path=source)
    c = sm.ModuleCache(project_root=project, name="sources")

    # Each lookup would log a debug record, which the log keeps until it is
    # written out.
    log_manager.log_manager.set_level(30)
    c.store(module)

    def round_trip():
        back = c.core_lookup(source)
        back.source_lines(module.node_info.lines)
        assert back.children

    no_leak(round_trip)
