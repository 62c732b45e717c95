#include "tarvine/diagnostics/log_manager.hpp"

#include "qn/compat.hpp"
#include "qn/errors.hpp"
#include "qn/module.hpp"
#include "qn/pyattr.hpp"
#include "qn/pyclass.hpp"
#include "tarvine/diagnostics/errors.hpp"
#include "tarvine/diagnostics/stdlib.hpp"
#include "tarvine/settings/runtime_config.hpp"

#include <cstdio>
#include <memory>
#include <set>
#include <unordered_map>
#include <unordered_set>

namespace quillon::diagnostics {

namespace settings {

namespace rc = quillon::settings::runtime_config;

nb::object value(const char *group, const char *field) { return rc::value(group ? group : "", field); }

bool truthy(const char *group, const char *field) {
    int r = PyObject_IsTrue(value(group, field).ptr());
    if (r < 0) throw nb::python_error();
    return r == 1;
}

bool test_type_is(const char *text) {
    nb::object t = rc::test_type();
    if (t.is_none()) return false;
    int r = PyObject_RichCompareBool(t.ptr(), nb::str(text).ptr(), Py_EQ);
    if (r < 0) throw nb::python_error();
    return r == 1;
}

bool test_mode() { return rc::test_mode(); }
bool log_debug() { return rc::log_debug(); }
bool log_verbose() { return rc::log_verbose(); }
bool debug() { return rc::debug(); }
bool sanitize() { return rc::sanitize(); }

} // namespace settings

void report_once(const std::string &key, const std::string &what, bool with_traceback) {
    static std::set<std::string> reported; // GIL held: no lock needed
    if (!reported.insert(key).second) return;
    try {
        nb::object stream = qn::attr_at_use("sys", "__stderr__");
        if (stream.is_none()) stream = qn::attr_at_use("sys", "stderr");
        if (stream.is_none()) return;
        stream.attr("write")(nb::str(("quillon: " + what + "\n").c_str()));
        if (with_traceback && PyErr_GetHandledException() != nullptr) {
            PyObject *h = PyErr_GetHandledException();
            bool real = h != Py_None;
            Py_XDECREF(h);
            if (real) stream.attr("write")(qn::call_at_use("traceback", "format_exc"));
        }
        stream.attr("flush")();
    } catch (nb::python_error &) {
        // Nowhere left to report to.
    }
}

} // namespace quillon::diagnostics

