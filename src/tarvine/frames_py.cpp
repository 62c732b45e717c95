// quillon.tarvine.frames: FrameError, SuspendTimeoutError, Frame (a record of
// the engine family) and FrameManager (a service of the Core).
#include "tarvine/frames.hpp"

#include "seams.hpp"
#include "tarvine/log_manager.hpp"
#include "tarvine/reload_engine/reload_objects.hpp"

#include "qn/exceptions.hpp"
#include "qn/module.hpp"
#include "qn/ownership.hpp"
#include "qn/values.hpp"

#include <nanobind/stl/string.h>

namespace nb = nanobind;
namespace rec = qn::record;
using namespace quillon::tarvine;
using frames::FrameKernel;
using frames::FrameManager;

namespace {

// Makes an exception class derived from Exception and publishes it on the module under `name`.
// PyErr_NewException needs the dotted form in `qualified`: the part before the last dot becomes
// the class's `__module__`, the rest its name. The returned object is a second owner beside the
// module, so the init can go on using the class after adding it.
nb::object new_exception(const char *qualified, nb::handle module, const char *name) {
    PyObject *cls = PyErr_NewException(qualified, PyExc_Exception, nullptr); // new reference
    // The failed C call has left a Python exception set, and python_error takes that one over, so
    // the importer sees the original cause.
    if (!cls) throw nb::python_error();
    nb::object c = nb::steal(cls);
    // AddObjectRef takes a reference of its own and does not steal ours, so `c` stays the owner on
    // success and on failure and no manual release is needed.
    if (PyModule_AddObjectRef(module.ptr(), name, c.ptr()) < 0) throw nb::python_error();
    return c;
}

// Turns the Python argument of `jump_to_reload_handler` into the C++ enum. An enum member and its
// bare text are both accepted, and the match is exact: ReloadMode.DROP and "Drop" both give Drop,
// while the member name "DROP" given as text raises ValueError.
frames::ReloadMode mode_of(nb::handle action) {
    // A plain str has no `value` attribute, so getattr falls back to the argument itself; an enum
    // member yields its value, such as "Restart". The std::string on the left makes the
    // comparisons below compare text, not pointers.
    std::string v = qn::utf8(nb::str(nb::getattr(action, "value", action)));
    if (v == frames::kRestart) return frames::ReloadMode::Restart;
    if (v == frames::kDrop) return frames::ReloadMode::Drop;
    qn::raise<qn::ValueError>("not a reload mode: {}", v);
}

// A default-constructed nb::object holds a null pointer, which is not a Python value and must not
// be returned to Python. The `name` property needs this because `name` is a kernel member without
// a field row below, so it may be read while still empty.
nb::object none_if_invalid(const nb::object &o) { return o.is_valid() ? o : nb::none(); }

} // namespace

