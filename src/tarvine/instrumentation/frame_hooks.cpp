#include "tarvine/instrumentation/frame_hooks.hpp"

#include "module_names.hpp"
#include "tarvine/builtin_hooks.hpp"
#include "tarvine/code_model/symbol_model.hpp"
#include "tarvine/core.hpp"
#include "tarvine/debugger_bridge.hpp"
#include "tarvine/dummy_value.hpp"
#include "tarvine/fast_debug.hpp"
#include "tarvine/frames.hpp"
#include "tarvine/ide/main_module.hpp"
#include "tarvine/errors.hpp"
#include "tarvine/instrumentation/exception_tracking.hpp"
#include "tarvine/instrumentation/thread_serial.hpp"
#include "tarvine/line_profiling.hpp"
#include "tarvine/log_manager.hpp"
#include "tarvine/quick_config.hpp"
#include "tarvine/sanitizing.hpp"
#include "tarvine/utils/frame.hpp"
#include "tarvine/utils/thread.hpp"

#include "qn/compat/exception_parts.hpp"
#include "qn/compat/frame_access.hpp"
#include "qn/library_calls.hpp"
#include "qn/module.hpp"
#include "qn/names.hpp"
#include "qn/ownership.hpp"
#include "qn/pyattr.hpp"
#include "qn/values.hpp"
#include "seams.hpp"

#include <pythread.h>
#include <sys/stat.h>

#include <cerrno>

#include <string>

