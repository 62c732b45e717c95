"""Package layout, tracing suspension, tracebacks, patches, the frozen
dataclass factory, digests, source reading and the profiler."""
from __future__ import annotations

import dataclasses
import hashlib
import os
import pstats
import sys
import types
from pathlib import Path

import pytest

MODULES = {
    # module: (__all__ or None, has the marker)
    "platform_info": (None, True),
    "console": (["spinner", "ACCENT_COLOR", "colorize", "logo"], False),
    "thread": (["thread_name", "RuntimeThread", "RuntimeThreadBase"], True),
    "debugger": (None, True),
    "frame": (["iter_frames", "main_thread_frame", "is_pydevd_suspend_frame", "is_pydev_frame",
               "locals_to_fast"], True),
    "tb": (["tb_for_file"], True),
    "tracing": (None, True),
    "patch": (["patch_registry"], False),
    "code": (["replace_code_fields", "iter_linetable_pairs", "iter_codes", "code_linetable",
              "linetable_fields", "exec_code", "compile_source", "find_code", "functions_using"], True),
    "dataclass_support": (["patch_frozen_setattr"], False),
    "profiler": (["profiled"], True),
    "path": (["read_source"], True),
    "hashing": (None, True),
    "typevars": (None, False),
    "ast_utils": (None, True),
}


@pytest.mark.parametrize("name", sorted(MODULES))
def test_exports_and_markers(name):
    import importlib
    module = importlib.import_module(f"quillon.tarvine.utils.{name}")
    exported, marked = MODULES[name]
    assert getattr(module, "__all__", None) == exported
    assert getattr(module, "__QUILLON__", False) is marked


def test_common_exports_its_own_names():
    from quillon.tarvine.utils import common
    assert common.__QUILLON__ is True and common.__all__[0] == "pause"
    assert all(getattr(common, name).__module__ == common.__name__ or callable(getattr(common, name))
               for name in common.__all__)
    from quillon.tarvine.utils.console import print_message
    from quillon.tarvine.utils.frame import iter_frames
    assert common.print_message is print_message and common.iter_frames is iter_frames


def test_package_import_order_and_lazy_modules(run_python):
    done = run_python("""
        import sys
        import quillon.tarvine.utils as u
        order = [k.rsplit(".", 1)[1] for k in sys.modules if k.startswith("quillon.tarvine.utils.")]
        print(" ".join(order))
        print(all(hasattr(u, n) for n in order))
        # dataclass_support is loaded by the command line, which the root package imports.
        print([n for n in ("patch", "typevars") if "quillon.tarvine.utils." + n in sys.modules])
        import quillon.tarvine.helpers as h
        print(h.retry.__name__, h.wait_for.__name__, hasattr(u, "__QUILLON__"))
    """)
    lines = done.stdout.splitlines()
    assert len(lines) == 4, done.stderr
    assert set(lines[0].split()) - {"dataclass_support"} == {"ast_utils", "code", "platform_info", "debugger", "frame", "common",
                                     "tb", "thread", "tracing", "profiler", "path", "console", "hashing"}
    assert lines[1:] == ["True", "[]", "retry wait_for False"]


class FakeHolder:
    installed = []

    @classmethod
    def _original_tracing(cls, fn):
        cls.installed.append(fn)
        sys.settrace(fn)


def test_tracing_suspended_with_a_debugger(monkeypatch):
    from quillon.tarvine.utils import tracing
    monkeypatch.setattr(tracing, "TracingFunctionHolder", FakeHolder)
    FakeHolder.installed = []

    def tracer(*args):
        return tracer

    sys.settrace(tracer)
    try:
        with pytest.raises(KeyError):
            with tracing.tracing_suspended():
                assert sys.gettrace() is None
                with tracing.tracing_suspended():
                    assert sys.gettrace() is None
                sys.settrace(lambda *a: None)
                raise KeyError
        assert sys.gettrace() is tracer
    finally:
        sys.settrace(None)
    assert FakeHolder.installed[0] is None and FakeHolder.installed[-1] is tracer


def test_tracing_without_debugger_changes_nothing(monkeypatch):
    from quillon.tarvine.utils import tracing
    monkeypatch.delitem(sys.modules, "pydevd_tracing", raising=False)

    def tracer(*args):
        return tracer

    sys.settrace(tracer)
    try:
        with tracing.tracing_suspended():
            inside = sys.gettrace()
    finally:
        sys.settrace(None)
    assert inside is tracer


def test_tb_helpers(tmp_path):
    from quillon.tarvine.utils import tb as tbm
    user = tmp_path / "user.py"
    user.write_text("def rec(n):\n    if n == 0:\n        raise ValueError\n    rec(n - 1)\n")
    ns = {}
    exec(compile(user.read_text(), str(user), "exec"), ns)
    try:
        ns["rec"](2)
    except ValueError as e:
        tb = e.__traceback__
    found = tbm.tb_for_file(tb, user)
    assert found.tb_lineno == 3 and found.tb_next is None
    link = tmp_path / "link.py"
    link.symlink_to(user)
    assert tbm.tb_for_file(tb, link) is found
    assert tbm.tb_for_file(tb, tmp_path / "other.py") is None and tbm.tb_for_file(None, user) is None
    assert tbm.tb_lineno_of(None) == -1 and tbm.tb_lineno_of(tb) == tb.tb_lineno


def test_patch_registry():
    from quillon.tarvine.utils.patch import PatchRegistry, patch_registry
    registry = PatchRegistry()
    assert registry.patched == set() and registry.patched is not PatchRegistry().patched
    assert registry == PatchRegistry() and repr(registry) == "PatchRegistry(patched=set())"
    a, b = types.SimpleNamespace(f=1), types.SimpleNamespace(f=2)

    def replacement():
        pass

    registry.patch(a, "f", replacement)
    registry.patch(b, "f", replacement)
    assert a.f is replacement and b.f is replacement
    assert registry.is_patched(a.f) and not registry.is_patched(1)
    assert isinstance(patch_registry, PatchRegistry)


