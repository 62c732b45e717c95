#!/usr/bin/env python3
"""Counts the entries into our C++ that one steady save makes through
Python's call machinery, from the watcher's event to the patched function.

    python3 tools/save_crossings.py [--source DIR | --stage DIR] [--lines N] [--top K] [--json FILE]

Developer tool; not part of the system. gdb needs the extensions' symbols,
which the Release build strips: `--source DIR` builds the tree at DIR
(RelWithDebInfo: the same -O2, with symbols, unstripped) into
/tmp/save_crossings_build/<name> and measures that; `--stage DIR` takes the
stage folder of such a build.

What it runs: a program of about N lines (default 600: one module of many
small functions) under `python -m quillon run`, whose main thread waits on a
FIFO (blocked in a read, so it runs no code of ours) and, per line it reads,
calls `target()` and prints the result. One warm-up save changes `target`;
once the program prints the new value, gdb attaches and the steady save
changes `target` again, the same way.

How it counts (gdb breakpoints, nothing in the system):
- an entry is a call that Python's call machinery hands to code in
  quillon.tarvine or quillon.fast: nanobind's function dispatch
  (`nb_func_vectorcall_*`: every nanobind function and method, the record
  builder's members), a C function or method descriptor whose `ml_meth` lies
  in our libraries (CPython's `cfunction_*` and `method_vectorcall_*`),
  `_PyObject_MakeTpCall` of an object whose `tp_call` is ours, `type_call`
  of a type whose `tp_new` or `tp_init` is ours, and our own vectorcall
  slots (`record_call`, the per-object vectorcalls);
- counted on every thread but the program's main thread, from the first
  entry after the save to the return of `Core::on_python_modified` (the
  save's whole handling: before-reload, the patcher, after-reload, the
  collection); entries on other threads after that are left out;
- the call site is the first frame up the stack that is neither CPython's
  call machinery nor nanobind's: a Python frame (its code and instruction)
  or a C++ function of ours (its file and line);
- an entry is "by name" when attribute machinery lies between the call site
  and the entry (`PyObject_VectorcallMethod`, `PyObject_CallMethod*`,
  `PyObject_GetAttr`, a property's getter, `_PyObject_GetMethod` ...), when
  a Python call site's callee expression is an attribute (`x.f(...)`,
  found from the instruction's source position), or when a C++ call site's
  statement spells `.attr(`/`getattr(`; a slot dispatch (`slot_tp_*`,
  which looks a dunder up on the type) is counted as "by name" too and
  shown apart.
Prints the counts per thread and the top call sites.
"""
import os
import sys

try:
    import gdb  # noqa: F401  (run inside gdb: the breakpoint side)
    IN_GDB = True
except ImportError:
    IN_GDB = False


# ---------------------------------------------------------------------------
# The gdb side
# ---------------------------------------------------------------------------

BY_NAME_FRAMES = (
    "PyObject_VectorcallMethod", "PyObject_CallMethod", "_PyObject_CallMethod", "callmethod",
    "PyObject_CallMethodObjArgs", "_PyObject_CallMethodIdObjArgs", "PyObject_GetAttr",
    "_PyObject_GenericGetAttrWithDict", "PyObject_GenericGetAttr", "property_descr_get",
    "_PyObject_GetMethod", "_PyObject_LookupAttr", "slot_tp_getattr_hook", "PyObject_GetAttrString",
    "_PyObject_CallMethodId", "_PyObject_VectorcallMethodId", "vectorcall_method",
)


