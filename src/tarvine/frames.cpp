/*
 * Keeps records of live Python frames whose code carries the reload marker, and works through the
 * debugger to suspend, move, restart or drop such a frame while its thread is held. FrameManager
 * maps raw frames to records made by create(), and the bridge's line and return hooks feed it.
 * Restart and drop bring the frame to the top of its thread, wait for a suspend, then write a mode
 * into its locals and jump to its entry line. Drop also puts a trap on the caller's tracer first,
 * so that the caller ends up held on its call line.
 */
#include "tarvine/frames.hpp"

#include "module_names.hpp"
#include "seams.hpp"
#include "tarvine/code_model/symbol_model.hpp"
#include "tarvine/core.hpp"
#include "tarvine/debugger_bridge.hpp"
#include "tarvine/ide/main_module.hpp"
#include "tarvine/log_manager.hpp"
#include "tarvine/reload_engine/module_objects.hpp"
#include "tarvine/runtime_config.hpp"
#include "tarvine/sanitizing.hpp"
#include "tarvine/telemetry.hpp"
#include "tarvine/errors.hpp"
#include "tarvine/utils/common.hpp"
#include "tarvine/utils/console.hpp"
#include "tarvine/utils/debugger.hpp"
#include "tarvine/utils/frame.hpp"

#include "qn/compat/frame_access.hpp"
#include "qn/compat/frame_fields.hpp"
#include "qn/compat/frame_state.h"
#include "qn/context.hpp"
#include "qn/exceptions.hpp"
#include "qn/library_calls.hpp"
#include "qn/module.hpp"
#include "qn/names.hpp"
#include "qn/scope.hpp"
#include "qn/values.hpp"

#include <memory>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

