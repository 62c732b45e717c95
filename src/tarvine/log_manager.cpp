// The log manager and the module loggers: what a record carries, where it
// goes, and the timed flush of the usage buffer.
#include "tarvine/log_manager.hpp"
#include "tarvine/log_manager_shared.hpp"

#include "module_names.hpp"
#include "qn/pylib.hpp"
#include "qn/ownership.hpp"
#include "qn/compat.hpp"
#include "qn/exceptions.hpp"
#include "qn/gil.hpp"
#include "qn/names.hpp"
#include "qn/paths.hpp"
#include "qn/scope.hpp"
#include "qn/threads.hpp"
#include "qn/module.hpp"
#include "qn/values.hpp"
#include "seams.hpp"
#include "tarvine/errors.hpp"
#include "tarvine/sanitizing.hpp"
#include "tarvine/runtime_config.hpp"
#include "tarvine/stdlib/package.hpp"
#include "tarvine/utils/common.hpp"
#include "tarvine/utils/console.hpp"
#include "tarvine/utils/frame.hpp"
#include "tarvine/utils/thread.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <set>
#include <unordered_map>

namespace quillon::tarvine::log_manager {

namespace {
// The module that owns the log manager's process-lifetime objects.
nb::object own_module() { return seams::own_module(modules::tarvine_log_manager); }
} // namespace

namespace rc = quillon::tarvine::runtime_config;

namespace {

// test_type equals the given TestType value ("unit", "integr", "e2e", "cluster").
bool test_type_is(const char *text) {
    nb::object t = rc::test_type();
    if (t.is_none()) return false;
    int r = PyObject_RichCompareBool(t.ptr(), nb::str(text).ptr(), Py_EQ);
    if (r < 0) throw nb::python_error();
    return r == 1;
}

// Without a test mode, or in CLUSTER runs: the buffer and the timed flush exist.
bool reports_usage() { return !rc::test_mode() || test_type_is("cluster"); }

// The utilities keep their state in their modules: load one before its C++ runs.
void need(const char *module) { qn::ensure_imported(module); }

nb::handle std_err() {
    PyObject *err = PySys_GetObject("__stderr__"); // borrowed
    if (!err || err == Py_None) err = PySys_GetObject("stderr");
    return err ? nb::handle(err) : nb::none();
}

// Closed, or detached from its buffer (whose `closed` then raises).
bool stream_gone(nb::handle stream) {
    PyObject *closed = PyObject_GetAttr(stream.ptr(), qn::name<"closed">().ptr()); // new reference
    if (!closed) {
        if (!PyErr_ExceptionMatches(PyExc_ValueError)) throw nb::python_error();
        PyErr_Clear();
        return true;
    }
    int r = PyObject_IsTrue(closed);
    Py_DECREF(closed);
    if (r < 0) throw nb::python_error();
    return r == 1;
}

// Creates `path` if missing, readable and writable by its owner only (what
// os.open with O_CREAT and mode 0600 does, and the same OSError on failure).
void create_private_file(nb::handle path) {
    nb::object fs = qn::fs_path(path);
    nb::object bytes = PyBytes_Check(fs.ptr()) ? fs : qn::checked_new(PyUnicode_EncodeFSDefault(fs.ptr()));
    if (std::strlen(PyBytes_AS_STRING(bytes.ptr())) != static_cast<size_t>(PyBytes_GET_SIZE(bytes.ptr())))
        qn::raise(PyExc_ValueError, "embedded null byte");
    int fd = -1, err = 0;
    {
        nb::gil_scoped_release unlocked;
        do fd = ::open(PyBytes_AS_STRING(bytes.ptr()), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
        while (fd < 0 && errno == EINTR);
        err = errno;
    }
    if (fd < 0) {
        errno = err;
        PyErr_SetFromErrnoWithFilenameObject(PyExc_OSError, path.ptr());
        throw nb::python_error();
    }
    ::close(fd);
}

} // namespace

void report_once(const std::string &key, const std::string &what, bool with_traceback) {
    static std::set<std::string> reported; // GIL held: no lock needed
    if (!reported.insert(key).second) return;
    try {
        nb::handle stream = std_err();
        if (stream.is_none()) return;
        qn::io::write(stream, nb::str(("quillon: " + what + "\n").c_str()));
        if (with_traceback && !qn::handled_exception().is_none()) qn::io::write(stream, qn::traceback::format_exc());
        qn::io::flush(stream);
    } catch (nb::python_error &) {
        // Nowhere left to report to.
    }
}

namespace {

// ---------------------------------------------------------------------------
// Record helpers

// Call stack of `frame` as a markdown table, rows through the sanitizer.
nb::object call_stack_table(nb::handle frame) {
    need(modules::tarvine_utils_frame);
    nb::object frames = utils::frame::iter_frames(frame);
    std::string text = "##### Call stack\n|Name|File|Line|\n|---|---|---|";
    for (nb::handle f : frames) {
        nb::object code = qn::compat::frame_code(f);
        nb::str fname = nb::str(sanitizing::name_of(nb::handle(qn::compat::code_name(code))));
        nb::str file = nb::str(sanitizing::path_of(nb::handle(qn::compat::code_filename(code))));
        text += "\n|";
        text += fname.c_str();
        text += "|";
        text += file.c_str();
        text += "|" + std::to_string(qn::compat::frame_lineno(f)) + "|";
    }
    std::string escaped;
    escaped.reserve(text.size() + 16);
    for (char c : text) {
        if (c == '_') escaped += '\\';
        escaped += c;
    }
    return nb::str(escaped.c_str(), escaped.size());
}

nb::object exception_text() {
    nb::object text = qn::checked_new(PyUnicode_Replace(qn::traceback::format_exc().ptr(), nb::str("\"").ptr(),
                                                        nb::str("'").ptr(), -1));
    return sanitizing::text_of(text);
}

// A runtime thread with `target`: a daemon named "quillon-<name>" whose
// target runs under the error guard.
nb::object runtime_thread(nb::object target, const char *name) {
    need(modules::tarvine_utils_thread);
    return nb::borrow(utils::thread::runtime_thread_class())(nb::arg("target") = target, nb::arg("name") = name);
}

PyObject *g_manager = nullptr; // the module's log_manager, kept for the process

} // namespace

// ---------------------------------------------------------------------------
// LogManager

LogManager::LogManager() {
    buffer_handler = stream_handler = flush_thread_ = file_handler = nb::none();
    level = DEBUG;
    nb::object logging = stdlib::logging();
    srcfile_ = nb::getattr(logging, qn::name<"_srcfile">(), nb::none());
    py_logger = nb::borrow(g_classes.runtime_logger)();
    py_logger.attr(qn::name<"propagate">()) = false;
    logging.attr(qn::name<"addLevelName">())(MSG, "MSG");
    if (reports_usage()) {
        buffer_handler = nb::borrow(g_classes.buffering)();
        py_logger.attr(qn::name<"addHandler">())(buffer_handler);
    }
    stream_handler = logging.attr(qn::name<"StreamHandler">())();
    stream_handler.attr(qn::name<"setFormatter">())(nb::borrow(g_classes.console_formatter)());
    py_logger.attr(qn::name<"addHandler">())(stream_handler);
    logging.attr(qn::name<"addLevelName">())(USER_DEBUG, "USER_DEBUG");
    if (qn::truthy(seams::env().attr(qn::name<"debug">()))) {
        nb::object user_debug = logging.attr(qn::name<"StreamHandler">())();
        user_debug.attr(qn::name<"setLevel">())(USER_DEBUG);
        user_debug.attr(qn::name<"setFormatter">())(nb::borrow(g_classes.user_debug_formatter)());
        py_logger.attr(qn::name<"addHandler">())(user_debug);
    }
    nb::object log_file = rc::value("", "log_file");
    if (qn::truthy(log_file) && !nb::str(log_file).equal(nb::str("")) && !nb::str(log_file).equal(nb::str("."))) {
        // The log holds messages and tracebacks: readable by the user only.
        create_private_file(log_file);
        file_handler = logging.attr(qn::name<"FileHandler">())(log_file);
        file_handler.attr(qn::name<"setFormatter">())(nb::borrow(g_classes.console_formatter)());
        py_logger.attr(qn::name<"addHandler">())(file_handler);
    }
    set_level(rc::log_debug() ? DEBUG : INFO);
}

void LogManager::set_level(int new_level) {
    level = new_level;
    py_logger.attr(qn::name<"setLevel">())(new_level);
    if (!stream_handler.is_none()) stream_handler.attr(qn::name<"setLevel">())(rc::log_verbose() ? new_level : SILENT);
}

void LogManager::set_flush_thread(nb::handle t) {
    flush_thread_ = nb::borrow(t);
    flush_pending_.store(!t.is_none());
}

void LogManager::clear() {
    buffer_handler = stream_handler = file_handler = py_logger = flush_thread_ = nb::none();
    flush_pending_.store(false);
}

void LogManager::log(nb::handle name, int level_param, nb::handle log_message, const LogArgs &args) {
    if (level_param < level) return;
    PyFrameObject *caller = PyEval_GetFrame(); // borrowed
    // Logging never raises into its caller: a failure is reported and dropped.
    try {
        emit(name, level_param, log_message, args, caller);
    } catch (nb::python_error &e) {
        if (!qn::is_exception(e)) throw;
        nb::object exc = qn::take_exception(e);
        qn::HandlingScope scope(exc);
        std::string kind = Py_TYPE(exc.ptr())->tp_name;
        report_once("log:" + kind,
                    "a log record could not be made (" + kind + "); further failures of this kind are not shown");
    }
    try {
        // Once the process is ending its exit steps flush; a thread started
        // now would only be stopped by finalization, holding the manager.
        if (!flush_pending_.load() && reports_usage() && !qn::process_ending()) start_flush_thread();
        if (!file_handler.is_none()) file_handler.attr(qn::name<"flush">())();
    } catch (nb::python_error &e) {
        if (!qn::is_exception(e)) throw;
        nb::object exc = qn::take_exception(e);
        qn::HandlingScope scope(exc);
        report_once("log-after", "a log record could not be completed");
    }
}

void LogManager::emit(nb::handle name, int level_param, nb::handle log_message, const LogArgs &args,
                      PyFrameObject *caller) {
    auto given = [](nb::handle h) { return h.is_valid() && !h.is_none() && qn::truthy(h); };
    nb::object fields = given(args.fields) ? nb::borrow(args.fields) : nb::dict();
    nb::object markdown = given(args.markdown) ? nb::borrow(args.markdown) : nb::list();
    nb::object tags = given(args.tags) ? nb::borrow(args.tags) : nb::list();
    if (args.exc_info) fields[nb::str("traceback")] = exception_text();
    if (args.frame.is_valid() && !args.frame.is_none()) markdown.attr(qn::name<"append">())(call_stack_table(args.frame));
    nb::object message = ascii_only(log_message);

    nb::dict extra;
    if (rc::test_mode() && (test_type_is("unit") || test_type_is("integr"))) {
        extra["data"] = fields;
        extra["tags"] = tags;
        extra["markdown"] = markdown;
    } else {
        extra["data"] = json_round_trip(fields);
        extra["tags"] = json_round_trip(tags);
        extra["markdown"] = json_round_trip(markdown);
    }

    nb::tuple where = find_caller(caller, false, srcfile_);
    // Each record carries its own logger name; the shared logger is not renamed.
    nb::object record = make_record(py_logger, name, level_param, where[0], where[1], message, where[2], extra);
    if (exact(py_logger, g_classes.runtime_logger)) handlers::logger_handle(py_logger, record);
    else py_logger.attr(qn::name<"handle">())(record);
}

void LogManager::start_flush_thread() {
    if (flush_pending_.exchange(true)) return;
    auto undo = qn::on_failure([this] {
        flush_thread_ = nb::none();
        flush_pending_.store(false);
    });
    nb::object self = nb::find(this);
    nb::object thread = runtime_thread(qn::method_of(self, "flush_later"), "internal");
    flush_thread_ = thread;
    qn::threading::start(thread);
}

void LogManager::flush() {
    if (!buffer_handler.is_none()) buffer_handler.attr(qn::name<"flush">())();
    if (stream_handler.is_none()) return;
    try {
        stream_handler.attr(qn::name<"flush">())();
    } catch (nb::python_error &e) {
        // A console the program closed or detached (sys.stderr re-wrapped)
        // has nothing left to flush; python3 would not touch it either.
        if (!e.matches(PyExc_ValueError) || !stream_gone(stream_handler.attr(qn::name<"stream">()))) throw;
    }
}

void LogManager::flush_later() {
    // Cleared on every road out: a failed flush must not stop the timed flushes for good.
    auto clear = qn::on_scope_exit([this] {
        flush_thread_ = nb::none();
        flush_pending_.store(false);
    });
    errors::run_error_guarded([&] {
        need(modules::tarvine_utils_common);
        utils::common::pause(rc::value("log_settings", "flush_interval"));
        flush();
    });
}

// ---------------------------------------------------------------------------
// ModuleLogger

ModuleLogger::ModuleLogger(std::string name, nb::object manager) {
    set_name(std::move(name));
    set_manager(std::move(manager));
}

void ModuleLogger::set_name(std::string name) {
    name_text_ = nb::str(name.c_str(), name.size());
    name_ = std::move(name);
}

void ModuleLogger::set_manager(nb::object manager) {
    typed_ = manager.type().is(nb::type<LogManager>()) ? nb::inst_ptr<LogManager>(manager) : nullptr;
    manager_ = std::move(manager);
}

void ModuleLogger::log(int level, const Message &msg, const LogArgs &args, Method method) const {
    if (typed_) {
        if (!typed_->enabled(level)) return;
        typed_->log(name_text_, level, msg.text, args);
        return;
    }
    // Another manager object: its own log, with what this method hands on.
    auto opt = [](nb::handle h) { return h.is_valid() ? nb::borrow(h) : nb::none(); };
    nb::object log = manager_.attr(qn::name<"log">());
    if (method == Method::WithFlags)
        log(name_text_, nb::arg("level_param") = level, nb::arg("log_message") = msg.text,
            nb::arg("fields") = opt(args.fields), nb::arg("markdown") = opt(args.markdown),
            nb::arg("exc_info") = args.exc_info, nb::arg("frame") = opt(args.frame), nb::arg("tags") = opt(args.tags));
    else
        log(name_text_, nb::arg("level_param") = level, nb::arg("log_message") = msg.text,
            nb::arg("fields") = opt(args.fields), nb::arg("markdown") = opt(args.markdown),
            nb::arg("tags") = opt(args.tags));
}

void ModuleLogger::debug(const Message &msg, const LogArgs &args) const {
    if (!rc::log_debug()) return;
    log(DEBUG, msg, args);
}

bool ModuleLogger::debug_on() const { return rc::log_debug() && (!typed_ || typed_->enabled(DEBUG)); }

void ModuleLogger::user_msg(const Message &msg, const LogArgs &args, bool print_message) const {
    // Shown first, then logged: a message that cannot be shown is not logged.
    if (print_message) {
        need(modules::tarvine_utils_console);
        utils::console::print_message(msg.text);
    } else {
        PyObject *out = PySys_GetObject("stdout"); // borrowed
        if (out) utils::console::write_line(out, msg.text);
    }
    log(MSG, msg, args, Method::UserMessage);
}

void ModuleLogger::flush() const {
    if (typed_) typed_->flush();
    else manager_.attr(qn::name<"flush">())();
}

// ---------------------------------------------------------------------------

nb::object instance_object() {
    if (!g_manager) quillon::seams::own_module(modules::tarvine_log_manager);
    return nb::borrow(g_manager);
}

LogManager &instance() { return *nb::inst_ptr<LogManager>(instance_object()); }

std::string logger_name(const std::string &module_name) {
    const std::string prefix = "quillon.tarvine.";
    return module_name.rfind(prefix, 0) == 0 ? module_name.substr(prefix.size()) : module_name;
}

nb::object create(const char *name) { return nb::cast(ModuleLogger(logger_name(name), instance_object())); }

const ModuleLogger &module_logger(const char *module_name) {
    static std::unordered_map<std::string, ModuleLogger *> loggers; // touched with the GIL held
    auto it = loggers.find(module_name);
    if (it != loggers.end()) return *it->second;
    nb::object obj = create(module_name);
    ModuleLogger *l = nb::inst_ptr<ModuleLogger>(obj);
    qn::keep(own_module(), obj); // for the life of the module
    loggers.emplace(module_name, l);
    return *l;
}

void set_classes(const Classes &classes) {
    for (nb::handle h : {classes.runtime_logger, classes.buffering, classes.console_formatter,
                         classes.user_debug_formatter, classes.stream_handler, classes.record_type,
                         classes.std_make_record, classes.level_names, classes.start_time, classes.logging,
                         classes.remote_log_sink})
        qn::keep(own_module(), h); // for the life of the module
    g_classes = classes;
    g_console_line = qn::keep(own_module(), nb::getattr(classes.console_formatter, "formatMessage")).ptr();
    g_user_debug_line = qn::keep(own_module(), nb::getattr(classes.user_debug_formatter, "formatMessage")).ptr();
}

void set_manager(nb::handle manager) { g_manager = qn::keep(own_module(), manager).ptr(); }

} // namespace quillon::tarvine::log_manager
