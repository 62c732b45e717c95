"""The reload engine's heap scans on a heap of a million objects: building a
module's code-function map, and redirecting the references to one object,
each against the same work written plainly in Python."""
from __future__ import annotations

import gc
import os
import sys
import threading
import types
import weakref

from bench.harness import Case, Timed, use_stage

use_stage()

from quillon.tarvine.reload_engine import code_functions  # noqa: E402
from quillon.tarvine.reload_engine.code_functions import CodeFunctionMap  # noqa: E402
from quillon.tarvine.utils import common  # noqa: E402

FunctionType = types.FunctionType


# ---- the heap: about a million tracked objects ------------------------------
# What a program's data looks like: per row, an object with a few
# attributes (one a list), a dict of fields (one a list) and a tuple that
# names the object: five tracked objects, none of them empty.

class _Row:
    pass


_HEAP = []


def _heap():
    if not _HEAP:
        for i in range(200_000):
            r = _Row()
            r.x, r.name, r.tags = i, "row", [i, i + 1, i + 2]
            fields = {"id": i, "name": "row", "score": 0.5, "items": ["a", "b"]}
            _HEAP.extend((r, r.tags, fields, fields["items"], (i, "row", r)))
        gc.collect()
    return _HEAP


def _heap_size():
    return f"tracked objects: {len(gc.get_objects()):,}"


def _drop_heap(_medians):
    # Both cases run on the one heap; every later bench allocates with the
    # collector walking it, so it goes after the second.
    size = _heap_size()
    _HEAP.clear()
    gc.collect()
    return size


# ---- a module of 10,000 lines with 1,000 functions ----------------------------

def _module_source():
    lines = []
    for c in range(100):  # 100 classes of 4 methods: 400 functions
        lines.append(f"class K{c}:")
        for m in range(4):
            lines += [f"    def m{m}(self, x):", f"        y = x + {m}", "        return y", ""]
        lines.append("")
    for f in range(500):  # 500 functions
        lines += [f"def f{f}(a, b=1):", f"    total = a + b + {f}", "    for i in range(3):",
                  "        total += i", "    return total", "", ""]
    for f in range(50):  # 50 functions holding a nested one: 100 more
        lines += [f"def outer{f}(x):", "    def inner(y):", "        return x + y", "    return inner",
                  f"inner{f} = outer{f}(1)", ""]
    while len(lines) < 10_000:
        lines.append("# padding")
    return "\n".join(lines) + "\n"


_SOURCE = _module_source()
_CODE = compile(_SOURCE, "big_module.py", "exec")
_NS = {"__name__": "big_module"}
exec(_CODE, _NS)
_CHANGED = [_NS[f"f{i}"].__code__.co_firstlineno for i in range(0, 500, 50)]  # ten edited functions
assert _SOURCE.count("\n") == 10_000
assert sum(isinstance(v, FunctionType) for v in _NS.values()) + 400 == 1000


class _EngineModule:
    def __init__(self, code, ns):
        self.code, self.ns = weakref.ref(code), ns

    def get_namespace(self):
        return self.ns


_OWNER = _EngineModule(_CODE, _NS)


def _quillon_map():
    _heap()
    return _map_lookups()


def _map_lookups():
    m = CodeFunctionMap(_OWNER)
    m.rescan()
    return [m.function_at_line(line=line) for line in _CHANGED]


def _py_walk():
    # The floor of any heap scan in Python: one walk over gc.get_objects().
    _heap()
    return _py_functions()


def _py_functions():
    ns = _NS
    return [o for o in gc.get_objects() if type(o) is FunctionType and o.__globals__ is ns]


def _py_iter_codes(code):
    for c in code.co_consts:
        if isinstance(c, types.CodeType):
            yield from _py_iter_codes(c)
    yield code


def _py_map():
    # The map written in Python over that one walk, with the same rules.
    _heap()
    return _py_map_lookups()


def _py_map_lookups():
    found = {}
    for f in _py_functions():
        found.setdefault(f.__code__, []).append(f)
    by_code, by_line = {}, {}
    for c in _py_iter_codes(_CODE):
        if c.co_name == "<module>":
            continue
        for f in found.get(c, ()):
            by_code[id(c)] = weakref.ref(f)
            by_line[c.co_firstlineno] = weakref.ref(f)
    out = []
    for line in _CHANGED:
        ref = by_line.get(line)
        f = ref() if ref else None
        out.append(f if f is not None and f.__code__.co_firstlineno == line else None)
    return out


