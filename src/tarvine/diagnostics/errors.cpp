/*
 * Decides what becomes of an exception that leaves guarded code: swallowed, reported as the
 * runtime's own failure, turned into a UserError, or, for SystemExit in user code, the end of the
 * process. Four small context managers keep their options and pass the exception to
 * defensive_exit, error_exit, user_code_exit or config_exit, where a result of true swallows it
 * and false lets it go on. The exception classes are built once in the module init and kept in
 * g_types, so the accessors import the module before reading them. Reports read the exception
 * being handled from the interpreter, so one must be current when they run.
 */
#include "tarvine/diagnostics/errors.hpp"

#include "qn/compat.hpp"
#include "qn/module.hpp"
#include "qn/pyattr.hpp"
#include "qn/pyclass.hpp"
#include "tarvine/diagnostics/log_manager.hpp"

#include <unordered_map>
#include <unordered_set>
#include <vector>

namespace quillon::diagnostics::errors {

namespace {
nb::object tb_for_file(nb::handle tb, nb::handle path);

constexpr const char *kModule = "quillon.tarvine.errors";

// Plain pointers, so no destructor touches a Python object when the program's statics are torn
// down.
struct Types {
    PyObject *reloader = nullptr, *message = nullptr, *wrapped = nullptr, *user = nullptr,
             *user_message = nullptr;
};
Types g_types; // set once at import, never released

// Importing the module runs the init below, which sets all five pointers together, so testing one
// of them is enough.
void ensure_loaded() {
    if (!g_types.user) qn::import(kModule);
}

const log_manager::ModuleLogger &logger() { return log_manager::module_logger(kModule); }

// The check can run Python code and fail with -1; that error is thrown on instead of being taken
// for a yes or a no.
bool isinstance(nb::handle obj, PyObject *type) {
    int r = PyObject_IsInstance(obj.ptr(), type);
    if (r < 0) throw nb::python_error();
    return r == 1;
}

// A text of the message catalogue; the built-at-run-time ones are read with as_str().
nb::object message(const char *name) {
    nb::object text = qn::attr_at_use("quillon.tarvine.consts", "user_msg").attr(name);
    if (nb::hasattr(text, "as_str")) return text.attr("as_str")();
    return text;
}

// Either switch is enough; the environment object is asked only when the settings say no.
bool debug_on() {
    if (settings::debug()) return true;
    return nb::bool_(qn::attr_at_use("quillon.lib.environ", "env").attr("debug")).operator bool();
}

// Raises this very instance under its own type, so attributes and traceback already on it are
// kept. python_error picks up the error indicator, which must therefore be set first.
[[noreturn]] void raise_value(nb::handle exc) {
    PyErr_SetObject(reinterpret_cast<PyObject *>(Py_TYPE(exc.ptr())), exc.ptr());
    throw nb::python_error();
}

void exit_process(int code) {
    qn::call_at_use("quillon.tarvine.utils.common", "exit_process", code);
}

// The decision of handle_reloader_error for an exception that is not
// already reported; returns when not fatal.
void report_reloader_error(bool fatal) {
    // print_exc takes no exception here and prints the one being handled. sys.__stderr__ comes
    // first because sys.stderr may be redirected, but it can be None in a process without a
    // console.
    if (debug_on()) {
        nb::object stream = qn::attr_at_use("sys", "__stderr__");
        if (stream.is_none()) stream = qn::attr_at_use("sys", "stderr");
        qn::call_at_use("traceback", "print_exc", nb::arg("file") = stream);
    }
    // Logging and the user's message come before the exit, since nothing after it can be counted
    // on to run. The return covers an exit_process that comes back.
    if (fatal) {
        logger().critical(nb::str("Critical reloader Error"), {.exc_info = true});
        logger().user_msg(message("fatal_exit"), {}, true);
        exit_process(1);
        return;
    }
    logger().error(nb::str("Reloader Error"), {.exc_info = true});
    logger().user_msg(message("reloader_error"), {}, true);
}

// SystemExit's code as the process status, as the interpreter maps it.
int exit_status(nb::handle exc) {
    // SystemExit() gives 0 and SystemExit(3) gives 3, while SystemExit("no config") writes that
    // text to stderr and gives 1. An integer too large for a long gives 1 as well.
    nb::object code = nb::getattr(exc, "code", nb::none());
    if (code.is_none()) return 0;
    if (PyLong_Check(code.ptr())) {
        int overflow = 0;
        long v = PyLong_AsLongAndOverflow(code.ptr(), &overflow);
        return overflow ? 1 : static_cast<int>(v);
    }
    // A failed write is dropped: the process is ending and the status is 1 either way.
    try {
        nb::object stream = qn::attr_at_use("sys", "stderr");
        if (!stream.is_none()) stream.attr("write")(nb::str(code) + nb::str("\n"));
    } catch (nb::python_error &) {
    }
    return 1;
}

// User code asked the process to end: it ends now, with nothing it printed lost.
[[noreturn]] void end_process_now(nb::handle exc) {
    // Worked out first because it may write the exit text to stderr, which the flushes below must
    // still push out. os._exit skips the interpreter's shutdown, so no buffer is flushed unless it
    // is done here.
    int status = exit_status(exc);
    try {
        log_manager::instance().flush();
    } catch (nb::python_error &) {
    }
    nb::module_ sys = qn::import("sys");
    // Both the current and the original streams are flushed, as a replaced sys.stdout can leave
    // text in the old one. Each has its own try, so one broken stream does not cost the others
    // their output.
    for (const char *name : {"stdout", "stderr", "__stdout__", "__stderr__"}) {
        try {
            nb::object s = nb::getattr(sys, name, nb::none());
            if (!s.is_none()) s.attr("flush")();
        } catch (nb::python_error &) {
        }
    }
    qn::call_at_use("os", "_exit", status);
    // Only reached when os._exit has been replaced (tests).
    raise_value(exc);
}

// tb_for_file of the utilities, looked up now.
nb::object tb_for_file(nb::handle tb, nb::handle path) {
    return qn::call_at_use("quillon.tarvine.utils.tb", "tb_for_file", tb, path);
}

// ---------------------------------------------------------------------------
// User tracebacks

struct FrameRules {
    // The three predicates are Python callables looked up once per printed traceback and then
    // called for its frames.
    nb::object is_runtime, is_pydev, is_bootstrap;
    long handler_offset;
    bool drop(nb::handle frame) const {
        if (nb::bool_(is_runtime(frame)).operator bool()) return true;
        if (qn::compat::frame_lineno(frame) >= handler_offset) return true;
        if (nb::bool_(is_pydev(frame)).operator bool()) return true;
        if (nb::bool_(is_bootstrap(frame)).operator bool()) return true;
        return false;
    }
};

// Narrows one node of a TracebackException (and its chain) to the user's
// frames. The real traceback gives the frames; the node's stack gives the
// formatted entries, one per traceback entry, in the same order.
void filter_node(nb::handle te, nb::handle exc, const FrameRules &rules, nb::handle from_list,
                 std::unordered_set<PyObject *> &seen) {
    // Causes and contexts can share nodes or form a loop, so a node already in seen is left alone;
    // this also ends the recursion.
    if (te.is_none() || exc.is_none() || !seen.insert(te.ptr()).second) return;
    nb::object stack = te.attr("stack");
    size_t n = nb::len(stack);
    std::vector<nb::object> kept;
    std::unordered_map<PyObject *, size_t> position;
    nb::object tb = nb::getattr(exc, "__traceback__", nb::none());
    // The index and the traceback move together even when a frame is dropped, which keeps stack[i]
    // matched to its frame. The walk stops at the shorter of the two.
    for (size_t i = 0; !tb.is_none() && i < n; ++i, tb = tb.attr("tb_next")) {
        nb::object frame = tb.attr("tb_frame");
        if (rules.drop(frame)) continue;
        nb::object entry = stack[i];
        // A frame can occur twice, for instance after a re-raise within it. For frames A, B, A
        // with entries 0, 1, 2 the result is entry 2, then entry 1: A keeps its first place but
        // shows its latest line.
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
    // Rebuilt through StackSummary.from_list, because format() needs a StackSummary and not a
    // plain list.
    te.attr("stack") = from_list(entries);

    // The formatted chain and the real one are followed side by side; where either has no next
    // link, the None test at the top ends that branch.
    filter_node(nb::getattr(te, "__cause__", nb::none()), nb::getattr(exc, "__cause__", nb::none()), rules,
                from_list, seen);
    filter_node(nb::getattr(te, "__context__", nb::none()), nb::getattr(exc, "__context__", nb::none()), rules,
                from_list, seen);
    // Exception groups carry their members here. Both sides must have them, since an ordinary
    // exception class may have an unrelated attribute of that name.
    nb::object groups = nb::getattr(te, "exceptions", nb::none());
    nb::object members = nb::getattr(exc, "exceptions", nb::none());
    if (!groups.is_none() && !members.is_none()) {
        size_t count = std::min(nb::len(groups), nb::len(members));
        for (size_t i = 0; i < count; ++i) filter_node(groups[i], members[i], rules, from_list, seen);
    }
}

// ---------------------------------------------------------------------------
// Guards as context managers

struct DefensiveGuard {
    // Affects the log entry alone; whether the exception is swallowed does not depend on it.
    bool log_error;
    void enter() {}
    bool exit(nb::handle, nb::handle value, nb::handle) {
        return !value.is_none() && defensive_exit(value, log_error);
    }
};

// On a clean exit the value is None, so error_exit is not reached and on_error is not called.
struct ErrorGuard {
    bool critical;
    nb::object on_error;
    void enter() {}
    bool exit(nb::handle, nb::handle value, nb::handle) {
        return !value.is_none() && error_exit(value, critical, on_error);
    }
};

// Swallows nothing: user_code_exit either returns false, and the exception goes on, or throws a
// UserError in its place.
struct UserCodeGuard {
    nb::object path;
    bool wrap_error;
    void enter() {}
    bool exit(nb::handle, nb::handle value, nb::handle) {
        return !value.is_none() && user_code_exit(value, path, wrap_error);
    }
};

// Holds no path, because config_exit looks up the user's config path when an error arrives.
struct ConfigGuard {
    bool critical;
    void enter() {}
    bool exit(nb::handle, nb::handle value, nb::handle) {
        return !value.is_none() && config_exit(value, critical);
    }
};

// The exception instance of an __exit__ call. C++ callers that fetched an
// error may hand over the raw value (a message text, or None) with its type.
nb::object exit_value(nb::handle type, nb::handle value) {
    // A clean exit passes None for both. A type ValueError with the value "bad" becomes
    // ValueError("bad"), a class with no value is called without arguments, and a ready instance
    // is used as it is.
    if (value.is_none() && type.is_none()) return nb::none();
    if (!value.is_none() && PyExceptionInstance_Check(value.ptr())) return nb::borrow(value);
    if (!PyExceptionClass_Check(type.ptr())) return nb::borrow(value);
    return value.is_none() ? nb::borrow(type)() : nb::borrow(type)(value);
}

template <typename G>
void bind_guard(nb::module_ &m, const char *name, nb::class_<G> &cls) {
    // __enter__ gives None, so "with guard as x" binds nothing useful. The bool from exit becomes
    // the result of __exit__, where true tells Python to swallow the exception.
    cls.def("__enter__", [](G &g) { g.enter(); })
        .def("__exit__", [](G &g, nb::handle type, nb::handle value, nb::handle tb) {
            nb::object exc = exit_value(type, value);
            return g.exit(type, exc, tb);
        }, nb::arg("type").none(), nb::arg("value").none(), nb::arg("traceback").none());
}

} // namespace

// These handles are borrowed from g_types, which keeps its references for the life of the process.
nb::handle reloader_error() { ensure_loaded(); return g_types.reloader; }
nb::handle message_error() { ensure_loaded(); return g_types.message; }
nb::handle wrapped_error() { ensure_loaded(); return g_types.wrapped; }
nb::handle user_error() { ensure_loaded(); return g_types.user; }
nb::handle user_message_error() { ensure_loaded(); return g_types.user_message; }

// UserMessageError does not count: it derives from Exception and is no relative of UserError.
bool is_user_error(nb::handle exc) { return isinstance(exc, user_error().ptr()); }

// True for a UserError and for an exception that user_code_exit marked instead of wrapping. Only
// the presence of the mark matters, not its value.
bool already_reported(nb::handle exc) { return is_user_error(exc) || nb::hasattr(exc, USER_ERROR_MARK); }

// Formats a TracebackException after filter_node has cut its stacks down, so the exception's real
// traceback stays unchanged.
void print_user_traceback(nb::handle exception) {
    nb::module_ traceback = qn::import("traceback");
    nb::object frame_module = qn::module_at_use("quillon.tarvine.utils.frame");
    FrameRules rules{frame_module.attr("is_runtime_frame"), frame_module.attr("is_pydev_code_frame"),
                     frame_module.attr("is_bootstrap_code"),
                     nb::cast<long>(qn::attr_at_use("quillon.tarvine.consts", "HANDLER_LINE_OFFSET"))};
    nb::object te = traceback.attr("TracebackException")(
        nb::handle(reinterpret_cast<PyObject *>(Py_TYPE(exception.ptr()))), exception,
        nb::getattr(exception, "__traceback__", nb::none()));
    std::unordered_set<PyObject *> seen;
    filter_node(te, exception, rules, traceback.attr("StackSummary").attr("from_list"), seen);
    nb::object text = nb::str("").attr("join")(te.attr("format")());
    // The heading can be missing when filtering leaves no frames. The whole text is searched, so a
    // heading from a chained exception is enough.
    const char *heading = "Traceback (most recent call last):";
    if (!nb::bool_(text.attr("__contains__")(heading)).operator bool())
        text = nb::str(heading) + nb::str("\n") + nb::str(text);
    qn::call_at_use("quillon.tarvine.utils.console", "print_message", text);
}

// Exceptions outside Exception, such as KeyboardInterrupt and UserError, pass through. So does
// everything in debug or test mode, where hidden failures should show.
bool defensive_exit(nb::handle exc, bool log_error) {
    if (!isinstance(exc, PyExc_Exception)) return false;
    if (settings::debug()) return false;
    if (settings::test_mode()) return false;
    if (log_error) logger().error(nb::str("Error in defensive code"), {.exc_info = true});
    return true;
}

bool error_exit(nb::handle exc, bool critical, nb::handle on_error) {
    // UserError derives from BaseException, so it leaves here, before on_error is called.
    if (!isinstance(exc, PyExc_Exception)) return false;
    // Comes before the next test, so the callback also runs for an exception that carries the mark
    // and will be passed on.
    if (on_error.is_valid() && nb::bool_(on_error).operator bool()) nb::borrow(on_error)(1);
    if (already_reported(exc)) return false;
    // When critical, this asks the process to exit; true is returned only if that call comes back.
    report_reloader_error(critical);
    return true;
}

bool user_code_exit(nb::handle exc, nb::handle path, bool wrap_error) {
    // The order matters: SystemExit would otherwise be wrapped below like any other exception,
    // KeyboardInterrupt included.
    if (isinstance(exc, PyExc_SystemExit)) end_process_now(exc);
    // Passed on untouched, so nested guards wrap and print an error once, at the innermost one.
    // The next test does the same for ReloaderError and its subclass MessageError.
    if (is_user_error(exc)) return false;
    if (isinstance(exc, reloader_error().ptr())) return false;
    // The original exception goes on with a mark, by which error_exit and handle_reloader_error
    // know to leave it alone.
    if (!wrap_error) {
        nb::setattr(exc, USER_ERROR_MARK, nb::handle(Py_True));
        return false;
    }
    nb::object error = nb::borrow(user_error())(nb::arg("exception") = exc, nb::arg("path") = path,
                                                nb::arg("tb") = nb::getattr(exc, "__traceback__", nb::none()));
    logger().info(nb::str("User Error"));
    // Printed before the raise, as raise_value does not return. What is printed is the original
    // exception; what travels on is the UserError.
    print_user_traceback(exc);
    raise_value(error);
}

bool config_exit(nb::handle exc, bool critical) {
    nb::object path = qn::attr_at_use("quillon.tarvine.consts", "user_config_path");
    nb::object reported = nb::borrow(exc);
    try {
        // Wrapping ends in a throw, so the usual path for a config error is the catch below. A
        // normal return means the exception was already a UserError or is a ReloaderError.
        if (user_code_exit(exc, path, true)) return true;
    } catch (nb::python_error &e) {
        nb::object raised = qn::take_exception(e);
        // Something else went wrong while the error was being wrapped or printed; that failure
        // goes on as it is.
        if (!is_user_error(raised)) qn::rethrow(raised);
        reported = raised;
    }
    // A ReloaderError leaves here unswallowed; a UserError, new or passed in, gets the config
    // message and is swallowed.
    if (!is_user_error(reported)) return false;
    logger().user_msg(message("config_error"), {}, true);
    if (critical) exit_process(1);
    return true;
}

} // namespace quillon::diagnostics::errors

// Builds the exception classes first, then publishes them in g_types, then binds the functions and
// guards that rely on them.
QUILLON_MODULE_INIT(tarvine, errors) {
    using namespace quillon::diagnostics::errors;
    namespace lm = quillon::diagnostics::log_manager;
    qn::mark_runtime(m);
    const char *mod = "quillon.tarvine.errors";
    qn::set_all(m, {"MessageError", "UserMessageError", "error_guard", "UserError", "user_code_guard",
                    "defensive_guard"});
    m.attr("logger") = lm::create(mod);
    m.attr("USER_ERROR_MARK") = USER_ERROR_MARK;

    nb::module_ builtins = qn::import("builtins");
    nb::object dataclass = qn::import("dataclasses").attr("dataclass");
    nb::object field = qn::import("dataclasses").attr("field");
    nb::object path_type = qn::import("pathlib").attr("Path");
    nb::object optional_tb = qn::import("typing").attr("Optional")[qn::import("types").attr("TracebackType")];

    nb::object reloader = qn::make_exception(m, "ReloaderError", nb::handle(PyExc_Exception),
                                             "The runtime's own expected failures.");

    // Makes an exception class that is also a dataclass: the annotations, in their order, become
    // the constructor's parameters, and text_field names the one that str() shows. It must match a
    // key of the annotations.
    auto record = [&](const char *name, nb::handle base, nb::dict annotations, const char *text_field,
                      auto &&extra) {
        qn::ClassBuilder b(name, nb::make_tuple(base), mod);
        b.attr("__annotations__", annotations);
        // An escaped error should still say what happened.
        std::string field_name = text_field;
        // The generated constructor does not fill args, and a call by keyword leaves them empty,
        // so the inherited __str__ would give an empty text.
        b.method("__str__", [field_name](nb::handle self) {
            return nb::str(nb::getattr(self, field_name.c_str(), nb::str("")));
        });
        // Must run before the class is built, because dataclass reads field defaults and
        // __post_init__ from the finished class.
        extra(b);
        nb::object cls = dataclass(b.build());
        nb::setattr(m, name, cls);
        return cls;
    };
    auto nothing = [](qn::ClassBuilder &) {};

    nb::dict message_fields;
    message_fields["error_text"] = builtins.attr("str");
    nb::object message = record("MessageError", reloader, message_fields, "error_text", nothing);

    nb::dict wrapped_fields;
    wrapped_fields["exception"] = builtins.attr("BaseException");
    // str() gives the text of the exception inside. The base is Exception and not ReloaderError,
    // so user_code_exit wraps it like a user's error.
    nb::object wrapped = record("WrappedError", nb::handle(PyExc_Exception), wrapped_fields, "exception", nothing);

    nb::dict user_fields;
    user_fields["exception"] = builtins.attr("BaseException");
    user_fields["path"] = path_type;
    user_fields["tb"] = optional_tb;
    user_fields["line"] = builtins.attr("int");
    user_fields["user_msg"] = builtins.attr("str");
    // With BaseException as its base, a UserError is not caught by "except Exception" in code it
    // passes through.
    nb::object user = record("UserError", nb::handle(PyExc_BaseException), user_fields, "user_msg",
                             [&](qn::ClassBuilder &b) {
        // Neither field is a constructor parameter; both are filled in by __post_init__, which the
        // generated constructor calls last.
        b.attr("line", field(nb::arg("init") = false, nb::arg("default") = -1));
        b.attr("user_msg", field(nb::arg("init") = false, nb::arg("default") = ""));
        b.method("__post_init__", [](nb::handle self) {
            nb::object exception = self.attr("exception");
            nb::object line = nb::int_(-1);
            // A file that fails to compile has no frame of its own in the traceback, so the line
            // comes from the exception. A lineno of None or 0 becomes -1, meaning no known line.
            if (PyObject_IsInstance(exception.ptr(), PyExc_SyntaxError) == 1) {
                nb::object lineno = nb::getattr(exception, "lineno", nb::none());
                line = nb::bool_(lineno).operator bool() ? lineno : nb::int_(-1);
            } else if (!self.attr("tb").is_none()) {
                // Replaces the stored traceback with the part found for the path. If there is
                // none, tb becomes None and line stays -1.
                nb::object tb = tb_for_file(self.attr("tb"), self.attr("path"));
                self.attr("tb") = tb;
                if (!tb.is_none()) line = tb.attr("tb_lineno");
            }
            self.attr("line") = line;
            nb::object type_name = nb::handle(reinterpret_cast<PyObject *>(Py_TYPE(exception.ptr()))).attr("__name__");
            // ValueError("bad port") gives "ValueError: bad port".
            self.attr("user_msg") = nb::str(type_name) + nb::str(": ") + nb::str(exception);
        });
    });

    nb::dict user_message_fields;
    user_message_fields["user_msg"] = builtins.attr("str");
    nb::object user_message = record("UserMessageError", nb::handle(PyExc_Exception), user_message_fields,
                                     "user_msg", nothing);

    // release() hands each reference over to g_types without dropping it. This happens only after
    // all five classes exist, so a failed init leaves the pointers null.
    g_types.reloader = reloader.release().ptr();
    g_types.message = message.release().ptr();
    g_types.wrapped = wrapped.release().ptr();
    g_types.user = user.release().ptr();
    g_types.user_message = user_message.release().ptr();

    m.def("print_user_traceback", [](nb::handle e) { print_user_traceback(e); }, nb::arg("exception"));
    m.def("handle_reloader_error", [](nb::handle exc, bool fatal) {
        if (already_reported(exc)) {
            // A bare re-raise of what is being handled.
            nb::object handled = qn::handled_exception();
            // The exception being handled wins over the argument; the argument is used only when
            // nothing is being handled.
            nb::object value = handled.is_none() ? nb::borrow(exc) : handled;
            nb::object tb = nb::getattr(value, "__traceback__", nb::none());
            // PyErr_Restore takes over one reference to each of its arguments, hence the inc_ref
            // calls; it accepts null for a missing traceback.
            PyErr_Restore(nb::handle(reinterpret_cast<PyObject *>(Py_TYPE(value.ptr()))).inc_ref().ptr(),
                          value.inc_ref().ptr(), tb.is_none() ? nullptr : tb.inc_ref().ptr());
            throw nb::python_error();
        }
        // Whatever its kind (an interrupt too), it is reported as the runtime's.
        qn::HandlingScope scope(exc);
        // Is given no exception, as print_exc and exc_info read the one being handled; the scope
        // above is there to supply it when the caller is outside an except block.
        report_reloader_error(fatal);
    }, nb::arg("exc"), nb::arg("fatal") = false);

    nb::class_<DefensiveGuard> defensive(m, "defensive_guard");
    defensive.def(nb::init<bool>(), nb::arg("log_error") = true);
    bind_guard(m, "defensive_guard", defensive);
    nb::class_<ErrorGuard> error(m, "error_guard");
    error.def("__init__", [](ErrorGuard *g, bool critical, nb::handle on_error) {
        // __init__ receives raw memory, so the guard is constructed in place; assigning to its
        // object field would read an uninitialised pointer. borrow takes a reference that lasts as
        // long as the guard.
        new (g) ErrorGuard{critical, nb::borrow(on_error)};
    }, nb::arg("critical") = false, nb::arg("on_error").none() = nb::none());
    bind_guard(m, "error_guard", error);
    nb::class_<UserCodeGuard> user_code(m, "user_code_guard");
    user_code.def("__init__", [](UserCodeGuard *g, nb::handle path, bool wrap_error) {
        new (g) UserCodeGuard{nb::borrow(path), wrap_error};
    }, nb::arg("path").none(), nb::arg("wrap_error") = true);
    bind_guard(m, "user_code_guard", user_code);
    nb::class_<ConfigGuard> config(m, "config_guard");
    // No default here, unlike error_guard: the caller must say whether a bad config ends the
    // process.
    config.def(nb::init<bool>(), nb::arg("critical"));
    bind_guard(m, "config_guard", config);
}