namespace quillon::tarvine::frames {

namespace sm = code_model::symbol_model;
namespace uframe = utils::frame;

namespace {

// Filled by set_classes(). create() and the raise helpers call straight into these Python classes,
// so they have to be set before a record is made or an error is raised.
Classes g_classes;

const log_manager::ModuleLogger &logger() { return log_manager::module_logger("quillon.tarvine.frames"); }

nb::object get(nb::handle obj, nb::handle name) { return rec::get(obj, name); }

// The record's own logger (a ModuleLogger object).
const log_manager::ModuleLogger *frame_log(const FrameKernel &k) {
    // The logger is assigned late in frame_post_init. Until then the handle can be invalid or
    // None, and the null returned here turns frame_debug and frame_info into no-ops.
    if (!k.frame_logger.is_valid() || k.frame_logger.is_none()) return nullptr;
    return nb::inst_ptr<log_manager::ModuleLogger>(k.frame_logger);
}
void frame_debug(const FrameKernel &k, const log_manager::Message &m, const log_manager::LogArgs &a = {}) {
    if (auto *l = frame_log(k)) l->debug(m, a);
}
void frame_info(const FrameKernel &k, const log_manager::Message &m, const log_manager::LogArgs &a = {}) {
    if (auto *l = frame_log(k)) l->info(m, a);
}

std::string quoted(nb::handle text) { return "\"" + qn::str_utf8(text) + "\""; }

nb::object absolute_path(nb::handle filename) { return qn::lib::absolute_path(filename); }

nb::object current_thread() { return qn::lib::current_thread(); }

// The Core's services a frame reaches: the Core's own members when it is
// exactly the runtime's Core, its attributes otherwise (a test's stand-in).
nb::object ide_of(nb::handle core) {
    // A Core whose member has not been set yet takes the attribute path as well, which is why
    // is_set() is tested along with the type. The two helpers below follow the same pattern.
    if (core::Core *c = core::as_core(core); c && c->ide.is_set()) return c->ide.obj;
    return core.attr("ide");
}
nb::object user_of(nb::handle core) {
    if (core::Core *c = core::as_core(core); c && c->user.is_set()) return c->user.obj;
    return core.attr("user");
}
nb::object source_modules_of(nb::handle core) {
    if (core::Core *c = core::as_core(core); c && c->source_modules.is_set()) return c->source_modules.obj;
    return core.attr("source_modules");
}
// quillon.fast's registry, which no C++ link reaches.
nb::object module_symbol_at(nb::handle core, nb::handle path) {
    if (core::Core *c = core::as_core(core); c && c->source_modules.is_set()) return c->source_modules.module_symbol(path);
    return source_modules_of(core).attr("get_module_symbol")(path);
}
nb::object engine_module(nb::handle core, nb::handle path, nb::handle full_name) {
    core::Core *c = core::as_core(core);
    if (c && c->module_registry.typed) return c->module_registry.typed->lookup(path, full_name);
    nb::object registry = c && c->module_registry.is_set() ? c->module_registry.obj : core.attr("module_registry");
    return registry.attr("lookup")(nb::arg("path") = path, nb::arg("full_name") = full_name);
}

// `text` with every leading and trailing `c` taken off (str.strip(c)).
nb::object strip_char(nb::handle text, Py_UCS4 c) {
    // For the five characters "mod" with its double quotes and c = '"', start stops at 1 and end
    // at 4, which leaves mod. A text made of nothing but c brings start up to end and gives the
    // empty string.
    Py_ssize_t start = 0, end = PyUnicode_GetLength(text.ptr());
    if (end < 0) throw nb::python_error();
    while (start < end && PyUnicode_ReadChar(text.ptr(), start) == c) ++start;
    while (end > start && PyUnicode_ReadChar(text.ptr(), end - 1) == c) --end;
    PyObject *out = PyUnicode_Substring(text.ptr(), start, end); // new reference
    if (!out) throw nb::python_error();
    return nb::steal(out);
}

// A thread's ident, or nothing for one that has not started.
std::optional<unsigned long> ident_of(nb::handle thread) {
    nb::object ident = nb::getattr(thread, "ident", nb::none());
    if (ident.is_none()) return std::nullopt;
    return nb::cast<unsigned long>(ident);
}
unsigned long require_ident(nb::handle thread) {
    // The error table is keyed by thread ident, so a thread that has not started cannot have an
    // entry; asking for one raises instead of using a made-up key.
    auto id = ident_of(thread);
    if (!id) qn::raise<qn::AssertionError>("the thread has not started");
    return *id;
}

long line_of(nb::handle symbol, const char *which) {
    // Any text other than "start_line" selects the end line, so a misspelt name is not reported.
    bool start = std::string_view(which) == "start_line";
    return nb::cast<long>(start ? sm::start_line_of(symbol) : sm::end_line_of(symbol));
}

// sleeps through the runtime's one sleep
void sleep_for(double seconds) { utils::common::pause(nb::float_(seconds)); }

// Polls `condition` up to `tries` times, `delay` apart (also after the last
// try). The last try's error passes; earlier ones are retried.
template <class C>
bool poll(int tries, double delay, C &&condition) {
    // With 50 tries and a delay of 0.05 a false result comes after at least 2.5 seconds. Python
    // errors are what gets retried; another C++ exception thrown by the condition leaves at once.
    for (int i = 0; i < tries; ++i) {
        try {
            if (condition()) return true;
        } catch (nb::python_error &) {
            if (i == tries - 1) throw;
        }
        sleep_for(delay);
    }
    return false;
}

[[noreturn]] void timeout() { qn::raise<qn::TimeoutError>("Timeout waiting for condition"); }

// ---- the bridge: its C++ members when it is the runtime's own, its
// Python face otherwise (tests and stand-ins swap it on the Core)

debugger::DebuggerBridge *typed_bridge(nb::handle obj) {
    // The type has to match exactly. A subclass of the bridge gives null, so callers reach it
    // through its Python attributes and its overrides take effect. The type object is looked up
    // once and kept.
    static PyObject *type = nullptr;
    if (!type) type = nb::type<debugger::DebuggerBridge>().ptr();
    if (!obj.is_valid() || !type || reinterpret_cast<PyObject *>(Py_TYPE(obj.ptr())) != type) return nullptr;
    return nb::inst_ptr<debugger::DebuggerBridge>(obj);
}

nb::object py_db(const FrameKernel &k) {
    if (auto *b = typed_bridge(k.debugger)) return b->py_db();
    return k.debugger.attr("py_db");
}

// Whether the debugger holds `thread` in exactly `py_frame`.
bool held_in(nb::handle debugger, nb::handle thread, nb::handle py_frame) {
    if (!ident_of(thread)) return false;
    if (auto *b = typed_bridge(debugger)) return b->is_suspended_in(thread, py_frame);
    nb::object held = debugger.attr("suspended_frame")(thread);
    if (held.is_none()) return false;
    if (qn::compat::is_frame(held)) return held.is(py_frame);
    return held.equal(nb::int_(reinterpret_cast<intptr_t>(py_frame.ptr())));
}

constexpr int kCmdThreadSuspend = debugger::cmd::THREAD_SUSPEND;
constexpr int kCmdSetBreak = debugger::cmd::SET_BREAK;

nb::object id_list(const std::vector<int> &ids) {
    nb::list out;
    for (int id : ids) out.append(nb::int_(id));
    return out;
}

// `hidden`: a thread whose stops in that time the IDE never sees (the
// others' reach it when the mute ends).
template <class F>
void muted(nb::handle dbg, const std::vector<int> &ids, F &&body, nb::handle hidden = nb::handle()) {
    if (auto *b = typed_bridge(dbg)) {
        // The scope object has to live until body() has run: its destructor ends the mute, also
        // when body() throws. The Python path gets the same effect from a context manager, but
        // `hidden` is not passed on there.
        auto scope = b->muting(ids, hidden);
        body();
        return;
    }
    qn::with_context(dbg.attr("muting_commands")(id_list(ids)), std::forward<F>(body));
}

template <class F>
void step_redirect_paused(nb::handle dbg, nb::handle thread, F &&body) {
    if (auto *b = typed_bridge(dbg)) {
        auto scope = b->pausing_step_redirect(thread);
        body();
        return;
    }
    qn::with_context(dbg.attr("pausing_step_redirect")(thread), std::forward<F>(body));
}

template <class F>
void step_hooks_paused(nb::handle dbg, nb::handle thread, F &&body) {
    if (auto *b = typed_bridge(dbg)) {
        auto scope = b->pausing_step_hooks(thread);
        body();
        return;
    }
    qn::with_context(dbg.attr("pausing_step_hooks")(thread), std::forward<F>(body));
}

void step_over(nb::handle dbg, nb::handle thread) {
    if (auto *b = typed_bridge(dbg)) return b->step_over(thread);
    dbg.attr("step_over")(thread);
}
void resume_thread(nb::handle dbg, nb::handle thread) {
    if (auto *b = typed_bridge(dbg)) return b->resume_thread(thread);
    dbg.attr("resume_thread")(thread);
}
void run_in_trace_loop(nb::handle dbg, nb::handle cmd, nb::handle thread) {
    if (auto *b = typed_bridge(dbg)) {
        b->run_in_trace_loop(cmd, thread);
        return;
    }
    dbg.attr("run_in_trace_loop")(cmd, nb::arg("thread") = thread);
}
nb::object pydevd_breakpoints(nb::handle dbg) {
    if (auto *b = typed_bridge(dbg)) return b->pydevd_breakpoints();
    return dbg.attr("pydevd_breakpoints")();
}
void mark_frame_skip(nb::handle dbg, nb::handle symbol) {
    if (auto *b = typed_bridge(dbg)) return b->mark_frame_skip(symbol);
    dbg.attr("mark_frame_skip")(symbol);
}

// The Python callables a frame needs of the bridge's stand-ins that have no
// C++ side: pydevd's own calls, in whichever shape the loaded build has.
nb::object code_of_callable(nb::handle fn) {
    // Looks through a decorator's __wrapped__ and a bound method's __func__ to the plain function,
    // whose code object tells which parameters it takes. A callable without Python code, such as a
    // built-in, gives None, and the callers then use the shorter call.
    nb::object plain = nb::getattr(fn, "__wrapped__", nb::borrow(fn));
    return nb::getattr(nb::getattr(plain, "__func__", plain), "__code__", nb::none());
}

void trace_frame_and_parents(const FrameKernel &k) {
    if (auto *b = typed_bridge(k.debugger)) return b->trace_frame_and_parents(k.thread, k.py_obj);
    nb::object fn = py_db(k).attr("set_trace_for_frame_and_parents");
    nb::object code = code_of_callable(fn);
    bool takes_ident = false;
    if (qn::compat::is_code(code)) {
        nb::object names = qn::compat::code_varnames(code);
        // For a bound method, name 0 is self, so name 1 is the first argument the caller passes.
        // If it is thread_ident the call becomes fn(ident, frame), otherwise fn(frame).
        takes_ident = nb::len(names) > 1 && qn::utf8(names[1]) == "thread_ident";
    }
    if (takes_ident) {
        auto ident = ident_of(k.thread);
        fn(ident ? nb::object(nb::int_(*ident)) : nb::none(), k.py_obj);
    } else {
        fn(k.py_obj);
    }
}

void clear_skip_caches(const FrameKernel &k) {
    if (auto *b = typed_bridge(k.debugger)) return b->clear_skip_caches();
    nb::object db = py_db(k);
    // The names are tried in this order and the first one the object has is called. If it has none
    // of them, nothing is cleared and no error is raised.
    for (const char *name : {"clear_skip_caches", "_clear_caches", "_clear_skip_caches"}) {
        nb::object fn = nb::getattr(db, name, nb::none());
        if (!fn.is_none()) {
            fn();
            return;
        }
    }
}

// Holds the calling thread (the frame's own) in the debugger's wait loop,
// standing in `py_frame`.
void suspend_in(nb::handle debugger, nb::handle thread, nb::handle py_frame) {
    if (auto *b = typed_bridge(debugger)) return b->suspend_here(thread, py_frame, kCmdSetBreak);
    nb::object db = debugger.attr("py_db");
    db.attr("set_suspend")(thread, nb::int_(kCmdSetBreak));
    nb::object wait = db.attr("do_wait_suspend");
    nb::object code = code_of_callable(wait);
    bool takes_flag = false;
    if (qn::compat::is_code(code)) {
        nb::object names = qn::compat::code_varnames(code);
        int argc = qn::compat::code_argcount(code) + qn::compat::code_kwonlyargcount(code);
        // A code object's variable names list the parameters first and the other locals after
        // them. Stopping at the count of positional and keyword-only parameters keeps a mere local
        // called send_suspend_message from being taken for an argument.
        for (int i = 0; i < argc && i < (int)nb::len(names); ++i)
            if (qn::utf8(names[i]) == "send_suspend_message") takes_flag = true;
    }
    if (takes_flag) wait(thread, py_frame, "line", nb::none(), nb::arg("send_suspend_message") = true);
    else wait(thread, py_frame, "line", nb::none());
}

void wait_suspended_here(const FrameKernel &k) { suspend_in(k.debugger, k.thread, k.py_obj); }

// ---- IDE events

void send_event(nb::handle core, nb::handle event) {
    // ide_event() gives None for an event class that is not available, so sending such an event
    // ends here quietly and callers need no check of their own.
    if (event.is_none()) return;
    ide::main_module::send_event(ide_of(core), event);
}

template <class... A>
nb::object ide_event(const char *name, A &&...args) {
    nb::object cls = seams::frame_event_class(name);
    if (cls.is_none()) {
        logger().debug(std::string("No IDE event ") + name);
        return nb::none();
    }
    return cls(std::forward<A>(args)...);
}

template <class... A>
void send_ide_event(nb::handle core, const char *name, A &&...args) {
    send_event(core, ide_event(name, std::forward<A>(args)...));
}

} // namespace

// ---- classes and errors

const Classes &classes() { return g_classes; }
// Replaces the whole set at once; references obtained through classes() see the new contents,
// since the object itself stays in place.
void set_classes(Classes c) { g_classes = std::move(c); }

FrameKernel &frame_kernel(nb::handle self) { return rec::kernel_of<FrameKernel>(self, "Frame"); }
bool is_frame_record(nb::handle obj) { return rec::kernel<FrameKernel>(obj) != nullptr; }

void raise_frame_error(const std::string &message) { qn::raise(g_classes.FrameError, message); }
void raise_suspend_timeout() { qn::raise_object(g_classes.SuspendTimeoutError); }

// A frame with no function behind it gives None. The function pointer is borrowed from the frame,
// so a reference is taken before it is handed out.
nb::object running_function(nb::handle py_frame) {
    if (!qn::compat::is_frame(py_frame)) qn::raise<qn::TypeError>("a frame is needed");
    PyObject *fn = qn_compat_frame_function(py_frame.ptr()); // borrowed
    return fn ? nb::borrow(fn) : nb::none();
}

bool frame_has_ended(nb::handle py_frame) { return qn_compat_frame_has_ended(py_frame.ptr()) != 0; }

// ---- reloadability, creation, symbol lookup

bool is_code_reloadable(nb::handle code) {
    // Code counts as reloadable when the mode variable's name is among its own constants.
    // Constants of nested code objects are not searched, so a lambda or comprehension inside a
    // reloadable function fails this test; get_back_frame() deals with those by name.
    if (!qn::compat::is_code(code)) return false;
    PyObject *consts = qn::compat::code_consts(code); // borrowed
    nb::str mode(kModeVarName);
    for (Py_ssize_t i = 0, n = PyTuple_GET_SIZE(consts); i < n; ++i) {
        PyObject *c = PyTuple_GET_ITEM(consts, i);
        // Constants can be numbers, tuples or code objects; comparing text alone avoids running
        // unrelated comparisons.
        if (!PyUnicode_Check(c)) continue;
        int eq = PyObject_RichCompareBool(c, mode.ptr(), Py_EQ);
        if (eq < 0) throw nb::python_error();
        if (eq) return true;
    }
    return false;
}

bool is_reloadable(nb::handle py_frame) { return is_code_reloadable(qn::compat::frame_code(py_frame)); }

// A module body maps directly to the module's symbol. For other code the module's symbols are
// walked for those with the same name, and the one that starts nearest to the code's first line
// wins. Nearness is used instead of equality because the symbol tree and the running code can
// disagree about line numbers after an edit.
nb::object find_symbol(nb::handle py_frame, nb::handle core) {
    nb::object code_obj = qn::compat::frame_code(py_frame);
    nb::object co_name = nb::borrow(qn::compat::code_name(code_obj));
    nb::object path = absolute_path(qn::compat::code_filename(code_obj));
    nb::object module_symbol = module_symbol_at(core, path);
    if (qn::utf8(co_name) == "<module>") return module_symbol;
    long first = qn::compat::code_firstlineno(code_obj);
    nb::object best;
    long best_distance = 0;
    sm::SymbolWalk walk(module_symbol);
    for (;;) {
        nb::object candidate;
        try {
            candidate = walk.next();
        } catch (nb::builtin_exception &) {
            // The walk reports its end by throwing this exception type, so it is the normal way
            // out of the loop. A Python error raised during the walk is not caught here and
            // reaches the caller.
            break;
        }
        if (!sm::symbol_name(candidate).equal(co_name)) continue;
        long distance = std::labs(line_of(candidate, "start_line") - first);
        if (!best.is_valid() || distance < best_distance) {
            best = candidate;
            best_distance = distance;
        }
    }
    if (!best.is_valid())
        raise_frame_error("Cannot retrieve symbol for frame \"" + qn::str_utf8(sanitizing::name_of(co_name)) + ":" +
                          std::to_string(first) + "\"");
    return best;
}

// Builds a record but does not register it; get_or_create() puts it in the manager's map. The
// checks raise FrameError, which get_all_frames() takes as a sign to go on to the next older
// frame, so a frame that can't have a record does not stop the scan.
nb::object create(nb::handle py_frame, nb::handle frames, nb::handle debugger, nb::handle thread) {
    nb::object code_obj = qn::compat::frame_code(py_frame);
    nb::object co_name = nb::borrow(qn::compat::code_name(code_obj));
    if (!is_code_reloadable(code_obj))
        raise_frame_error("Code is not reloadable, cannot create a frame " +
                          quoted(sanitizing::name_of(co_name)));
    FrameManager *fm = as_manager(frames);
    nb::object core = fm ? fm->core : frames.attr("core");
    nb::object path = absolute_path(qn::compat::code_filename(code_obj));
    nb::object module_symbol = module_symbol_at(core, path);
    nb::object globals = qn::compat::frame_globals(py_frame);
    // A frame whose globals lack __name__ gets an empty module name. Double quotes are taken off
    // both ends first and single quotes after that, so a name stored as 'pkg.mod' with its quotes
    // is looked up as pkg.mod.
    PyObject *raw_name = PyDict_GetItemString(globals.ptr(), "__name__"); // borrowed
    nb::object module_name = raw_name ? nb::str(nb::handle(raw_name)) : nb::str("");
    module_name = strip_char(strip_char(module_name, '"'), '\'');
    nb::object module = engine_module(core, path, module_name);
    // This has to come before find_symbol(), which would otherwise walk the symbols of a module
    // that isn't there.
    if (module_symbol.is_none())
        raise_frame_error("Cannot retrieve module for " + quoted(sanitizing::path_of(qn::compat::code_filename(code_obj))) +
                          " for frame " + quoted(sanitizing::name_of(co_name)));
    nb::object symbol = find_symbol(py_frame, core);
    return g_classes.Frame(nb::arg("module") = module, nb::arg("py_obj") = py_frame, nb::arg("symbol") = symbol,
                           nb::arg("core") = core, nb::arg("frames") = frames, nb::arg("debugger") = debugger,
                           nb::arg("thread") = thread);
}

// The order matters: is_module() reads the name, and so does short_name() for the logger's title,
// so the name has to be set before either is called. Debug messages sent before the logger is
// assigned would be dropped.
void frame_post_init(nb::handle self) {
    FrameKernel &k = frame_kernel(self);
    nb::object code_obj = qn::compat::frame_code(k.py_obj);
    k.path = absolute_path(qn::compat::code_filename(code_obj));
    k.func_name = nb::borrow(qn::compat::code_name(code_obj));
    k.name = k.func_name;
    k.last_lineno = qn::compat::frame_lineno(k.py_obj);
    k.first_lineno = qn::compat::code_firstlineno(code_obj);
    // The line a restart or drop jumps to. A module body is entered again at its first line, other
    // code a fixed number of lines after its first line.
    k.entry_line = is_module(self) ? k.first_lineno : k.first_lineno + kHandlerLineOffset;
    // Values the constructor was given are kept. Replacing invalid handles by None lets later code
    // test these fields as ordinary Python objects.
    if (!k.frame_error.is_valid()) k.frame_error = nb::none();
    if (!k.suspend_line.is_valid()) k.suspend_line = nb::none();
    k.frame_logger = log_manager::create(("Frame(" + qn::str_utf8(short_name(self)) + ")").c_str());
    frame_debug(k, "Creating");
}

// ---- text forms, identity, views

nb::object frame_repr(nb::handle self) {
    FrameKernel &k = frame_kernel(self);
    return nb::str((qn::str_utf8(sm::symbol_name(k.symbol)) + "<" + std::to_string(frame_hash(self)) + ">").c_str());
}

nb::object short_name(nb::handle self) {
    FrameKernel &k = frame_kernel(self);
    return nb::str((qn::str_utf8(sanitizing::name_of(k.name)) + "<" + std::to_string(frame_hash(self)) + ">").c_str());
}

// The hash is that of the raw frame and equality compares the same raw frame, so two records of
// one frame behave as one key. A result of -1 counts as a failure only when a Python error is
// pending.
Py_hash_t frame_hash(nb::handle self) {
    Py_hash_t h = PyObject_Hash(frame_kernel(self).py_obj.ptr());
    if (h == -1 && PyErr_Occurred()) throw nb::python_error();
    return h;
}

bool frame_eq(nb::handle self, nb::handle other) {
    FrameKernel *o = rec::kernel<FrameKernel>(other);
    return o && o->py_obj.is(frame_kernel(self).py_obj);
}

nb::object last_f_lineno(nb::handle self) {
    FrameKernel &k = frame_kernel(self);
    // A frame that still stands on its first line has run no body line yet, which is reported as
    // None instead of a number.
    return k.last_lineno == k.first_lineno ? nb::none() : nb::object(nb::int_(k.last_lineno));
}

long start_line(nb::handle self) { return qn::compat::frame_lineno(frame_kernel(self).py_obj); }
nb::object code(nb::handle self) { return qn::compat::frame_code(frame_kernel(self).py_obj); }
nb::object full_name(nb::handle self) { return get(frame_kernel(self).symbol, qn::name<"full_name">()); }
nb::object local_name(nb::handle self) { return get(frame_kernel(self).symbol, qn::name<"local_name">()); }
long py_frame_id(nb::handle self) { return reinterpret_cast<intptr_t>(frame_kernel(self).py_obj.ptr()); }

bool is_stepping(nb::handle self) {
    FrameKernel &k = frame_kernel(self);
    return held_in(k.debugger, k.thread, k.py_obj);
}

void mark_errored(nb::handle self, nb::handle exception) {
    FrameKernel &k = frame_kernel(self);
    frame_debug(k, "Marking errored");
    k.frame_error = nb::borrow(exception);
}

bool is_errored(nb::handle self) { return qn::truthy(frame_kernel(self).frame_error); }

bool is_coroutine(nb::handle self) {
    return (qn::compat::code_flags(code(self)) & CO_COROUTINE) != 0;
}

void update_last_lineno(nb::handle self) {
    FrameKernel &k = frame_kernel(self);
    long current = start_line(self);
    long first = line_of(k.symbol, "start_line"), last = line_of(k.symbol, "end_line");
    if (!(first < current && current <= last)) return;
    if (k.last_lineno == current) return;
    frame_debug(k, "Updating last_lineno " + std::to_string(k.last_lineno) + " -> " + std::to_string(current));
    k.last_lineno = current;
}

void update(nb::handle self) { update_last_lineno(self); }

// ---- locals, stale mode, mementos

nb::object get_mementos(nb::handle self) {
    nb::object locals = qn::compat::frame_locals(frame_kernel(self).py_obj);
    // The frame's own object is returned when there is one. Otherwise the caller gets a new empty
    // list that is not stored anywhere, so appending to it does not change the frame.
    PyObject *m = PyDict_Check(locals.ptr()) ? PyDict_GetItemString(locals.ptr(), kMementosVarName) : nullptr;
    if (m) return nb::borrow(m);
    return nb::list();
}

bool is_stale(nb::handle self) {
    nb::object locals = qn::compat::frame_locals(frame_kernel(self).py_obj);
    if (!PyDict_Check(locals.ptr())) return false;
    PyObject *mode = PyDict_GetItemString(locals.ptr(), kModeVarName); // borrowed
    // A missing mode, or one that is not text, counts as not stale. The state lives in the frame's
    // locals and not in the record, so a new record made for the same frame gives the same answer.
    if (!mode || !PyUnicode_Check(mode)) return false;
    return PyUnicode_CompareWithASCIIString(mode, kStale) == 0;
}

namespace {

// Writes `wanted` as the frame's whole locals mapping: a fresh f_locals read
// (so the write-back is armed), replaced by `wanted`, written once. When the
// write fails, the locals read before are written back.
void write_locals(nb::handle py_frame, nb::handle wanted) {
    nb::object locals = qn::compat::frame_locals(py_frame);
    if (locals.is(qn::compat::frame_globals(py_frame))) {
        // A module body's locals are its globals: nothing to write back, and
        // nothing of them may go.
        if (PyDict_Update(locals.ptr(), wanted.ptr()) < 0) throw nb::python_error();
        return;
    }
    // The copy is taken before the clear below, because the mapping being emptied is the one the
    // values come from and nothing else here holds them all.
    nb::dict before = nb::steal<nb::dict>(PyDict_Copy(locals.ptr()));
    if (!before.is_valid()) throw nb::python_error();
    try {
        PyDict_Clear(locals.ptr());
        if (PyDict_Update(locals.ptr(), wanted.ptr()) < 0) throw nb::python_error();
        // Until this call the change exists in the mapping alone; here it is carried into the
        // variables the running function uses.
        qn::compat::locals_to_fast(py_frame);
    } catch (nb::python_error &) {
        // Anything that goes wrong while the old locals are put back is discarded with this scope,
        // so the error the caller sees is the one that made the write fail.
        nb::error_scope keep;
        nb::object again = qn::compat::frame_locals(py_frame);
        PyDict_Clear(again.ptr());
        PyDict_Update(again.ptr(), before.ptr());
        qn::compat::locals_to_fast_quietly(py_frame);
        throw;
    }
}

} // namespace

// Turns the frame stale: nearly all its locals are let go and the mode is set to the stale value,
// after which is_stale() is true and lookups that skip stale frames pass over it. For a module
// body write_locals() merges instead, so there nothing is removed.
void update_locals(nb::handle self) {
    FrameKernel &k = frame_kernel(self);
    // What survives: the no_reload children's values, the class cell.
    std::vector<nb::object> keep;
    nb::object children = get(k.symbol, qn::name<"children">());
    nb::object values = nb::steal(PyDict_Values(children.ptr()));
    if (!values.is_valid()) throw nb::python_error();
    for (nb::handle child : values)
        if (sm::is_no_reload(child)) keep.push_back(sm::symbol_name(child));
    nb::object locals = qn::compat::frame_locals(k.py_obj);
    nb::dict wanted;
    for (const nb::object &name : keep) {
        PyObject *v = PyDict_GetItem(locals.ptr(), name.ptr()); // borrowed
        // A name the frame has not assigned yet is left out, so it stays unbound.
        if (v) wanted[name] = nb::handle(v);
    }
    PyObject *cls = PyDict_GetItemString(locals.ptr(), "__class__"); // borrowed
    // Methods that use super() without arguments need __class__, so it has to survive the
    // clearing.
    if (cls && PyObject_IsTrue(cls) == 1) wanted["__class__"] = nb::handle(cls);
    wanted[kModeVarName] = nb::str(kStale);
    // The mementos stay with the frame: the frame context's exit cleans
    // them up, as it would have without the reload.
    PyObject *mementos = PyDict_GetItemString(locals.ptr(), kMementosVarName); // borrowed
    if (mementos) wanted[kMementosVarName] = nb::handle(mementos);
    write_locals(k.py_obj, wanted);
    // Comes after the write, when the frame has let go of its old values, so that objects held
    // alive merely by reference cycles are collected now.
    qn::lib::gc_collect();
}

void clear_trace(nb::handle self) {
    if (PyObject_SetAttrString(frame_kernel(self).py_obj.ptr(), "f_trace", Py_None) < 0) throw nb::python_error();
}

void set_locals(nb::handle self, nb::handle mapping) {
    FrameKernel &k = frame_kernel(self);
    nb::object locals = qn::compat::frame_locals(k.py_obj);
    // The frame's values are copied and the mapping is laid over them, so names it does not
    // mention keep their values. A copy is needed because write_locals() empties the frame's
    // mapping before filling it. With locals a=1, b=2 and a mapping of b=3, the frame ends with
    // a=1, b=3.
    nb::dict wanted = nb::steal<nb::dict>(PyDict_Copy(locals.ptr()));
    if (!wanted.is_valid()) throw nb::python_error();
    if (PyDict_Update(wanted.ptr(), mapping.ptr()) < 0) throw nb::python_error();
    write_locals(k.py_obj, wanted);
}

// ---- restart

namespace {

nb::dict log_fields(nb::handle self) {
    FrameKernel &k = frame_kernel(self);
    nb::dict d;
    d["file"] = sanitizing::path_of(k.path);
    d["frame_fullname"] = sanitizing::full_name_of(full_name(self));
    return d;
}

// Whether `line` has instructions in `code` (a target the interpreter takes).
bool has_instructions(nb::handle code_obj, long line) { return qn::compat::code_has_line(code_obj, line); }

// Caller frames a drop holds at their call line from inside their own
// 'opcode' trace event (see DropLanding): a jump of such a frame while it is
// held there is made as from that event's line.
std::unordered_set<PyObject *> g_parked;

void set_line(nb::handle frame, long line) {
    // Both conditions are needed. The frame is in the set while landing_trace() holds it, but that
    // hold can also start from a 'line' event, where the ordinary way of setting the line works.
    if (g_parked.count(frame.ptr()) && qn_compat_in_opcode_event()) {
        if (qn_compat_jump_at_opcode_event(frame.ptr(), nb::int_(line).ptr()) < 0) throw nb::python_error();
        return;
    }
    qn::compat::set_frame_lineno(frame, line);
}

// The offset (as f_lasti counts) of the instruction after the one at
// `lasti`, its inline caches (CACHE units in co_code) passed over.
long next_instruction(nb::handle code_obj, long lasti) {
    // Bytecode is read in units of two bytes, and opcode 0 marks a cache unit. With lasti at 10
    // and cache units at 12 and 14, the result is 16. That is the offset at which the caller goes
    // on once its call has returned, and the trap compares against it.
    nb::bytes raw = qn::compat::code_bytes(code_obj);
    const unsigned char *c = reinterpret_cast<const unsigned char *>(raw.c_str());
    long n = static_cast<long>(raw.size()), i = lasti + 2;
    while (i + 1 < n && c[i] == 0) i += 2;
    return i;
}

// Where a drop catches the caller: the dropped frame returns, and before
// the caller runs one more instruction of its line the caller's own trace
// call (a 'line' event, or the 'opcode' event its tracer is armed for) moves
// it back to the call line and holds the thread there. So nothing of the
// line after the call runs: the line is run again from its start.
struct DropLanding {
    // Starts as armed. The trap sets landed or failed on the held thread, and drop() sets
    // cancelled when it gives up first. Once the state has left armed, a later call of the trap
    // does no more than remove itself.
    enum class State { armed, landed, failed, cancelled };
    nb::object thread, debugger, original; // the caller's tracer before arming
    long call_line = 0, resume_at = 0;
    bool opcodes_before = false;
    State state = State::armed;
    std::string why;
};

// Puts back both things drop() changed on the caller, its tracer and its opcode setting, so the
// frame is traced as it was before.
void disarm(DropLanding &d, nb::handle frame) {
    qn::compat::set_frame_trace_opcodes(frame, d.opcodes_before);
    qn::compat::set_frame_trace(frame, d.original);
}

nb::object landing_trace(const std::shared_ptr<DropLanding> &landing) {
    // The closure shares ownership of the landing with drop(). The caller frame can keep the trap
    // longer than drop() runs, for example after a timeout, and the state has to be there when it
    // is called.
    return nb::cpp_function([landing](nb::handle frame, nb::handle event, nb::handle arg) -> nb::object {
        DropLanding &d = *landing;
        nb::object original = d.original;
        // A trace call that raises turns tracing off for the thread and
        // lands in the user's code: nothing passes out of here.
        try {
            std::string what = qn::utf8(event);
            bool step = what == "line" || what == "opcode";
            // The trap has to meet a step at exactly the offset after the call. A 'return' or
            // 'exception' event, or a step at some other offset, shows that the caller went a
            // different way, and jumping from there would not rerun the interrupted line.
            if (d.state != DropLanding::State::armed || !step ||
                qn::compat::frame_lasti(frame) != d.resume_at) {
                disarm(d, frame);
                if (d.state != DropLanding::State::armed) return original;
                d.state = DropLanding::State::failed;
                d.why = "the call did not return to its line (" + what + ")";
                // The original tracer still gets the event that ended the wait, so it does not
                // miss a return or an exception. An 'opcode' event is not handed on, as the trap
                // had those switched on for itself.
                if (what == "opcode" || original.is_none()) return original;
                return original(frame, event, arg);
            }
            // The jump while this is still the frame's tracer: the
            // interpreter takes a new line only from the frame's trace call.
            try {
                // A 'line' event takes an ordinary line assignment; an 'opcode' event needs the
                // compatibility call, since the interpreter does not take a new line from there by
                // the usual way.
                if (what == "line") qn::compat::set_frame_lineno(frame, d.call_line);
                else if (qn_compat_jump_at_opcode_event(frame.ptr(), nb::int_(d.call_line).ptr()) < 0)
                    throw nb::python_error();
            } catch (nb::python_error &) {
                nb::error_scope keep;
                // Disarmed before the error goes to the outer handler, which records it as the
                // reason. The frame then runs on under its original tracer.
                disarm(d, frame);
                throw;
            }
            // The order of these steps matters. The trap comes off first so that the debugger
            // works with the frame's own tracer during the hold. The state is set before
            // suspend_in(), since that call blocks until the thread is resumed and drop() is
            // waiting for both the state and the hold.
            disarm(d, frame);
            d.state = DropLanding::State::landed;
            // The frame is parked for exactly as long as it is held here, so that a later move of
            // it goes through set_line()'s special path. The guard removes it again even when the
            // hold throws.
            g_parked.insert(frame.ptr());
            auto unpark = qn::on_scope_exit([&] { g_parked.erase(frame.ptr()); });
            suspend_in(d.debugger, d.thread, frame);
            // The tracer the debugger left on the frame for what the IDE
            // asked next (a step sets its own).
            return qn::compat::frame_trace(frame);
        } catch (nb::python_error &e) {
            // While still armed, the failure is stored for drop() to raise on its own thread.
            // After landing drop() may already have returned, so the log is the place left to
            // report it.
            if (d.state == DropLanding::State::armed) {
                d.state = DropLanding::State::failed;
                d.why = qn::utf8(nb::steal(PyType_GetName(reinterpret_cast<PyTypeObject *>(e.type().ptr())))) + ": " + qn::utf8(nb::str(e.value()));
            } else {
                logger().error("Holding the caller of a dropped frame failed: " + qn::utf8(nb::str(e.value())));
            }
        }
        return original;
    }, nb::arg("frame"), nb::arg("event"), nb::arg("arg").none());
}

} // namespace

// Leaves the frame at its entry line with the restart mode in its locals; nothing in this function
// resumes the thread. The frame must be the top one of its thread before it can be moved, hence
// the step out first.
void restart(nb::handle self) {
    FrameKernel &k = frame_kernel(self);
    frame_debug(k, "Restarting frame");
    step_out_to(self);
    if (runtime_config::test_switch("fail_frame_reload")) qn::raise<qn::RuntimeError>("Frame Reload Error");
    jump_to_reload_handler(self, ReloadMode::Restart);
}

// Makes this frame the top one of its thread. A call that has finished but is still on the stack
// is stepped over once, with its suspend notice muted so that the IDE does not see the extra stop.
// If the frame does not come to the top within about 2.5 seconds, a timeout is raised.
void step_out_to(nb::handle self) {
    FrameKernel &k = frame_kernel(self);
    FrameManager *fm = as_manager(k.frames);
    auto top = [&] {
        // Finished frames are included on purpose: they are what has to be stepped out of, and
        // skipping them would make the frame look as if it were already on top.
        return fm ? fm->get_thread_frame(k.frames, k.thread, false)
                  : k.frames.attr("get_thread_frame")(k.thread, nb::arg("skip_finished") = false);
    };
    nb::object first = top();
    muted(k.debugger, {kCmdThreadSuspend}, [&] {
        step_redirect_paused(k.debugger, k.thread, [&] {
            if (!frame_eq(self, first)) {
                frame_debug(k, "Dropping finished frame \"" + qn::str_utf8(short_name(self)) + "\"");
                step_over(k.debugger, k.thread);
                sleep_for(0.05);
            }
            if (!poll(50, 0.05, [&] { return frame_eq(self, top()); })) timeout();
        });
    });
}

// Checks 50 times with 0.1 seconds between, so about 5 seconds in all. An error from an earlier
// check is ignored, one from the last check goes to the caller.
void wait_for_suspend(nb::handle self) {
    FrameKernel &k = frame_kernel(self);
    for (int i = 0; i < 50; ++i) {
        bool last = i == 49;
        try {
            if (utils::debugger::is_suspended(k.thread)) return;
        } catch (nb::python_error &) {
            if (last) throw;
        }
        sleep_for(0.1);
    }
    // The request is withdrawn before the timeout is raised; otherwise the frame's next traced
    // line would still hold the thread, with nobody waiting for it.
    k.suspend_requested = false;
    raise_suspend_timeout();
}

void jump_to_reload_handler(nb::handle self, ReloadMode action) {
    FrameKernel &k = frame_kernel(self);
    // The jump is carried out by the held thread, so the thread has to be suspended before
    // anything is sent to it.
    wait_for_suspend(self);
    nb::dict fields;
    fields["last_f_lineno"] = last_f_lineno(self);
    fields["jump_line_no"] = nb::int_(k.entry_line);
    nb::dict base = log_fields(self);
    fields["file"] = base["file"];
    fields["frame_fullname"] = base["frame_fullname"];
    fields["action"] = nb::str(action == ReloadMode::Restart ? "RESTART" : "DROP");
    frame_info(k, "Jumping to reload handler", {.fields = fields});
    nb::object mode = nb::str(action == ReloadMode::Restart ? kRestart : kDrop);
    // The mode and the jump in one step on the held thread: a jump the
    // interpreter refuses leaves the mode as it was.
    move_frame(self, k.entry_line, mode);
}

void suspend(nb::handle self, bool wait) {
    FrameKernel &k = frame_kernel(self);
    frame_info(k, "Suspending frame " + quoted(sanitizing::full_name_of(full_name(self))));
    // Suspending is a request, not an action. Tracing is switched on first so that line events
    // arrive; the next one reaches on_trace_line() on the frame's own thread, which sees the flag
    // and blocks itself. With wait false this returns before that has happened.
    enable_debugger_trace(self);
    k.suspend_requested = true;
    if (wait) wait_for_suspend(self);
}

void jump_to_line(nb::handle self, long line) { move_frame(self, line, nb::none()); }

// Sends a command to the held thread that sets the mode, if one is given, and then the line. It
// returns after the command has run, and an error from it comes back to the caller. With None as
// the mode the frame's locals are not touched.
void move_frame(nb::handle self, long line, nb::handle mode) {
    FrameKernel &k = frame_kernel(self);
    nb::dict fields = log_fields(self);
    fields["jump_to_f_lineno"] = nb::int_(line);
    // Checked before anything is sent, so a line that is blank or holds just a comment is refused
    // with the frame unchanged.
    if (!has_instructions(code(self), line)) {
        logger().error("Couldn't jump", {.fields = fields, .frame = k.py_obj});
        qn::raise<qn::ValueError>("line {} has no code in the frame's code", line);
    }
    // The command holds its own references to these objects, because it runs later and on another
    // thread than this function.
    nb::object frame = k.py_obj, thread = k.thread, wanted = nb::borrow(mode);
    nb::object tracer = nb::getattr(py_db(k), "trace_dispatch", nb::none());
    // Run by the held thread itself, inside its trace call at a line event:
    // the only place the interpreter takes a new line.
    nb::object cmd = nb::cpp_function([frame, thread, tracer, line, wanted]() {
        // Confirms that the command did land on the frame's own thread. On any other thread,
        // changing the frame's locals or line would interfere with running code.
        auto ident = ident_of(thread);
        if (!ident || *ident != PyThread_get_thread_ident())
            qn::raise<qn::RuntimeError>("a frame's line can only be moved on its own thread");
        nb::object previous;
        if (!wanted.is_none()) {
            nb::object locals = qn::compat::frame_locals(frame);
            PyObject *old = PyDict_GetItemString(locals.ptr(), kModeVarName); // borrowed
            // An invalid handle stands for a mode that was not there before, which is different
            // from a mode of None. The undo below uses this to choose between putting the old
            // value back and deleting the name.
            previous = old ? nb::borrow(old) : nb::object();
            if (PyDict_SetItemString(locals.ptr(), kModeVarName, wanted.ptr()) < 0) throw nb::python_error();
            qn::compat::locals_to_fast(frame);
        }
        try {
            nb::object trace = qn::compat::frame_trace(frame);
            // The interpreter refuses a new line for a frame that has no trace function, so the
            // debugger's own is put on one that has none.
            if (trace.is_none() && !tracer.is_none()) qn::compat::set_frame_trace(frame, tracer);
            set_line(frame, line);
        } catch (nb::python_error &) {
            // A refused jump must not leave the new mode behind, or the frame would act on a
            // restart or drop that did not take place. The error is passed on after the old mode
            // is back.
            if (!wanted.is_none()) {
                nb::error_scope keep;
                nb::object locals = qn::compat::frame_locals(frame);
                if (previous.is_valid()) PyDict_SetItemString(locals.ptr(), kModeVarName, previous.ptr());
                else if (PyDict_DelItemString(locals.ptr(), kModeVarName) < 0) PyErr_Clear();
                qn::compat::locals_to_fast_quietly(frame);
            }
            throw;
        }
    });
    try {
        run_in_trace_loop(k.debugger, cmd, k.thread);
    } catch (nb::python_error &e) {
        if (e.matches(PyExc_ValueError)) logger().error("Couldn't jump", {.fields = fields, .frame = k.py_obj});
        throw;
    }
    clear_trace(self);
}

// ---- drop

void check_drop(nb::handle self) {
    FrameKernel &k = frame_kernel(self);
    nb::object back = require_back_frame(self, false);
    while (is_stale(back)) back = require_back_frame(back, false);
    if (!has_instructions(code(self), k.entry_line))
        qn::raise<qn::ValueError>("line {} has no code in the frame's code", k.entry_line);
}

// Makes the frame return at once and leaves its nearest caller that is not stale held on the line
// of the call. The trap goes on the caller first, then the frame is sent to its entry line in drop
// mode, then the thread is resumed and the landing awaited. Once that succeeds, the event is sent.
// With mute_suspend the stop at the caller is kept from the IDE.
void drop(nb::handle self, bool mute_suspend) {
    FrameKernel &k = frame_kernel(self);
    step_out_to(self);
    // The back frame first: a drop that cannot land anywhere changes nothing.
    nb::object back = require_back_frame(self, false);
    nb::object globals = qn::compat::frame_globals(k.py_obj);
    PyObject *raw = PyDict_GetItemString(globals.ptr(), "__name__"); // borrowed
    nb::object module_name = raw ? nb::borrow(raw) : nb::none();
    frame_debug(k, "Dropping frame " + quoted(sanitizing::full_name_of(full_name(self))));
    int step_outs = 1;
    if (is_module(self)) {
        // Between a module body and the code that imported it lie the frames of the import
        // machinery. With three of them the count becomes 4. It goes into the debug message and
        // has no part in the control flow.
        nb::object walk = uframe::iter_frames(qn::compat::frame_back(k.py_obj), true, false, false);
        for (nb::handle f : walk) {
            if (is_reloadable(f)) break;
            ++step_outs;
        }
    }
    while (is_stale(back)) back = require_back_frame(back, false);
    FrameKernel &b = frame_kernel(back);
    frame_debug(k, "Back frame is \"" + qn::str_utf8(short_name(back)) + "\"");
    // Read now, while the caller still stands at its call. This is the line the trap sends it back
    // to.
    long call_line = start_line(back);
    nb::dict fields;
    fields["back_frame"] = short_name(back);
    fields["step_outs_n"] = nb::int_(step_outs);
    frame_debug(k, "Stepping to frame entry line " + std::to_string(call_line), {.fields = fields});
    // Made while the frame still stands where it is dropped; sent once the drop landed.
    nb::object dropped = ide_event("FrameDropped", self);
    // The caller is armed before the frame moves (the thread is held, so its
    // frames' tracers are ours to set): it catches the return before its
    // line goes on. A refused jump disarms it and changes nothing.
    nb::object caller = b.py_obj;
    auto landing = std::make_shared<DropLanding>();
    landing->thread = k.thread;
    landing->debugger = k.debugger;
    landing->call_line = call_line;
    // The caller's present tracer and opcode setting are saved here, before the trap replaces them
    // further down; reading them later would save the trap itself.
    landing->original = qn::compat::frame_trace(caller);
    landing->opcodes_before = qn::compat::frame_trace_opcodes(caller);
    landing->resume_at = next_instruction(qn::compat::frame_code(caller), qn::compat::frame_lasti(caller));
    nb::object trap = landing_trace(landing);
    auto give_up = [&] {
        // Marking the landing as cancelled keeps a late call of the trap from moving a caller
        // nobody is waiting for. The caller is disarmed just when the trap is still on it, so a
        // tracer that the debugger has put there since is not overwritten.
        if (landing->state == DropLanding::State::armed) landing->state = DropLanding::State::cancelled;
        if (qn::compat::frame_trace(caller).is(trap)) disarm(*landing, caller);
    };
    qn::compat::set_frame_trace(caller, trap);
    // Line events alone are not enough: a call in the middle of a line is followed by more
    // instructions of the same line, which give no new line event. Opcode events let the trap act
    // on the first of them.
    qn::compat::set_frame_trace_opcodes(caller, true);
    try {
        jump_to_reload_handler(self, ReloadMode::Drop);
    } catch (nb::python_error &) {
        give_up();
        throw;
    }
    FrameManager *fm = as_manager(k.frames);
    if (fm) fm->clear_error(k.thread);
    else k.frames.attr("clear_error")(k.thread);
    // Finished means failed, or landed and also held. The trap sets landed shortly before it
    // blocks, so the state alone would let this go on while the thread is still on its way into
    // the hold.
    auto settled = [&] {
        return landing->state == DropLanding::State::failed ||
               (landing->state == DropLanding::State::landed && held_in(k.debugger, k.thread, caller));
    };
    step_redirect_paused(k.debugger, k.thread, [&] {
        step_hooks_paused(k.debugger, k.thread, [&] {
            std::vector<int> ids;
            if (mute_suspend) ids.push_back(kCmdThreadSuspend);
            // A muted landing stays unseen: the drop after it, or the
            // restart's resume, shows the thread.
            muted(
                k.debugger, ids,
                [&] {
                    // The thread is resumed inside all three scopes, so the stop at the caller
                    // happens while stepping is paused and the mute is in place. The wait lasts up
                    // to about 5 seconds, 2500 tries of 2 ms, and its result is not needed after
                    // this: the landing's state decides below.
                    resume_thread(k.debugger, k.thread);
                    if (poll(2500, 0.002, settled)) sleep_for(0.01);
                },
                k.thread);
        });
    });
    bool landed = landing->state == DropLanding::State::landed;
    if (!landed) {
        give_up();
        nb::dict why;
        // The reason is empty when the trap never got as far as recording one, which means the
        // wait ran out.
        why["reason"] = nb::str(landing->why.empty() ? "timed out" : landing->why.c_str());
        frame_info(k, "The caller of the dropped frame was not held at its call line", {.fields = why});
        qn::raise<qn::RuntimeError>("Could not move the caller back to its call line");
    }
    // The caller's import line is going to run again. Had the module stayed in the table of
    // imported modules, that import would find it there and not execute its body a second time.
    if (is_module(self) && !module_name.is_none()) {
        PyObject *modules = PyImport_GetModuleDict(); // borrowed
        if (PyDict_Contains(modules, module_name.ptr()) == 1) PyDict_DelItem(modules, module_name.ptr());
    }
    send_event(k.core, dropped);
}

// ---- navigation and debugger tracing

namespace {

// Where the held exception of an errored frame left it: the line of the
// frame's own entry in the exception's traceback, or 0.
long escaped_line(const FrameKernel &k) {
    if (!qn::truthy(k.frame_error)) return 0;
    nb::object exception = nb::getattr(k.frame_error, "exception", nb::none());
    if (!PyExceptionInstance_Check(exception.ptr())) return 0;
    nb::object tb = nb::steal(PyException_GetTraceback(exception.ptr()));
    long line = 0;
    while (tb.is_valid() && PyTraceBack_Check(tb.ptr())) {
        auto *entry = reinterpret_cast<PyTracebackObject *>(tb.ptr());
        if (reinterpret_cast<PyObject *>(entry->tb_frame) == k.py_obj.ptr()) {
            nb::object at = nb::getattr(tb, "tb_lineno", nb::none());
            if (PyLong_Check(at.ptr())) line = PyLong_AsLong(at.ptr());
        }
        tb = nb::borrow(reinterpret_cast<PyObject *>(entry->tb_next));
    }
    return line > 0 ? line : 0;
}

} // namespace

void suspend_if_requested(nb::handle self) {
    FrameKernel &k = frame_kernel(self);
    if (!k.suspend_requested) return;
    // A request tied to a certain line stays pending while the frame is elsewhere, and is looked
    // at again on the next traced line. Without such a line the first event is enough.
    if (qn::truthy(k.suspend_line) && nb::cast<long>(k.suspend_line) != start_line(self)) return;
    // Cleared before the thread blocks. If it were still set after the resume, the next line would
    // suspend the thread again.
    k.suspend_requested = false;
    frame_debug(k, "Suspending thread");
    // A held frame waits on the hold loop's line, past its code: while it is
    // suspended there, the debugger is shown the line its exception left it
    // at, as python3's traceback names it.
    long shown = qn::compat::frame_lineno(k.py_obj) >= k.first_lineno + kHandlerLineOffset ? escaped_line(k) : 0;
    if (!shown) return wait_suspended_here(k);
    PyObject *f = k.py_obj.ptr();
    // The line is replaced just for the time of the hold and restored on both ways out, including
    // an exception. Otherwise the frame would go on reporting the line of its exception.
    int before = qn_compat_frame_shown_line(f);
    qn_compat_set_frame_shown_line(f, static_cast<int>(shown));
    auto restore = [&] {
        // Unless a jump moved the frame meanwhile.
        if (qn_compat_frame_shown_line(f) == shown) qn_compat_set_frame_shown_line(f, before);
    };
    try {
        wait_suspended_here(k);
    } catch (...) {
        restore();
        throw;
    }
    restore();
}

namespace {

// Code that lives inside reloadable code without carrying the marker
// itself: comprehensions, generator expressions, lambdas.
bool is_nested_helper(nb::handle code_obj) {
    std::string name = qn::utf8(qn::compat::code_name(code_obj));
    return name == "<listcomp>" || name == "<dictcomp>" || name == "<setcomp>" || name == "<genexpr>" ||
           name == "<lambda>";
}

} // namespace

// Gives the record of the nearest reloadable caller, or None. Lambdas and comprehensions are
// passed over, but any other code without the marker ends the search, so a reloadable frame behind
// a library call is not found. Asking can create records, because each reloadable frame reached
// goes through get_or_create().
nb::object get_back_frame(nb::handle self, bool skip_stale) {
    FrameKernel &k = frame_kernel(self);
    nb::object back = qn::compat::frame_back(k.py_obj);
    if (back.is_none()) return nb::none();
    FrameManager *fm = as_manager(k.frames);
    nb::object walk = uframe::iter_frames(back);
    for (nb::handle f : walk) {
        nb::object code_obj = qn::compat::frame_code(f);
        if (!is_code_reloadable(code_obj)) {
            if (is_nested_helper(code_obj)) continue;
            return nb::none();
        }
        nb::object record = fm ? fm->get_or_create(k.frames, f, k.thread)
                               : k.frames.attr("get_or_create")(f, nb::arg("thread") = k.thread);
        if (!skip_stale || !is_stale(record)) return record;
    }
    return nb::none();
}

// For callers that can't go on without a caller frame. It raises where get_back_frame() would give
// None.
nb::object require_back_frame(nb::handle self, bool skip_stale) {
    nb::object back = get_back_frame(self, skip_stale);
    if (back.is_none())
        qn::raise<qn::RuntimeError>("Expecting back frame for \"{}\" got None", qn::str_utf8(full_name(self)));
    return back;
}

nb::object iter_back_frames(nb::handle self, bool skip_stale) {
    // Lazy: each caller is looked up when the consumer asks for it.
    // iter(step, None): the record first, then each caller, until there is none.
    auto at = std::make_shared<nb::object>(nb::borrow(self));
    // The first step has to give the record itself, so the flag holds back the lookup once. From
    // then on each step starts at the record given last, and a None from the lookup ends the
    // iterator.
    auto started = std::make_shared<bool>(false);
    nb::object step = nb::cpp_function([at, started, skip_stale]() -> nb::object {
        if (*started) *at = get_back_frame(*at, skip_stale);
        *started = true;
        return *at;
    });
    PyObject *walk = PyCallIter_New(step.ptr(), Py_None); // new reference
    if (!walk) throw nb::python_error();
    return nb::steal(walk);
}

nb::object get_child_frame(nb::handle self) {
    FrameKernel &k = frame_kernel(self);
    FrameManager *fm = as_manager(k.frames);
    return fm ? fm->get_child_frame(k.frames, self) : k.frames.attr("get_child_frame")(self);
}

// After reloads the stack can hold several stale frames of one function below the current one. For
// f, stale f, stale f, g this moves back twice and returns the older stale f, as g has another
// name. With no stale caller of the same name the frame itself is returned.
nb::object get_original_frame(nb::handle self) {
    nb::object current = nb::borrow(self);
    for (;;) {
        nb::object back = get_back_frame(current, false);
        if (back.is_none() || !is_stale(back) || !full_name(back).equal(full_name(current))) return current;
        current = back;
    }
}

// Compares against one frame per thread, the topmost reloadable one that is not finished. A frame
// that is waiting for a call into other reloadable code is therefore not running by this test.
bool is_running(nb::handle self) {
    FrameKernel &k = frame_kernel(self);
    FrameManager *fm = as_manager(k.frames);
    nb::object all = fm ? nb::object(fm->get_all_frames(k.frames, true)) : k.frames.attr("get_all_frames")();
    nb::object values = nb::steal(PyMapping_Values(all.ptr()));
    if (!values.is_valid()) throw nb::python_error();
    for (nb::handle v : values)
        if (frame_eq(self, v)) return true;
    return false;
}

bool is_module(nb::handle self) { return qn::utf8(frame_kernel(self).name) == "<module>"; }

nb::list breakpoints(nb::handle self) {
    FrameKernel &k = frame_kernel(self);
    // The table's key is the resolved path's text. (The file name is a
    // borrowed pointer: handed on bare, it would be cast as a C++ object.)
    nb::object resolved = qn::lib::resolved_path(nb::handle(qn::compat::code_filename(code(self))));
    nb::object key = nb::steal(PyObject_Str(resolved.ptr()));
    if (!key.is_valid()) throw nb::python_error();
    nb::object all = pydevd_breakpoints(k.debugger);
    nb::object in_file;
    // A plain dict is read without raising for a missing key. Another mapping type reports that by
    // KeyError, which is taken as a file without breakpoints; other errors are passed on.
    if (PyDict_Check(all.ptr())) {
        PyObject *found = PyDict_GetItemWithError(all.ptr(), key.ptr()); // borrowed
        if (!found && PyErr_Occurred()) throw nb::python_error();
        in_file = found ? nb::borrow(found) : nb::object(nb::dict());
    } else {
        PyObject *found = PyObject_GetItem(all.ptr(), key.ptr()); // new reference
        if (!found && !PyErr_ExceptionMatches(PyExc_KeyError)) throw nb::python_error();
        PyErr_Clear();
        in_file = found ? nb::steal(found) : nb::object(nb::dict());
    }
    long first = line_of(k.symbol, "start_line"), last = line_of(k.symbol, "end_line");
    bool module = is_module(self);
    nb::list out;
    nb::object items = nb::steal(PyMapping_Items(in_file.ptr()));
    if (!items.is_valid()) throw nb::python_error();
    for (nb::handle item : items) {
        nb::tuple pair = nb::borrow<nb::tuple>(item);
        long line = nb::cast<long>(pair[0]);
        if (line < first || line > last) continue;
        // A module's range also covers the functions in it. Breakpoints that name a function
        // belong to those, so for a module body just the ones with no function name, or the text
        // None, remain.
        if (module && qn::str_utf8(nb::getattr(pair[1], "func_name", nb::none())) != "None") continue;
        out.append(pair[1]);
    }
    return out;
}

// Turns on tracing for the frame and its callers, then clears what the debugger remembered about
// frames it could skip, since an old decision would keep this one from being traced. After that
// the frame's symbol and the containers found in its tree are marked with the bridge.
void enable_debugger_trace(nb::handle self) {
    FrameKernel &k = frame_kernel(self);
    trace_frame_and_parents(k);
    clear_skip_caches(k);
    mark_frame_skip(k.debugger, k.symbol);
    nb::handle container = sm::classes().Container;
    sm::SymbolWalk walk(k.symbol);
    for (;;) {
        nb::object s;
        try {
            s = walk.next();
        } catch (nb::builtin_exception &) {
            break;
        }
        if (container.is_valid() && PyObject_IsInstance(s.ptr(), container.ptr()) == 1) mark_frame_skip(k.debugger, s);
    }
}

// An errored or stale frame is ruled out even if its line matches, since it stands there for a
// reason other than being about to start.
bool is_at_first_line(nb::handle self) {
    FrameKernel &k = frame_kernel(self);
    return start_line(self) == k.first_lineno && !is_errored(self) && !is_stale(self);
}

// Uses the same range as update_last_lineno(): after the start line, up to and including the end
// line. on_frame_return() relies on it to tell a return inside the body from one outside it.
bool is_line_in_body(nb::handle self) {
    FrameKernel &k = frame_kernel(self);
    long line = start_line(self);
    return line_of(k.symbol, "start_line") < line && line <= line_of(k.symbol, "end_line");
}

bool is_past_end(nb::handle self) { return start_line(self) > line_of(frame_kernel(self).symbol, "end_line"); }

// ---- a held exception

void handle_exception(nb::handle self, nb::handle exception) {
    FrameKernel &k = frame_kernel(self);
    frame_info(k, "Handling exception.");
    nb::object module_name = sanitizing::full_name_of(get(k.module, qn::name<"full_name">()));
    nb::object path = sanitizing::path_of(k.path);
    nb::object name = sanitizing::full_name_of(full_name(self));
    nb::object escaped = get(exception, qn::name<"exception">());
    // A syntax error is sent without the frame, as a problem in the user's source; other
    // exceptions go out as an error of this frame's thread.
    if (PyObject_IsInstance(escaped.ptr(), PyExc_SyntaxError) == 1)
        send_ide_event(k.core, "UserError", nb::arg("exception") = exception);
    else
        send_ide_event(k.core, "ThreadError", nb::arg("exception") = exception, nb::arg("frame") = self);
    mark_errored(self, exception);
    // A usage report that fails is the reporting's own fault: the frame is
    // held all the same.
    errors::run_defensive([&] {
        nb::object event = telemetry::loaded_classes().frame_error_event(
            nb::arg("path") = path, nb::arg("target_module") = module_name,
            nb::arg("line") = get(exception, qn::name<"line">()), nb::arg("full_name") = name);
        telemetry::send_event(telemetry::run_of(user_of(k.core)), event);
    });
    // Does not wait: the hold begins when the frame's next traced line picks up the request, and
    // the steps below still have to run before that.
    suspend(self, false);
    sm::module_of(k.symbol).attr("update_content_hash")();
    nb::object msg = seams::consts_value("user_msg").attr("frame_reload_exception");
    utils::console::print_message(nb::str(nb::str("{}\n").format(msg)));
}

// ---- the manager

FrameManager *as_manager(nb::handle obj) {
    // Compares the exact type, as typed_bridge() does. A subclass gives null, and the functions
    // above then call its methods through Python so that overrides are honoured.
    static PyObject *type = nullptr;
    if (!type) type = nb::type<FrameManager>().ptr();
    if (!obj.is_valid() || !type || reinterpret_cast<PyObject *>(Py_TYPE(obj.ptr())) != type) return nullptr;
    return nb::inst_ptr<FrameManager>(obj);
}

// Records are created with a reference to their manager, and the manager's maps refer to the
// records. The garbage collector can break that cycle because each held object is reported here; a
// nonzero result stops the visit and is passed back.
int FrameManager::visit_typed(visitproc visit, void *arg) {
    for (auto &entry : records)
        if (int r = qn::gc::visit_member(visit, arg, entry.second)) return r;
    for (auto &entry : finished)
        if (int r = qn::gc::visit_member(visit, arg, entry.second)) return r;
    for (auto &entry : errors)
        if (int r = qn::gc::visit_member(visit, arg, entry.second)) return r;
    return 0;
}

void FrameManager::clear_typed() {
    // The contents are moved out and the maps emptied before any object is released. Releasing a
    // record can run Python code that calls back into this manager, and it then finds empty maps
    // instead of ones being torn down.
    auto gone_records = std::move(records);
    auto gone_finished = std::move(finished);
    auto gone_errors = std::move(errors);
    records.clear();
    finished.clear();
    errors.clear();
}

void FrameManager::post_init(nb::handle self) {
    if (auto *b = typed_bridge(debugger)) {
        // The runtime's own manager is called straight from C++ on every
        // traced line and return; a subclass goes through its methods.
        bool own = Py_TYPE(self.ptr()) == reinterpret_cast<PyTypeObject *>(nb::type<FrameManager>().ptr());
        b->add_hook(debugger::Hook::on_return, qn::method_of(self, "on_frame_return"),
                    own ? +[](void *m, PyObject *t, PyObject *f) {
                        static_cast<FrameManager *>(m)->on_frame_return(nb::handle(t), nb::handle(f));
                    } : nullptr,
                    this);
        b->add_hook(debugger::Hook::on_line, qn::method_of(self, "on_trace_line"),
                    own ? +[](void *m, PyObject *t, PyObject *f) {
                        static_cast<FrameManager *>(m)->on_trace_line(nb::handle(t), nb::handle(f));
                    } : nullptr,
                    this);
        return;
    }
    nb::object hooks = nb::getattr(debugger, "hooks", nb::none());
    // A debugger without hooks is accepted: the manager still creates and finds records, but is
    // told about neither lines nor returns.
    if (hooks.is_none()) return;
    hooks.attr("on_return").attr("append")(qn::method_of(self, "on_frame_return"));
    hooks.attr("on_line").attr("append")(qn::method_of(self, "on_trace_line"));
}

nb::object FrameManager::get_or_create(nb::handle self, nb::handle py_frame, nb::handle thread) {
    nb::object walk = uframe::iter_frames(py_frame);
    nb::object frame;
    // Takes the first frame the walk yields, which may be a caller of py_frame if the walk passes
    // over some frames. The map is keyed by that frame, not by the one handed in.
    for (nb::handle f : walk) {
        frame = nb::borrow(f);
        break;
    }
    if (!frame.is_valid()) qn::raise<qn::LookupError>("no frame to make a record of");
    auto it = records.find(frame.ptr());
    if (it != records.end()) {
        nb::object record = it->second;
        // A known record gets its last body line refreshed on each lookup, so that value follows
        // the frame without a separate update.
        update_last_lineno(record);
        return record;
    }
    nb::object t = thread.is_none() ? current_thread() : nb::borrow(thread);
    nb::object record = create(frame, self, debugger, t);
    // Sweeping before the insert keeps the new record out of the sweep.
    maybe_sweep();
    records.emplace(frame.ptr(), record);
    return record;
}

// A pure lookup: unlike get_or_create() it makes no record and does not refresh the last line.
nb::object FrameManager::find_frame(nb::handle py_frame) const {
    auto it = records.find(py_frame.ptr());
    return it == records.end() ? nb::none() : it->second;
}

// Maps each live thread to its topmost reloadable frame. The interpreter lists frames by thread
// ident, so the idents are first matched with thread objects; a frame whose ident has no live
// thread object is left out, and so is a thread without reloadable frames.
nb::dict FrameManager::get_all_frames(nb::handle self, bool skip_finished) {
    nb::dict current = qn::lib::current_frames();
    nb::dict threads;
    for (nb::handle t : qn::lib::live_threads()) {
        nb::object ident = nb::getattr(t, "ident", nb::none());
        if (!ident.is_none()) threads[ident] = t;
    }
    nb::dict out;
    nb::handle frame_error = g_classes.FrameError;
    for (auto [ident, top] : current) {
        PyObject *t = PyDict_GetItem(threads.ptr(), ident.ptr()); // borrowed
        if (!t) continue;
        nb::object thread = nb::borrow(t);
        nb::object walk = uframe::iter_frames(top);
        for (nb::handle f : walk) {
            if (uframe::is_bootstrap_code(qn::compat::as_frame(f))) continue;
            if (!is_reloadable(f)) continue;
            nb::object record;
            try {
                record = get_or_create(self, f, thread);
            } catch (nb::python_error &e) {
                // A frame that can't be given a record is passed over and the search goes on with
                // its caller. Other errors end the whole call.
                if (e.matches(frame_error)) continue;
                throw;
            }
            // With skip_finished the next older frame takes the place of a finished one, so the
            // thread still appears if there is one.
            if (skip_finished && is_finished(frame_kernel(record).py_obj)) continue;
            out[thread] = record;
            break;
        }
    }
    return out;
}

// Goes through the whole stack below each thread's top frame and makes or refreshes records for
// the reloadable frames on it. The dictionary holds just one frame per thread, which is why the
// stack is walked again here.
void FrameManager::update(nb::handle self) {
    nb::dict all = get_all_frames(self, true);
    for (auto [thread, record] : all) {
        nb::object walk = uframe::iter_frames(frame_kernel(record).py_obj);
        for (nb::handle f : walk)
            if (is_reloadable(f)) get_or_create(self, f, thread);
    }
}

nb::object FrameManager::get_thread_frame(nb::handle self, nb::handle thread, bool skip_finished) {
    // Three tries with 0.1 seconds between them, for a thread whose frames are not visible at this
    // moment. After the third a KeyError with the thread is raised.
    for (int i = 0;; ++i) {
        nb::dict all = get_all_frames(self, skip_finished);
        PyObject *r = PyDict_GetItem(all.ptr(), thread.ptr()); // borrowed
        if (r) return nb::borrow(r);
        if (i == 2) {
            PyErr_SetObject(PyExc_KeyError, thread.ptr());
            throw nb::python_error();
        }
        sleep_for(0.1);
    }
}

// There is no link from caller to callee, so this starts at the thread's top and walks back until
// it meets the record whose caller is the given frame. If that frame is itself on top, the walk
// runs out and None is returned. Stale frames in between are skipped.
nb::object FrameManager::get_child_frame(nb::handle self, nb::handle frame) {
    nb::object top = get_thread_frame(self, frame_kernel(frame).thread, true);
    nb::object current = top;
    while (!current.is_none()) {
        nb::object back = frames::get_back_frame(current, true);
        if (!back.is_none() && frame_eq(back, frame)) return current;
        current = back;
    }
    return nb::none();
}

nb::object FrameManager::get_current_frame(nb::handle self) {
    nb::object f = qn::compat::current_frame();
    // The innermost Python frame is that of the function which called this method, so one step
    // back gives the frame that function was called from, and that is the one meant.
    if (!f.is_none()) f = qn::compat::frame_back(f);
    nb::object found;
    if (!f.is_none()) {
        nb::object walk = uframe::iter_frames(f);
        for (nb::handle x : walk) {
            found = nb::borrow(x);
            break;
        }
    }
    if (!found.is_valid()) qn::raise<qn::RuntimeError>("Cannot get current frame");
    if (!is_reloadable(found)) qn::raise<qn::RuntimeError>("Frame is not reloadable");
    return get_or_create(self, found, nb::none());
}

void FrameManager::mark_finished(nb::handle py_frame) {
    auto it = records.find(py_frame.ptr());
    // Declared outside the block so that the record is released at the end of the function, when
    // the maps are consistent again and code run by its release can use them.
    nb::object gone;
    if (it != records.end()) {
        gone = std::move(it->second);
        records.erase(it);
    }
    // Kept (with its frame) only while the frame can still be on a stack.
    if (!frame_has_ended(py_frame)) {
        maybe_sweep();
        finished.emplace(py_frame.ptr(), nb::borrow(py_frame));
    }
}

bool FrameManager::is_finished(nb::handle py_frame) const { return finished.count(py_frame.ptr()) != 0; }

void FrameManager::forget(nb::handle py_frame) {
    auto it = records.find(py_frame.ptr());
    if (it != records.end()) {
        // As in mark_finished(), the object is moved out before its entry is erased, so its
        // release comes after the map has been changed.
        nb::object gone = std::move(it->second);
        records.erase(it);
    }
    auto f = finished.find(py_frame.ptr());
    if (f != finished.end()) {
        nb::object gone = std::move(f->second);
        finished.erase(f);
    }
}

void FrameManager::maybe_sweep() {
    // Amortised: a sweep once the maps have doubled since the last one.
    if (records.size() + finished.size() < next_sweep) return;
    sweep();
    // With 100 entries left after a sweep the next one comes at 200; with 10 left the floor of 64
    // applies. Since the limit grows with the maps, the cost of sweeping stays small for each
    // insert.
    next_sweep = std::max<size_t>(64, (records.size() + finished.size()) * 2);
}

// Removes entries whose frames have ended from both maps. The result counts removed records and
// leaves out the entries taken from the finished map.
size_t FrameManager::sweep() {
    std::vector<nb::object> gone; // released after the maps are consistent
    size_t n = 0;
    for (auto it = records.begin(); it != records.end();) {
        if (frame_has_ended(frame_kernel(it->second).py_obj)) {
            gone.push_back(std::move(it->second));
            it = records.erase(it);
            ++n;
        } else {
            ++it;
        }
    }
    for (auto it = finished.begin(); it != finished.end();) {
        if (frame_has_ended(it->second)) {
            gone.push_back(std::move(it->second));
            it = finished.erase(it);
        } else {
            ++it;
        }
    }
    return n;
}

nb::object FrameManager::get_error(nb::handle thread) const {
    auto it = errors.find(require_ident(thread));
    return it == errors.end() ? nb::none() : it->second;
}

void FrameManager::set_error(nb::handle thread, nb::handle frame_error) {
    errors[require_ident(thread)] = nb::borrow(frame_error);
}

void FrameManager::clear_error(nb::handle thread) {
    // Clearing stores None rather than erasing the entry, and this test treats both alike. The IDE
    // is therefore told once for each error that was set, and clearing again sends nothing.
    if (get_error(thread).is_none()) return;
    errors[require_ident(thread)] = nb::none();
    send_ide_event(core, "ClearThreadError", thread);
}

void FrameManager::on_frame_return(nb::handle, nb::handle py_frame) {
    auto it = records.find(py_frame.ptr());
    if (it == records.end()) return;
    nb::object record = it->second;
    // A coroutine suspended by an await (the frame context's own ones, on
    // no line of the body, among them) is still running.
    if (is_line_in_body(record) || qn_compat_frame_is_suspending(py_frame.ptr())) return;
    logger().debug("Marking frame \"" + qn::str_utf8(short_name(record)) + "\" as finished");
    mark_finished(py_frame);
}

void FrameManager::on_trace_line(nb::handle, nb::handle py_frame) {
    auto it = records.find(py_frame.ptr());
    if (it == records.end()) return;
    // An own reference to the record is taken because the call below can block for as long as the
    // thread is held, and other threads may remove the entry from the map in that time.
    nb::object record = it->second;
    suspend_if_requested(record);
}

} // namespace quillon::tarvine::frames
