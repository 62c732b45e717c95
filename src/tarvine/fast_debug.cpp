#include "tarvine/fast_debug.hpp"

#include "seams.hpp"
#include "tarvine/builtin_hooks.hpp"
#include "tarvine/ide/main_module.hpp"
#include "tarvine/log_manager.hpp"
#include "tarvine/sanitizing.hpp"
#include "tarvine/utils/ast_utils.hpp"
#include "tarvine/utils/common.hpp"
#include "tarvine/utils/thread.hpp"
#include "tarvine/utils/tracing.hpp"

#include "qn/compat/frame_access.hpp"
#include "qn/exceptions.hpp"
#include "qn/module.hpp"
#include "qn/names.hpp"
#include "qn/ownership.hpp"
#include "qn/values.hpp"

#include <string>

namespace quillon::tarvine::fast_debug {

namespace ast_utils = utils::ast_utils;

namespace {

const log_manager::ModuleLogger &logger() { return log_manager::module_logger("quillon.tarvine.fast_debug"); }

// The key of the saved tracer in a thread's own state dict, which goes with
// the thread.
constexpr const char *kSavedTracer = "quillon.fast_debug.tracer";

nb::object thread_dict() {
    PyObject *d = PyThreadState_GetDict(); // borrowed
    return d ? nb::borrow(d) : nb::none();
}

unsigned long current_ident() { return PyThread_get_thread_ident(); }

nb::handle g_function_class, g_file_class; // kept by the module

// The canonical form of a path in fast debug: resolved, as text (the
// debugger's breakpoints and the loader's files meet in it).
nb::object canonical(nb::handle path) {
    return nb::str(qn::kept_module("pathlib").attr("Path")(path).attr("resolve")());
}

// Templates of the switches, parsed once.
struct Templates {
    nb::object enable, disable, marker;
};
const Templates &templates() {
    static Templates *t = nullptr; // made with the GIL held on first use; parsing releases nothing
    if (!t) {
        std::string enable = std::string("__vd__.") + builtin_hooks::kEnableTraceForFrame + "(0)";
        std::string disable = std::string("__vd__.") + builtin_hooks::kDisableTrace + "()";
        t = new Templates{
            nb::borrow(ast_utils::module_body(nb::str(enable.c_str()))[0]),
            nb::borrow(ast_utils::module_body(nb::str(disable.c_str()))[0]),
            nb::borrow(ast_utils::module_body(nb::str("__vd_pass__ = True"))[0]),
        };
    }
    return *t;
}

// A fresh copy of `stmt` with every line number set to `line`.
nb::object stamped(nb::handle stmt, long line) {
    nb::object copy = qn::kept_module("copy").attr("deepcopy")(stmt);
    nb::object lineno = nb::int_(line);
    for (nb::handle n : qn::kept_module("ast").attr("walk")(copy)) {
        if (PyObject_HasAttrString(n.ptr(), "lineno")) n.attr("lineno") = lineno;
        if (PyObject_HasAttrString(n.ptr(), "end_lineno")) n.attr("end_lineno") = lineno;
    }
    return copy;
}

long lineno_of(nb::handle stmt) { return nb::cast<long>(stmt.attr("lineno")); }

bool contains_call(nb::handle node) {
    bool found = false;
    ast_utils::find_call(node, found);
    return found;
}

bool is_future_import(nb::handle stmt) {
    nb::object cls = qn::kept_module("ast").attr("ImportFrom");
    if (!ast_utils::is_a(stmt, cls)) return false;
    nb::object module = nb::getattr(stmt, "module", nb::none());
    return !module.is_none() && qn::utf8(module) == "__future__";
}

// How many leading statements of `node`'s body must stay first: its
// docstring and, in a module, the `from __future__` imports after it.
size_t head_length(nb::handle node, nb::handle body) {
    nb::module_ ast = qn::kept_module("ast");
    bool module = ast_utils::is_a(node, ast.attr("Module"));
    bool has_doc = module || ast_utils::is_a(node, ast.attr("FunctionDef")) ||
                   ast_utils::is_a(node, ast.attr("AsyncFunctionDef")) || ast_utils::is_a(node, ast.attr("ClassDef"));
    size_t n = nb::len(body), i = 0;
    if (has_doc && i < n && ast_utils::is_docstring(body[i])) ++i;
    if (module)
        while (i < n && is_future_import(body[i])) ++i;
    return i;
}

// The fast targets of `list` whose file is `file` (and, for functions, whose
// name and line fit), sorted by line.
long smallest_line(nb::handle list) {
    long best = 0;
    bool any = false;
    for (nb::handle t : list) {
        long l = nb::cast<long>(t.attr("line"));
        if (!any || l < best) best = l;
        any = true;
    }
    return best;
}

void queue_event(FastDebug &fd, nb::handle file, long from_line, long last_line) {
    nb::object cls = seams::frame_event_class("LinesTraced");
    nb::object event = cls.is_none() ? nb::object(nb::make_tuple("LinesTraced", file, from_line, last_line))
                                     : cls(file, from_line, last_line);
    fd.events.attr("append")(event);
}

// Whether the IDE link can ever connect: the runtime's own client does only
// with a port (a debugger without the IDE's link, such as VS Code's, has
// none). A stand-in link is taken to.
bool ide_may_connect(nb::handle ide) {
    services::Peer<ide::main_module::IdeClient> peer;
    peer.set(nb::borrow(ide));
    return !peer.typed || !peer.typed->port.is_none();
}

} // namespace

void set_target_classes(nb::handle function_class, nb::handle file_class) {
    g_function_class = function_class;
    g_file_class = file_class;
}

bool FastDebug::is_debugging() const {
    return qn::truthy(seams::env().attr(qn::name<"fast_debug">()).attr(qn::name<"whole_project">()));
}

nb::object FastDebug::current_trace() { return qn::compat::thread_trace_object(); }

nb::object FastDebug::thread_tracer() const {
    nb::object d = thread_dict();
    if (!d.is_none()) {
        PyObject *saved = PyDict_GetItemString(d.ptr(), kSavedTracer); // borrowed
        if (saved && saved != Py_None) return nb::borrow(saved);
    }
    if (current_ident() == core_thread) return original_trace;
    return current_trace();
}

nb::object FastDebug::tracer_or_original() const {
    nb::object t = thread_tracer();
    return t.is_none() ? original_trace : t;
}

void FastDebug::post_init(nb::handle self) {
    nb::object d = thread_dict();
    if (!d.is_none() && PyDict_DelItemString(d.ptr(), kSavedTracer) < 0) PyErr_Clear();
    original_trace = current_trace();
    core_thread = current_ident();
    if (!is_debugging()) return;
    logger().info("Creating FastDebug");
    disable_trace();
    // Without a debugger attached there are no breakpoints to ask for.
    nb::object attached = nb::getattr(debugger, "is_debugging", nb::bool_(true));
    nb::object listing = nb::getattr(debugger, "breakpoints", nb::none());
    nb::object found = listing.is_none() || !qn::truthy(attached) ? nb::object(nb::list()) : listing();
    nb::object sorted = qn::builtin("sorted");
    nb::object by_line = qn::kept_module("operator").attr("attrgetter")("line");
    for (nb::handle bp : found) {
        long line = nb::cast<long>(bp.attr("line"));
        if (line < 0) continue;
        nb::object file = canonical(bp.attr("file"));
        nb::object func = nb::getattr(bp, "func_name", nb::none());
        std::string name = func.is_none() ? "" : qn::str_utf8(func);
        if (!name.empty() && name != "None") {
            logger().info("Adding fast function " + qn::str_utf8(sanitizing::name_of(func)) + " at " +
                          qn::str_utf8(sanitizing::path_of(file)) + ":" + std::to_string(line));
            fast_functions.attr("append")(g_function_class(nb::int_(line), file, func));
            fast_functions = sorted(fast_functions, nb::arg("key") = by_line);
        } else {
            logger().info("Adding fast file " + qn::str_utf8(sanitizing::path_of(file)) + " at " + std::to_string(line));
            files.attr("append")(g_file_class(nb::int_(line), file));
            files = sorted(files, nb::arg("key") = by_line);
        }
    }
    nb::set paths;
    for (nb::handle t : fast_functions) paths.add(t.attr("file"));
    for (nb::handle t : files) paths.add(t.attr("file"));
    fast_paths = paths;
    // Without a link to send to, no thread waits for one: its polls would take
    // the interpreter from the program's untraced code for the whole run.
    if ((nb::len(files) > 0 || nb::len(fast_functions) > 0) && ide_may_connect(ide)) start_sender(self);
}

void FastDebug::warn_if_no_breakpoints() const {
    if (!is_debugging()) return;
    if (nb::len(fast_functions) > 0 || nb::len(files) > 0) return;
    nb::object text = seams::consts_value("user_msg").attr("fast_debug_needs_breakpoint");
    logger().user_msg(log_manager::Message(text), {}, true);
}

void FastDebug::start_sender(nb::handle self) {
    nb::object cls = nb::borrow(utils::thread::runtime_thread_class());
    sender = cls(nb::arg("target") = qn::method_of(self, "_send_events"), nb::arg("name") = "function-traced-sender");
    sender.attr("start")();
}

void FastDebug::send_events() {
    nb::object wait = nb::getattr(ide, "wait_connected", nb::none());
    if (wait.is_none()) {
        logger().debug("The IDE link cannot wait for its connection: traced lines are not sent");
        return;
    }
    wait();
    nb::object config = seams::get_config();
    nb::object test_type = nb::getattr(config, "test_type", nb::none());
    if (!test_type.is_none() && qn::str_utf8(nb::getattr(test_type, "value", test_type)) == "e2e")
        utils::common::pause(nb::float_(0.5));
    for (Py_ssize_t i = 0; i < (Py_ssize_t)nb::len(events); ++i) {
        nb::object event = events[i];
        if (PyTuple_Check(event.ptr())) continue; // queued while the IDE link had no such event
        ide.attr("send_event")(event);
    }
}

void FastDebug::disable_trace() {
    nb::object now = current_trace();
    if (!now.is_none()) {
        nb::object d = thread_dict();
        if (!d.is_none()) PyDict_SetItemString(d.ptr(), kSavedTracer, now.ptr());
    }
    utils::tracing::set_original_tracing(nb::none());
}

void FastDebug::enable_trace_for_frame(int depth) {
    nb::object frame = qn::compat::current_frame();
    for (int i = 0; i < depth && !frame.is_none(); ++i) frame = qn::compat::frame_back(frame);
    nb::object tracer = thread_tracer();
    // Already on for this thread and frame (a loop body's switch on each
    // pass): nothing to do, and nothing paid but this test.
    if (!tracer.is_none() && current_trace().is(tracer) &&
        (frame.is_none() || !nb::getattr(frame, "f_trace", nb::none()).is_none()))
        return;
    if (!tracer.is_none()) utils::tracing::set_original_tracing(tracer);
    // A frame the debugger already traces keeps its own frame tracer (and
    // with it the debugger's state of that frame, such as the line it last
    // stopped on); only an untraced one gets the thread's.
    if (!frame.is_none() && (!tracer.is_none() || current_ident() == core_thread) &&
        nb::getattr(frame, "f_trace", nb::none()).is_none())
        frame.attr("f_trace") = tracer;
}

void FastDebug::enable_trace() {
    nb::object tracer = thread_tracer();
    if (!tracer.is_none()) utils::tracing::set_original_tracing(tracer);
}

void FastDebug::set_trace(nb::handle tracing) { utils::tracing::set_original_tracing(tracing); }

bool FastDebug::is_fast_file(nb::handle file) const {
    if (nb::len(fast_paths) == 0) return false;
    return PySet_Contains(fast_paths.ptr(), canonical(file).ptr()) == 1;
}

nb::object FastDebug::instrument_module(nb::handle target_module, nb::handle file) {
    nb::object key = canonical(file);
    nb::list mine;
    for (nb::handle t : files)
        if (t.attr("file").equal(key)) mine.append(t);
    if (nb::len(mine) == 0) return nb::none();
    long from_line = smallest_line(mine);
    insert_trace_switch(target_module, from_line, false);
    queue_event(*this, file, from_line, nb::cast<long>(ast_utils::last_line_of(target_module)));
    return nb::borrow(target_module);
}

nb::object FastDebug::instrument_function(nb::handle function, nb::handle file) {
    nb::object key = canonical(file);
    long first = lineno_of(function), last = nb::cast<long>(ast_utils::last_line_of(function));
    nb::object name = function.attr("name");
    nb::list mine;
    for (nb::handle t : fast_functions) {
        if (!t.attr("file").equal(key) || !t.attr("name").equal(name)) continue;
        long line = nb::cast<long>(t.attr("line"));
        if (first <= line && line <= last) mine.append(t);
    }
    if (nb::len(mine) == 0) return nb::none();
    long from_line = smallest_line(mine);
    insert_trace_switch(function, from_line, false);
    queue_event(*this, file, from_line, last);
    return nb::borrow(function);
}

namespace {

nb::object switch_body(nb::handle node, long from_line, bool switched_on, bool nested) {
    nb::object body = nb::getattr(node, "body", nb::none());
    if (body.is_none() || !PyList_Check(body.ptr())) return nb::borrow(node);
    const Templates &t = templates();
    nb::list out;
    size_t head = head_length(node, body), n = nb::len(body);
    for (size_t i = 0; i < head; ++i) out.append(body[i]);
    // A walked body that tracing reaches switched off (the statement that
    // holds it contains a call, or it is a loop's next pass) opens traced.
    // Stamped on the holding statement's line, so that the body's first
    // statement still starts a line of its own once tracing is on.
    if (nested && switched_on && head < n) out.append(stamped(t.enable, lineno_of(node)));
    bool reached = false; // a statement walked before reached from_line
    for (size_t i = head; i < n; ++i) {
        nb::object s = nb::borrow(body[i]);
        long line = lineno_of(s);
        nb::object end = nb::getattr(s, "end_lineno", nb::none());
        if (!switched_on && line >= from_line) {
            // On the line above, so that the statement starts a line of its
            // own once tracing is on; but not when an earlier statement of
            // this body reached `from_line` (its inner switch came first):
            // the line above is then one of its lines, and an event there
            // would stop at its breakpoint once more.
            out.append(stamped(t.enable, reached ? line : line - 1));
            switched_on = true;
        }
        if (switched_on && contains_call(s)) {
            out.append(stamped(t.enable, line));
            out.append(stamped(t.marker, line));
            out.append(stamped(t.disable, line));
            out.append(switch_body(s, from_line, switched_on, true));
            out.append(stamped(t.enable, line));
        } else {
            out.append(switch_body(s, from_line, switched_on, true));
        }
        if (!end.is_none() && nb::cast<long>(end) >= from_line) reached = true;
    }
    node.attr("body") = out;
    return nb::borrow(node);
}

} // namespace

nb::object FastDebug::insert_trace_switch(nb::handle node, long from_line, bool switched_on) {
    return switch_body(node, from_line, switched_on, false);
}

} // namespace quillon::tarvine::fast_debug
