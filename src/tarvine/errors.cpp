#include "tarvine/errors.hpp"

#include "module_names.hpp"
#include "qn/pylib.hpp"
#include "qn/compat.hpp"
#include "qn/module.hpp"
#include "qn/process.hpp"
#include "qn/ownership.hpp"
#include "qn/values.hpp"
#include "seams.hpp"
#include "tarvine/consts.hpp"
#include "tarvine/log_manager.hpp"
#include "tarvine/runtime_config.hpp"
#include "tarvine/utils/common.hpp"
#include "tarvine/utils/console.hpp"
#include "tarvine/utils/frame.hpp"
#include "tarvine/utils/tb.hpp"

#include <unordered_map>
#include <unordered_set>
#include <vector>

namespace quillon::tarvine::errors {

namespace rc = quillon::tarvine::runtime_config;

namespace {

constexpr const char *kModule = modules::tarvine_errors;

Types g_types; // set once at import, kept for the process

// ---- guard scopes

struct Scope {
    const void *frame;             // the Python frame the guard was entered from (identity only)
    unsigned long long serial;
    nb::object reported;           // the exception passed on to this guard as shown to the user
};

struct GuardState {
    std::unordered_map<const void *, std::vector<Scope>> threads; // by thread state (identity only)
    unsigned long long serial = 0;
};

qn::ModuleState<GuardState> g_guards(kModule);

std::vector<Scope> *scopes_of_thread(GuardState &state, bool make) {
    const void *thread = qn::compat::current_thread_id();
    auto it = state.threads.find(thread);
    if (it != state.threads.end()) return &it->second;
    if (!make) return nullptr;
    return &state.threads[thread];
}

void ensure_loaded() {
    if (!g_types.user.is_valid()) quillon::seams::own_module(kModule);
}

const log_manager::ModuleLogger &logger() { return log_manager::module_logger(kModule); }

// The utilities keep their state in their modules: load one before its C++ runs.
void need(const char *module) { qn::ensure_imported(module); }

using qn::is_instance;

bool debug_on() {
    if (rc::debug()) return true;
    return qn::truthy(seams::env().attr("debug"));
}

[[noreturn]] void raise_value(nb::handle exc) {
    PyErr_SetObject(reinterpret_cast<PyObject *>(Py_TYPE(exc.ptr())), exc.ptr());
    throw nb::python_error();
}

void exit_process(int code) {
    need(modules::tarvine_utils_common);
    utils::common::exit_process(nb::int_(code));
}

void show(const char *message_name) {
    logger().user_msg(consts::user_text(message_name), {}, /*print_message=*/true);
}

// The report of handle_reloader_error for an exception not reported yet;
// returns when not fatal.
void report_reloader_error(bool fatal) {
    if (debug_on()) {
        PyObject *err = PySys_GetObject("__stderr__"); // borrowed
        if (!err || err == Py_None) err = PySys_GetObject("stderr");
        // What print_exc(file=err) prints, nothing without a stream.
        if (err && err != Py_None) qn::io::write(err, qn::traceback::format_exc());
    }
    if (fatal) {
        logger().critical("Critical reloader Error", {.exc_info = true});
        show("fatal_exit");
        exit_process(1);
        return;
    }
    logger().error("Reloader Error", {.exc_info = true});
    show("reloader_error");
}

// ---------------------------------------------------------------------------
// User tracebacks

// `line`: the line the traceback names for the frame. Code the templates
// run sits 10000 lines or more past the user's (a restarted frame's call of
// its new code); a held frame the user let go ends past its code too, but
// its entry names the line the exception left.
bool drop_frame(nb::handle frame, long line, long handler_offset) {
    PyFrameObject *f = qn::compat::as_frame(frame);
    if (utils::frame::is_runtime_frame(f)) return true;
    if (line >= handler_offset) return true;
    if (utils::frame::is_pydev_frame(f)) return true;
    return utils::frame::is_bootstrap_code(f);
}

// Narrows one node of a TracebackException (and its chain) to the user's
// frames. The real traceback gives the frames; the node's stack gives the
// formatted entries, one per traceback entry, in the same order.
void filter_node(nb::handle te, nb::handle exc, long handler_offset, nb::handle from_list,
                 std::unordered_set<PyObject *> &seen) {
    if (te.is_none() || exc.is_none() || !seen.insert(te.ptr()).second) return;
    nb::object stack = te.attr("stack");
    size_t n = nb::len(stack);
    std::vector<nb::object> kept;
    std::unordered_map<PyObject *, size_t> position;
    nb::object tb = nb::getattr(exc, "__traceback__", nb::none());
    for (size_t i = 0; !tb.is_none() && i < n; ++i, tb = tb.attr("tb_next")) {
        nb::object frame = tb.attr("tb_frame");
        nb::object at = tb.attr("tb_lineno");
        if (drop_frame(frame, PyLong_Check(at.ptr()) ? PyLong_AsLong(at.ptr()) : -1, handler_offset)) continue;
        nb::object entry = stack[i];
        auto it = position.find(frame.ptr());
        if (it != position.end()) {
            kept[it->second] = entry; // first position, last line
        } else {
            position.emplace(frame.ptr(), kept.size());
            kept.push_back(entry);
        }
    }
    nb::list entries;
    for (auto &e : kept) entries.append(e);
    te.attr("stack") = from_list(entries);

    filter_node(nb::getattr(te, "__cause__", nb::none()), nb::getattr(exc, "__cause__", nb::none()),
                handler_offset, from_list, seen);
    filter_node(nb::getattr(te, "__context__", nb::none()), nb::getattr(exc, "__context__", nb::none()),
                handler_offset, from_list, seen);
    nb::object groups = nb::getattr(te, "exceptions", nb::none());
    nb::object members = nb::getattr(exc, "exceptions", nb::none());
    if (!groups.is_none() && !members.is_none()) {
        size_t count = std::min(nb::len(groups), nb::len(members));
        for (size_t i = 0; i < count; ++i) filter_node(groups[i], members[i], handler_offset, from_list, seen);
    }
}

} // namespace

void init_state(nb::handle module) { g_guards.install(module, std::make_unique<GuardState>()); }

void set_types(const Types &types) {
    for (nb::handle t : {types.reloader, types.message, types.wrapped, types.user, types.user_message})
        t.inc_ref(); // kept for the process
    g_types = types;
}

nb::handle reloader_error() { ensure_loaded(); return g_types.reloader; }
nb::handle message_error() { ensure_loaded(); return g_types.message; }
nb::handle wrapped_error() { ensure_loaded(); return g_types.wrapped; }
nb::handle user_error() { ensure_loaded(); return g_types.user; }
nb::handle user_message_error() { ensure_loaded(); return g_types.user_message; }

void raise_message_error(nb::handle error_text) {
    raise_value(nb::borrow(message_error())(nb::arg("error_text") = error_text));
}

void raise_user_message_error(nb::handle user_msg) {
    raise_value(nb::borrow(user_message_error())(nb::arg("user_msg") = user_msg));
}

bool is_user_error(nb::handle exc) { return is_instance(exc, user_error()); }

ScopeToken enter_scope() {
    GuardState &state = g_guards.get();
    std::vector<Scope> &scopes = *scopes_of_thread(state, true);
    ScopeToken token{scopes.size(), ++state.serial};
    scopes.push_back(Scope{qn::compat::current_frame_id(), token.serial, nb::object()});
    return token;
}

void leave_scope(const ScopeToken &token, PyObject *passing) noexcept {
    if (!g_guards.ready()) return;
    GuardState &state = g_guards.get();
    std::vector<Scope> *scopes = scopes_of_thread(state, false);
    // A scope left already, or never entered here (a face used unpaired).
    if (!scopes || token.depth >= scopes->size() || (*scopes)[token.depth].serial != token.serial) return;
    Scope &own = (*scopes)[token.depth];
    nb::object handed;
    if (passing && own.reported.is(nb::handle(passing)) && token.depth > 0 &&
        (*scopes)[token.depth - 1].frame == own.frame)
        handed = own.reported;
    std::vector<Scope> left(std::make_move_iterator(scopes->begin() + static_cast<std::ptrdiff_t>(token.depth)),
                            std::make_move_iterator(scopes->end()));
    scopes->resize(token.depth);
    if (handed.is_valid()) scopes->back().reported = std::move(handed);
    if (scopes->empty()) state.threads.erase(qn::compat::current_thread_id());
    // `left` goes here, after the table is consistent: dropping a reference
    // may run the program's code.
}

void note_reported(nb::handle exc) {
    std::vector<Scope> *scopes = scopes_of_thread(g_guards.get(), false);
    if (scopes && !scopes->empty()) scopes->back().reported = nb::borrow(exc);
}

namespace {

bool reported_here(nb::handle exc) {
    if (!g_guards.ready()) return false;
    std::vector<Scope> *scopes = scopes_of_thread(g_guards.get(), false);
    return scopes && !scopes->empty() && scopes->back().reported.is(exc);
}

} // namespace

bool already_reported(nb::handle exc) {
    return is_user_error(exc) || reported_here(exc) || nb::hasattr(exc, USER_ERROR_MARK);
}

void print_user_traceback(nb::handle exception) {
    nb::module_ traceback = qn::import("traceback");
    need(modules::tarvine_utils_frame);
    long offset = nb::cast<long>(seams::consts_value("HANDLER_LINE_OFFSET"));
    nb::object te = traceback.attr("TracebackException")(
        nb::handle(reinterpret_cast<PyObject *>(Py_TYPE(exception.ptr()))), exception,
        nb::getattr(exception, "__traceback__", nb::none()));
    std::unordered_set<PyObject *> seen;
    filter_node(te, exception, offset, traceback.attr("StackSummary").attr("from_list"), seen);
    nb::object text = qn::checked_new(PyUnicode_Join(nb::str("").ptr(), nb::object(te.attr("format")()).ptr()));
    const char *heading = "Traceback (most recent call last):";
    int has_heading = PyUnicode_Contains(text.ptr(), nb::str(heading).ptr());
    if (has_heading < 0) throw nb::python_error();
    if (!has_heading) text = nb::str(heading) + nb::str("\n") + nb::str(text);
    // The message line ends the text: its own last line feed would leave the
    // colour's reset alone on a line of its own.
    Py_ssize_t n = PyUnicode_GET_LENGTH(text.ptr());
    if (n && PyUnicode_READ_CHAR(text.ptr(), n - 1) == '\n') text = qn::checked_new(PyUnicode_Substring(text.ptr(), 0, n - 1));
    need(modules::tarvine_utils_console);
    utils::console::print_message(text);
}

void handle_reloader_error(nb::handle exc, bool fatal) {
    if (already_reported(exc)) {
        // A bare re-raise of what is being handled.
        nb::object handled = qn::handled_exception();
        qn::rethrow(handled.is_none() ? nb::borrow(exc) : handled);
    }
    // Reported with `exc` as the exception being handled, also when the
    // caller is outside an except block.
    qn::HandlingScope scope(exc);
    report_reloader_error(fatal);
}

void user_error_post_init(nb::handle self) {
    nb::object exception = self.attr("exception");
    nb::object line = nb::int_(-1);
    if (PyObject_IsInstance(exception.ptr(), PyExc_SyntaxError) == 1) {
        nb::object lineno = nb::getattr(exception, "lineno", nb::none());
        line = qn::truthy(lineno) ? lineno : nb::int_(-1);
    } else if (!self.attr("tb").is_none()) {
        need(modules::tarvine_utils_tb);
        nb::object tb = utils::tb::tb_for_file(self.attr("tb"), self.attr("path"));
        self.attr("tb") = tb;
        if (!tb.is_none()) line = tb.attr("tb_lineno");
    }
    self.attr("line") = line;
    nb::object type_name = qn::checked_new(PyType_GetName(Py_TYPE(exception.ptr())));
    self.attr("user_msg") = nb::str(type_name) + nb::str(": ") + nb::str(exception);
}

bool defensive_exit(nb::handle exc, bool log_error) {
    if (!is_instance(exc, PyExc_Exception)) return false;
    if (rc::debug()) return false;
    if (rc::test_mode()) return false;
    if (log_error) logger().error("Error in defensive code", {.exc_info = true});
    return true;
}

bool error_exit(nb::handle exc, bool critical, nb::handle on_error) {
    if (!is_instance(exc, PyExc_Exception)) return false;
    if (on_error.is_valid() && qn::truthy(on_error)) nb::borrow(on_error)(1);
    if (already_reported(exc)) return false;
    report_reloader_error(critical);
    return true;
}

namespace {

bool is_debugger_hook(PyObject *hook) {
    nb::object module = nb::getattr(nb::handle(hook), "__module__", nb::none());
    if (!PyUnicode_Check(module.ptr())) return false;
    std::string_view name = PyUnicode_AsUTF8(module.ptr()) ? PyUnicode_AsUTF8(module.ptr()) : "";
    return name.rfind("_pydevd_bundle.", 0) == 0 || name.rfind("_pydev_bundle.", 0) == 0 || name == "pydevd";
}

} // namespace

bool user_code_exit(nb::handle exc, nb::handle path, bool wrap_error) {
    // The program asked to end: the interpreter ends it as python3 does.
    if (is_instance(exc, PyExc_SystemExit)) return false;
    if (is_user_error(exc)) return false;
    if (is_instance(exc, reloader_error())) return false;
    if (!wrap_error) {
        note_reported(exc);
        return false;
    }
    nb::object error = nb::borrow(user_error())(nb::arg("exception") = exc, nb::arg("path") = path,
                                                nb::arg("tb") = nb::getattr(exc, "__traceback__", nb::none()));
    logger().info("User Error");
    // A hook the program installed (rich, sentry) receives its own error.
    // The debugger's fallback hook only hands it on to the default one,
    // which would show the runtime's frames of a restarted call.
    PyObject *hook = PySys_GetObject("excepthook");             // borrowed
    PyObject *default_hook = PySys_GetObject("__excepthook__"); // borrowed
    if (hook && hook != Py_None && hook != default_hook && !is_debugger_hook(hook))
        nb::borrow(hook)(nb::handle(reinterpret_cast<PyObject *>(Py_TYPE(exc.ptr()))), exc,
                         nb::getattr(exc, "__traceback__", nb::none()));
    else
        print_user_traceback(exc);
    raise_value(error);
}

bool config_exit(nb::handle exc, bool critical) {
    nb::object path = seams::consts_value("user_config_path");
    nb::object reported = nb::borrow(exc);
    try {
        if (user_code_exit(exc, path, true)) return true;
    } catch (nb::python_error &e) {
        nb::object raised = qn::take_exception(e);
        if (!is_user_error(raised)) qn::rethrow(raised);
        reported = raised;
    }
    if (!is_user_error(reported)) return false;
    show("config_error");
    if (critical) exit_process(1);
    return true;
}

} // namespace quillon::tarvine::errors
