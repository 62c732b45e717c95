// Stacks the IDE is shown, without the runtime's frames; pydevd's log
// silenced. Both protocols of pydevd 3.x walk frames through one method,
// which is filtered; the IDE's build renders its legacy text in one method,
// which is replaced.
#include "tarvine/debugger_adapter_patches.hpp"
#include "tarvine/debugger_patches.hpp"

#include "qn/compat/frame_access.hpp"
#include "qn/module.hpp"
#include "qn/pylib.hpp"
#include "qn/values.hpp"
#include "seams.hpp"
#include "tarvine/errors.hpp"
#include "tarvine/utils/common.hpp"
#include "tarvine/utils/frame.hpp"
#include "tarvine/utils/patch.hpp"

#include <cstring>
#include <string>

namespace quillon::tarvine::debugger {

namespace {

constexpr const char *kModeVar = "__vd_mode__";

bool consts_hold_mode(PyCodeObject *code) {
    PyObject *consts = qn::compat::code_consts(code); // borrowed
    for (Py_ssize_t i = 0, n = PyTuple_GET_SIZE(consts); i < n; ++i)
        if (text_is(PyTuple_GET_ITEM(consts, i), kModeVar)) return true;
    return false;
}

// A frame the user must not see: the runtime's own code (its package files,
// or a module marked __QUILLON__), the import and launch machinery (frozen
// or not), and an instrumented frame being restarted, dropped or marked
// stale (its mode variable set).
bool hidden_frame(nb::handle frame) {
    PyFrameObject *f = qn::compat::as_frame(frame);
    PyCodeObject *code = qn::compat::frame_code_borrowed(f);
    uint8_t kind = utils::common::path_kind(qn::compat::code_filename(code));
    if (kind & (utils::common::kRuntimePath | utils::common::kImportlibFile | utils::common::kRunpyFile)) return true;
    if (text_is(qn::compat::code_name(code), "_call_with_frames_removed")) return true;
    nb::object globals = qn::compat::frame_globals(frame);
    if (PyDict_Check(globals.ptr()) && PyDict_GetItemString(globals.ptr(), "__QUILLON__")) return true;
    if (consts_hold_mode(code)) {
        nb::object locals = qn::compat::frame_locals(frame);
        PyObject *mode = PyMapping_Check(locals.ptr()) ? PyObject_GetItem(locals.ptr(), nb::str(kModeVar).ptr())
                                                       : nullptr; // new reference
        if (!mode) {
            PyErr_Clear();
            return false;
        }
        bool set = PyObject_IsTrue(mode) == 1;
        Py_DECREF(mode);
        PyErr_Clear();
        return set;
    }
    return false;
}

nb::object skip_hidden(nb::object frame) {
    while (!frame.is_none() && hidden_frame(frame)) frame = qn::compat::frame_back(frame);
    return frame;
}

// Whether `frame` is the program's outermost one: none of its callers (not
// counting pydevd, the runtime and bootstrap code) is a module body or the
// start of a thread.
bool is_bootstrap_frame(nb::handle frame) {
    nb::object back = qn::compat::frame_back(frame);
    if (back.is_none()) return true;
    for (nb::handle g : utils::frame::iter_frames(back)) {
        PyCodeObject *code = qn::compat::frame_code_borrowed(qn::compat::as_frame(g));
        if (text_is(qn::compat::code_name(code), "<module>")) return false;
        if (text_is(qn::compat::code_name(code), "_bootstrap")) {
            std::string file = nb::borrow<nb::str>(qn::compat::code_filename(code)).c_str();
            if (file == "threading.py" || (file.size() > 13 && file.compare(file.size() - 13, 13, "/threading.py") == 0))
                return false;
        }
    }
    return true;
}

// ---- pydevd 3.x: both protocols' walk, filtered

// The items of pydevd's walk, each (frame_id, frame, ...), without hidden frames.
nb::object visible_frames(nb::handle orig, nb::handle self, nb::args args, nb::kwargs kwargs) {
    nb::object all = nb::list(orig(self, *args, **kwargs));
    nb::list kept;
    for (nb::handle item : all) {
        bool hide = false;
        errors::run_error_guarded([&] {
            nb::handle frame = nb::borrow<nb::tuple>(item)[1];
            hide = qn::compat::is_frame(frame) && hidden_frame(frame);
        });
        if (!hide) kept.append(item);
    }
    return qn::checked_new(PyObject_GetIter(kept.ptr()));
}

void filter_stacks(const PatchShapes &s) {
    nb::object orig = nb::getattr(s.stack_class, "_iter_visible_frames_info");
    if (registry().is_patched(orig)) return;
    nb::object filter = nb::cpp_function(
        [orig](nb::handle self, nb::args args, nb::kwargs kwargs) { return visible_frames(orig, self, args, kwargs); },
        nb::is_method(), nb::name("_iter_visible_frames_info"));
    registry().patch(s.stack_class, nb::str("_iter_visible_frames_info"), filter);
}

// ---- the IDE's build: the legacy text, rendered here

nb::str thread_stack_xml(nb::handle frame, nb::handle frame_to_lineno) {
    const PatchShapes &s = patch_shapes();
    nb::object lines = frame_to_lineno.is_none() ? nb::object(nb::dict()) : nb::borrow(frame_to_lineno);
    std::string out;
    nb::object current = nb::borrow(frame);
    try {
        while (!current.is_none()) {
            errors::run_error_guarded([&] { current = skip_hidden(current); });
            if (current.is_none()) break;
            PyCodeObject *code = qn::compat::frame_code_borrowed(qn::compat::as_frame(current));
            if (!code || !qn::compat::code_name(code)) break;
            nb::object name = nb::borrow(qn::compat::code_name(code));
            nb::object paths = s.abs_path_real_path_and_base(current);
            if (s.dont_trace.attr("get")(paths[2]).equal(s.pydev_file)) {
                // pydevd's own frames show only where a syntax error stopped.
                nb::object exc = qn::compat::frame_locals(current).attr("get")("__exception__");
                bool syntax = qn::truthy(exc) && nb::handle(exc[0]).is(nb::handle(PyExc_SyntaxError));
                if (!syntax) {
                    current = qn::compat::frame_back(current);
                    continue;
                }
            }
            nb::object file = paths[0];
            if (qn::truthy(s.is_real_file(file))) file = s.norm_file_to_client(paths[0]);
            nb::object line = lines.attr("get")(current, nb::int_(qn::compat::frame_lineno(current)));
            out += nb::str("<frame id=\"{}\" name=\"{}\" ")
                       .format(nb::int_(reinterpret_cast<intptr_t>(current.ptr())), s.make_valid_xml_value(name))
                       .c_str();
            out += nb::str("file=\"{}\" line=\"{}\">").format(s.make_valid_xml_value(file), line).c_str();
            out += "</frame>";
            bool last = false;
            errors::run_error_guarded([&] { last = is_bootstrap_frame(current); });
            if (last) break;
            current = qn::compat::frame_back(current);
        }
    } catch (nb::python_error &e) {
        e.restore();
        PyErr_Print();
    }
    return nb::str(out.c_str(), out.size());
}

void render_stacks(const PatchShapes &s) {
    nb::object orig = nb::getattr(s.stack_class, "make_thread_stack_str");
    if (registry().is_patched(orig)) return;
    nb::object render = nb::cpp_function(
        [](nb::handle, nb::handle frame, nb::handle frame_to_lineno) { return thread_stack_xml(frame, frame_to_lineno); },
        nb::is_method(), nb::arg("frame"), nb::arg("frame_to_lineno") = nb::none(), nb::name("make_thread_stack_str"));
    registry().patch(s.stack_class, nb::str("make_thread_stack_str"), render);
}

} // namespace

void patch_thread_stacks() {
    // With the runtime's debug switch on, its developer sees every frame.
    if (runtime_debug()) return;
    const PatchShapes &s = patch_shapes();
    if (s.stacks == PatchShapes::Stacks::filter) filter_stacks(s);
    else if (s.stacks == PatchShapes::Stacks::render) render_stacks(s);
}

void silence_pydev_log() {
    const PatchShapes &s = patch_shapes();
    if (!s.log.is_valid()) return;
    for (const char *needed : {"_pydevd_bundle.pydevd_process_net_command", "pydevd_tracing"}) {
        try {
            qn::import(needed);
        } catch (nb::python_error &e) {
            if (!e.matches(PyExc_ImportError)) throw;
            return;
        }
    }
    for (nb::handle name : s.log_names)
        nb::setattr(s.log, name, nb::cpp_function([](nb::args, nb::kwargs) {}, nb::name("silenced")));
}

} // namespace quillon::tarvine::debugger