def _per_code_scans():
    # As the map was first specified: one gc.get_referrers per nested code
    # object; timed on 20 of them and scaled to all of them.
    _heap()
    codes = [c for c in _py_iter_codes(_CODE) if c.co_name != "<module>"]
    import time
    start = time.perf_counter()
    for c in codes[:20]:
        {r for r in gc.get_referrers(_NS) if type(r) is FunctionType and r.__code__ is c and r.__globals__ is _NS}
    return (time.perf_counter() - start) * len(codes) / 20


assert _map_lookups() == _py_map_lookups() and all(_map_lookups())


# ---- one object with 100 referrers on the same heap -----------------------------

def _function(result):
    # Made here, so that no namespace but the holders' names it.
    def f():
        return result
    return f


class _Engine:
    """Stands for the engine's Module in a "mod" entry."""


class _Record:
    pass


def _holders(value):
    holders = []
    for i in range(40):  # instance attributes, kept inline
        r = _Record()
        r.callback = value
        holders.append(r)
    for i in range(30):  # plain dicts
        holders.append({"name": i, "f": value})
    for i in range(20):  # class attributes
        holders.append(type(f"Holder{i}", (), {"method": value}))
    for i in range(10):  # module namespaces
        m = types.ModuleType(f"user{i}")
        m.handler = value
        holders.append(m)
    return holders


_CURRENT = [_function("before"), _function("after")]  # what the holders hold now, and what they get next
_HOLDERS = _holders(_CURRENT[0])


def _swap(replace):
    def run():
        _heap()
        old, new = _CURRENT
        replace(old, new)
        _CURRENT.reverse()
    return run


def _quillon_replace(old, new):
    done = []
    code_functions._replace_references(old, new, done, _Engine)
    assert len(done) == 100, len(done)


def _running_locals():
    # The frames' own locals dicts on every thread's chain, the caller's
    # first (this frame's locals are never read: they would hold frames).
    me = threading.get_ident()
    tops = [sys._getframe(1)] + [f for ident, f in sys._current_frames().items() if ident != me]
    running = set()
    for f in tops:
        while f is not None:
            if f.f_locals is not f.f_globals:
                running.add(id(f.f_locals))
            f = f.f_back
    return running


def _py_replace(old, new):
    # The same rules over gc.get_referrers, with the same early exits.
    running = _running_locals()
    class_of = None
    done = []
    for r in gc.get_referrers(old):
        if isinstance(r, types.FrameType):
            continue
        holder, mapping = r, r
        if not isinstance(r, dict):
            mapping = getattr(r, "__dict__", None)  # a 3.11 instance keeps its attributes inline
            if type(mapping) is not dict:
                continue
        elif id(r) in running:
            continue
        elif "__module__" in r:  # could be a class's namespace: find its class once
            if class_of is None:
                class_of, todo = {}, [object]
                while todo:
                    cls = todo.pop()
                    class_of[id(gc.get_referents(cls.__dict__)[0])] = cls
                    todo.extend(type.__subclasses__(cls))
            holder = class_of.get(id(r), r)
        file = mapping.get("__file__")
        if isinstance(file, str) and common.is_runtime_path(file):
            continue
        if isinstance(mapping.get("mod"), _Engine):
            continue
        for key, value in list(mapping.items()):
            if value is not old or (isinstance(key, str) and "__py_debug_temp_var" in key):
                continue
            if isinstance(holder, type) and isinstance(key, str):
                setattr(holder, key, new)
            else:
                mapping[key] = new
            done.append((holder, mapping, key, old))
    assert len(done) == 100, len(done)


def _bare_referrers():
    _heap()
    return gc.get_referrers(_CURRENT[0])


CASES = [
    Case("code-function map: 10,000 lines, 1,000 functions, 1e6 objects: build + 10 lookups",
         quillon=_quillon_map, baseline=_py_walk, baseline_name="python walk",
         peers={"python map": _py_map, "per-code scans": Timed(_per_code_scans)},
         repeat=7, summary=lambda r: f"target: quillon at most 1.5x the python walk; "
                                     f"got {r['quillon'] / r['python walk']:.2f}x; " + _heap_size()),
    Case("replace_references: one object, 100 referrers, 1e6 objects",
         quillon=_swap(_quillon_replace), baseline=_swap(_py_replace), baseline_name="python referrers",
         peers={"bare get_referrers": _bare_referrers},
         repeat=9, summary=lambda r: f"target: at least 2x faster than python; "
                                     f"got {r['python referrers'] / r['quillon']:.1f}x; " + _drop_heap(r)),
]
