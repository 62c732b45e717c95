/*
 * Walks Python frames from a given frame out through its callers, leaving out debugger, runtime
 * and bootstrap frames on request. iter_frames packs the start and the filters into a FrameIter,
 * and each next() moves it on to the next frame that passes. The searches for a module's frame,
 * for visible names and for a frame's thread all loop over such a walk with the three filters on.
 * The frame tests depend on the code object's file name, in some cases with its function name.
 * set_module must have run before thread_of_frame can word its error.
 */
#include "tarvine/utils/frame.hpp"

#include "qn/pylib.hpp"
#include "qn/compat.hpp"
#include "qn/compat/main_thread.h"
#include "qn/exceptions.hpp"
#include "qn/module.hpp"
#include "qn/values.hpp"
#include "tarvine/utils/common.hpp"

namespace quillon::tarvine::utils::frame {

namespace {

using common::path_kind;

// The type check comes first because the comparison that follows accepts only a str.
bool name_is(PyObject *name, const char *text) {
    return PyUnicode_Check(name) && PyUnicode_CompareWithASCIIString(name, text) == 0;
}

// The import helper is recognised by function name in any file and importlib by file alone. A
// runpy file needs one of two function names as well, so its other functions are not counted as
// bootstrap.
bool bootstrap_code(PyCodeObject *code) {
    PyObject *name = qn::compat::code_name(code);
    if (name_is(name, "_call_with_frames_removed")) return true;
    uint8_t kind = path_kind(qn::compat::code_filename(code));
    if (kind & common::kImportlibFile) return true;
    return (kind & common::kRunpyFile) &&
           (name_is(name, "_run_code") || name_is(name, "_run_module_as_main"));
}

} // namespace

bool FrameIter::skipped(PyFrameObject *f) const {
    PyCodeObject *code = qn::compat::frame_code_borrowed(f);
    uint8_t kind = path_kind(qn::compat::code_filename(code));
    return (skip_pydev && (kind & common::kPydevPath)) || (skip_runtime && (kind & common::kRuntimePath)) ||
           (skip_bootstrap && bootstrap_code(code));
    }

// Stepping is put off until the following call, so the first call can return the start frame
// itself. With A called by B called by C, and B filtered out, the calls give A, then C, then
// StopIteration.
nb::object FrameIter::next() {
    if (advance && !current.is_none()) current = qn::compat::frame_back(current);
    advance = false;
    while (!current.is_none()) {
        PyFrameObject *f = qn::compat::as_frame(current);
        if (!skipped(f)) {
            advance = true;
            return current;
        }
        current = qn::compat::frame_back(current);
    }
    // current is None and advance is false by now, so further calls end here again.
    qn::raise_object(PyExc_StopIteration);
}

namespace {

// None is let through and makes an empty walk; anything else that is not a frame fails before a
// walk exists.
nb::object check_frame(nb::handle frame) {
    if (frame.is_none() || qn::compat::is_frame(frame)) return nb::borrow(frame);
    qn::raise<qn::TypeError>("a frame object or None is required");
}

} // namespace

PyFrameObject *need_frame(nb::handle frame) {
    if (!qn::compat::is_frame(frame)) qn::raise<qn::TypeError>("a frame object is required");
    return qn::compat::as_frame(frame);
}

nb::str code_name(PyFrameObject *f) {
    return nb::borrow<nb::str>(qn::compat::code_name(qn::compat::frame_code_borrowed(f)));
}

nb::str code_file(PyFrameObject *f) {
    return nb::borrow<nb::str>(qn::compat::code_filename(qn::compat::frame_code_borrowed(f)));
}

nb::object main_thread_frame() {
    // threading.main_thread().ident, read where the interpreter keeps it.
    nb::object ident = nb::int_(qn_compat_main_thread_ident());
    // An ident of 0 means no main thread is recorded and raises AssertionError instead of a lookup
    // under a wrong key.
    if (!PyObject_IsTrue(ident.ptr())) {
        qn::raise_object(PyExc_AssertionError);
    }
    nb::object frames = qn::import("sys").attr("_current_frames")();
    return frames[ident];
}

namespace {

// Same file under another spelling (a link, /var vs /private/var) counts.
nb::object same_file_key(nb::handle path) {
    return qn::os_path::same_file_key(path);
}

} // namespace

// Returns the innermost match, since the walk goes from the newest frame outwards.
nb::object find_module_frame(nb::handle module_path) {
    nb::str target = nb::str(module_path);
    nb::object target_key;
    nb::object walk = iter_frames(main_thread_frame(), true, true, true);
    for (nb::handle frame : walk) {
        PyFrameObject *f = qn::compat::as_frame(frame);
        // Only module-level code counts; a function defined in the same file has its own code name
        // and is passed over.
        if (!code_name(f).equal(nb::str("<module>"))) continue;
        nb::str file = code_file(f);
        // The plain text comparison goes first, so file keys are worked out only when the
        // spellings differ, and the target's key at most once.
        if (file.equal(target)) return nb::borrow(frame);
        if (!target_key) target_key = same_file_key(target);
        if (same_file_key(file).equal(target_key)) return nb::borrow(frame);
    }
    return nb::none();
}

namespace {

// Merges as ** arguments would: a key that is not a str raises TypeError, and as all keys are
// checked first, into is still untouched then. Existing names are overwritten.
void update_by_keywords(nb::dict into, nb::handle mapping) {
    nb::object keys = nb::steal(PyMapping_Keys(mapping.ptr()));
    if (!keys) throw nb::python_error();
    for (nb::handle key : keys)
        if (!PyUnicode_Check(key.ptr())) qn::raise<qn::TypeError>("keywords must be strings");
    if (PyDict_Merge(into.ptr(), mapping.ptr(), 1) < 0) throw nb::python_error();
}

} // namespace

// Starts from the globals of start_frame and lays the locals of each walked frame on top, going
// outwards, so an outer frame wins: x = 1 in the start frame and x = 2 in its caller gives 2 if
// the walk gets that far. The frame called frame_name is itself included.
nb::dict collect_namespace(nb::handle start_frame, nb::handle frame_name) {
    PyFrameObject *start = need_frame(start_frame);
    nb::dict result;
    nb::object globals = qn::compat::frame_globals(start_frame);
    if (PyDict_Update(result.ptr(), globals.ptr()) < 0) throw nb::python_error();
    nb::object walk = iter_frames(start_frame, true, true, true);
    for (nb::handle frame : walk) {
        update_by_keywords(result, qn::compat::frame_locals(frame));
        if (code_name(qn::compat::as_frame(frame)).equal(frame_name)) return result;
    }
    // No frame had that name. The result so far holds locals of every walked caller, so a new dict
    // is built from the start frame's globals and locals alone.
    nb::dict fallback;
    if (PyDict_Update(fallback.ptr(), globals.ptr()) < 0) throw nb::python_error();
    nb::object locals = qn::compat::frame_locals(start_frame);
    if (PyDict_Merge(fallback.ptr(), locals.ptr(), 1) < 0) throw nb::python_error();
    (void)start;
    return fallback;
}

namespace {

nb::handle g_module; // kept for the life of the process

// The sanitizer this module bound at its import.
nb::object sanitized_name(nb::handle name) { return g_module.attr("sanitizer").attr("name")(name); }

} // namespace

// release() gives up ownership without dropping the reference, so no destructor touches the module
// at process exit.
void set_module(nb::handle module) { g_module = nb::borrow(module).release(); }

// Looks for the frame by identity in every thread's stack, then maps that stack's ident to a
// Thread object. The walks are filtered, so a debugger, runtime or bootstrap frame is not found
// and ends in the RuntimeError.
nb::object thread_of_frame(nb::handle frame) {
    PyFrameObject *target = need_frame(frame);
    nb::dict snapshot = nb::borrow<nb::dict>(
        qn::dict_copy(qn::import("sys").attr("_current_frames")()));
    for (auto [ident, top] : snapshot) {
        nb::object walk = iter_frames(top, true, true, true);
        for (nb::handle f : walk) {
            if (f.ptr() != frame.ptr()) continue;
            // A thread can run Python code without being listed by threading; the search then
            // stops, as no other stack needs to be tried.
            for (nb::handle t : qn::import("threading").attr("enumerate")())
                if (nb::getattr(t, "ident").equal(ident)) return nb::borrow(t);
            // Found, but on a thread that `threading` does not know.
            goto not_found;
        }
    }
not_found:
    nb::str text = nb::str("Could not retrieve thread from frame \"{}\"")
                       .format(sanitized_name(code_name(target)));
    qn::raise<qn::RuntimeError>(text.c_str());
}

bool is_pydevd_suspend_frame(nb::handle frame) {
    PyFrameObject *f = need_frame(frame);
    nb::str file = code_file(f);
    // The search matches anywhere in the path. A negative result covers both not found and a
    // failed search.
    if (PyUnicode_Find(file.ptr(), nb::str("pydevd.py").ptr(), 0, PY_SSIZE_T_MAX, 1) < 0) return false;
    nb::str name = code_name(f);
    return PyUnicode_Find(name.ptr(), nb::str("do_wait_suspend").ptr(), 0, PY_SSIZE_T_MAX, 1) >= 0;
}

bool is_pydev_frame(PyFrameObject *f) {
    return path_kind(qn::compat::code_filename(qn::compat::frame_code_borrowed(f))) & common::kPydevPath;
}

bool is_runtime_frame(PyFrameObject *f) {
    return path_kind(qn::compat::code_filename(qn::compat::frame_code_borrowed(f))) & common::kRuntimePath;
}

bool is_bootstrap_code(PyFrameObject *f) { return bootstrap_code(qn::compat::frame_code_borrowed(f)); }

// The cast needs FrameIter to be registered with nanobind, which the module's init does.
nb::object iter_frames(nb::handle frame, bool skip_pydev, bool skip_bootstrap, bool skip_runtime) {
    FrameIter it;
    it.current = check_frame(frame);
    it.skip_pydev = skip_pydev;
    it.skip_bootstrap = skip_bootstrap;
    it.skip_runtime = skip_runtime;
    return nb::cast(std::move(it));
}

} // namespace quillon::tarvine::utils::frame
