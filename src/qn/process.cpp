/*
 * Shares a few file-level flags between a SIGINT handler and the functions that start and end a
 * hold, and gathers the steps by which the process stops. While a hold lasts, the handler records
 * an interrupt; the release turns that record into KeyboardInterrupt, and later signals pass
 * through to the interpreter's handler. An exit by status flushes Python's streams first, while a
 * death by signal sends SIGINT to the process itself after finalization.
 */
#include "qn/process.hpp"

#include "qn/exceptions.hpp"
#include "qn/names.hpp"
#include "seams.hpp"

#include <csignal>
#include <cstdio>
#ifndef _WIN32
#include <unistd.h>
#endif

namespace qn {

bool flush_std_streams() {
    bool ok = true;
    for (nb::handle name : {name<"stdout">(), name<"stderr">(), name<"__stdout__">(), name<"__stderr__">()}) {
        PyObject *stream = PySys_GetObject(PyUnicode_AsUTF8(name.ptr())); // borrowed
        if (!stream || stream == Py_None) continue;
        PyObject *r = PyObject_CallMethodNoArgs(stream, qn::name<"flush">().ptr()); // new reference
        if (r) {
            Py_DECREF(r);
            continue;
        }
        // KeyboardInterrupt and SystemExit lie outside Exception, so they leave at once with later
        // streams unflushed; a ValueError from a closed stream only turns the result false and the
        // loop goes on.
        if (!PyErr_ExceptionMatches(PyExc_Exception)) throw nb::python_error();
        PyErr_Clear();
        ok = false;
    }
    return ok;
}

int exit_status_of(nb::handle code) {
    if (!code.is_valid() || code.is_none()) return 0;
    if (PyLong_Check(code.ptr())) {
        int overflow = 0;
        long v = PyLong_AsLongAndOverflow(code.ptr(), &overflow);
        if (v == -1 && PyErr_Occurred()) PyErr_Clear();
        return overflow ? 1 : static_cast<int>(v);
    }
    PyObject *err = PySys_GetObject("stderr"); // borrowed
    if (err && err != Py_None) {
        try {
            nb::handle(err).attr("write")(nb::str("{}\n").format(nb::str(code)));
        } catch (nb::python_error &e) {
            if (!is_exception(e)) throw;
        }
    }
    return 1;
}

namespace {

bool g_holding = false;
bool g_interrupted = false;
PyObject *g_gate = nullptr;          // the handler while held; immortal, holds no nanobind object
PyObject *g_default_handler = nullptr; // signal.default_int_handler; immortal

PyObject *gate(PyObject *, PyObject *args) {
    if (g_holding) {
        g_interrupted = true;
        Py_RETURN_NONE;
    }
    return PyObject_Call(g_default_handler, args, nullptr);
}

PyMethodDef g_gate_def = {"interrupt_gate", &gate, METH_VARARGS, nullptr};

} // namespace

void hold_interrupts() {
    // The C functions themselves: the signal module's wrappers run bytecode,
    // where a pending interrupt would be raised before the gate is in.
    nb::module_ signal = nb::module_::import_("_signal");
    if (!g_default_handler) g_default_handler = nb::object(signal.attr("default_int_handler")).release().ptr();
    nb::object sigint = signal.attr("SIGINT");
    nb::object current = signal.attr("getsignal")(sigint);
    // A program's own handler, or an ignored SIGINT, is left alone and no hold begins. The gate
    // itself also qualifies, because it stays installed after a release and a second hold must
    // still work.
    if (!current.is(nb::handle(g_default_handler)) && !(g_gate && current.is(nb::handle(g_gate)))) return;
    if (!g_gate) {
        g_gate = PyCFunction_New(&g_gate_def, nullptr); // new reference, kept for the process
        if (!g_gate) throw nb::python_error();
    }
    g_interrupted = false;
    // Set before the gate goes in, so a signal right after installation is noted, not forwarded.
    g_holding = true;
    signal.attr("signal")(sigint, nb::handle(g_gate));
}

void release_interrupts() {
    if (!g_holding) return;
    // Cleared first: the gate remains the handler, and from here on it forwards to
    // `g_default_handler`.
    g_holding = false;
    if (!g_interrupted) return;
    g_interrupted = false;
    PyErr_SetNone(PyExc_KeyboardInterrupt);
    throw nb::python_error();
}

void release_interrupts_quietly() {
    g_holding = false;
    g_interrupted = false;
}

namespace {

void kill_by_interrupt() {
    // Death by signal skips stdio's own cleanup, so the C buffers are written out first.
    std::fflush(nullptr);
#ifndef _WIN32
    std::signal(SIGINT, SIG_DFL);
    ::kill(::getpid(), SIGINT);
#endif
}

} // namespace

void end_by_interrupt_at_exit() {
    static bool registered = false;
    if (registered) return;
    // Run at the very end of finalization, as python3 sends itself the signal.
    if (Py_AtExit(&kill_by_interrupt) == 0) registered = true;
}

void exit_process(int status) {
    flush_std_streams();
    quillon::seams::os_exit(status);
}

} // namespace qn
