"""Runtime utilities: frame walks, heap scans, waits and small helpers, each
against the same work done in plain Python."""
from __future__ import annotations

import ast
import gc
import hashlib
import importlib._bootstrap_external as bootstrap
import io
import os
import sys
import tempfile
import threading
from pathlib import Path

from bench.harness import Case, use_stage

use_stage()

import quillon  # noqa: E402
from quillon.tarvine.helpers import retry  # noqa: E402
from quillon.tarvine.utils import ast_utils, code, common, frame, hashing, path, thread  # noqa: E402


# ---- the frame-walk rules written in Python, on texts as the C++ does ----

_RUNTIME_DIRS = [os.path.dirname(os.path.realpath(quillon.__file__))]
_KIND = {}  # per file name, as the C++ caches it


def _kind(filename):
    kind = _KIND.get(filename)
    if kind is not None:
        return kind
    parts = [p for p in filename.split("/") if p and p != "."]
    kind = 0
    if "pydev" in parts or "pydevd" in parts:
        kind |= 2
    if filename in ("<frozen importlib._bootstrap_external>", "<frozen importlib._bootstrap>"):
        kind |= 4
    if parts and parts[-1] in ("runpy.py", "<frozen runpy>"):
        kind |= 8
    if "quillon" in parts:
        norm = os.path.normpath(filename)
        if any(norm == d or norm.startswith(d + "/") for d in _RUNTIME_DIRS):
            kind |= 1
    _KIND[filename] = kind
    return kind


def _is_pydev(f):
    return _kind(f.f_code.co_filename) & 2


def _is_runtime(f):
    return _kind(f.f_code.co_filename) & 1


def _is_bootstrap(f):
    c = f.f_code
    if c.co_name == "_call_with_frames_removed":
        return True
    kind = _kind(c.co_filename)
    return bool(kind & 4) or (bool(kind & 8) and c.co_name in ("_run_code", "_run_module_as_main"))


def py_iter_frames(f, skip_pydev_frames=True, skip_bootstrap_frames=True, skip_runtime_frames=True):
    while f:
        if skip_pydev_frames and _is_pydev(f):
            f = f.f_back
        elif skip_runtime_frames and _is_runtime(f):
            f = f.f_back
        elif skip_bootstrap_frames and _is_bootstrap(f):
            f = f.f_back
        else:
            yield f
            f = f.f_back


def _stack(depth: int):
    def down(n):
        return sys._getframe() if n == 0 else down(n - 1)

    return down(depth - 1)


def _walk_case(depth: int) -> Case:
    top = _stack(depth)
    assert [f.f_code for f in frame.iter_frames(top)] == [f.f_code for f in py_iter_frames(top)]
    return Case(f"iter_frames: full walk, {depth} deep",
                quillon=lambda: sum(1 for _ in frame.iter_frames(top)),
                baseline=lambda: sum(1 for _ in py_iter_frames(top)),
                baseline_name="python rules", repeat=25, inner=200)


# ---- functions_using over a module of 200 functions ----------------------

def _module_of_functions(n: int = 200):
    src = "\n".join(f"def f{i}(x):\n    return x + {i}\n" for i in range(n))
    ns = {"__name__": "bench_mod"}
    module_code = compile(src, "bench_mod.py", "exec")
    exec(module_code, ns)
    return module_code, ns


_MOD_CODE, _MOD_NS = _module_of_functions()
_HEAP = []


def _heap():
    # About a million tracked objects, made only for this case (it runs last:
    # a big heap slows every other case's allocations through the collector).
    if not _HEAP:
        _HEAP.extend([] for _ in range(1_000_000))
        assert {k: v for k, v in _per_code_scan().items() if v} == _one_scan()


def _per_code_scan():
    _heap()
    found = {}
    for c in code.iter_codes(_MOD_CODE):
        found[c] = {r for r in gc.get_referrers(_MOD_NS)
                    if type(r) is type(_per_code_scan) and r.__code__ is c and r.__globals__ is _MOD_NS}
    return found