namespace quillon::tarvine::instrumentation::frame_reloader {

namespace {

using debugger::DebuggerBridge;
namespace fr = quillon::tarvine::frames;

const log_manager::ModuleLogger &logger() {
    return log_manager::module_logger(modules::tarvine_instrumentation_frame_reloader);
}

// Borrowed: its owner (the Core's frame reloader, or the module's `_live_hooks`
// for hooks made without a Core) keeps it, and its destructor clears this.
FrameHooks *g_live = nullptr;

// The mark an exception carries once the user let it go in the debugger.
// Exceptions take attributes but no weak references, and an identity kept
// aside would meet a later exception at the same address.
PyObject *accepted_mark() {
    static PyObject *name = qn::immortal(nb::steal(PyUnicode_InternFromString("__vd_accepted__"))).ptr();
    return name;
}

bool is_none(nb::handle h) { return !h.is_valid() || h.is_none(); }

nb::object attr_or_none(nb::handle obj, const char *name) {
    if (is_none(obj)) return nb::none();
    return nb::getattr(obj, name, nb::none());
}
// The same by an interned name, for what every call of instrumented code reads.
nb::object attr_or_none(nb::handle obj, nb::handle name) {
    if (is_none(obj)) return nb::none();
    return nb::getattr(obj, name, nb::none());
}

DebuggerBridge *typed_bridge(nb::handle debugger) {
    // Asked on every call of instrumented code: the type is looked up once.
    static PyObject *type = nullptr;
    if (!type) {
        nb::handle tp = nb::type<DebuggerBridge>();
        if (!tp.is_valid()) return nullptr;
        type = tp.ptr();
    }
    if (is_none(debugger) || reinterpret_cast<PyObject *>(Py_TYPE(debugger.ptr())) != type) return nullptr;
    return nb::inst_ptr<DebuggerBridge>(debugger);
}

fast_debug::FastDebug *typed_fast_debug(nb::handle fd) {
    nb::handle tp = nb::type<fast_debug::FastDebug>();
    if (!tp.is_valid() || is_none(fd) || reinterpret_cast<PyObject *>(Py_TYPE(fd.ptr())) != tp.ptr()) return nullptr;
    return nb::inst_ptr<fast_debug::FastDebug>(fd);
}

// ---- the services, through their C++ members when they are ours (the
// Core's), through their attributes when a test or an extension swapped one

nb::object fm_get_or_create(FrameHooks &h, nb::handle py_frame) {
    if (auto *fm = fr::as_manager(h.frames)) return fm->get_or_create(h.frames, py_frame, nb::none());
    return h.frames.attr("get_or_create")(py_frame);
}
void fm_update(FrameHooks &h) {
    if (auto *fm = fr::as_manager(h.frames)) fm->update(h.frames);
    else h.frames.attr("update")();
}
nb::object fm_get_error(FrameHooks &h, nb::handle thread) {
    if (auto *fm = fr::as_manager(h.frames)) return fm->get_error(thread);
    return h.frames.attr("get_error")(thread);
}
void fm_set_error(FrameHooks &h, nb::handle thread, nb::handle error) {
    if (auto *fm = fr::as_manager(h.frames)) fm->set_error(thread, error);
    else h.frames.attr("set_error")(thread, error);
}
void fm_clear_error(FrameHooks &h, nb::handle thread) {
    if (auto *fm = fr::as_manager(h.frames)) fm->clear_error(thread);
    else h.frames.attr("clear_error")(thread);
}
void fm_forget(FrameHooks &h, nb::handle py_frame) {
    if (auto *fm = fr::as_manager(h.frames)) fm->forget(py_frame);
}

// Frame records.
bool typed(nb::handle record) { return fr::is_frame_record(record); }
nb::object rec_thread(nb::handle r) { return typed(r) ? fr::frame_kernel(r).thread : nb::object(r.attr("thread")); }
nb::object rec_path(nb::handle r) { return typed(r) ? fr::frame_kernel(r).path : nb::object(r.attr("path")); }
nb::object rec_py_obj(nb::handle r) { return typed(r) ? fr::frame_kernel(r).py_obj : nb::object(r.attr("py_obj")); }
nb::object rec_symbol(nb::handle r) { return typed(r) ? fr::frame_kernel(r).symbol : nb::object(r.attr("symbol")); }
nb::object rec_full_name(nb::handle r) { return typed(r) ? fr::full_name(r) : nb::object(r.attr("full_name")); }
bool rec_is_stepping(nb::handle r) { return typed(r) ? fr::is_stepping(r) : qn::truthy(r.attr("is_stepping")()); }
// A frame whose breakpoints cannot be read has none for the hold: the
// decision goes on with what else it knows.
bool rec_has_breakpoints(nb::handle r) {
    bool found = false;
    errors::run_defensive([&] {
        as_python([&] { found = typed(r) ? nb::len(fr::breakpoints(r)) > 0 : qn::truthy(r.attr("breakpoints")()); });
    });
    return found;
}
void rec_handle_exception(nb::handle r, nb::handle error) {
    if (typed(r)) fr::handle_exception(r, error);
    else r.attr("handle_exception")(error);
}
void rec_enable_debugger_trace(nb::handle r) {
    if (typed(r)) fr::enable_debugger_trace(r);
    else r.attr("enable_debugger_trace")();
}
bool rec_has_back_frame(nb::handle r) {
    return qn::truthy(typed(r) ? fr::get_back_frame(r, true) : nb::object(r.attr("get_back_frame")()));
}
nb::object rec_original(nb::handle r) {
    return typed(r) ? fr::get_original_frame(r) : nb::object(r.attr("get_original_frame")());
}
bool rec_is_module(nb::handle r) { return typed(r) ? fr::is_module(r) : qn::truthy(r.attr("is_module")()); }
bool rec_is_coroutine(nb::handle r) { return typed(r) ? fr::is_coroutine(r) : qn::truthy(r.attr("is_coroutine")()); }

// The bridge.
bool has_breakpoint_in(FrameHooks &h, nb::handle file, nb::handle start, nb::handle end, nb::handle name) {
    if (is_none(h.debugger)) return false;
    if (DebuggerBridge *b = typed_bridge(h.debugger)) {
        // pydevd's table, read without a call: empty, nothing can match.
        if (is_none(h.py_db)) return false;
        PyObject *table = PyObject_GetAttr(h.py_db.ptr(), qn::name<"breakpoints">().ptr()); // new reference
        if (!table) throw nb::python_error();
        nb::object t = nb::steal(table);
        if (PyDict_Check(table) && PyDict_GET_SIZE(table) == 0) return false;
        return b->has_breakpoint_in_table(t, file, start, end, name);
    }
    return qn::truthy(h.debugger.attr("has_breakpoint_in")(file, start, end, name));
}

// The frame the debugger holds the calling thread in, or an invalid object.
nb::object suspended_frame_here(FrameHooks &h, unsigned long ident) {
    if (is_none(h.debugger)) return nb::object();
    if (DebuggerBridge *b = typed_bridge(h.debugger)) {
        if (!b->in_suspended_threads(ident)) return nb::object();
        nb::object f = b->suspended_frame(qn::lib::current_thread());
        return f.is_none() ? nb::object() : f;
    }
    nb::object map = attr_or_none(h.debugger, "suspended_frames");
    if (!PyDict_Check(map.ptr()) || PyDict_GET_SIZE(map.ptr()) == 0) return nb::object();
    nb::object key = nb::int_(ident);
    PyObject *held = PyDict_GetItemWithError(map.ptr(), key.ptr()); // borrowed
    if (!held) {
        if (PyErr_Occurred()) throw nb::python_error();
        return nb::object();
    }
    return nb::borrow(held);
}

// Only a debugger that can resume a thread may have one held: with the
// test mode's stand-in (or no pydevd behind the bridge) the exception goes
// on as under python3.
bool can_hold(FrameHooks &h) {
    if (is_none(h.debugger)) return false;
    if (typed_bridge(h.debugger)) return !is_none(h.py_db);
    return !nb::isinstance(h.debugger, dummy_value::dummy_type());
}

void trace_frame_and_parents(FrameHooks &h, nb::handle thread, nb::handle frame) {
    if (DebuggerBridge *b = typed_bridge(h.debugger)) return b->trace_frame_and_parents(thread, frame);
    nb::object fn = attr_or_none(h.debugger, "trace_frame_and_parents");
    if (!fn.is_none()) fn(thread, frame);
}

nb::object ide_client(FrameHooks &h) {
    // Read on every call of instrumented code: the Core's own member when it is ours.
    static PyObject *core_type = nullptr;
    if (!core_type) {
        nb::handle tp = nb::type<core::Core>();
        if (tp.is_valid()) core_type = tp.ptr();
    }
    if (core_type && !is_none(h.core) && reinterpret_cast<PyObject *>(Py_TYPE(h.core.ptr())) == core_type) {
        const nb::object &ide = nb::inst_ptr<core::Core>(h.core)->ide.obj;
        return ide.is_valid() ? ide : nb::none();
    }
    return attr_or_none(h.core, qn::name<"ide">());
}
// The files open in the IDE (a set), read the same way.
nb::object active_files_of(nb::handle client) {
    static PyObject *client_type = nullptr;
    if (!client_type) {
        nb::handle tp = nb::type<ide::main_module::IdeClient>();
        if (tp.is_valid()) client_type = tp.ptr();
    }
    if (client_type && !is_none(client) && reinterpret_cast<PyObject *>(Py_TYPE(client.ptr())) == client_type) {
        const nb::object &files = nb::inst_ptr<ide::main_module::IdeClient>(client)->active_files;
        return files.is_valid() ? files : nb::none();
    }
    return attr_or_none(client, qn::name<"active_files">());
}

// Fast debug.
nb::object fast_debug_of(FrameHooks &h) { return attr_or_none(h.core, "fast_debug"); }
bool fast_debugging(FrameHooks &h) {
    nb::object fd = fast_debug_of(h);
    if (auto *f = typed_fast_debug(fd)) return f->is_debugging();
    return qn::truthy(attr_or_none(fd, "is_debugging"));
}
// The debugger's trace function put back on the instrumented frame, which
// is the innermost Python frame while a C hook runs (a depth counted from
// a Python hook would land on whatever stands between).
void enable_trace_for_caller(FrameHooks &h) {
    nb::object fd = fast_debug_of(h);
    if (auto *f = typed_fast_debug(fd)) return f->enable_trace_for_frame(0);
    nb::object fn = attr_or_none(fd, "enable_trace_for_frame");
    if (!fn.is_none()) fn(0);
}
void disable_trace(FrameHooks &h) {
    nb::object fd = fast_debug_of(h);
    if (auto *f = typed_fast_debug(fd)) return f->disable_trace();
    nb::object fn = attr_or_none(fd, "disable_trace");
    if (!fn.is_none()) fn();
}


std::string text_of(nb::handle value) { return nb::str(value).c_str(); }

// A symbol's children by key, None for one that has none.
nb::object sm_children(nb::handle symbol) {
    if (is_none(symbol)) return nb::none();
    return code_model::symbol_model::children_of(symbol);
}

// pathlib's Path(path).is_file(): a regular file; a path that does not
// lead to one (missing, not a folder on the way, a loop) is none, another
// failure to look raises.
bool is_regular_file(nb::handle path) {
    nb::object fs = nb::steal(PyUnicode_EncodeFSDefault(nb::str(path).ptr()));
    if (!fs.is_valid()) throw nb::python_error();
    struct stat st;
    if (stat(PyBytes_AS_STRING(fs.ptr()), &st) == 0) return S_ISREG(st.st_mode);
    if (errno == ENOENT || errno == ENOTDIR || errno == EBADF || errno == ELOOP) return false;
    PyErr_SetFromErrnoWithFilenameObject(PyExc_OSError, path.ptr());
    throw nb::python_error();
}

// Path(path).name for a file's path: the text after its last "/".
nb::object base_name(nb::handle path) {
    nb::str text(path);
    Py_ssize_t n = PyUnicode_GetLength(text.ptr());
    Py_ssize_t slash = PyUnicode_FindChar(text.ptr(), '/', 0, n, -1);
    if (slash == -2) throw nb::python_error();
    PyObject *name = PyUnicode_Substring(text.ptr(), slash + 1, n); // new reference
    if (!name) throw nb::python_error();
    return nb::steal(name);
}

// An IDE event of the given kind, when this build has it.
void send_event(FrameHooks &h, const char *kind, nb::handle arg = nb::handle()) {
    nb::object client = ide_client(h);
    if (client.is_none()) return;
    nb::object cls = nb::none();
    for (const char *module : {"quillon.tarvine.ide.events.frames", "quillon.tarvine.ide.events.common"}) {
        PyObject *m = PyImport_GetModule(nb::str(module).ptr()); // new reference
        if (!m) {
            PyErr_Clear();
            continue;
        }
        cls = nb::getattr(nb::steal(m), kind, nb::none());
        if (!cls.is_none()) break;
    }
    if (cls.is_none()) return;
    nb::object event = arg.is_valid() ? cls(arg) : cls();
    ide::main_module::send_event(client, event);
}

unsigned long ident_of(nb::handle thread) {
    nb::object ident = attr_or_none(thread, "ident");
    return ident.is_none() ? 0 : nb::cast<unsigned long>(ident);
}
unsigned long long serial_of(nb::handle thread) {
    unsigned long ident = ident_of(thread);
    return ident ? serial_of_ident(ident) : 0;
}

nb::object function_symbol_class() {
    return nb::borrow(code_model::symbol_model::node_classes().Function);
}

PyObject *mementos_name() {
    static PyObject *name = qn::immortal(nb::steal(PyUnicode_InternFromString("__mementos__"))).ptr();
    return name;
}

// pydevd running code or showing variables for the IDE, or code compiled
// from a string: an exception from there is not the program's.
bool from_debugger_eval(PyFrameObject *start) {
    nb::object it = utils::frame::iter_frames(nb::handle(reinterpret_cast<PyObject *>(start)), false);
    for (nb::handle f : it) {
        PyCodeObject *code = qn::compat::frame_code_borrowed(qn::compat::as_frame(f));
        std::string name = PyUnicode_AsUTF8(qn::compat::code_name(code));
        const char *file_c = PyUnicode_AsUTF8(qn::compat::code_filename(code));
        std::string file = file_c ? file_c : "";
        auto ends = [&](const char *tail) {
            size_t n = std::char_traits<char>::length(tail);
            return file.size() >= n && file.compare(file.size() - n, n, tail) == 0;
        };
        if (name == "resolve_compound_variable_fields" && ends("pydevd_vars.py")) return true;
        if (name == "var_to_xml" && ends("pydevd_xml.py")) return true;
        if (file == "<string>") return true;
    }
    return false;
}

} // namespace

FrameHooks *live_hooks() { return g_live; }

FrameHooks::~FrameHooks() {
    if (g_live == this) g_live = nullptr;
}

void mark_accepted(nb::handle exception) {
    if (!PyExceptionInstance_Check(exception.ptr())) return;
    PyObject *dict = qn::compat::exception_dict(exception.ptr()); // borrowed
    if (!dict || PyDict_SetItem(dict, accepted_mark(), Py_True) < 0) PyErr_Clear();
}

bool is_marked_accepted(PyObject *exception) {
    if (!PyExceptionInstance_Check(exception)) return false;
    return qn::compat::exception_own_attribute(exception, accepted_mark()) == Py_True;
}

ThreadState &FrameHooks::thread_state(unsigned long long serial) {
    auto it = threads.find(serial);
    if (it != threads.end()) return it->second;
    // Threads that ended leave their entries; they go when the table has
    // doubled since the last sweep.
    static size_t swept_at = 8;
    if (threads.size() >= swept_at) {
        for (auto i = threads.begin(); i != threads.end();) {
            bool gone = serial_of_ident(i->second.ident) != i->first;
            if (gone && !i->second.held) i = threads.erase(i);
            else ++i;
        }
        swept_at = std::max<size_t>(8, threads.size() * 2);
    }
    ThreadState &made = threads[serial];
    made.ident = PyThread_get_thread_ident();
    made.entered = nb::set();
    return made;
}

bool FrameHooks::entered_contains(unsigned long long serial, nb::handle name) {
    auto it = threads.find(serial);
    if (it == threads.end() || !it->second.entered.is_valid() || PySet_GET_SIZE(it->second.entered.ptr()) == 0)
        return false;
    int r = PySet_Contains(it->second.entered.ptr(), name.ptr());
    if (r < 0) throw nb::python_error();
    return r == 1;
}

// ---- set-up and quick configuration

void FrameHooks::setup(nb::handle self) {
    ignored_thread_idents = nb::set();
    exception_tracking = exception_tracking::make_registry();
    // The process's line profiler: it records nothing unless profiling is on.
    nb::object profiling = nb::getattr(seams::env(), "profiling", nb::none());
    bool profile = qn::truthy(attr_or_none(profiling, "enabled")) && !fast_debugging(*this);
    line_profiler = line_profiling::classes().manager(
        core, nb::arg("profiling_enabled") = profile);
    nb::object client = ide_client(*this);
    ide_has_active_files = !client.is_none() && PyObject_HasAttrString(reinterpret_cast<PyObject *>(Py_TYPE(client.ptr())), "active_files");
    hide_from_debugger();
    if (DebuggerBridge *b = typed_bridge(debugger)) {
        py_db = b->py_db();
        // The trace events' callbacks run on every traced line: called as
        // C++ unless a subclass may have replaced them.
        bool own = Py_TYPE(self.ptr()) == reinterpret_cast<PyTypeObject *>(nb::type<FrameHooks>().ptr());
        auto direct = [&](auto member) -> void (*)(void *, PyObject *, PyObject *) {
            if (!own) return nullptr;
            return member;
        };
        b->add_hook(debugger::Hook::on_line, qn::method_of(self, "on_trace_line"),
                    direct([](void *h, PyObject *t, PyObject *f) {
                        static_cast<FrameHooks *>(h)->on_trace_line(nb::handle(t), nb::handle(f));
                    }),
                    this);
        b->add_hook(debugger::Hook::on_suspend, qn::method_of(self, "on_suspend"));
        b->add_hook(debugger::Hook::on_resume, qn::method_of(self, "on_resume"));
        b->add_hook(debugger::Hook::on_return, qn::method_of(self, "on_return"),
                    direct([](void *h, PyObject *t, PyObject *f) {
                        static_cast<FrameHooks *>(h)->on_return(nb::handle(t), nb::handle(f));
                    }),
                    this);
        b->add_hook(debugger::Hook::on_call, qn::method_of(self, "on_call_event"),
                    direct([](void *h, PyObject *t, PyObject *f) {
                        static_cast<FrameHooks *>(h)->on_call_event(nb::handle(t), nb::handle(f));
                    }),
                    this);
    } else if (nb::object hooks = attr_or_none(debugger, "hooks"); !hooks.is_none()) {
        auto subscribe = [&](const char *list, const char *method) {
            nb::object l = attr_or_none(hooks, list);
            if (PyList_Check(l.ptr()) && PyList_Append(l.ptr(), qn::method_of(self, method).ptr()) < 0)
                throw nb::python_error();
        };
        subscribe("on_line", "on_trace_line");
        subscribe("on_suspend", "on_suspend");
        subscribe("on_resume", "on_resume");
        subscribe("on_return", "on_return");
        subscribe("on_call", "on_call_event");
    }
    exception_tracking::set_registry(exception_tracking);
    core::Core *typed_core = core::as_core(core);
    if (typed_core && typed_core->quick_config.typed) {
        typed_core->quick_config.typed->add_listener(qn::method_of(self, "on_quick_config"));
    } else if (nb::object quick = attr_or_none(core, "quick_config"); !quick.is_none()) {
        quick.attr("add_listener")(qn::method_of(self, "on_quick_config"));
    }
}

void FrameHooks::on_quick_config(nb::handle data) {
    // A configuration without the mode keeps the current one; a bad value
    // is logged and kept out: the listeners after this one still run.
    nb::object value = PyDict_Check(data.ptr()) ? nb::borrow(PyDict_GetItemString(data.ptr(), "error_handling_mode"))
                                                : nb::getattr(data, "get")("error_handling_mode");
    if (value.is_valid() && !value.is_none()) {
        if (nb::isinstance<nb::str>(value) && nb::str(value).equal(nb::str("Always"))) always = true;
        else if (nb::isinstance<nb::str>(value) && nb::str(value).equal(nb::str("BreakpointPresent"))) always = false;
        else {
            nb::dict fields;
            fields["value"] = nb::repr(value);
            logger().warning("Unknown error handling mode", {.fields = fields});
        }
    }
    if (!line_profiler.is_none()) {
        errors::run_error_guarded([&] { as_python([&] {
            if (auto *m = line_profiling::manager_of(line_profiler)) m->on_quick_config(data);
            else line_profiler.attr("on_quick_config")(data);
        }); });
    }
}

// ---- the hold decision

nb::object FrameHooks::on_escaped_exception(PyFrameObject *caller, nb::handle start_line, nb::handle end_line,
                                            nb::handle func_name, nb::handle exception, nb::handle tb) {
    static const char *kIgnored[] = {"__getattribute__", "__repr__", "__getattr__", "__str__"};
    if (is_marked_accepted(exception.ptr())) return nb::bool_(false);
    if (!caller || !can_hold(*this)) return nb::bool_(false);
    // The file of the frame that caught it (the instrumented frame itself
    // when no traceback came with it).
    PyFrameObject *tb_frame = PyTraceBack_Check(tb.ptr())
                                  ? reinterpret_cast<PyTracebackObject *>(tb.ptr())->tb_frame
                                  : caller; // borrowed: the traceback or the running frame holds it
    nb::handle path = qn::posix_path_type();
    nb::object file = qn::lib::absolute_path(
        nb::handle(qn::compat::code_filename(qn::compat::frame_code_borrowed(tb_frame))));
    std::string name = text_of(func_name);
    for (const char *ignored : kIgnored)
        if (name == ignored && !has_breakpoint_in(*this, nb::str(file), start_line, end_line, func_name))
            return nb::bool_(false);
    nb::handle py_frame(reinterpret_cast<PyObject *>(caller));
    enable_trace_for_caller(*this);
    if (is_none(frames)) return nb::bool_(false);
    nb::object frame;
    try {
        frame = fm_get_or_create(*this, py_frame);
    } catch (nb::python_error &e) {
        // Not reloadable code (FrameError) or no record to be had: the
        // exception goes on as under python3.
        if (!e.matches(PyExc_Exception)) throw;
        return nb::bool_(false);
    }
    nb::object code_name = sanitizing::name_of(nb::handle(qn::compat::code_name(qn::compat::frame_code_borrowed(caller))));
    if (!qn::truthy(frame)) {
        logger().info("Could not create Frame obj from \"" + text_of(code_name) + "\" frame");
        return nb::bool_(false);
    }
    nb::object thread = rec_thread(frame);
    if (utils::thread::is_runtime_thread(thread)) return nb::bool_(false);
    unsigned long ident = ident_of(thread);
    nb::object ident_key = nb::int_(ident);
    if (PyAnySet_Check(ignored_thread_idents.ptr()) && PySet_Contains(ignored_thread_idents.ptr(), ident_key.ptr()) == 1) {
        logger().info("Ignoring exception from \"" + text_of(code_name) + "\" frame");
        return nb::bool_(false);
    }
    if (from_debugger_eval(caller)) {
        logger().info("Exception for frame " + text_of(code_name) + " came from pycharm eval. Ignoring");
        return nb::bool_(false);
    }
    logger().info("On \"" + text_of(sanitizing::full_name_of(rec_full_name(frame))) + "\" frame Exception");
    bool stepping = rec_is_stepping(frame);
    if (!always && stepping) stepping = rec_has_breakpoints(frame);
    bool unhandled = false;
    if (always && !stepping) {
        nb::object watcher = attr_or_none(core, "file_watcher");
        if (!watcher.is_none() && qn::truthy(watcher.attr("is_relevant")(file))) {
            if (logger().debug_on())
                logger().debug("File \"" + text_of(sanitizing::path_of(file)) + "\" is guest, ignoring error tracker result");
        } else {
            bool accepted = exception_tracking::is_accepted(exception_tracking, serial_of_ident(ident), exception);
            logger().debug(std::string("Error will be handled=") + (accepted ? "True" : "False"));
            unhandled = !accepted;
            // pydevd's own failure to trace the callers costs the IDE the
            // stack, not the hold.
            errors::run_defensive([&] { as_python([&] { trace_frame_and_parents(*this, thread, py_frame); }); });
        }
    }
    bool has_breakpoints = rec_has_breakpoints(frame);
    if (!has_breakpoints && !stepping && !unhandled) return nb::bool_(false);

    fm_update(*this);
    send_event(*this, "StackUpdate", frames);
    enable_trace_for_caller(*this);
    errors::print_user_traceback(exception);
    nb::object error = nb::handle(errors::user_error())(exception, nb::arg("path") = path(rec_path(frame)),
                                                       nb::arg("tb") = tb);
    fm_set_error(*this, thread, error);
    ThreadState &state = thread_state(serial_of_ident(ident));
    state.held = true;
    state.resumed = false;
    rec_handle_exception(frame, error);
    return nb::bool_(true);
}

bool FrameHooks::is_exception_accepted(nb::handle exception) {
    if (is_marked_accepted(exception.ptr())) return true;
    auto it = threads.find(thread_serial());
    // A thread not held (its hold ended, or the hooks that held it were
    // replaced) has nothing to wait for.
    if (it == threads.end() || !it->second.held) return true;
    if (!it->second.resumed) return false;
    // Resumed in the debugger while held: the user let it go.
    it->second.resumed = false;
    it->second.held = false;
    mark_accepted(exception);
    logger().info("Accepting exception");
    return true;
}

void FrameHooks::end_hold(nb::handle thread) {
    auto it = threads.find(serial_of(thread));
    if (it == threads.end()) return;
    it->second.held = false;
    it->second.resumed = false;
}

// ---- module frames and mementos

void FrameHooks::on_module_frame_start(PyFrameObject *caller, nb::handle filename, nb::handle start_line,
                                       nb::handle end_line) {
    if (!has_breakpoint_in(*this, filename, start_line, end_line, nb::str("None"))) return;
    if (fast_debugging(*this) || !caller || is_none(frames)) return;
    nb::object frame = fm_get_or_create(*this, nb::handle(reinterpret_cast<PyObject *>(caller)));
    nb::object thread = rec_thread(frame);
    auto it = threads.find(serial_of(thread));
    if (it == threads.end() || !it->second.held) fm_clear_error(*this, thread);
}

void FrameHooks::collect_mementos(nb::handle frame_locals, nb::handle frame) {
    nb::object integrations = attr_or_none(attr_or_none(core, "extensions"), "integrations");
    if (!qn::truthy(integrations)) return;
    bool module = rec_is_module(frame);
    bool coroutine = !module && rec_is_coroutine(frame);
    nb::object full_name = rec_full_name(frame);
    nb::list kept;
    for (nb::handle integration : integrations) {
        nb::object m = module ? integration.attr("create_module_memento")(full_name)
                              : integration.attr("create_function_memento")(full_name, nb::bool_(coroutine));
        if (qn::truthy(m)) kept.append(m);
    }
    if (nb::len(kept) > 0 && PyObject_SetItem(frame_locals.ptr(), mementos_name(), kept.ptr()) < 0)
        throw nb::python_error();
}

// ---- frame contexts

nb::object FrameHooks::enter(PyObject *const *args, bool is_async) {
    nb::handle path(args[0]), start_line(args[1]), end_line(args[2]), func_name(args[3]), frame_locals(args[4]);
    unsigned long long serial = thread_serial();
    bool suspended_here = false;
    // The instrumented frame, as an object only once one is needed: on 3.11
    // asking for it makes one, which would cost every call.
    PyFrameObject *caller = nullptr;
    // Held in the debugger at this frame or at its caller (stepping into it).
    if (nb::object held = suspended_frame_here(*this, PyThread_get_thread_ident()); held.is_valid()) {
        caller = PyEval_GetFrame();
        nb::object back = qn::compat::frame_back(nb::handle(reinterpret_cast<PyObject *>(caller)));
        void *at = PyLong_Check(held.ptr()) ? PyLong_AsVoidPtr(held.ptr()) : static_cast<void *>(held.ptr());
        suspended_here = at == caller || (!back.is_none() && at == back.ptr());
    }
    nb::object client, active;
    if (ide_has_active_files) {
        client = ide_client(*this);
        active = active_files_of(client);
        if (PyAnySet_Check(active.ptr()) && PySet_GET_SIZE(active.ptr()) > 0 &&
            PySet_Contains(active.ptr(), path.ptr()) == 1 && !fast_debugging(*this))
            enable_trace_for_caller(*this);
    }
    bool tracked = has_breakpoint_in(*this, path, start_line, end_line, func_name) || suspended_here ||
                   entered_contains(serial, func_name);
    if (!tracked || is_none(frames)) return nb::object();
    if (!caller) caller = PyEval_GetFrame();
    if (!caller) return nb::object();

    nb::handle py_frame(reinterpret_cast<PyObject *>(caller));
    nb::object frame;
    errors::run_error_guarded([&] { as_python([&] {
        bool already = entered_contains(serial, func_name);
        ThreadState &state = thread_state(serial);
        if (!already) PySet_Clear(state.entered.ptr());
        frame = fm_get_or_create(*this, py_frame);
        if (fast_debugging(*this)) disable_trace(*this);
        else rec_enable_debugger_trace(frame);
        if (logger().debug_on())
            logger().debug(std::string(is_async ? "Entering async \"" : "Entering \"") +
                           text_of(sanitizing::full_name_of(rec_full_name(frame))) + "\" frame context");
        nb::object function = function_symbol_class();
        nb::object children = sm_children(rec_symbol(frame));
        if (!children.is_none()) {
            nb::object items = nb::steal(PyMapping_Items(children.ptr()));
            if (!items.is_valid()) throw nb::python_error();
            for (nb::handle item : items) {
                nb::tuple pair = nb::borrow<nb::tuple>(item);
                if (nb::isinstance(pair[1], function)) PySet_Add(state.entered.ptr(), nb::str(pair[0]).ptr());
            }
        }
        if (!is_async) errors::run_defensive([&] { as_python([&] { collect_mementos(frame_locals, frame); }); });
        nb::object thread = rec_thread(frame);
        if (!thread_state(serial).held) fm_clear_error(*this, thread);
        if (client.is_valid() && !client.is_none() && active.is_valid() && PyAnySet_Check(active.ptr())) {
            nb::set files;
            for (nb::handle f : active) files.add(f);
            files.add(path);
            ide::main_module::set_active_files(client, files, false);
        }
        if (!line_profiler.is_none()) line_profiler.attr("on_line")(thread, py_frame);
    }); });
    if (!frame.is_valid()) return nb::object();
    return nb::make_tuple(frame, py_frame);
}

nb::object FrameHooks::leave_start(nb::handle frame, nb::handle py_frame, bool is_async) {
    nb::object mementos = nb::list();
    errors::run_error_guarded([&] { as_python([&] {
        nb::object thread = rec_thread(frame);
        auto it = threads.find(serial_of(thread));
        if (it == threads.end() || !it->second.held) fm_clear_error(*this, thread);
        logger().info(std::string(is_async ? "Leaving async \"" : "Leaving \"") +
                      text_of(sanitizing::full_name_of(rec_full_name(frame))) + "\" frame context");
        nb::object locals = qn::compat::frame_locals(py_frame);
        PyObject *found = PyMapping_Check(locals.ptr()) ? PyObject_GetItem(locals.ptr(), mementos_name()) : nullptr;
        if (!found) PyErr_Clear();
        // A copy: a clean-up that touches the frame's list changes no step.
        else mementos = nb::steal(PySequence_List(nb::steal(found).ptr()));
        if (!mementos.is_valid()) throw nb::python_error();
    }); });
    return mementos.is_valid() ? mementos : nb::object(nb::list());
}

void FrameHooks::leave_finish(nb::handle frame, nb::handle py_frame, bool cleaned) {
    if (cleaned)
        errors::run_error_guarded([&] { as_python([&] {
            if (fast_debugging(*this) && !rec_has_back_frame(frame)) disable_trace(*this);
        }); });
    // The frame's record goes with its frame context, so that the frames
    // a long run ends leave the manager as they came, also after a failed
    // clean-up.
    errors::run_error_guarded([&] { as_python([&] { fm_forget(*this, py_frame); }); });
}

void FrameHooks::leave(nb::handle frame, nb::handle py_frame, bool is_async) {
    nb::object mementos = leave_start(frame, py_frame, is_async);
    bool cleaned = true;
    for (nb::handle m : mementos) {
        cleaned = errors::run_error_guarded([&] { as_python([&] {
            nb::object done = m.attr("clean_up")();
            // An async memento's clean-up cannot be awaited in a plain
            // frame: it is closed rather than left to warn in the program.
            if (PyCoro_CheckExact(done.ptr())) {
                done.attr("close")();
                logger().warning("Async memento in a synchronous frame not cleaned up");
            }
        }); });
        if (!cleaned) break;
    }
    leave_finish(frame, py_frame, cleaned);
}

nb::object FrameHooks::async_memento_sources(nb::handle frame, nb::object &full_name) {
    nb::object sources;
    errors::run_error_guarded([&] { as_python([&] { errors::run_defensive([&] { as_python([&] {
        nb::object integrations = attr_or_none(attr_or_none(core, "extensions"), "integrations");
        if (!qn::truthy(integrations)) return;
        full_name = rec_full_name(frame);
        sources = nb::steal(PySequence_List(integrations.ptr()));
        if (!sources.is_valid()) throw nb::python_error();
    }); }); }); });
    return sources;
}

// ---- statement guards

namespace {
// The record of the execution the calling frame belongs to: the first one,
// before any restart. Invalid when the frame has no record.
nb::object root_record(FrameHooks &h, PyFrameObject *caller) {
    if (!caller || is_none(h.frames)) return nb::object();
    nb::object record = fm_get_or_create(h, nb::handle(reinterpret_cast<PyObject *>(caller)));
    if (!qn::truthy(record)) return nb::object();
    return rec_original(record);
}
} // namespace

bool FrameHooks::should_execute_no_reload(PyFrameObject *caller, nb::handle statement_key) {
    nb::object root;
    // No record to keep the key on: the statement runs, as under python3.
    if (!errors::run_defensive([&] { as_python([&] { root = root_record(*this, caller); }); }, false) || !root.is_valid()) return true;
    nb::object keys = nb::getattr(root, "run_once_keys", nb::none());
    if (!PyAnySet_Check(keys.ptr())) {
        keys = nb::set();
        if (PyObject_SetAttrString(root.ptr(), "run_once_keys", keys.ptr()) < 0) {
            PyErr_Clear();
            return true;
        }
    }
    int seen = PySet_Contains(keys.ptr(), statement_key.ptr());
    if (seen < 0) throw nb::python_error();
    if (seen) return false;
    if (PySet_Add(keys.ptr(), statement_key.ptr()) < 0) throw nb::python_error();
    return true;
}

nb::object FrameHooks::get_root_assign_target(PyFrameObject *caller, nb::handle target) {
    nb::object root;
    errors::run_defensive([&] { as_python([&] { root = root_record(*this, caller); }); }, false);
    nb::object py_frame = root.is_valid() ? rec_py_obj(root)
                                          : nb::borrow(reinterpret_cast<PyObject *>(caller));
    if (!qn::compat::is_frame(py_frame)) return nb::none();
    nb::object locals = qn::compat::frame_locals(py_frame);
    PyObject *value = PyObject_GetItem(locals.ptr(), target.ptr()); // new reference
    if (!value) {
        PyErr_Clear();
        return nb::none();
    }
    return nb::steal(value);
}

// ---- debugger events

namespace {
// Asked on every traced event: the runtime's own profiler is told through
// its kernel (nothing, while it records nothing); a stand-in by name.
template <class ByName>
void tell_profiler(nb::handle profiler, nb::handle thread, nb::handle frame, bool is_return, bool is_call,
                   ByName &&by_name) {
    if (profiler.is_none()) return;
    line_profiling::ManagerKernel *m = line_profiling::manager_of(profiler);
    if (!m) return by_name();
    if (!m->profiling_enabled) return;
    if (!qn::compat::is_frame(frame)) qn::raise<qn::TypeError>("expected a frame");
    m->on_line(profiler, thread, qn::compat::as_frame(frame), is_return, is_call);
}
} // namespace

void FrameHooks::on_trace_line(nb::handle thread, nb::handle frame) {
    tell_profiler(line_profiler, thread, frame, false, false, [&] { line_profiler.attr("on_line")(thread, frame); });
}
void FrameHooks::on_call_event(nb::handle thread, nb::handle frame) {
    tell_profiler(line_profiler, thread, frame, false, true,
                  [&] { line_profiler.attr("on_call_event")(thread, frame); });
}
void FrameHooks::on_return(nb::handle thread, nb::handle frame) {
    tell_profiler(line_profiler, thread, frame, true, false, [&] { line_profiler.attr("on_return")(thread, frame); });
}

void FrameHooks::on_suspend(nb::handle thread) {
    if (auto *m = line_profiling::manager_of(line_profiler)) m->on_suspend(thread);
    else if (!line_profiler.is_none()) line_profiler.attr("on_suspend")(thread);
    if (logger().debug_on()) {
        nb::dict fields;
        fields["thread"] = nb::str(thread);
        logger().debug("On debugger suspend", {.fields = fields});
    }
    if (is_none(frames)) return;
    fm_update(*this);
    send_event(*this, "StackUpdate", frames);
}

void FrameHooks::on_resume(nb::handle thread) {
    unsigned long long serial = serial_of(thread);
    nb::object error = is_none(frames) ? nb::none() : fm_get_error(*this, thread);
    if (!is_none(frames)) fm_clear_error(*this, thread);
    send_event(*this, "UpdateDebugger");
    if (qn::truthy(error)) {
        logger().info("Accepting exception");
        mark_accepted(attr_or_none(error, "exception"));
    }
    // The hold loop of a held thread lets its exception go at its next pass.
    auto it = threads.find(serial);
    if (it != threads.end() && it->second.held) it->second.resumed = true;
    if (auto *m = line_profiling::manager_of(line_profiler)) m->on_resume(thread);
    else if (!line_profiler.is_none()) line_profiler.attr("on_resume")(thread);
}

void FrameHooks::hide_from_debugger() {
    if (qn::truthy(nb::getattr(seams::get_config(), "debug", nb::none()))) return;
    // Never load pydevd ourselves: only a pydevd already running is told.
    PyObject *dont_trace = PyImport_GetModule(nb::str("_pydevd_bundle.pydevd_dont_trace_files").ptr()); // new reference
    if (!dont_trace) {
        PyErr_Clear();
        return;
    }
    nb::object mod = nb::steal(dont_trace);
    nb::object table = nb::getattr(mod, "DONT_TRACE", nb::none());
    if (!PyDict_Check(table.ptr())) return;
    // Only the runtime's own Python files that exist, by names no user's
    // file is likely to carry: a user's module of the same base name would
    // become untraceable too.
    nb::object handlers = seams::frame_reload_handlers_file();
    if (handlers.is_none()) return;
    if (!is_regular_file(handlers)) return;
    table[base_name(handlers)] = nb::int_(2);
}

void FrameHooks::ignore(nb::handle thread, bool on) {
    unsigned long ident = ident_of(thread);
    if (!ident) return;
    nb::object key = nb::int_(ident);
    if (on) {
        if (ignored[ident]++ == 0) PySet_Add(ignored_thread_idents.ptr(), key.ptr());
    } else if (auto it = ignored.find(ident); it != ignored.end() && --it->second <= 0) {
        ignored.erase(it);
        PySet_Discard(ignored_thread_idents.ptr(), key.ptr());
    }
}

void bind_frame_hooks(nb::module_ &m) {
    nb::object module_name = nb::steal(PyModule_GetNameObject(m.ptr()));
    if (!module_name.is_valid()) throw nb::python_error();
    nb::object mode = qn::kept_module("enum").attr("Enum")(
        "ErrorHandlingMode", nb::make_tuple(nb::make_tuple("BREAKPOINT_PRESENT", "BreakpointPresent"),
                                            nb::make_tuple("ALWAYS", "Always")),
        nb::arg("module") = module_name);
    if (PyModule_AddObjectRef(m.ptr(), "ErrorHandlingMode", mode.ptr()) < 0 ||
        PyModule_AddIntConstant(m.ptr(), "HOOK_FRAME_DEPTH", 1) < 0)
        throw nb::python_error();
    nb::object always_mode = mode("Always");
    services::bind<FrameHooks>(m, "FrameHooks", [](nb::handle self, FrameHooks &h) {
        h.setup(self);
        g_live = &h;
        // The Core owns the hooks through its frame reloader, and lets them go
        // with the program's objects; hooks made without a Core are kept by
        // the module, as the registrations they stand behind are.
        if (is_none(h.core)) nb::setattr(seams::own_module(modules::tarvine_instrumentation_frame_reloader), "_live_hooks", self);
    })
        .def_prop_rw(
            "error_handling_mode",
            [mode](FrameHooks &h) { return mode(h.always ? "Always" : "BreakpointPresent"); },
            [mode, always_mode](FrameHooks &h, nb::handle v) { h.always = mode(v).is(always_mode); })
        .def("on_quick_config", &FrameHooks::on_quick_config, nb::arg("data"))
        .def("is_exception_accepted", [](FrameHooks &h, nb::handle e) { return h.is_exception_accepted(e); })
        .def("on_trace_line", &FrameHooks::on_trace_line)
        .def("on_call_event", &FrameHooks::on_call_event)
        .def("on_return", &FrameHooks::on_return)
        .def("on_suspend", &FrameHooks::on_suspend)
        .def("on_resume", &FrameHooks::on_resume)
        .def("hide_from_debugger", &FrameHooks::hide_from_debugger)
        .def("collect_mementos", &FrameHooks::collect_mementos)
        .def("collect_mementos_async", [](FrameHooks &h, nb::handle frame_locals, nb::handle frame) {
            return collect_mementos_async(h, frame_locals, frame);
        })
        .def("_ignore", &FrameHooks::ignore)
        .def("is_accepted", [](FrameHooks &h, nb::handle thread, nb::handle exc) {
            return exception_tracking::is_accepted(h.exception_tracking, serial_of(thread), exc);
        });
}

} // namespace quillon::tarvine::instrumentation::frame_reloader