def gdb_main():
    import json

    out_path = os.environ["SAVE_CROSSINGS_OUT"]
    main_lwp = int(os.environ["SAVE_CROSSINGS_PID"])
    ours_cache = {}

    def ours(addr):
        if not addr:
            return False
        hit = ours_cache.get(addr)
        if hit is None:
            name = gdb.solib_name(addr) or ""
            base = os.path.basename(name)
            hit = "quillon" in name and (base.startswith("tarvine.") or base.startswith("fast."))
            ours_cache[addr] = hit
        return hit

    def lib_of(frame):
        try:
            return gdb.solib_name(frame.pc()) or ""
        except Exception:
            return ""

    state = {"open": False, "done": False, "entries": [], "handler": None}

    def ptr(expr):
        return int(gdb.parse_and_eval(expr))

    def python_caller():
        try:
            ts = ptr("_PyRuntime.gilstate.tstate_current._value")
            if not ts:
                return None
            f = ptr("((PyThreadState*)%d)->cframe->current_frame" % ts)
            if not f:
                return None
            code = "((PyCodeObject*)((_PyInterpreterFrame*)%d)->f_code)" % f
            filename = str_of("%s->co_filename" % code)
            qualname = str_of("%s->co_qualname" % code)
            first = int(gdb.parse_and_eval("%s->co_firstlineno" % code))
            prev = ptr("((_PyInterpreterFrame*)%d)->prev_instr" % f)
            start = ptr("(char*)&%s->co_code_adaptive" % code)
            depth = 0
            g = f
            while g and depth < 500:
                depth += 1
                g = ptr("((_PyInterpreterFrame*)%d)->previous" % g)
            return {"file": filename, "qualname": qualname, "first": first, "offset": prev - start, "depth": depth}
        except gdb.error:
            return None

    def str_of(expr):
        # A compact ASCII str's text follows its header.
        v = gdb.parse_and_eval("(PyASCIIObject*)(%s)" % expr)
        length = int(v["length"])
        data = int(v) + int(gdb.parse_and_eval("sizeof(PyASCIIObject)"))
        if not int(v["state"]["compact"]) or not int(v["state"]["ascii"]):
            return "?"
        return bytes(gdb.selected_inferior().read_memory(data, length)).decode("ascii", "replace")

    def thread_key():
        t = gdb.selected_thread()
        return t.ptid[1]

    def record(callee):
        lwp = thread_key()
        if lwp == main_lwp or state["done"]:
            return
        if not state["open"]:
            state["open"] = True
        frame = gdb.newest_frame()
        by = []
        slot = False
        site = None
        n = 0
        while frame is not None and n < 60:
            n += 1
            name = frame.name() or "??"
            lib = lib_of(frame)
            if n > 1:
                if "libpython" in lib:
                    if name == "_PyEval_EvalFrameDefault":
                        site = {"kind": "python"}
                        break
                    if name.startswith("slot_"):
                        slot = True
                        by.append(name)
                    elif any(name.startswith(b) for b in BY_NAME_FRAMES):
                        by.append(name)
                elif ours(frame.pc()) and ("nanobind::" in name or name.startswith("nb_")):
                    if name.startswith("nanobind::detail::getattr") or "accessor<nanobind::detail::str_attr>" in name:
                        by.append(name)
                elif ours(frame.pc()):
                    sal = frame.find_sal()
                    site = {"kind": "cpp", "function": name,
                            "file": sal.symtab.filename if sal.symtab else "?", "line": sal.line}
                    break
                else:
                    site = {"kind": "other", "function": name, "lib": os.path.basename(lib)}
                    break
            frame = frame.older()
        if site is None:
            site = {"kind": "other", "function": "?"}
        if site["kind"] == "python":
            site.update(python_caller() or {})
        state["entries"].append({"thread": lwp, "callee": callee, "site": site, "by": by, "slot": slot})

    def nb_name(fn):
        try:
            data = fn + int(gdb.parse_and_eval("sizeof(nanobind::detail::nb_func)"))
            name = gdb.parse_and_eval("((nanobind::detail::func_data*)%d)->name" % data)
            return name.string()
        except Exception:
            return "nanobind function"

    class Entry(gdb.Breakpoint):
        def __init__(self, spec, callee):
            super().__init__(spec, internal=True)
            self.callee = callee

        def stop(self):
            try:
                if state["done"] or thread_key() == main_lwp:
                    return False
                name = self.callee()
                if name is not None:
                    record(name)
            except Exception as e:  # a breakpoint must not stop the program
                state.setdefault("errors", []).append(repr(e))
            return False

    def rdi():
        return int(gdb.parse_and_eval("$rdi"))

    def rsi():
        return int(gdb.parse_and_eval("$rsi"))

    for fn in ("nb_func_vectorcall_simple_0", "nb_func_vectorcall_simple_1", "nb_func_vectorcall_simple",
               "nb_func_vectorcall_complex"):
        # Past the prologue: the argument is read by its name.
        Entry("-function nanobind::detail::%s" % fn, lambda: nb_name(int(gdb.selected_frame().read_var("self"))))

    def cfunc():
        meth = ptr("((PyCFunctionObject*)%d)->m_ml->ml_meth" % rdi())
        if not ours(meth):
            return None
        return gdb.parse_and_eval("((PyCFunctionObject*)%d)->m_ml->ml_name" % rdi()).string()

    def mdescr():
        meth = ptr("((PyMethodDescrObject*)%d)->d_method->ml_meth" % rdi())
        if not ours(meth):
            return None
        return gdb.parse_and_eval("((PyMethodDescrObject*)%d)->d_method->ml_name" % rdi()).string()

    def tp_name(t):
        return gdb.parse_and_eval("((PyTypeObject*)%d)->tp_name" % t).string()

    def tpcall():
        t = ptr("(long)((PyObject*)%d)->ob_type" % rsi())
        if not ours(ptr("(long)((PyTypeObject*)%d)->tp_call" % t)):
            return None
        return tp_name(t) + ".__call__"

    def typecall():
        t = rdi()
        new = ptr("(long)((PyTypeObject*)%d)->tp_new" % t)
        init = ptr("(long)((PyTypeObject*)%d)->tp_init" % t)
        if not (ours(new) or ours(init)):
            return None
        return tp_name(t) + "()"

    def own_vectorcall():
        return "%s (vectorcall)" % gdb.selected_frame().name()

    for fn in ("cfunction_vectorcall_FASTCALL", "cfunction_vectorcall_FASTCALL_KEYWORDS",
               "cfunction_vectorcall_FASTCALL_KEYWORDS_METHOD", "cfunction_vectorcall_NOARGS",
               "cfunction_vectorcall_O", "cfunction_call"):
        Entry("*%s" % fn, cfunc)
    for fn in ("method_vectorcall_VARARGS", "method_vectorcall_VARARGS_KEYWORDS", "method_vectorcall_FASTCALL",
               "method_vectorcall_FASTCALL_KEYWORDS", "method_vectorcall_FASTCALL_KEYWORDS_METHOD",
               "method_vectorcall_NOARGS", "method_vectorcall_O"):
        Entry("*%s" % fn, mdescr)
    Entry("*_PyObject_MakeTpCall", tpcall)
    Entry("*type_call", typecall)
    for fn in ("record_call", "dispatch_vectorcall", "track_vectorcall"):
        try:
            Entry("-function %s" % fn, own_vectorcall)
        except gdb.error:
            pass

    class End(gdb.Breakpoint):
        # At the return address of the handling's frame, on its thread.
        def __init__(self, pc, lwp):
            super().__init__("*%d" % pc, internal=True)
            self.lwp = lwp

        def stop(self):
            if state["open"] and not state["done"] and thread_key() == self.lwp:
                state["done"] = True
                dump()
            return False

    class Handler(gdb.Breakpoint):
        def stop(self):
            state["handler_hits"] = state.get("handler_hits", 0) + 1
            if not state["done"] and "end" not in state:
                try:
                    state["end"] = End(gdb.newest_frame().older().pc(), thread_key())
                except Exception as e:
                    state.setdefault("errors", []).append("finish: %r" % e)
            return False

    Handler("-function quillon::tarvine::core::Core::on_python_modified", internal=True)

    def dump():
        with open(out_path + ".tmp", "w") as f:
            json.dump({"entries": state["entries"], "errors": state.get("errors", []), "ended": state["done"],
                       "handler_hits": state.get("handler_hits", 0)}, f)
        os.replace(out_path + ".tmp", out_path)

    gdb.execute("set pagination off")
    gdb.execute("set print thread-events off")
    print("SAVE_CROSSINGS_ARMED", flush=True)
    try:
        gdb.execute("continue")
    except gdb.error:
        pass
    if not state["done"]:
        state.setdefault("errors", []).append("the save's handling had not returned")
        dump()
    gdb.execute("detach")