def _one_scan():
    _heap()
    return code.functions_by_code(_MOD_NS)


def _py_one_scan():
    _heap()
    found = {}
    for r in gc.get_referrers(_MOD_NS):
        if type(r) is type(_py_one_scan) and r.__globals__ is _MOD_NS:
            found.setdefault(r.__code__, set()).add(r)
    return found



# ---- the debugger's id of a thread without a debugger ---------------------

_THREAD = threading.Thread()


def _py_pydevd_id_of(t):
    # The same early exit: without pydevd in the process nobody names threads.
    if not hasattr(t, "__pydevd_id__") and "pydevd" in sys.modules:
        retry(10, 0.01, lambda: hasattr(t, "__pydevd_id__"))
    return getattr(t, "__pydevd_id__", t.ident)


# ---- small helpers ---------------------------------------------------------

_STMT = ast.parse("\n" * 9 + "def f(a, b=2):\n    return a + b\n").body[0]
_NULL = open(os.devnull, "w")


def _exec_node():
    ast_utils.exec_node(_STMT, "user.py", {})


def _exec_compile():
    module = ast.Module(body=[_STMT], type_ignores=[])
    exec(compile(module, "user.py", "exec", dont_inherit=True), {})


class _PyProxy:
    # The same work in Python: the stream is looked up at each write, and
    # the text is dropped when there is none.
    def write(self, text):
        err = sys.__stderr__
        if err is None:
            return 0
        return err.write(text)


def _writes(write):
    """100 lines through `write` while sys.__stderr__ is a null stream."""
    def run():
        saved, sys.__stderr__ = sys.__stderr__, _NULL
        try:
            for _ in range(100):
                write("line\n")
        finally:
            sys.__stderr__ = saved
    return run


_PROXY = common.StderrProxy()
_PY_PROXY = _PyProxy()
_TEXT = "x = 1\n" * 2000
_SRC = Path(tempfile.mkdtemp()) / "src.py"
_SRC.write_text(_TEXT)


def _py_read_source():
    return bootstrap.decode_source(bootstrap.SourceFileLoader("", str(_SRC)).get_data(str(_SRC)))


_PATHS = [f"/project/pkg{i}/module{i}.py" for i in range(50)] + [str(Path(quillon.__file__))]


CASES = [
    _walk_case(10),
    _walk_case(100),
    Case("is_runtime_path over 51 paths", quillon=lambda: [common.is_runtime_path(p) for p in _PATHS],
         baseline=lambda: [bool(_kind(p) & 1) for p in _PATHS], baseline_name="python rules",
         repeat=25, inner=100),
    Case("pydevd_id_of without a debugger",
         quillon=lambda: thread.pydevd_id_of(_THREAD), baseline=lambda: _py_pydevd_id_of(_THREAD),
         baseline_name="python, same exit", repeat=25, inner=1000),
    Case("exec_node vs exec(compile(...))", quillon=_exec_node, baseline=_exec_compile,
         repeat=25, inner=200),
    Case("StderrProxy.write (100 lines)", quillon=_writes(_PROXY.write), baseline=_writes(_PY_PROXY.write),
         baseline_name="python proxy", peers={"direct write": _writes(lambda text: sys.__stderr__.write(text))},
         repeat=25, inner=50),
    Case("md5_hex vs hashlib.md5", quillon=lambda: hashing.md5_hex(_TEXT),
         baseline=lambda: hashlib.md5(_TEXT.encode()).hexdigest(), repeat=25, inner=200),
    Case("read_source vs importlib decode", quillon=lambda: path.read_source(_SRC),
         baseline=_py_read_source, repeat=25, inner=50),
    Case("functions_by_code: 200 functions, 1e6-object heap, one scan each",
         quillon=_one_scan, baseline=_py_one_scan, baseline_name="python one scan", repeat=3),
]