// Builds the module in dependency order: the exceptions and the mode enum come first, then the
// Frame class that carries the enum, then the shared class table that names all four, and last the
// manager. A failure at any step throws, so the import fails instead of leaving a half-filled
// module in use.
QUILLON_MODULE_INIT(tarvine, frames) {
    using namespace frames;
    // `logger` and `running_function` are also added to the module but are not listed here, so
    // they are reached by attribute and not by a star import.
    qn::set_all(m, {"FrameError", "SuspendTimeoutError", "Frame", "FrameManager"});
    qn::mark_runtime(m);
    // The pointer from c_str belongs to the temporary str, which lives until the end of this full
    // expression and so outlasts the call.
    nb::object logger = log_manager::create(nb::str(nb::getattr(m, "__name__")).c_str());
    if (PyModule_AddObjectRef(m.ptr(), "logger", logger.ptr()) < 0) throw nb::python_error();
    nb::object frame_error = new_exception("quillon.tarvine.frames.FrameError", m, "FrameError");
    nb::object suspend_timeout =
        new_exception("quillon.tarvine.frames.SuspendTimeoutError", m, "SuspendTimeoutError");

    // Pairs of member name and value for the functional form of Enum. The values are the same
    // constants `mode_of` compares with, so ReloadMode.RESTART.value is "Restart" and converts
    // back to the C++ Restart; a new mode needs a pair here and a branch there.
    nb::list modes;
    modes.append(nb::make_tuple("RESTART", kRestart));
    modes.append(nb::make_tuple("DROP", kDrop));
    // The functional form cannot see where the class will live, so both names are given. The
    // qualified name has to match the attribute set on Frame below, since pickle finds the class
    // by walking module, then Frame, then ReloadMode.
    nb::object reload_mode = qn::kept_module("enum").attr("Enum")(
        "ReloadMode", modes, nb::arg("module") = nb::getattr(m, "__name__"), nb::arg("qualname") = "Frame.ReloadMode");

    // The base class is read from the table of reload_objects at this moment, so that module's
    // init has to have filled its table before this one runs.
    nb::object base = quillon::tarvine::reload_engine::reload_objects::classes().BaseObject;
    // One default shared by the three methods that walk towards the callers, so `get_back_frame`,
    // `require_back_frame` and `iter_back_frames` cannot drift apart in what they skip.
    const nb::arg_v skip_stale = nb::arg("skip_stale") = true;
    // The `given` fields are supplied at creation, the first three living in the base kernel; the
    // `set_later` fields are filled afterwards, with `frame_post_init` as the hook after
    // construction. Generated repr and eq are switched off because the row brings its own
    // `__repr__`, `__eq__` and `__hash__`; the last two must agree, as equal records need equal
    // hashes to work as dict keys. Defaults such as `mute_suspend` being true exist only in these
    // bindings, so C++ callers pass every argument themselves.
    std::vector<rec::ClassDef> rows = {
        {.name = "Frame",
         .bases = {rec::Base(base)},
         .fields = {rec::given<&FrameKernel::module>("module"),
                    rec::given<&FrameKernel::py_obj>("py_obj"),
                    rec::given<&FrameKernel::symbol>("symbol"),
                    rec::given<&FrameKernel::core>("core"),
                    rec::given<&FrameKernel::frames>("frames"),
                    rec::given<&FrameKernel::debugger>("debugger"),
                    rec::given<&FrameKernel::thread>("thread"),
                    rec::set_later<&FrameKernel::last_lineno>("last_lineno", nb::int_(0)),
                    rec::set_later<&FrameKernel::path>("path"),
                    rec::set_later<&FrameKernel::func_name>("func_name"),
                    rec::set_later<&FrameKernel::first_lineno>("first_lineno", nb::int_(0)),
                    rec::set_later<&FrameKernel::entry_line>("entry_line", nb::int_(0)),
                    rec::set_later<&FrameKernel::frame_error>("frame_error"),
                    rec::set_later<&FrameKernel::frame_logger>("frame_logger"),
                    rec::set_later<&FrameKernel::suspend_requested>("suspend_requested", nb::bool_(false)),
                    rec::set_later<&FrameKernel::suspend_line>("suspend_line")},
         .members =
             {rec::attribute("type_name", nb::str("Frame")),
              rec::attribute("ReloadMode", reload_mode),
              rec::attribute("MODE_VAR_NAME", nb::str(kModeVarName)),
              rec::attribute("STALE", nb::str(kStale)),
              rec::attribute("MEMENTOS_VAR_NAME", nb::str(kMementosVarName)),
              rec::classmethod("get_parent_types", [](nb::handle) { return nb::list(); }, nb::arg("cls")),
              rec::property("name", [](nb::handle self) { return none_if_invalid(frame_kernel(self).name); }),
              rec::method("__repr__", [](nb::handle self) { return frame_repr(self); }),
              rec::method("__str__", [](nb::handle self) { return frame_repr(self); }),
              rec::method("short_name", [](nb::handle self) { return short_name(self); }),
              rec::method("__hash__", [](nb::handle self) { return frame_hash(self); }),
              rec::method("__eq__", [](nb::handle self, nb::handle other) { return frame_eq(self, other); },
                          nb::arg("other")),
              rec::property("last_f_lineno", [](nb::handle self) { return last_f_lineno(self); }),
              rec::method("is_stepping", [](nb::handle self) { return is_stepping(self); }),
              rec::property("start_line", [](nb::handle self) { return start_line(self); }),
              rec::property("py_frame_id", [](nb::handle self) { return py_frame_id(self); }),
              rec::method("mark_errored", [](nb::handle self, nb::handle e) { mark_errored(self, e); },
                          nb::arg("exception")),
              rec::method("is_errored", [](nb::handle self) { return is_errored(self); }),
              rec::method("is_coroutine", [](nb::handle self) { return is_coroutine(self); }),
              rec::staticmethod("find_symbol", [](nb::handle f) {
                  // A static method has no record to take the core from, so it is fetched from the
                  // shared core state on each call and not cached here, which lets a replaced core
                  // take effect.
                  nb::object core = quillon::seams::core_state().attr("core");
                  return find_symbol(f, core);
              }, nb::arg("py_obj")),
              rec::staticmethod("create",
                                [](nb::handle f, nb::handle frames, nb::handle debugger, nb::handle thread) {
                                    // This makes a record without entering it in the manager's
                                    // map, so a second call for the same frame is not answered
                                    // from there; `get_or_create` on the manager is the
                                    // registering path.
                                    return create(f, frames, debugger, thread);
                                },
                                nb::arg("py_obj"), nb::arg("frames"), nb::arg("debugger"), nb::arg("thread")),
              rec::method("get_mementos", [](nb::handle self) { return get_mementos(self); }),
              rec::method("update_last_lineno", [](nb::handle self) { update_last_lineno(self); }),
              rec::property("code", [](nb::handle self) { return code(self); }),
              rec::method("is_stale", [](nb::handle self) { return is_stale(self); }),
              rec::method("update_locals", [](nb::handle self) { update_locals(self); }),
              rec::staticmethod("is_code_reloadable", [](nb::handle c) { return is_code_reloadable(c); },
                                nb::arg("code")),
              rec::staticmethod("is_reloadable", [](nb::handle f) { return is_reloadable(f); }, nb::arg("py_obj")),
              rec::method("update", [](nb::handle self) { update(self); }),
              rec::property("full_name", [](nb::handle self) { return full_name(self); }),
              rec::property("local_name", [](nb::handle self) { return local_name(self); }),
              rec::method("clear_trace", [](nb::handle self) { clear_trace(self); }),
              rec::method("jump_to_reload_handler",
                          [](nb::handle self, nb::handle action) { jump_to_reload_handler(self, mode_of(action)); },
                          nb::arg("action")),
              rec::method("jump_to_line", [](nb::handle self, long line) { jump_to_line(self, line); },
                          nb::arg("line")),
              rec::method("wait_for_suspend", [](nb::handle self) { wait_for_suspend(self); }),
              rec::method("suspend", [](nb::handle self, bool wait) { suspend(self, wait); },
                          nb::arg("wait_for_suspend") = false),
              rec::method("step_out_to", [](nb::handle self) { step_out_to(self); }),
              rec::method("restart", [](nb::handle self) { restart(self); }),
              rec::method("set_locals", [](nb::handle self, nb::handle mapping) { set_locals(self, mapping); },
                          nb::arg("mapping")),
              rec::method("drop", [](nb::handle self, bool mute) { drop(self, mute); },
                          nb::arg("mute_suspend") = true),
              rec::method("suspend_if_requested", [](nb::handle self) { suspend_if_requested(self); }),
              rec::method("get_back_frame", [](nb::handle self, bool s) { return get_back_frame(self, s); },
                          skip_stale),
              rec::method("get_child_frame", [](nb::handle self) { return get_child_frame(self); }),
              rec::method("require_back_frame", [](nb::handle self, bool s) { return require_back_frame(self, s); },
                          skip_stale),
              rec::method("iter_back_frames", [](nb::handle self, bool s) { return iter_back_frames(self, s); },
                          skip_stale),
              rec::method("is_running", [](nb::handle self) { return is_running(self); }),
              rec::method("is_module", [](nb::handle self) { return is_module(self); }),
              rec::method("breakpoints", [](nb::handle self) { return breakpoints(self); }),
              rec::method("enable_debugger_trace", [](nb::handle self) { enable_debugger_trace(self); }),
              rec::method("get_original_frame", [](nb::handle self) { return get_original_frame(self); }),
              rec::method("handle_exception", [](nb::handle self, nb::handle e) { handle_exception(self, e); },
                          nb::arg("exception")),
              rec::method("is_at_first_line", [](nb::handle self) { return is_at_first_line(self); }),
              rec::method("is_line_in_body", [](nb::handle self) { return is_line_in_body(self); }),
              rec::method("is_past_end", [](nb::handle self) { return is_past_end(self); })},
         .post_init = &frame_post_init,
         .repr = false, .eq = false, .hash = rec::Hash::Inherit,
         .kernel = rec::kernel_def<FrameKernel>("FrameKernel")},
    };
    // The rows refer to `base` and `reload_mode`, so both have to exist by now. The result is
    // looked up by the row's name, and the key below must change along with it.
    auto made = rec::build(m, rows);
    nb::object frame_cls = made["Frame"];


    // Only possible once Frame is built. C++ code reaches the four classes through `classes()`, so
    // nothing that reads that table may run before this line.
    set_classes({.Frame = frame_cls, .FrameError = frame_error, .SuspendTimeoutError = suspend_timeout,
                 .ReloadMode = reload_mode});
    qn::keep(m, frame_cls);

    m.def("running_function", &running_function, nb::arg("frame"));

    // The callback passes on the Python object as well as the C++ one because `post_init` takes
    // the former as its `self`. It is also what attaches the manager to the bridge's hook lists;
    // without it return and line events would not reach the manager through them.
    services::bind<FrameManager>(m, "FrameManager", [](nb::handle self, FrameManager &fm) { fm.post_init(self); })
        .def("get_or_create",
             [](nb::handle self, nb::handle f, nb::handle thread) {
                 // Manager methods that take their own Python object as first parameter are bound
                 // through a lambda that receives the handle and unwraps it. Binding the member
                 // pointer directly would make Python callers pass the manager a second time;
                 // methods without that parameter, such as `find_frame`, are bound directly.
                 return nb::inst_ptr<FrameManager>(self)->get_or_create(self, f, thread);
             },
             nb::arg("py_obj"), nb::arg("thread").none() = nb::none())
        .def("find_frame", &FrameManager::find_frame, nb::arg("py_obj"))
        .def("get_all_frames",
             [](nb::handle self, bool skip) { return nb::inst_ptr<FrameManager>(self)->get_all_frames(self, skip); },
             nb::arg("skip_finished") = true)
        .def("update", [](nb::handle self) { nb::inst_ptr<FrameManager>(self)->update(self); })
        .def("get_thread_frame",
             [](nb::handle self, nb::handle thread, bool skip) {
                 return nb::inst_ptr<FrameManager>(self)->get_thread_frame(self, thread, skip);
             },
             nb::arg("thread"), nb::arg("skip_finished") = true)
        .def("get_child_frame",
             [](nb::handle self, nb::handle frame) {
                 return nb::inst_ptr<FrameManager>(self)->get_child_frame(self, frame);
             },
             nb::arg("frame"))
        .def("get_current_frame",
             [](nb::handle self) { return nb::inst_ptr<FrameManager>(self)->get_current_frame(self); })
        .def("mark_finished", &FrameManager::mark_finished, nb::arg("py_obj"))
        .def("is_finished", &FrameManager::is_finished, nb::arg("py_obj"))
        .def("forget", &FrameManager::forget, nb::arg("py_obj"))
        .def("sweep", &FrameManager::sweep)
        .def("__len__", &FrameManager::size)
        .def("get_error", &FrameManager::get_error, nb::arg("thread"))
        .def("set_error", &FrameManager::set_error, nb::arg("thread"), nb::arg("frame_error").none())
        .def("clear_error", &FrameManager::clear_error, nb::arg("thread"))
        .def("on_frame_return", &FrameManager::on_frame_return, nb::arg("thread").none(), nb::arg("py_obj"))
        .def("on_trace_line", &FrameManager::on_trace_line, nb::arg("thread").none(), nb::arg("py_obj"))
        .def_prop_ro("frames_by_py_frame",
                     [](FrameManager &fm) {
                         // A new dict is built on each read, so adding or removing keys in it
                         // leaves the registry unchanged. The records in it are the live ones, not
                         // copies.
                         nb::dict d;
                         // The map key is a bare pointer, wrapped as a borrowed handle; the dict
                         // then takes its own reference. A caller that keeps this dict therefore
                         // keeps the frames and their locals alive even after `forget` or `sweep`
                         // has dropped the entries.
                         for (auto &[k, v] : fm.records) d[nb::handle(k)] = v;
                         return d;
                     })
        .def_prop_ro("errors_by_thread", [](FrameManager &fm) {
            // Also a snapshot, with each thread ident turned into a Python int. A key alone does
            // not mean that an error is held, since a cleared one stays as None: {140: None}
            // describes a thread with nothing held, so test the value and not membership.
            nb::dict d;
            for (auto &[k, v] : fm.errors) d[nb::int_(k)] = v;
            return d;
        });
}
