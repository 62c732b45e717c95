"""The protocol the templates offer the live-frame logic and the frame
hooks: a jump to a function's dispatch block with `__vd_mode__` set restarts
or drops the frame, a module body with the mode set takes the module's new
globals or ends at once, and an exception the hooks hold waits in the frame
until it is accepted. Driven here with stand-in hooks."""
from __future__ import annotations

import subprocess
import sys

SCRIPT = r'''
import ast, builtins, ctypes, sys, types
from pathlib import Path
from quillon.tarvine.instrumentation.frame_reloader import FrameReloader
from quillon.fast.instrumentation.injector import Injector
from quillon.fast.code_model.source import ReturnFromModule
FrameReloader(None, frames=None, debugger=None)
vd = builtins.__vd__

class Symbol:
    path = Path("/proj/m.py")

def load(source, namespace):
    exec(Injector(Symbol()).get_code(ast.parse(source, "/proj/m.py")), namespace)
    return namespace

def handler(args, kwargs, mementos):
    return iter([10, 20]) if args == [7] else ("restarted", args, kwargs, mementos)
vd.define("__method_frame_reload_handler__", handler)
vd.define("__vd_stub__", lambda n: ("stub", n))

ns = load("""
def f(a, /, b, *rest, k=0, **kw):
    x = a + b
    return x, k
def g(n):
    yield n
    yield n + 1
""", {})

mode = None
def tracer(frame, event, arg):
    code = frame.f_code
    if code.co_name in ("f", "g"):
        if event == "line" and frame.f_lineno == code.co_firstlineno + 1 and mode:
            frame.f_locals["__vd_mode__"] = mode
            ctypes.pythonapi.PyFrame_LocalsToFast(ctypes.py_object(frame), ctypes.c_int(0))
            frame.f_lineno = code.co_firstlineno + 10000
        return tracer

sys.settrace(tracer)
for mode in ("Restart", "Drop", None):
    print(mode, ns["f"](1, 2, 3, k=4, z=5), list(ns["g"](7)))
sys.settrace(None)

for mode in ("Restart", "Drop"):
    vd.define("__module_frame_reload_handler__", lambda: types.SimpleNamespace(fresh=1))
    module = {"__vd_mode__": mode}
    try:
        load("ran = True\n", module)
    except ReturnFromModule:
        print(mode, "module", module.get("fresh"), module.get("ran"))

polls = []
vd.define("__vd_on_exception__", lambda first, last, name, exc, tb: (first, last, name) == (2, 3, "fails"))
vd.define("__vd_sleep__", lambda: polls.append("sleep"))
vd.define("__vd__is_exception_accepted__", lambda exc: len(polls) >= 3)
load("""
def fails(x):
    raise ValueError(x)
""", ns)
try:
    ns["fails"]("held")
except ValueError as exc:
    print("held", exc, len(polls))
'''


def test_dispatch_and_hold_protocol(python_env):
    proc = subprocess.run([sys.executable, "-c", SCRIPT], capture_output=True, text=True, env=python_env,
                          timeout=60)
    assert proc.returncode == 0, proc.stderr
    assert proc.stdout.splitlines() == [
        "Restart ('restarted', [1, 2, 3], {'k': 4, 'z': 5}, []) [10, 20]",
        "Drop ('stub', 2) [('stub', 1)]",
        "None (3, 4) [7, 8]",
        "Restart module 1 None",
        "Drop module None None",
        "held held 3",
    ]