# ---------------------------------------------------------------------------
# The driving side
# ---------------------------------------------------------------------------

def program_text(lines):
    out = ["import os", "import sys", "", ""]
    i = 0
    while len(out) < lines - 20:
        out += ["def helper_%d(x):" % i, "    y = x * %d" % (i + 1), "    return y + %d" % i, "", ""]
        i += 1
    out += [
        "def target():",
        "    return {VALUE}",
        "",
        "",
        "def main():",
        "    fifo = os.open(sys.argv[1], os.O_RDONLY)",
        "    print('ready', flush=True)",
        "    pending = b''",
        "    while True:",
        "        chunk = os.read(fifo, 64)",
        "        if not chunk:",
        "            return",
        "        pending += chunk",
        "        while b'\\n' in pending:",
        "            _, pending = pending.split(b'\\n', 1)",
        "            print('value', target(), flush=True)",
        "",
        "",
        "main()",
    ]
    return "\n".join(out) + "\n"


def drive(args):
    import json
    import queue
    import subprocess
    import tempfile
    import threading
    import time

    if args.source:
        stage = build_with_symbols(args.source)
    else:
        stage = os.path.abspath(args.stage or "build/dev/stage")
    for lib in ("tarvine", "fast"):
        so = [f for f in os.listdir(os.path.join(stage, "quillon")) if f.startswith(lib + ".") and f.endswith(".so")]
        syms = subprocess.run(["nm", os.path.join(stage, "quillon", so[0])], capture_output=True, text=True)
        if "nb_func_vectorcall" not in syms.stdout:
            raise SystemExit("%s has no symbols: give --source, or the stage of a RelWithDebInfo build" % so[0])
    work = tempfile.mkdtemp(prefix="save_crossings_")
    prog = os.path.join(work, "prog.py")
    text = program_text(args.lines)
    with open(prog, "w") as f:
        f.write(text.replace("{VALUE}", "0"))
    fifo = os.path.join(work, "fifo")
    os.mkfifo(fifo)
    env = dict(os.environ, PYTHONPATH=stage)
    proc = subprocess.Popen([sys.executable, "-m", "quillon", "run", "prog.py", fifo], cwd=work, env=env,
                            stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
    lines = queue.Queue()

    def reader():
        for line in proc.stdout:
            lines.put(line)
        lines.put(None)

    threading.Thread(target=reader, daemon=True).start()
    writer = os.open(fifo, os.O_WRONLY)

    def wait_line(pred, timeout=60):
        end = time.monotonic() + timeout
        while time.monotonic() < end:
            try:
                line = lines.get(timeout=0.1)
            except queue.Empty:
                continue
            if line is None:
                raise SystemExit("the program ended")
            if pred(line):
                return line
        raise SystemExit("timed out")

    def value_now():
        os.write(writer, b"\n")
        return wait_line(lambda l: l.startswith("value ")).split()[1]

    def save(value):
        with open(prog, "w") as f:
            f.write(text.replace("{VALUE}", str(value)))

    def wait_value(value, timeout=60):
        end = time.monotonic() + timeout
        while time.monotonic() < end:
            if value_now() == str(value):
                return
            time.sleep(0.05)
        raise SystemExit("the save of %s was not applied" % value)

    try:
        wait_line(lambda l: l.strip() == "ready")
        save(1)
        wait_value(1)
        time.sleep(0.5)
        out = os.path.join(work, "entries.json")
        genv = dict(os.environ, SAVE_CROSSINGS_OUT=out, SAVE_CROSSINGS_PID=str(proc.pid))
        gproc = subprocess.Popen(["gdb", "-q", "-nx", "-batch", "-p", str(proc.pid), "-x", os.path.abspath(__file__)],
                                 env=genv, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
        glog = []
        armed = threading.Event()

        def gread():
            for line in gproc.stdout:
                glog.append(line)
                if "SAVE_CROSSINGS_ARMED" in line:
                    armed.set()

        threading.Thread(target=gread, daemon=True).start()
        if not armed.wait(300):
            raise SystemExit("gdb did not arm:\n" + "".join(glog))
        time.sleep(1.0)
        save(2)
        end = time.monotonic() + 600
        while not os.path.exists(out):
            if time.monotonic() > end or gproc.poll() is not None:
                raise SystemExit("no count came:\n" + "".join(glog[-40:]))
            time.sleep(0.2)
        gproc.send_signal(2)
        gproc.wait(60)
        wait_value(2)
        with open(out) as f:
            data = json.load(f)
    finally:
        try:
            os.close(writer)
        except OSError:
            pass
        proc.terminate()
        try:
            proc.wait(20)
        except subprocess.TimeoutExpired:
            proc.kill()
    report(data, args)


def build_with_symbols(source):
    import hashlib
    import subprocess

    source = os.path.abspath(source)
    name = os.path.basename(source) + "-" + hashlib.sha1(source.encode()).hexdigest()[:8]
    build = os.path.join("/tmp/save_crossings_build", name)
    subprocess.run(["cmake", "-S", source, "-B", build, "-G", "Ninja", "-DCMAKE_BUILD_TYPE=RelWithDebInfo",
                    "-DPython_EXECUTABLE=" + sys.executable], check=True, stdout=subprocess.DEVNULL)
    subprocess.run(["cmake", "--build", build], check=True, stdout=subprocess.DEVNULL)
    return os.path.join(build, "stage")


def python_site_by_name(site, cache):
    """Whether a Python call site's callee is an attribute, from its source position."""
    import ast
    import dis

    key = (site.get("file"), site.get("qualname"), site.get("first"), site.get("offset"))
    if key in cache:
        return cache[key]
    verdict = None, "?"
    try:
        with open(site["file"]) as f:
            source = f.read()
        top = compile(source, site["file"], "exec")
        stack = [top]
        code = None
        while stack:
            c = stack.pop()
            if c.co_qualname == site["qualname"] and c.co_firstlineno == site["first"]:
                code = c
                break
            stack.extend(k for k in c.co_consts if hasattr(k, "co_code"))
        if code is not None:
            chosen = None
            for ins in dis.get_instructions(code):
                if ins.offset <= site["offset"]:
                    chosen = ins
            if chosen is not None and chosen.positions and chosen.positions.lineno:
                p = chosen.positions
                src_lines = source.splitlines()
                seg = "\n".join(src_lines[p.lineno - 1:p.end_lineno])
                text = ast.get_source_segment(source, type("N", (), {
                    "lineno": p.lineno, "end_lineno": p.end_lineno, "col_offset": p.col_offset,
                    "end_col_offset": p.end_col_offset})()) or seg
                by = None
                try:
                    node = ast.parse(text.strip(), mode="eval").body
                    if isinstance(node, ast.Call):
                        by = isinstance(node.func, ast.Attribute)
                except SyntaxError:
                    pass
                verdict = by, "%s:%d %s" % (site["file"], p.lineno, text.strip().splitlines()[0][:70])
    except (OSError, SyntaxError, KeyError):
        pass
    cache[key] = verdict
    return verdict


def cpp_site_by_name(site, cache):
    key = (site.get("file"), site.get("line"))
    if key in cache:
        return cache[key]
    by = False
    try:
        with open(site["file"]) as f:
            src = f.read().splitlines()
        line = site["line"]
        stmt = " ".join(src[max(0, line - 3):line])
        last = stmt.rfind(";", 0, len(stmt) - len(src[line - 1]) if line - 1 < len(src) else len(stmt))
        stmt = stmt[last + 1:]
        by = ".attr(" in stmt or "getattr(" in stmt
    except (OSError, IndexError, KeyError):
        pass
    cache[key] = by
    return by


def report(data, args):
    import collections
    import json

    entries = data["entries"]
    pcache, ccache = {}, {}
    per_thread = collections.OrderedDict()
    sites = collections.Counter()
    site_by = {}
    slots = 0
    for e in entries:
        s = e["site"]
        by = bool(e["by"])
        if s["kind"] == "python":
            name_call, where = python_site_by_name(s, pcache)
            by = by or bool(name_call)
            label = "py  " + where if where != "?" else "py  %s %s+%s" % (s.get("file"), s.get("qualname"),
                                                                          s.get("offset"))
        elif s["kind"] == "cpp":
            by = by or cpp_site_by_name(s, ccache)
            f = s["file"]
            f = f[f.find("src/"):] if "src/" in f else f
            label = "c++ %s:%s (%s)" % (f, s["line"], s["function"].split("(")[0][-60:])
        else:
            label = "--- %s %s" % (s.get("lib", ""), s.get("function"))
        slots += e["slot"]
        e["by_name"] = by
        t = per_thread.setdefault(e["thread"], {"entries": 0, "by_name": 0, "first": e["callee"],
                                                 "python_depth": 0})
        t["entries"] += 1
        t["by_name"] += by
        t["python_depth"] = max(t["python_depth"], s.get("depth", 0))
        key = "%s -> %s" % (label, e["callee"])
        sites[key] += 1
        site_by[key] = by or site_by.get(key, False)
    total = len(entries)
    by_total = sum(e["by_name"] for e in entries)
    print("entries into our C++ through Python's call machinery: %d" % total)
    print("  of them reached by attribute name: %d (slot dispatch by dunder: %d)" % (by_total, slots))
    print("per thread (lwp: entries / by name, deepest Python stack, first entry):")
    for lwp, t in per_thread.items():
        print("  %d: %d / %d, %d Python frames, first %s" % (lwp, t["entries"], t["by_name"], t["python_depth"],
                                                            t["first"]))
    print("top call sites (count, by name, site -> entered):")
    for key, n in sites.most_common(args.top):
        print("  %3d %s %s" % (n, "N" if site_by[key] else " ", key))
    if data.get("errors"):
        print("breakpoint errors: %d (first: %s)" % (len(data["errors"]), data["errors"][0]))
    if args.json:
        with open(args.json, "w") as f:
            json.dump(data, f, indent=1)


def main():
    import argparse

    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--source", help="a source tree to build with symbols and measure")
    ap.add_argument("--stage", help="the stage folder of a build with symbols")
    ap.add_argument("--lines", type=int, default=600, help="the program's length (at most 1000)")
    ap.add_argument("--top", type=int, default=25)
    ap.add_argument("--json", help="write the raw entries here")
    args = ap.parse_args()
    if args.lines > 1000:
        ap.error("--lines: at most 1000")
    drive(args)


if IN_GDB:
    gdb_main()
elif __name__ == "__main__":
    main()
