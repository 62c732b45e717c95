"""Frame walks, frame kinds and the thread of a frame."""
from __future__ import annotations

import sys
import threading
from pathlib import Path

import pytest

from quillon.tarvine.utils import frame as fr


def make_frame(filename: str, name: str = "f", body: str = "return sys._getframe()"):
    src = f"import sys\ndef {name}():\n    {body}\n"
    ns = {}
    exec(compile(src, filename, "exec"), ns)
    return ns[name]()


def chain(*specs):
    """A real frame chain: each spec (filename, name) calls the next one."""
    ns = {"sys": sys}
    names = []
    for i, (filename, name) in enumerate(specs):
        nxt = f"{specs[i + 1][1]}()" if i + 1 < len(specs) else "sys._getframe()"
        exec(compile(f"def {name}():\n    return {nxt}\n", filename, "exec"), ns)
        names.append(name)
    return ns[names[0]]()


def names(frames):
    return [f.f_code.co_name for f in frames]


def test_walk_skips_by_kind_and_keeps_the_order():
    import quillon
    runtime_file = str(Path(quillon.__file__).parent / "x.py")
    top = chain(("/u/app.py", "user_a"), ("/v/pydevd/pydevd.py", "dbg"),
                (runtime_file, "rt"), ("<frozen importlib._bootstrap>", "boot"), ("/u/app.py", "user_b"))
    assert names(fr.iter_frames(top))[:2] == ["user_b", "user_a"]
    every = names(fr.iter_frames(top, skip_pydev_frames=False, skip_bootstrap_frames=False,
                                 skip_runtime_frames=False))
    assert every[:5] == ["user_b", "boot", "rt", "dbg", "user_a"]
    assert names(fr.iter_frames(top, skip_pydev_frames=False))[:3] == ["user_b", "dbg", "user_a"]
    assert names(fr.iter_frames(top, skip_bootstrap_frames=False, skip_runtime_frames=False))[:4] == [
        "user_b", "boot", "rt", "user_a"]
    assert list(fr.iter_frames(None)) == []


def test_walk_is_lazy():
    top = chain(("/u/a.py", "outer"), ("/u/a.py", "inner"))
    walk = fr.iter_frames(top)
    assert next(walk) is top
    assert iter(walk) is walk


@pytest.mark.parametrize("filename, name, boot", [
    ("/any/file.py", "_call_with_frames_removed", True),
    ("<frozen importlib._bootstrap_external>", "f", True),
    ("<frozen importlib._bootstrap>", "f", True),
    ("<frozen runpy>", "_run_code", True),
    ("/usr/lib/python3/runpy.py", "_run_module_as_main", True),
    ("/usr/lib/python3/runpy.py", "other", False),
    ("/u/app.py", "_run_code", False),
    ("", "_run_code", False),
])
def test_bootstrap_rules(filename, name, boot):
    assert fr.is_bootstrap_code(make_frame(filename, name)) is boot


@pytest.mark.parametrize("filename, pydev", [
    ("/site/pydevd/x.py", True), ("/site/pydev/x.py", True), ("/site/_pydevd_bundle/x.py", False),
])
def test_pydev_frames(filename, pydev):
    f = make_frame(filename)
    assert fr.is_pydev_frame(f) is pydev and fr.is_pydev_code_frame(f) is pydev


def test_suspend_frame_is_a_substring_test():
    assert fr.is_pydevd_suspend_frame(make_frame("/x/my_pydevd.py", "do_wait_suspend_later"))
    assert not fr.is_pydevd_suspend_frame(make_frame("/x/pydev.py", "do_wait_suspend"))


def test_user_files_under_a_folder_named_quillon_are_user_frames(tmp_path):
    f = make_frame(str(tmp_path / "quillon" / "app.py"))
    assert not fr.is_runtime_frame(f)
    assert list(fr.iter_frames(f))[0] is f


def test_locals_to_fast_writes_back_and_unbinds():
    def target():
        a, b = 1, 2
        frame = sys._getframe()
        local_vars = frame.f_locals  # each read refreshes it from the frame
        local_vars["a"] = 10
        del local_vars["b"]
        fr.locals_to_fast(frame)
        try:
            b
        except UnboundLocalError:
            return a, "unbound"
        return a, b

    assert target() == (10, "unbound")


def test_collect_namespace_and_caller_frame():
    def outer():
        x = "outer"
        y = "outer"
        return inner()

    def inner():
        x = "inner"
        return fr.caller_frame("outer"), fr.caller_frame("nowhere"), fr.caller_frame("inner")

    found, missing, own = outer()
    assert found["x"] == "outer" and found["y"] == "outer" and found["pytest"] is pytest
    assert missing["x"] == "inner" and "y" not in missing
    assert own["x"] == "inner" and "y" not in own


def test_thread_of_frame():
    assert fr.thread_of_frame(sys._getframe()) is threading.current_thread()
    ready, done = threading.Event(), threading.Event()
    box = {}

    def worker():
        box["frame"] = sys._getframe()
        ready.set()
        done.wait(10)

    t = threading.Thread(target=worker)
    t.start()
    ready.wait(10)
    try:
        assert fr.thread_of_frame(box["frame"]) is t
    finally:
        done.set()
        t.join()
    with pytest.raises(RuntimeError) as info:
        fr.thread_of_frame(box["frame"])
    assert str(info.value) == f'Could not retrieve thread from frame "{fr.sanitizer.name("worker")}"'


def test_thread_unknown_to_threading_gets_the_same_error():
    import _thread
    ready, done = threading.Event(), threading.Event()
    box = {}

    def raw():
        box["frame"] = sys._getframe()
        ready.set()
        done.wait(10)

    _thread.start_new_thread(raw, ())
    ready.wait(10)
    try:
        with pytest.raises(RuntimeError, match="Could not retrieve thread"):
            fr.thread_of_frame(box["frame"])
    finally:
        done.set()


def test_main_thread_frame_and_find_module_frame(run_python, tmp_path):
    (tmp_path / "real").mkdir()
    (tmp_path / "link").symlink_to(tmp_path / "real")
    (tmp_path / "real" / "mod.py").write_text(
        "from pathlib import Path\n"
        "from quillon.tarvine.utils import frame as fr\n"
        "import sys\n"
        "assert fr.main_thread_frame() is sys._getframe()\n"
        "print(fr.find_module_frame(Path(__file__)) is sys._getframe())\n"
        "print(fr.find_module_frame(Path(__file__.replace('real', 'link'))) is sys._getframe())\n"
        "print(fr.find_module_frame(Path('nowhere.py')))\n")
    done = run_python(f"import runpy; runpy.run_path({str(tmp_path / 'real' / 'mod.py')!r})")
    assert done.stdout.split() == ["True", "True", "None"], done.stderr


def test_exports():
    assert fr.__all__ == ["iter_frames", "main_thread_frame", "is_pydevd_suspend_frame",
                          "is_pydev_frame", "locals_to_fast"]