namespace quillon::diagnostics::log_manager {

namespace {

PyObject *g_manager = nullptr; // the module's log_manager, never released

// ---------------------------------------------------------------------------
// Record texts

nb::object ascii_drop(PyObject *s) {
    if (PyUnicode_CheckExact(s) && PyUnicode_IS_ASCII(s)) return nb::borrow(s);
    nb::object bytes = nb::steal(PyUnicode_AsEncodedString(s, "ascii", "ignore"));
    if (!bytes) throw nb::python_error();
    nb::object out = nb::steal(PyUnicode_DecodeASCII(PyBytes_AS_STRING(bytes.ptr()),
                                                     PyBytes_GET_SIZE(bytes.ptr()), "strict"));
    if (!out) throw nb::python_error();
    return out;
}

std::string type_name(nb::handle o) { return Py_TYPE(o.ptr())->tp_name; }

nb::object repr_text(nb::handle o) {
    nb::object r = nb::steal(PyObject_Repr(o.ptr()));
    if (!r) throw nb::python_error();
    return ascii_drop(r.ptr());
}

nb::object json_key(PyObject *k) {
    if (PyUnicode_Check(k)) return ascii_drop(k);
    if (k == Py_True) return nb::str("true");
    if (k == Py_False) return nb::str("false");
    if (k == Py_None) return nb::str("null");
    if (PyLong_Check(k)) {
        nb::object i = nb::steal(PyNumber_Long(k));
        if (!i) throw nb::python_error();
        return nb::steal(PyObject_Str(i.ptr()));
    }
    if (PyFloat_Check(k)) {
        double d = PyFloat_AS_DOUBLE(k);
        if (d != d) return nb::str("NaN");
        if (d == HUGE_VAL) return nb::str("Infinity");
        if (d == -HUGE_VAL) return nb::str("-Infinity");
        return nb::steal(PyFloat_Type.tp_repr(k));
    }
    report_once("json-key:" + type_name(k),
                "a log field key of type " + type_name(k) + " is not JSON-encodable; logged as its repr",
                false);
    return repr_text(k);
}

nb::object json_value(PyObject *o, std::unordered_set<PyObject *> &active) {
    if (o == Py_None || o == Py_True || o == Py_False) return nb::borrow(o);
    if (PyUnicode_Check(o)) return ascii_drop(o);
    if (PyLong_Check(o)) {
        if (PyLong_CheckExact(o)) return nb::borrow(o);
        nb::object i = nb::steal(PyNumber_Long(o));
        if (!i) throw nb::python_error();
        return i;
    }
    if (PyFloat_Check(o)) return PyFloat_CheckExact(o) ? nb::borrow(o) : nb::float_(PyFloat_AS_DOUBLE(o));
    bool is_dict = PyDict_Check(o), is_seq = PyList_Check(o) || PyTuple_Check(o);
    if (!is_dict && !is_seq) {
        report_once("json-value:" + type_name(o),
                    "a log field of type " + type_name(o) + " is not JSON-encodable; logged as its repr",
                    false);
        return repr_text(o);
    }
    if (!active.insert(o).second) {
        report_once("json-circular", "a log field holds a circular reference; logged as a placeholder",
                    false);
        return nb::str("<circular reference>");
    }
    struct Leave {
        std::unordered_set<PyObject *> &a;
        PyObject *o;
        ~Leave() { a.erase(o); }
    } leave{active, o};
    if (is_dict) {
        nb::dict out;
        // A snapshot of the items, so that no callback can change the dict under us.
        nb::object items = nb::steal(PyDict_Items(o));
        if (!items) throw nb::python_error();
        Py_ssize_t n = PyList_GET_SIZE(items.ptr());
        for (Py_ssize_t i = 0; i < n; ++i) {
            PyObject *pair = PyList_GET_ITEM(items.ptr(), i);
            nb::object key = json_key(PyTuple_GET_ITEM(pair, 0));
            nb::object value = json_value(PyTuple_GET_ITEM(pair, 1), active);
            if (PyDict_SetItem(out.ptr(), key.ptr(), value.ptr()) < 0) throw nb::python_error();
        }
        return out;
    }
    nb::object seq = nb::steal(PySequence_Fast(o, "not a sequence"));
    if (!seq) throw nb::python_error();
    Py_ssize_t n = PySequence_Fast_GET_SIZE(seq.ptr());
    nb::list out;
    for (Py_ssize_t i = 0; i < n; ++i) out.append(json_value(PySequence_Fast_GET_ITEM(seq.ptr(), i), active));
    return out;
}

// ---------------------------------------------------------------------------
// Record helpers

// Call stack of `frame` as a markdown table, rows through the sanitizer.
nb::object call_stack_table(nb::handle frame) {
    nb::object sanitizer = qn::attr_at_use("quillon.tarvine.sanitizing", "sanitizer");
    nb::object name_of = sanitizer.attr("name"), path_of = sanitizer.attr("path");
    nb::object frames = qn::call_at_use("quillon.tarvine.utils.frame", "iter_frames", frame);
    std::string text = "##### Call stack\n|Name|File|Line|\n|---|---|---|";
    for (nb::handle f : frames) {
        nb::object code = qn::compat::frame_code(f);
        nb::str fname = nb::str(name_of(nb::handle(qn::compat::as_code(code)->co_name)));
        nb::str file = nb::str(path_of(nb::handle(qn::compat::code_filename(code))));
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
    nb::object text = qn::call_at_use("traceback", "format_exc");
    text = text.attr("replace")("\"", "'");
    return qn::attr_at_use("quillon.tarvine.sanitizing", "sanitizer").attr("text")(text);
}

bool has_core() {
    try {
        nb::object state = qn::attr_at_use("quillon.tarvine.core_access", "state");
        return nb::bool_(state.attr("has_core")()).operator bool();
    } catch (nb::python_error &e) {
        if (!qn::is_exception(e)) throw;
        return false; // no Core accessor yet: no Core
    }
}

// A runtime thread with `target`, or a plain daemon thread of the same name
// while the thread module is not part of the build.
nb::object runtime_thread(nb::object target, const char *name) {
    nb::object cls;
    try {
        cls = qn::attr_at_use("quillon.tarvine.utils.thread", "RuntimeThread");
    } catch (nb::python_error &e) {
        if (!e.matches(PyExc_ImportError)) throw;
        // TODO(merge): runtime threads land
        return qn::call_at_use("threading", "Thread", nb::arg("target") = target,
                               nb::arg("name") = nb::str("quillon-") + nb::str(name),
                               nb::arg("daemon") = true);
    }
    return cls(nb::arg("target") = target, nb::arg("name") = name);
}

void pause(nb::handle seconds) {
    nb::object common = qn::module_at_use("quillon.tarvine.utils.common");
    nb::object p = nb::getattr(common, "pause", nb::none());
    if (p.is_none()) qn::call_at_use("time", "sleep", seconds); // TODO(merge): pause lands
    else p(seconds);
}

} // namespace

nb::object ascii_only(nb::handle text) {
    if (!PyUnicode_Check(text.ptr())) return ascii_drop(nb::str(text).ptr());
    return ascii_drop(text.ptr());
}

nb::object json_round_trip(nb::handle value) {
    std::unordered_set<PyObject *> active;
    return json_value(value.ptr(), active);
}

nb::tuple find_caller(PyFrameObject *start, bool stack_info, nb::handle srcfile) {
    nb::object f = start ? nb::borrow(reinterpret_cast<PyObject *>(start)) : nb::none();
    while (!f.is_none()) {
        nb::object code = qn::compat::frame_code(f);
        PyObject *filename = qn::compat::code_filename(code);
        if (srcfile.is_valid() && !srcfile.is_none() &&
            PyUnicode_Compare(filename, srcfile.ptr()) == 0) {
            f = qn::compat::frame_back(f);
            continue;
        }
        nb::object sinfo = nb::none();
        if (stack_info) {
            nb::object sio = qn::call_at_use("io", "StringIO");
            sio.attr("write")("Stack (most recent call last):\n");
            qn::call_at_use("traceback", "print_stack", f, nb::arg("file") = sio);
            nb::str text = nb::borrow<nb::str>(sio.attr("getvalue")());
            if (text.attr("endswith")("\n").equal(nb::handle(Py_True)))
                text = nb::borrow<nb::str>(text[nb::slice(nb::none(), nb::int_(-1), nb::none())]);
            sio.attr("close")();
            sinfo = text;
        }
        return nb::make_tuple(nb::handle(filename), qn::compat::frame_lineno(f),
                              nb::handle(qn::compat::as_code(code)->co_name), sinfo);
    }
    return nb::make_tuple("(unknown file)", 0, "(unknown function)", nb::none());
}

// ---------------------------------------------------------------------------
// LogManager

LogManager::LogManager() {
    buffer_handler = stream_handler = flush_thread_ = file_handler = nb::none();
    level_ = DEBUG;
    nb::object logging = stdlib::logging();
    srcfile_ = nb::getattr(logging, "_srcfile", nb::none());
    nb::module_ lm = qn::import("quillon.tarvine.log_manager");
    py_logger = lm.attr("RuntimeLogger")();
    py_logger.attr("propagate") = false;
    logging.attr("addLevelName")(MSG, "MSG");
    if (!settings::test_mode() || settings::test_type_is("cluster")) {
        buffer_handler = lm.attr("BufferingLogHandler")();
        py_logger.attr("addHandler")(buffer_handler);
    }
    stream_handler = logging.attr("StreamHandler")();
    stream_handler.attr("setFormatter")(lm.attr("ConsoleFormatter")());
    py_logger.attr("addHandler")(stream_handler);
    logging.attr("addLevelName")(USER_DEBUG, "USER_DEBUG");
    if (nb::bool_(qn::attr_at_use("quillon.lib.environ", "env").attr("debug")).operator bool()) {
        nb::object user_debug = logging.attr("StreamHandler")();
        user_debug.attr("setLevel")(USER_DEBUG);
        user_debug.attr("setFormatter")(lm.attr("UserDebugFormatter")());
        py_logger.attr("addHandler")(user_debug);
    }
    nb::object log_file = settings::value(nullptr, "log_file");
    if (nb::bool_(log_file).operator bool() && !nb::str(log_file).equal(nb::str("")) &&
        !nb::str(log_file).equal(nb::str("."))) {
        // The log holds messages and tracebacks: readable by the user only.
        nb::module_ os = qn::import("os");
        nb::object fd = os.attr("open")(log_file,
                                        os.attr("O_WRONLY") | os.attr("O_CREAT") | os.attr("O_APPEND"),
                                        0600);
        os.attr("close")(fd);
        file_handler = logging.attr("FileHandler")(log_file);
        file_handler.attr("setFormatter")(lm.attr("ConsoleFormatter")());
        py_logger.attr("addHandler")(file_handler);
    }
    set_level(settings::log_debug() ? DEBUG : INFO);
}

void LogManager::set_level(int level) {
    level_ = level;
    py_logger.attr("setLevel")(level);
    if (!stream_handler.is_none()) {
        bool verbose = settings::log_verbose();
        stream_handler.attr("setLevel")(verbose ? level : SILENT);
    }
}

void LogManager::set_flush_thread(nb::handle t) {
    flush_thread_ = nb::borrow(t);
    flush_pending_.store(!t.is_none());
}

void LogManager::log(nb::handle name, int level_param, nb::handle log_message, const LogArgs &args) {
    if (level_param < level_) return;
    PyFrameObject *caller = PyEval_GetFrame();
    // Logging never raises into its caller: a failure is reported and dropped.
    try {
        emit(name, level_param, log_message, args, caller);
    } catch (nb::python_error &e) {
        if (!qn::is_exception(e)) throw;
        nb::object exc = qn::take_exception(e);
        qn::HandlingScope scope(exc);
        report_once(std::string("log:") + Py_TYPE(exc.ptr())->tp_name,
                    "a log record could not be made (" + std::string(Py_TYPE(exc.ptr())->tp_name) +
                        "); further failures of this kind are not shown");
    }
    try {
        if (!flush_pending_.load() && (!settings::test_mode() || settings::test_type_is("cluster")))
            start_flush_thread();
        if (!file_handler.is_none()) file_handler.attr("flush")();
    } catch (nb::python_error &e) {
        if (!qn::is_exception(e)) throw;
        nb::object exc = qn::take_exception(e);
        qn::HandlingScope scope(exc);
        report_once("log-after", "a log record could not be completed");
    }
}

void LogManager::emit(nb::handle name, int level_param, nb::handle log_message, const LogArgs &args,
                      PyFrameObject *caller) {
    nb::object fields = args.fields.is_valid() && nb::bool_(args.fields).operator bool()
                            ? nb::borrow(args.fields) : nb::dict();
    nb::object markdown = args.markdown.is_valid() && nb::bool_(args.markdown).operator bool()
                              ? nb::borrow(args.markdown) : nb::list();
    nb::object tags = args.tags.is_valid() && nb::bool_(args.tags).operator bool()
                          ? nb::borrow(args.tags) : nb::list();
    if (args.exc_info) fields[nb::str("traceback")] = exception_text();
    if (args.frame.is_valid() && !args.frame.is_none()) markdown.attr("append")(call_stack_table(args.frame));
    nb::object message = ascii_only(log_message);

    nb::dict extra;
    if (settings::test_mode() && (settings::test_type_is("unit") || settings::test_type_is("integr"))) {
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
    nb::object record = py_logger.attr("makeRecord")(name, level_param, where[0], where[1], message,
                                                     nb::tuple(), nb::none(), where[2], extra, nb::none());
    py_logger.attr("handle")(record);
}

void LogManager::start_flush_thread() {
    if (flush_pending_.exchange(true)) return;
    try {
        nb::object self = nb::cast(this, nb::rv_policy::reference);
        nb::object thread = runtime_thread(self.attr("flush_later"), "internal");
        flush_thread_ = thread;
        thread.attr("start")();
    } catch (...) {
        flush_thread_ = nb::none();
        flush_pending_.store(false);
        throw;
    }
}

void LogManager::flush() {
    if (!buffer_handler.is_none()) buffer_handler.attr("flush")();
    if (!stream_handler.is_none()) stream_handler.attr("flush")();
}

void LogManager::flush_later() {
    struct Clear {
        LogManager *m;
        // A failed flush must not stop the timed flushes for good.
        ~Clear() {
            m->flush_thread_ = nb::none();
            m->flush_pending_.store(false);
        }
    } clear{this};
    errors::run_error_guarded([&] {
        pause(settings::value("log_settings", "flush_interval"));
        flush();
    });
}

// ---------------------------------------------------------------------------
// ModuleLogger

void ModuleLogger::log(int level, nb::handle log_message, const LogArgs &args, bool pass_flags) const {
    if (nb::isinstance<LogManager>(manager)) {
        LogManager *m = nb::inst_ptr<LogManager>(manager);
        if (!m->enabled(level)) return;
        m->log(name, level, log_message, args);
        return;
    }
    auto opt = [](nb::handle h) { return h.is_valid() ? nb::borrow(h) : nb::none(); };
    nb::object log = manager.attr("log");
    if (pass_flags)
        log(name, nb::arg("level_param") = level, nb::arg("log_message") = log_message,
            nb::arg("fields") = opt(args.fields), nb::arg("markdown") = opt(args.markdown),
            nb::arg("exc_info") = args.exc_info, nb::arg("frame") = opt(args.frame),
            nb::arg("tags") = opt(args.tags));
    else
        log(name, nb::arg("level_param") = level, nb::arg("log_message") = log_message,
            nb::arg("fields") = opt(args.fields), nb::arg("markdown") = opt(args.markdown),
            nb::arg("tags") = opt(args.tags));
}

void ModuleLogger::debug(nb::handle msg, const LogArgs &args) const {
    if (!settings::log_debug()) return;
    log(DEBUG, msg, args);
}

void ModuleLogger::user_msg(nb::handle msg, const LogArgs &args, bool print_message) const {
    if (print_message) qn::call_at_use("quillon.tarvine.utils.console", "print_message", msg);
    else qn::call_at_use("builtins", "print", msg);
    log(MSG, msg, args);
}

void ModuleLogger::flush() const {
    if (nb::isinstance<LogManager>(manager)) nb::inst_ptr<LogManager>(manager)->flush();
    else manager.attr("flush")();
}

// ---------------------------------------------------------------------------

nb::object instance_object() {
    if (!g_manager) qn::import("quillon.tarvine.log_manager");
    return nb::borrow(g_manager);
}

LogManager &instance() { return *nb::inst_ptr<LogManager>(instance_object()); }

nb::object create(const char *name) { return instance_object().attr("create")(name); }

const ModuleLogger &module_logger(const char *module_name) {
    static std::unordered_map<std::string, ModuleLogger *> loggers; // GIL held
    auto it = loggers.find(module_name);
    if (it != loggers.end()) return *it->second;
    nb::object obj = create(module_name);
    ModuleLogger *l = nb::inst_ptr<ModuleLogger>(obj);
    obj.inc_ref(); // kept for the life of the process
    loggers.emplace(module_name, l);
    return *l;
}

} // namespace quillon::diagnostics::log_manager

// ---------------------------------------------------------------------------
// Handlers, formatters, logger class and the module

namespace {

using namespace quillon::diagnostics;
using namespace quillon::diagnostics::log_manager;

// A traceback text without its source lines (and their caret lines): what
// leaves the process shows where a failure happened, not the code.
std::string without_source_lines(const std::string &text) {
    std::string out;
    bool in_entry = false;
    size_t pos = 0;
    while (pos < text.size()) {
        size_t end = text.find('\n', pos);
        std::string line = text.substr(pos, end == std::string::npos ? std::string::npos : end - pos + 1);
        pos = end == std::string::npos ? text.size() : end + 1;
        if (line.rfind("  File \"", 0) == 0) {
            in_entry = true;
            out += line;
            continue;
        }
        if (in_entry && line.rfind("    ", 0) == 0) continue;
        in_entry = false;
        out += line;
    }
    return out;
}

nb::object sanitize_value(nb::handle v, nb::handle sanitizer, bool traceback_text) {
    if (PyUnicode_Check(v.ptr())) {
        nb::object text = nb::borrow(v);
        if (traceback_text) {
            std::string stripped = without_source_lines(nb::str(v).c_str());
            text = nb::str(stripped.c_str(), stripped.size());
        }
        return sanitizer.attr("text")(text);
    }
    if (PyDict_Check(v.ptr())) {
        nb::dict out;
        for (auto [k, item] : nb::borrow<nb::dict>(v)) {
            bool tb = PyUnicode_Check(k.ptr()) && nb::str(k).equal(nb::str("traceback"));
            out[sanitize_value(k, sanitizer, false)] = sanitize_value(item, sanitizer, tb);
        }
        return out;
    }
    if (PyList_Check(v.ptr()) || PyTuple_Check(v.ptr())) {
        nb::list out;
        for (nb::handle item : v) out.append(sanitize_value(item, sanitizer, false));
        return out;
    }
    return nb::borrow(v);
}

// What the usage service receives: a copy of each record with its texts,
// names and paths passed through the sanitizer.
nb::object sanitized_record(nb::handle record, nb::handle sanitizer) {
    nb::object r = qn::call_at_use("copy", "copy", record);
    r.attr("msg") = sanitizer.attr("text")(nb::str(nb::getattr(r, "msg")));
    nb::object path = sanitizer.attr("path")(nb::getattr(r, "pathname"));
    r.attr("pathname") = path;
    nb::object pure = qn::call_at_use("pathlib", "PurePosixPath", path);
    r.attr("filename") = pure.attr("name");
    r.attr("module") = pure.attr("stem");
    r.attr("funcName") = sanitizer.attr("name")(nb::getattr(r, "funcName"));
    for (const char *key : {"data", "tags", "markdown"})
        if (nb::hasattr(r, key)) nb::setattr(r, key, sanitize_value(nb::getattr(r, key), sanitizer, false));
    return r;
}

struct RemoteLogSink {
    void call(nb::handle log_records) const {
        nb::object telemetry = qn::module_at_use("quillon.tarvine.telemetry");
        nb::object state = qn::attr_at_use("quillon.tarvine.core_access", "state");
        nb::object sanitizer = qn::attr_at_use("quillon.tarvine.sanitizing", "sanitizer");
        nb::list records;
        for (nb::handle r : log_records) records.append(sanitized_record(r, sanitizer));
        nb::object event = telemetry.attr("LogEvent")(records);
        state.attr("core").attr("user").attr("run").attr("send_event")(event);
    }
};

void buffer_flush(nb::handle self) {
    if (!has_core()) return;
    self.attr("acquire")();
    try {
        nb::object flush_lock = self.attr("flush_lock");
        flush_lock.attr("acquire")();
        try {
            nb::object max = settings::value("log_settings", "max_buffer_capacity");
            nb::object cap = self.attr("capacity");
            if (cap < max) self.attr("capacity") = cap + nb::int_(5);
            try {
                nb::object buffer = self.attr("buffer");
                nb::object records = nb::list(buffer);
                if (PyList_Check(buffer.ptr()))
                    PyList_SetSlice(buffer.ptr(), 0, PyList_GET_SIZE(records.ptr()), nullptr);
                else
                    buffer.attr("clear")();
                self.attr("sink")(records);
            } catch (nb::python_error &e) {
                if (!qn::is_exception(e)) throw;
                // The batch is dropped; logging goes on.
            }
        } catch (...) {
            flush_lock.attr("release")();
            throw;
        }
        flush_lock.attr("release")();
    } catch (...) {
        self.attr("release")();
        throw;
    }
    self.attr("release")();
}

std::string elapsed_text(nb::handle self) {
    double start = nb::cast<double>(self.attr("start_time"));
    double now = nb::cast<double>(qn::call_at_use("time", "time"));
    char buf[64];
    std::snprintf(buf, sizeof buf, "%.4f", now - start);
    return buf;
}

nb::object base_message(nb::handle record) {
    nb::object message = nb::getattr(record, "message", nb::none());
    if (message.is_none() && !nb::hasattr(record, "message")) message = record.attr("getMessage")();
    return nb::str(message);
}

nb::object with_data(std::string line, nb::handle record) {
    nb::object data = nb::getattr(record, "data", nb::none());
    nb::str head(line.c_str(), line.size());
    if (!nb::bool_(data).operator bool()) return head;
    return head + nb::str("\n") + nb::str(qn::call_at_use("pprint", "pformat", data));
}

nb::object console_format(nb::handle self, nb::handle record) {
    std::string line = "[";
    line += nb::str(record.attr("levelname")).c_str();
    line += "][";
    line += nb::str(record.attr("name")).c_str();
    line += "]";
    if (nb::hasattr(record, "tags")) {
        nb::str joined = nb::borrow<nb::str>(nb::str("|").attr("join")(record.attr("tags")));
        line += "[";
        line += joined.c_str();
        line += "]";
    }
    line += ":(" + elapsed_text(self) + ")";
    line += nb::str(base_message(record)).c_str();
    return with_data(std::move(line), record);
}

nb::object user_debug_format(nb::handle self, nb::handle record) {
    std::string line = "(" + elapsed_text(self) + ") ";
    line += nb::str(base_message(record)).c_str();
    return with_data(std::move(line), record);
}

} // namespace

QUILLON_MODULE_INIT(tarvine, log_manager) {
    qn::mark_runtime(m);
    // The log manager and its handlers live until the interpreter is gone;
    // nanobind's leak report at exit would only be noise on the user's stderr.
    nb::set_leak_warnings(false);
    nb::object logging = stdlib::logging();
    nb::object handlers = stdlib::logging_handlers();
    const char *mod = "quillon.tarvine.log_manager";
    m.attr("USER_DEBUG") = USER_DEBUG;

    nb::class_<RemoteLogSink>(m, "RemoteLogSink")
        .def(nb::init<>())
        .def("__call__", &RemoteLogSink::call, nb::arg("log_records"));

    nb::object buffering_base = handlers.attr("BufferingHandler");
    qn::ClassBuilder buffering("BufferingLogHandler", nb::make_tuple(buffering_base), mod);
    buffering.method("__init__", [buffering_base](nb::handle self) {
        nb::object cap = settings::value("log_settings", "buffer_capacity");
        buffering_base.attr("__init__")(self, cap);
        self.attr("flush_level") = WARNING;
        self.attr("sink") = nb::cast(RemoteLogSink());
        self.attr("flush_lock") = qn::call_at_use("threading", "RLock");
    });
    buffering.method("shouldFlush", [](nb::handle self, nb::handle record) {
        if (nb::len(nb::object(self.attr("buffer"))) >= nb::cast<size_t>(self.attr("capacity"))) return true;
        return bool(record.attr("levelno") >= self.attr("flush_level"));
    }, nb::arg("record"));
    buffering.method("emit", [](nb::handle self, nb::handle record) {
        self.attr("buffer").attr("append")(record);
        if (nb::bool_(self.attr("shouldFlush")(record)).operator bool()) self.attr("flush")();
    }, nb::arg("record"));
    buffering.method("flush", [](nb::handle self) { buffer_flush(self); });
    buffering.build(m);

    nb::object formatter = logging.attr("Formatter");
    double now = nb::cast<double>(qn::call_at_use("time", "time"));
    qn::ClassBuilder console("ConsoleFormatter", nb::make_tuple(formatter), mod);
    console.attr("start_time", nb::float_(now));
    console.method("formatMessage", &console_format, nb::arg("record"));
    console.build(m);
    now = nb::cast<double>(qn::call_at_use("time", "time"));
    qn::ClassBuilder user_debug("UserDebugFormatter", nb::make_tuple(formatter), mod);
    user_debug.attr("start_time", nb::float_(now));
    user_debug.method("formatMessage", &user_debug_format, nb::arg("record"));
    user_debug.build(m);

    nb::object logger_base = logging.attr("Logger");
    qn::ClassBuilder runtime_logger("RuntimeLogger", nb::make_tuple(logger_base), mod);
    runtime_logger.method("__init__", [logger_base](nb::handle self) {
        logger_base.attr("__init__")(self, "quillon");
    });
    runtime_logger.method("findCaller", [](nb::handle self, bool stack_info, nb::args, nb::kwargs) {
        nb::object srcfile = nb::getattr(stdlib::logging(), "_srcfile", nb::none());
        return find_caller(PyEval_GetFrame(), stack_info, srcfile);
    }, nb::arg("stack_info") = false, nb::arg("args"), nb::arg("kwargs"));
    runtime_logger.build(m);

    auto opt = [](nb::handle h) { return h.is_none() ? nb::handle() : h; };

    nb::class_<ModuleLogger>(m, "ModuleLogger", nb::dynamic_attr())
        .def(nb::init<nb::object, nb::object>(), nb::arg("name"), nb::arg("manager"))
        .def_rw("name", &ModuleLogger::name)
        .def_rw("manager", &ModuleLogger::manager)
        .def("debug", [opt](const ModuleLogger &l, nb::handle msg, nb::handle fields, nb::handle markdown,
                            nb::handle tags) { l.debug(msg, {opt(fields), opt(markdown), false, {}, opt(tags)}); },
             nb::arg("log_message"), nb::arg("fields") = nb::none(), nb::arg("markdown") = nb::none(),
             nb::arg("tags") = nb::none())
        .def("user_debug", [opt](const ModuleLogger &l, nb::handle msg, nb::handle fields, nb::handle markdown,
                                 nb::handle tags) { l.user_debug(msg, {opt(fields), opt(markdown), false, {}, opt(tags)}); },
             nb::arg("log_message"), nb::arg("fields") = nb::none(), nb::arg("markdown") = nb::none(),
             nb::arg("tags") = nb::none())
        .def("info", [opt](const ModuleLogger &l, nb::handle msg, nb::handle fields, nb::handle markdown,
                           nb::handle tags) { l.info(msg, {opt(fields), opt(markdown), false, {}, opt(tags)}); },
             nb::arg("log_message"), nb::arg("fields") = nb::none(), nb::arg("markdown") = nb::none(),
             nb::arg("tags") = nb::none())
        .def("user_msg", [opt](const ModuleLogger &l, nb::handle msg, nb::handle fields, nb::handle markdown,
                               bool print_message, nb::handle tags) {
                 l.user_msg(msg, {opt(fields), opt(markdown), false, {}, opt(tags)}, print_message);
             },
             nb::arg("log_message"), nb::arg("fields") = nb::none(), nb::arg("markdown") = nb::none(),
             nb::arg("print_message") = false, nb::arg("tags") = nb::none())
        .def("warning", [opt](const ModuleLogger &l, nb::handle msg, nb::handle fields, nb::handle markdown,
                              bool exc_info, nb::handle frame, nb::handle tags) {
                 l.warning(msg, {opt(fields), opt(markdown), exc_info, opt(frame), opt(tags)});
             },
             nb::arg("log_message"), nb::arg("fields") = nb::none(), nb::arg("markdown") = nb::none(),
             nb::arg("exc_info") = false, nb::arg("frame") = nb::none(), nb::arg("tags") = nb::none())
        .def("error", [opt](const ModuleLogger &l, nb::handle msg, nb::handle fields, nb::handle markdown,
                            bool exc_info, nb::handle frame, nb::handle tags) {
                 l.error(msg, {opt(fields), opt(markdown), exc_info, opt(frame), opt(tags)});
             },
             nb::arg("log_message"), nb::arg("fields") = nb::none(), nb::arg("markdown") = nb::none(),
             nb::arg("exc_info") = false, nb::arg("frame") = nb::none(), nb::arg("tags") = nb::none())
        .def("critical", [opt](const ModuleLogger &l, nb::handle msg, nb::handle fields, nb::handle markdown,
                               bool exc_info, nb::handle frame, nb::handle tags) {
                 l.critical(msg, {opt(fields), opt(markdown), exc_info, opt(frame), opt(tags)});
             },
             nb::arg("log_message"), nb::arg("fields") = nb::none(), nb::arg("markdown") = nb::none(),
             nb::arg("exc_info") = false, nb::arg("frame") = nb::none(), nb::arg("tags") = nb::none())
        .def("flush", &ModuleLogger::flush)
        .def("__eq__", [](const ModuleLogger &a, nb::handle b) -> nb::object {
            if (!nb::isinstance<ModuleLogger>(b)) return nb::borrow(Py_NotImplemented);
            const ModuleLogger &o = nb::cast<const ModuleLogger &>(b);
            return nb::bool_(a.name.equal(o.name) && a.manager.equal(o.manager));
        })
        .def("__repr__", [](const ModuleLogger &l) {
            return nb::str("ModuleLogger(name={!r}, manager={!r})").format(l.name, l.manager);
        });
    nb::setattr(m.attr("ModuleLogger"), "__hash__", nb::none());

    nb::class_<LogManager>(m, "LogManager")
        .def(nb::init<>())
        .def_rw("buffer_handler", &LogManager::buffer_handler)
        .def_rw("stream_handler", &LogManager::stream_handler)
        .def_rw("file_handler", &LogManager::file_handler)
        .def_prop_rw("flush_thread", &LogManager::flush_thread,
                     [](LogManager &l, nb::handle t) { l.set_flush_thread(t); })
        .def_rw("level", &LogManager::level_)
        .def_rw("py_logger", &LogManager::py_logger)
        .def("create", [](LogManager &self, nb::str name) {
            std::string n = name.c_str();
            const std::string prefix = "quillon.tarvine.";
            nb::object logger_name = name;
            if (n.rfind(prefix, 0) == 0) logger_name = nb::str(n.c_str() + prefix.size());
            return ModuleLogger(logger_name, nb::cast(&self, nb::rv_policy::reference));
        }, nb::arg("name"))
        .def("log", [opt](LogManager &l, nb::handle name, int level_param, nb::handle log_message,
                          nb::handle fields, nb::handle markdown, bool exc_info, nb::handle frame,
                          nb::handle tags) {
                 l.log(name, level_param, log_message, {opt(fields), opt(markdown), exc_info, opt(frame), opt(tags)});
             },
             nb::arg("name"), nb::arg("level_param"), nb::arg("log_message"), nb::arg("fields") = nb::none(),
             nb::arg("markdown") = nb::none(), nb::arg("exc_info") = false, nb::arg("frame") = nb::none(),
             nb::arg("tags") = nb::none())
        .def("set_level", &LogManager::set_level, nb::arg("level"))
        .def("flush", &LogManager::flush)
        .def("flush_later", &LogManager::flush_later);

    nb::object manager = m.attr("LogManager")();
    m.attr("log_manager") = manager;
    g_manager = manager.release().ptr();
}