def test_with_globals(tmp_path):
    from quillon.tarvine.utils.patch import PatchRegistry
    registry = PatchRegistry()
    target_ns, source_ns = {"G": "target"}, {"G": "source"}
    exec("def target(x, y=1):\n    return ('old', x, y)\n", target_ns)
    exec("def source(x, y=1):\n    return ('new', x, y, __vd_orig__(x, y), __vd_globals__['G'], G)\n",
         source_ns)
    target = target_ns["target"]
    registry.with_globals(target, source_ns["source"], {"__vd_orig__": 0, "G": "extra"})
    assert target(5) == ("new", 5, 1, ("old", 5, 1), "source", "extra")
    registry.with_globals(target, lambda: None, {})
    assert target(5)[0] == "new" and registry.is_patched(target)

    def closure_source():
        return target

    plain = {}
    exec("def plain():\n    return 1\n", plain)
    with pytest.raises(ValueError):
        registry.with_globals(plain["plain"], closure_source, {"MARK": 1})
    assert "MARK" not in plain and not registry.is_patched(plain["plain"])


def test_frozen_dataclass_factory(run_python):
    done = run_python("""
        import dataclasses
        @dataclasses.dataclass(frozen=True)
        class Before:
            x: int
        from quillon.tarvine.utils.dataclass_support import patch_frozen_setattr
        old_set = Before.__setattr__
        patch_frozen_setattr()
        patch_frozen_setattr()
        print(dataclasses._frozen_get_del_attr.__name__, Before.__setattr__ is old_set)
        @dataclasses.dataclass(frozen=True)
        class P:
            x: int
            y: int
        class Sub(P):
            pass
        @dataclasses.dataclass(frozen=True)
        class Empty:
            pass
        class SubEmpty(Empty):
            pass
        def attempt(f):
            try:
                f()
                print("ok")
            except dataclasses.FrozenInstanceError as e:
                print(e)
        p, s = P(1, 2), Sub(1, 2)
        attempt(lambda: setattr(p, "x", 3))
        attempt(lambda: delattr(p, "y"))
        attempt(lambda: setattr(p, "z", 3))
        attempt(lambda: setattr(s, "x", 3))
        attempt(lambda: setattr(s, "w", 3))
        attempt(lambda: setattr(Empty(), "a", 1))
        attempt(lambda: setattr(SubEmpty(), "a", 1))
    """)
    assert done.stdout.splitlines() == [
        "frozen_get_del_attr True", "cannot assign to field 'x'", "cannot delete field 'y'",
        "cannot assign to field 'z'", "cannot assign to field 'x'", "ok", "cannot assign to field 'a'", "ok",
    ], done.stderr


def test_digests_and_type_variables():
    from quillon.tarvine.utils import hashing, typevars
    import typing
    assert hashing.md5_hex("") == hashing.md5_hex(b"") == "d41d8cd98f00b204e9800998ecf8427e"
    assert hashing.md5_hex("é") == hashlib.md5("é".encode()).hexdigest() == hashing.md5_hex(bytearray("é".encode()))
    assert hashing.md5_of(Path("/a//b/")) == hashing.md5_hex("/a/b") != hashing.md5_of(Path("a/b"))
    for bad in (None, 5):
        with pytest.raises(TypeError):
            hashing.md5_hex(bad)
    with pytest.raises(UnicodeEncodeError):
        hashing.md5_hex("\ud800")
    assert isinstance(typevars.T, typing.TypeVar) and typevars.T2 == typing.Callable[[], typevars.T]


@pytest.mark.parametrize("size", [55, 56, 63, 64, 65, 119, 120, 128, 100_003])
def test_digest_lengths_around_blocks(size):
    """The digest pads its last block, or two when the length does not fit."""
    from quillon.tarvine.utils import hashing
    data = bytes((i * 7 + size) % 256 for i in range(size))
    assert hashing.md5_hex(data) == hashlib.md5(data).hexdigest() == hashing.md5_hex(memoryview(data))


@pytest.mark.parametrize("data, text", [
    (b"a = 1\r\nb = 2\r\n", "a = 1\nb = 2\n"),
    (b"\xef\xbb\xbfx = 1\n", "x = 1\n"),
    (b"# -*- coding: latin-1 -*-\nx = '\xe9'\n", "# -*- coding: latin-1 -*-\nx = '\u00e9'\n"),
    (b"", ""),
])
def test_read_source(tmp_path, data, text):
    from quillon.tarvine.utils.path import read_source
    path = tmp_path / "src.py"
    path.write_bytes(data)
    assert read_source(path) == text


def test_read_source_missing(tmp_path):
    from quillon.tarvine.utils.path import read_source
    with pytest.raises(FileNotFoundError):
        read_source(tmp_path / "missing.py")


def test_profiled_writes_next_to_the_working_folder(tmp_path, monkeypatch):
    from quillon.tarvine.utils.profiler import profiled
    work = tmp_path / "work"
    work.mkdir()
    monkeypatch.chdir(work)

    def answer():
        return 42

    assert profiled(answer)() == 42
    pstats.Stats(str(tmp_path / "answer.profile"))

    def failing():
        raise KeyError

    with pytest.raises(KeyError):
        profiled(failing)()
    assert not (tmp_path / "failing.profile").exists()
    answer.__name__ = "../../escape"
    profiled(answer)()
    assert (tmp_path / "escape.profile").exists()
