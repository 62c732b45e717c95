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

#include "qn/ast_tree.hpp"
#include "qn/compat/frame_access.hpp"
#include "qn/compat/frame_fields.hpp"
#include "qn/exceptions.hpp"
#include "qn/library_calls.hpp"
#include "qn/module.hpp"
#include "qn/names.hpp"
#include "qn/ownership.hpp"
#include "qn/values.hpp"

#include <algorithm>
#include <string>
#include <vector>

namespace quillon::tarvine::fast_debug {

namespace ast_utils = utils::ast_utils;
namespace rec = qn::record;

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
nb::object canonical(nb::handle path) { return nb::str(qn::lib::resolved_path(path)); }

FastTargetKernel &target(nb::handle t) { return rec::kernel_of<FastTargetKernel>(t, "FastTarget"); }
long target_line(nb::handle t) { return nb::cast<long>(target(t).line); }

// A list of the targets, sorted by line (sorted(targets, key=attrgetter("line"))).
nb::object by_line(nb::handle targets) {
    std::vector<std::pair<long, nb::object>> items;
    for (nb::handle t : targets) items.emplace_back(target_line(t), nb::borrow(t));
    std::stable_sort(items.begin(), items.end(), [](const auto &a, const auto &b) { return a.first < b.first; });
    nb::list out;
    for (auto &item : items) out.append(item.second);
    return out;
}

// The classes of the interpreter's `ast` that fast debug tests nodes against.
struct AstClasses {
    nb::handle ImportFrom, Module, FunctionDef, AsyncFunctionDef, ClassDef;
};
const AstClasses &ast_classes() {
    static AstClasses *c = nullptr; // made with the GIL held on first use (the module is kept)
    if (!c) {
        nb::module_ ast = qn::kept_module("ast");
        c = new AstClasses{nb::object(ast.attr(qn::name<"ImportFrom">())).release(),
                           nb::object(ast.attr(qn::name<"Module">())).release(),
                           nb::object(ast.attr(qn::name<"FunctionDef">())).release(),
                           nb::object(ast.attr(qn::name<"AsyncFunctionDef">())).release(),
                           nb::object(ast.attr(qn::name<"ClassDef">())).release()};
    }
    return *c;
}

// A node's field, AttributeError when it has none (as reading it would).
nb::object node_field(nb::handle node, nb::handle name) {
    nb::object v = qn::ast_tree::field_or_empty(node, name);
    if (!v.is_valid()) {
        PyErr_Format(PyExc_AttributeError, "'%.100s' object has no attribute '%U'", Py_TYPE(node.ptr())->tp_name,
                     name.ptr());
        throw nb::python_error();
    }
    return v;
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
    nb::object copy = qn::lib::deep_copy(stmt);
    nb::object lineno = nb::int_(line);
    for (nb::handle n : qn::lib::ast_walk(copy)) {
        for (nb::handle name : {nb::handle(qn::name<"lineno">()), nb::handle(qn::name<"end_lineno">())})
            if (qn::ast_tree::field_or_empty(n, name).is_valid()) qn::ast_tree::set_field(n, name, lineno);
    }
    return copy;
}

long lineno_of(nb::handle stmt) { return nb::cast<long>(node_field(stmt, qn::name<"lineno">())); }

bool contains_call(nb::handle node) {
    bool found = false;
    ast_utils::find_call(node, found);
    return found;
}

bool is_future_import(nb::handle stmt) {
    if (!ast_utils::is_a(stmt, ast_classes().ImportFrom)) return false;
    nb::object module = nb::getattr(stmt, "module", nb::none());
    return !module.is_none() && qn::utf8(module) == "__future__";
}

// How many leading statements of `node`'s body must stay first: its
// docstring and, in a module, the `from __future__` imports after it.
size_t head_length(nb::handle node, nb::handle body) {
    const AstClasses &ast = ast_classes();
    bool module = ast_utils::is_a(node, ast.Module);
    bool has_doc = module || ast_utils::is_a(node, ast.FunctionDef) || ast_utils::is_a(node, ast.AsyncFunctionDef) ||
                   ast_utils::is_a(node, ast.ClassDef);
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
        long l = target_line(t);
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
    for (nb::handle bp : found) {
        long line = nb::cast<long>(bp.attr("line"));
        if (line < 0) continue;
        nb::object file = canonical(bp.attr("file"));
        nb::object func = nb::getattr(bp, "func_name", nb::none());
        std::string name = func.is_none() ? "" : qn::str_utf8(func);
        if (!name.empty() && name != "None") {
            logger().info("Adding fast function " + qn::str_utf8(sanitizing::name_of(func)) + " at " +
                          qn::str_utf8(sanitizing::path_of(file)) + ":" + std::to_string(line));
            if (PyList_Append(fast_functions.ptr(), nb::object(g_function_class(nb::int_(line), file, func)).ptr()) < 0) throw nb::python_error();
            fast_functions = by_line(fast_functions);
        } else {
            logger().info("Adding fast file " + qn::str_utf8(sanitizing::path_of(file)) + " at " + std::to_string(line));
            if (PyList_Append(files.ptr(), nb::object(g_file_class(nb::int_(line), file)).ptr()) < 0) throw nb::python_error();
            files = by_line(files);
        }
    }
    nb::set paths;
    for (nb::handle t : fast_functions) paths.add(target(t).file);
    for (nb::handle t : files) paths.add(target(t).file);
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
    utils::thread::runtime_thread_start(sender); // a RuntimeThread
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
        ide::main_module::send_event(ide, event);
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
        (frame.is_none() || !qn::compat::frame_trace(frame).is_none()))
        return;
    if (!tracer.is_none()) utils::tracing::set_original_tracing(tracer);
    // A frame the debugger already traces keeps its own frame tracer (and
    // with it the debugger's state of that frame, such as the line it last
    // stopped on); only an untraced one gets the thread's.
    if (!frame.is_none() && (!tracer.is_none() || current_ident() == core_thread) &&
        qn::compat::frame_trace(frame).is_none())
        qn::compat::set_frame_trace(frame, tracer);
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
        if (target(t).file.equal(key)) mine.append(t);
    if (nb::len(mine) == 0) return nb::none();
    long from_line = smallest_line(mine);
    insert_trace_switch(target_module, from_line, false);
    queue_event(*this, file, from_line, nb::cast<long>(ast_utils::last_line_of(target_module)));
    return nb::borrow(target_module);
}

nb::object FastDebug::instrument_function(nb::handle function, nb::handle file) {
    nb::object key = canonical(file);
    long first = lineno_of(function), last = nb::cast<long>(ast_utils::last_line_of(function));
    nb::object name = node_field(function, qn::name<"name">());
    nb::list mine;
    for (nb::handle t : fast_functions) {
        FastTargetKernel &k = target(t);
        if (!k.file.equal(key) || !k.name.equal(name)) continue;
        long line = nb::cast<long>(k.line);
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
    nb::object body = qn::ast_tree::field_or_empty(node, qn::name<"body">());
    if (!body.is_valid() || !PyList_Check(body.ptr())) return nb::borrow(node);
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
    qn::ast_tree::set_field(node, qn::name<"body">(), out);
    return nb::borrow(node);
}

} // namespace

nb::object FastDebug::insert_trace_switch(nb::handle node, long from_line, bool switched_on) {
    return switch_body(node, from_line, switched_on, false);
}

} // namespace quillon::tarvine::fast_debug
