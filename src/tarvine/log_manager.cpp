#include "tarvine/log_manager.hpp"

#include "module_names.hpp"
#include "qn/ownership.hpp"
#include "qn/compat.hpp"
#include "qn/exceptions.hpp"
#include "qn/gil.hpp"
#include "qn/names.hpp"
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

#include <cstdio>
#include <unistd.h>
#include <memory>
#include <set>
#include <unordered_map>
#include <unordered_set>



namespace quillon::tarvine::log_manager {

namespace {
// The module that owns the log manager's process-lifetime objects.
nb::object own_module() { return qn::import(modules::tarvine_log_manager); }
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

} // namespace

void report_once(const std::string &key, const std::string &what, bool with_traceback) {
    static std::set<std::string> reported; // GIL held: no lock needed
    if (!reported.insert(key).second) return;
    try {
        nb::handle stream = std_err();
        if (stream.is_none()) return;
        stream.attr(qn::name<"write">())(nb::str(("quillon: " + what + "\n").c_str()));
        if (with_traceback && !qn::handled_exception().is_none())
            stream.attr(qn::name<"write">())(qn::import("traceback").attr("format_exc")());
        stream.attr(qn::name<"flush">())();
    } catch (nb::python_error &) {
        // Nowhere left to report to.
    }
}

namespace {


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
    auto leave = qn::on_scope_exit([&active, o] { active.erase(o); });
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
    need(modules::tarvine_utils_frame);
    nb::object frames = utils::frame::iter_frames(frame);
    std::string text = "##### Call stack\n|Name|File|Line|\n|---|---|---|";
    for (nb::handle f : frames) {
        nb::object code = qn::compat::frame_code(f);
        nb::str fname = nb::str(sanitizing::name_of(code.attr(qn::name<"co_name">())));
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
    nb::object text = qn::import("traceback").attr("format_exc")();
    text = text.attr(qn::name<"replace">())("\"", "'");
    return sanitizing::text_of(text);
}

bool has_core() {
    try {
        return qn::truthy(seams::core_state().attr(qn::name<"has_core">())());
    } catch (nb::python_error &e) {
        if (!qn::is_exception(e)) throw;
        return false; // no Core accessor yet: no Core
    }
}

// A runtime thread with `target`: a daemon named "quillon-<name>" whose
// target runs under the error guard.
nb::object runtime_thread(nb::object target, const char *name) {
    need(modules::tarvine_utils_thread);
    return nb::borrow(utils::thread::runtime_thread_class())(nb::arg("target") = target, nb::arg("name") = name);
}

// ---------------------------------------------------------------------------
// The record's road through the private logging, done directly where the
// classes are the runtime's own; any replaced piece takes the standard road.

Classes g_classes; // set at the module's init, kept for the process
// The formatters' own formatMessage functions: a subclass may replace them.
PyObject *g_console_line = nullptr, *g_user_debug_line = nullptr;
PyObject *g_manager = nullptr; // the module's log_manager, kept for the process

// Private details of the standard logging package follow (the record's
// attributes, the handler and logger internals); they belong with the other
// interpreter specifics in the compat folder.

bool truthy_attr(nb::handle obj, nb::handle name) {
    nb::object v = obj.attr(name);
    int r = PyObject_IsTrue(v.ptr());
    if (r < 0) throw nb::python_error();
    return r == 1;
}

bool empty_list_attr(nb::handle obj, nb::handle name) {
    nb::object v = obj.attr(name);
    return PyList_Check(v.ptr()) && PyList_GET_SIZE(v.ptr()) == 0;
}


// What LogRecord.__init__ followed by makeRecord's extra would set, in the same order.
nb::object fast_record(nb::handle name, int level, nb::handle pathname, nb::handle lineno, nb::handle msg,
                       nb::handle func, nb::dict extra) {
    const Classes &L = g_classes;
    nb::object ct = seams::time_now();
    PyTypeObject *type = reinterpret_cast<PyTypeObject *>(L.record_type.ptr());
    nb::object empty = nb::tuple();
    nb::object rec = nb::steal(type->tp_new(type, empty.ptr(), nullptr));
    if (!rec) throw nb::python_error();
    nb::object dict = nb::steal(PyObject_GenericGetDict(rec.ptr(), nullptr));
    if (!dict) throw nb::python_error();
    auto set = [&](nb::handle key, nb::handle value) {
        if (PyDict_SetItem(dict.ptr(), key.ptr(), value.ptr()) < 0) throw nb::python_error();
    };
    set(qn::name<"name">(), name);
    set(qn::name<"msg">(), msg);
    set(qn::name<"args">(), empty);
    nb::object level_obj = nb::int_(level);
    PyObject *level_name = PyDict_GetItemWithError(L.level_names.ptr(), level_obj.ptr());
    if (level_name) set(qn::name<"levelname">(), level_name);
    else if (PyErr_Occurred()) throw nb::python_error();
    else set(qn::name<"levelname">(), L.logging.attr(qn::name<"getLevelName">())(level_obj));
    set(qn::name<"levelno">(), level_obj);
    set(qn::name<"pathname">(), pathname);
    std::string path = nb::str(pathname).c_str();
    std::string file = path.substr(path.rfind('/') == std::string::npos ? 0 : path.rfind('/') + 1);
    std::string module = file;
    size_t dot = file.rfind('.');
    if (dot != std::string::npos && file.find_first_not_of('.') < dot) module = file.substr(0, dot);
    set(qn::name<"filename">(), nb::str(file.c_str(), file.size()));
    set(qn::name<"module">(), nb::str(module.c_str(), module.size()));
    set(qn::name<"exc_info">(), nb::none());
    set(qn::name<"exc_text">(), nb::none());
    set(qn::name<"stack_info">(), nb::none());
    set(qn::name<"lineno">(), lineno);
    set(qn::name<"funcName">(), func);
    set(qn::name<"created">(), ct);
    double created = nb::cast<double>(ct);
    set(qn::name<"msecs">(), nb::float_(static_cast<double>(static_cast<long long>((created - static_cast<long long>(created)) * 1000))));
    set(qn::name<"relativeCreated">(), nb::float_((created - nb::cast<double>(L.start_time)) * 1000));
    if (truthy_attr(L.logging, qn::name<"logThreads">())) {
        set(qn::name<"thread">(), nb::int_(PyThread_get_thread_ident()));
        set(qn::name<"threadName">(), qn::import("threading").attr(qn::name<"current_thread">())().attr(qn::name<"name">()));
    } else {
        set(qn::name<"thread">(), nb::none());
        set(qn::name<"threadName">(), nb::none());
    }
    if (!truthy_attr(L.logging, qn::name<"logMultiprocessing">())) {
        set(qn::name<"processName">(), nb::none());
    } else {
        nb::object process_name = nb::str("MainProcess");
        PyObject *mp = PyImport_GetModule(qn::name<"multiprocessing">().ptr());
        if (mp) {
            nb::object m = nb::steal(mp);
            try {
                process_name = m.attr(qn::name<"current_process">())().attr(qn::name<"name">());
            } catch (nb::python_error &e) {
                if (!qn::is_exception(e)) throw;
            }
        } else if (PyErr_Occurred()) {
            PyErr_Clear();
        }
        set(qn::name<"processName">(), process_name);
    }
    set(qn::name<"process">(), truthy_attr(L.logging, qn::name<"logProcesses">()) ? nb::int_(static_cast<long>(::getpid())) : nb::none());
    for (auto [key, value] : extra) {
        if (PyDict_Contains(dict.ptr(), key.ptr()) == 1 || nb::str(key).equal(nb::str("message")) ||
            nb::str(key).equal(nb::str("asctime"))) {
            PyErr_Format(PyExc_KeyError, "Attempt to overwrite %R in LogRecord", key.ptr());
            throw nb::python_error();
        }
        if (PyDict_SetItem(dict.ptr(), key.ptr(), value.ptr()) < 0) throw nb::python_error();
    }
    return rec;
}

nb::object make_record(nb::handle logger, nb::handle name, int level, nb::handle pathname, nb::handle lineno,
                       nb::handle msg, nb::handle func, nb::dict extra) {
    const Classes &L = g_classes;
    bool standard = PyUnicode_Check(pathname.ptr()) &&
                    L.logging.attr(qn::name<"_logRecordFactory">()).is(L.record_type) &&
                    nb::handle(reinterpret_cast<PyObject *>(Py_TYPE(logger.ptr()))).attr(qn::name<"makeRecord">()).is(L.std_make_record);
    if (standard) return fast_record(name, level, pathname, lineno, msg, func, extra);
    return logger.attr(qn::name<"makeRecord">())(name, level, pathname, lineno, msg, nb::tuple(), nb::none(), func, extra,
                                     nb::none());
}

bool exact(nb::handle obj, nb::handle type) { return reinterpret_cast<PyObject *>(Py_TYPE(obj.ptr())) == type.ptr(); }

// Formatter.format of the runtime's two formatters (console or user debug).
nb::object formatter_format(nb::handle self, nb::handle record, bool console);

bool overrides_in_instance(nb::handle h) {
    nb::object dict = nb::steal(PyObject_GenericGetDict(h.ptr(), nullptr)); // new reference
    if (!dict) {
        PyErr_Clear();
        return false;
    }
    for (nb::handle key : {qn::name<"handle">(), qn::name<"emit">(), qn::name<"format">(), qn::name<"flush">()})
        if (PyDict_Contains(dict.ptr(), key.ptr()) == 1) return true;
    return false;
}

// Handler.format for a handler whose formatter may be one of ours.
nb::object handler_format(nb::handle h, nb::handle record) {
    nb::object fmt = h.attr(qn::name<"formatter">());
    if (fmt.is_none()) fmt = g_classes.logging.attr(qn::name<"_defaultFormatter">());
    if (exact(fmt, g_classes.console_formatter)) return formatter_format(fmt, record, true);
    if (exact(fmt, g_classes.user_debug_formatter)) return formatter_format(fmt, record, false);
    return fmt.attr(qn::name<"format">())(record);
}

// Handler.handle + StreamHandler.emit + StreamHandler.flush of a standard
// stream handler, as the standard library does them.
void stream_handle(nb::handle h, nb::handle record) {
    if (!empty_list_attr(h, qn::name<"filters">()) && !qn::truthy(h.attr(qn::name<"filter">())(record))) return;
    qn::PyLockGuard hold(h.attr(qn::name<"lock">()));
    try {
        nb::object msg = handler_format(h, record);
        nb::object line = nb::steal(PyNumber_Add(msg.ptr(), nb::object(h.attr(qn::name<"terminator">())).ptr()));
        if (!line) throw nb::python_error();
        h.attr(qn::name<"stream">()).attr(qn::name<"write">())(line);
        nb::object s = h.attr(qn::name<"stream">());
        if (qn::truthy(s) && nb::hasattr(s, qn::name<"flush">())) s.attr(qn::name<"flush">())();
    } catch (nb::python_error &e) {
        if (e.matches(PyExc_RecursionError) || !qn::is_exception(e)) throw;
        nb::object exc = qn::take_exception(e);
        qn::HandlingScope scope(exc);
        h.attr(qn::name<"handleError">())(record);
    }
}

} // namespace

namespace handlers {

nb::object buffer_handle(nb::handle self, nb::handle record) {
    if (!empty_list_attr(self, qn::name<"filters">())) {
        nb::object rv = self.attr(qn::name<"filter">())(record);
        if (!qn::truthy(rv)) return rv;
    }
    qn::PyLockGuard hold(self.attr(qn::name<"lock">()));
    buffer_emit(self, record);
    return nb::borrow(Py_True);
}

void call_handlers(nb::handle self, nb::handle record) {
    nb::object c = nb::borrow(self);
    nb::object levelno = record.attr(qn::name<"levelno">());
    size_t found = 0;
    while (!c.is_none()) {
        nb::object handlers = nb::steal(PySequence_List(c.attr(qn::name<"handlers">()).ptr())); // new reference
        if (!handlers) throw nb::python_error();
        for (nb::handle h : handlers) {
            ++found;
            if (levelno >= h.attr(qn::name<"level">())) {
                if (exact(h, g_classes.buffering)) buffer_handle(h, record);
                else if (exact(h, g_classes.stream_handler) && !overrides_in_instance(h)) stream_handle(h, record);
                else h.attr(qn::name<"handle">())(record);
            }
        }
        c = truthy_attr(c, qn::name<"propagate">()) ? nb::object(c.attr(qn::name<"parent">())) : nb::none();
    }
    if (found == 0) {
        nb::object last = g_classes.logging.attr(qn::name<"lastResort">());
        if (!last.is_none()) {
            if (levelno >= last.attr(qn::name<"level">())) last.attr(qn::name<"handle">())(record);
        } else if (truthy_attr(g_classes.logging, qn::name<"raiseExceptions">()) &&
                   !truthy_attr(self.attr(qn::name<"manager">()), qn::name<"emittedNoHandlerWarning">())) {
            PyObject *err = PySys_GetObject("stderr"); // borrowed
            if (err && err != Py_None)
                nb::handle(err).attr(qn::name<"write">())(
                    nb::str("No handlers could be found for logger \"{}\"\n").format(self.attr(qn::name<"name">())));
            self.attr(qn::name<"manager">()).attr(qn::name<"emittedNoHandlerWarning">()) = true;
        }
    }
}

void logger_handle(nb::handle self, nb::handle record) {
    if (truthy_attr(self, qn::name<"disabled">())) return;
    if (!empty_list_attr(self, qn::name<"filters">()) && !qn::truthy(self.attr(qn::name<"filter">())(record))) return;
    call_handlers(self, record);
}

} // namespace handlers


nb::object ascii_only(nb::handle text) {
    if (!PyUnicode_Check(text.ptr())) return ascii_drop(nb::str(text).ptr());
    return ascii_drop(text.ptr());
}

nb::object json_round_trip(nb::handle value) {
    // The common record carries no fields, tags or markdown.
    if (PyDict_CheckExact(value.ptr()) && PyDict_GET_SIZE(value.ptr()) == 0) return nb::dict();
    if (PyList_CheckExact(value.ptr()) && PyList_GET_SIZE(value.ptr()) == 0) return nb::list();
    std::unordered_set<PyObject *> active;
    return json_value(value.ptr(), active);
}

nb::tuple find_caller(PyFrameObject *start, bool stack_info, nb::handle srcfile) {
    nb::object f = start ? nb::borrow(reinterpret_cast<PyObject *>(start)) : nb::none();
    while (!f.is_none()) {
        nb::object code = qn::compat::frame_code(f);
        PyObject *filename = qn::compat::code_filename(code); // borrowed
        if (srcfile.is_valid() && !srcfile.is_none() && PyUnicode_Compare(filename, srcfile.ptr()) == 0) {
            f = qn::compat::frame_back(f);
            continue;
        }
        nb::object sinfo = nb::none();
        if (stack_info) {
            nb::object sio = qn::import("io").attr("StringIO")();
            sio.attr(qn::name<"write">())("Stack (most recent call last):\n");
            qn::import("traceback").attr("print_stack")(f, nb::arg("file") = sio);
            nb::str text = nb::borrow<nb::str>(sio.attr(qn::name<"getvalue">())());
            if (qn::truthy(text.attr(qn::name<"endswith">())("\n")))
                text = nb::borrow<nb::str>(text[nb::slice(nb::none(), nb::int_(-1), nb::none())]);
            sio.attr(qn::name<"close">())();
            sinfo = text;
        }
        return nb::make_tuple(nb::handle(filename), qn::compat::frame_lineno(f), code.attr(qn::name<"co_name">()), sinfo);
    }
    return nb::make_tuple("(unknown file)", 0, "(unknown function)", nb::none());
}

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
        nb::module_ os = qn::import("os");
        nb::object fd = os.attr(qn::name<"open">())(log_file, os.attr(qn::name<"O_WRONLY">()) | os.attr(qn::name<"O_CREAT">()) | os.attr(qn::name<"O_APPEND">()),
                                          0600);
        os.attr(qn::name<"close">())(fd);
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
    thread.attr(qn::name<"start">())();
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
    if (!g_manager) qn::import(modules::tarvine_log_manager);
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

// ---------------------------------------------------------------------------
// The methods of the handler, formatter and logger classes

namespace {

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

nb::object sanitize_value(nb::handle v, bool traceback_text) {
    if (PyUnicode_Check(v.ptr())) {
        nb::object text = nb::borrow(v);
        if (traceback_text) {
            std::string stripped = without_source_lines(nb::str(v).c_str());
            text = nb::str(stripped.c_str(), stripped.size());
        }
        return sanitizing::text_of(text);
    }
    if (PyDict_Check(v.ptr())) {
        nb::dict out;
        for (auto [k, item] : nb::borrow<nb::dict>(v)) {
            bool tb = PyUnicode_Check(k.ptr()) && nb::str(k).equal(nb::str("traceback"));
            out[sanitize_value(k, false)] = sanitize_value(item, tb);
        }
        return out;
    }
    if (PyList_Check(v.ptr()) || PyTuple_Check(v.ptr())) {
        nb::list out;
        for (nb::handle item : v) out.append(sanitize_value(item, false));
        return out;
    }
    return nb::borrow(v);
}

// What the usage service receives: a copy of each record with its texts,
// names and paths passed through the sanitizer.
// A shallow copy of a log record, as copy.copy makes it of a plain
// instance: a new object of its class with a copy of its attributes.
nb::object copy_record(nb::handle record) {
    nb::handle cls = nb::handle(reinterpret_cast<PyObject *>(Py_TYPE(record.ptr())));
    nb::object r = nb::steal(PyBaseObject_Type.tp_new(reinterpret_cast<PyTypeObject *>(cls.ptr()),
                                                      nb::tuple().ptr(), nullptr));
    if (!r.is_valid()) throw nb::python_error();
    nb::object from = nb::steal(PyObject_GenericGetDict(record.ptr(), nullptr));
    nb::object into = nb::steal(PyObject_GenericGetDict(r.ptr(), nullptr));
    if (!from.is_valid() || !into.is_valid() || PyDict_Update(into.ptr(), from.ptr()) < 0) throw nb::python_error();
    return r;
}

// The last name of a sanitised path and that name without its suffix, as
// PurePosixPath's name and stem give them.
std::pair<std::string, std::string> name_and_stem(const std::string &path) {
    size_t end = path.find_last_not_of('/');
    if (end == std::string::npos) return {"", ""};
    size_t slash = path.rfind('/', end);
    std::string name = path.substr(slash == std::string::npos ? 0 : slash + 1, end - (slash == std::string::npos ? 0 : slash + 1) + 1);
    if (name == ".") name.clear();
    size_t dot = name.rfind('.');
    std::string stem = dot != std::string::npos && dot > 0 && dot < name.size() - 1 ? name.substr(0, dot) : name;
    return {name, stem};
}

nb::object sanitized_record(nb::handle record) {
    nb::object r = copy_record(record);
    r.attr(qn::name<"msg">()) = sanitizing::text_of(nb::str(nb::getattr(r, qn::name<"msg">())));
    nb::object path = sanitizing::path_of(nb::getattr(r, qn::name<"pathname">()));
    r.attr(qn::name<"pathname">()) = path;
    auto [name, stem] = name_and_stem(nb::str(path).c_str());
    r.attr(qn::name<"filename">()) = nb::str(name.c_str(), name.size());
    r.attr(qn::name<"module">()) = nb::str(stem.c_str(), stem.size());
    r.attr(qn::name<"funcName">()) = sanitizing::name_of(nb::getattr(r, qn::name<"funcName">()));
    for (const char *key : {"data", "tags", "markdown"})
        if (nb::hasattr(r, key)) nb::setattr(r, key, sanitize_value(nb::getattr(r, key), false));
    return r;
}

// Until a Core exists nothing takes the records: keep only the latest ones,
// so a process that never builds a Core does not grow without bound.
constexpr Py_ssize_t kKeptBeforeCore = 500;

nb::object elapsed_text(nb::handle self) {
    double start = PyFloat_AsDouble(nb::object(self.attr(qn::name<"start_time">())).ptr());
    double t = PyFloat_AsDouble(seams::time_now().ptr());
    if (PyErr_Occurred()) throw nb::python_error();
    char buf[64];
    int n = std::snprintf(buf, sizeof buf, "%.4f", t - start);
    return nb::steal(PyUnicode_FromStringAndSize(buf, n));
}

nb::object text_of(nb::handle value) {
    if (PyUnicode_CheckExact(value.ptr())) return nb::borrow(value);
    nb::object s = nb::steal(PyObject_Str(value.ptr())); // new reference
    if (!s) throw nb::python_error();
    return s;
}

nb::object base_message(nb::handle record) {
    PyObject *message = PyObject_GetAttr(record.ptr(), qn::name<"message">().ptr()); // new reference
    if (!message) {
        if (!PyErr_ExceptionMatches(PyExc_AttributeError)) throw nb::python_error();
        PyErr_Clear();
        return text_of(record.attr(qn::name<"getMessage">())());
    }
    return text_of(nb::steal(message));
}

nb::object with_data(nb::object line, nb::handle record) {
    nb::object data = nb::getattr(record, qn::name<"data">(), nb::none());
    if (!qn::truthy(data)) return line;
    nb::object pretty = text_of(qn::import("pprint").attr("pformat")(data));
    nb::object out = nb::steal(PyUnicode_FromFormat("%U\n%U", line.ptr(), pretty.ptr())); // new reference
    if (!out) throw nb::python_error();
    return out;
}

// The formatter's line: its own formatMessage when a subclass replaced it.
nb::object format_line(nb::handle self, nb::handle record, bool console) {
    PyObject *ours = console ? g_console_line : g_user_debug_line;
    nb::object current = nb::getattr(self.type(), qn::name<"formatMessage">());
    if (!current.is(nb::handle(ours))) return self.attr(qn::name<"formatMessage">())(record);
    return console ? handlers::console_format_message(self, record) : handlers::user_debug_format_message(self, record);
}

} // namespace

namespace {
nb::object formatter_format(nb::handle self, nb::handle record, bool console) {
    nb::object fmt = nb::getattr(self, qn::name<"_fmt">(), nb::none());
    if (PyUnicode_Check(fmt.ptr())) {
        Py_ssize_t at = PyUnicode_Find(fmt.ptr(), qn::name<"asctime">().ptr(), 0, PY_SSIZE_T_MAX, 1);
        if (at == -2) throw nb::python_error();
        if (at >= 0) return g_classes.logging.attr(qn::name<"Formatter">()).attr(qn::name<"format">())(self, record);
    }
    nb::object args = record.attr(qn::name<"args">());
    if (exact(record, g_classes.record_type) && PyTuple_CheckExact(args.ptr()) && PyTuple_GET_SIZE(args.ptr()) == 0)
        record.attr(qn::name<"message">()) = text_of(record.attr(qn::name<"msg">()));
    else
        record.attr(qn::name<"message">()) = record.attr(qn::name<"getMessage">())();
    nb::object text = format_line(self, record, console);
    auto append = [&](nb::handle more) {
        nb::str t = nb::borrow<nb::str>(nb::str(text));
        if (!qn::truthy(t.attr(qn::name<"endswith">())("\n"))) text = t + nb::str("\n");
        text = nb::str(text) + nb::str(more);
    };
    nb::object exc_info = nb::getattr(record, qn::name<"exc_info">(), nb::none());
    if (qn::truthy(exc_info) && !qn::truthy(nb::getattr(record, qn::name<"exc_text">(), nb::none())))
        record.attr(qn::name<"exc_text">()) = self.attr(qn::name<"formatException">())(exc_info);
    nb::object exc_text = nb::getattr(record, qn::name<"exc_text">(), nb::none());
    if (qn::truthy(exc_text)) append(exc_text);
    nb::object stack = nb::getattr(record, qn::name<"stack_info">(), nb::none());
    if (qn::truthy(stack)) append(self.attr(qn::name<"formatStack">())(stack));
    return text;
}
} // namespace

namespace handlers {

void buffer_init(nb::handle self) {
    nb::object cap = rc::value("log_settings", "buffer_capacity");
    stdlib::logging_handlers().attr(qn::name<"BufferingHandler">()).attr(qn::name<"__init__">())(self, cap);
    self.attr(qn::name<"flush_level">()) = WARNING;
    self.attr(qn::name<"sink">()) = nb::borrow(g_classes.remote_log_sink)();
    self.attr(qn::name<"flush_lock">()) = qn::import("threading").attr("RLock")();
}

bool should_flush(nb::handle self, nb::handle record) {
    if (nb::len(nb::object(self.attr(qn::name<"buffer">()))) >= nb::cast<size_t>(self.attr(qn::name<"capacity">()))) return true;
    return bool(record.attr(qn::name<"levelno">()) >= self.attr(qn::name<"flush_level">()));
}

void buffer_emit(nb::handle self, nb::handle record) {
    nb::object buffer = self.attr(qn::name<"buffer">());
    if (PyList_CheckExact(buffer.ptr())) {
        if (PyList_Append(buffer.ptr(), record.ptr()) < 0) throw nb::python_error();
    } else {
        buffer.attr(qn::name<"append">())(record);
    }
    bool flush_now = exact(self, g_classes.buffering) ? should_flush(self, record)
                                                      : qn::truthy(self.attr(qn::name<"shouldFlush">())(record));
    if (flush_now) self.attr(qn::name<"flush">())();
}

void buffer_flush(nb::handle self) {
    if (!has_core()) {
        nb::object buffer = self.attr(qn::name<"buffer">());
        if (PyList_Check(buffer.ptr()) && PyList_GET_SIZE(buffer.ptr()) > kKeptBeforeCore &&
            PyList_SetSlice(buffer.ptr(), 0, PyList_GET_SIZE(buffer.ptr()) - kKeptBeforeCore, nullptr) < 0)
            throw nb::python_error();
        return;
    }
    // The handler's own lock first, then flush_lock: the order of the append road.
    qn::PyLockGuard handler_lock(self.attr(qn::name<"lock">()));
    qn::PyLockGuard flush_lock(self.attr(qn::name<"flush_lock">()));
    nb::object max = rc::value("log_settings", "max_buffer_capacity");
    nb::object cap = self.attr(qn::name<"capacity">());
    if (cap < max) self.attr(qn::name<"capacity">()) = cap + nb::int_(5);
    try {
        nb::object buffer = self.attr(qn::name<"buffer">());
        nb::object records = nb::list(buffer);
        if (PyList_Check(buffer.ptr())) PyList_SetSlice(buffer.ptr(), 0, PyList_GET_SIZE(records.ptr()), nullptr);
        else buffer.attr(qn::name<"clear">())();
        self.attr(qn::name<"sink">())(records);
    } catch (nb::python_error &e) {
        if (!qn::is_exception(e)) throw;
        // The batch is dropped; logging goes on.
    }
}

void sink(nb::handle log_records) {
    nb::list records;
    for (nb::handle r : log_records) records.append(sanitized_record(r));
    nb::object event = seams::log_event(records);
    seams::core_state().attr(qn::name<"core">()).attr(qn::name<"user">()).attr(qn::name<"run">()).attr(qn::name<"send_event">())(event);
}

nb::object console_format_message(nb::handle self, nb::handle record) {
    nb::object level_name = text_of(record.attr(qn::name<"levelname">()));
    nb::object name = text_of(record.attr(qn::name<"name">()));
    nb::object tag_part;
    PyObject *tags = PyObject_GetAttr(record.ptr(), qn::name<"tags">().ptr()); // new reference
    if (tags) {
        nb::object t = nb::steal(tags);
        nb::object joined = nb::steal(PyUnicode_Join(qn::name<"|">().ptr(), t.ptr())); // new reference
        if (!joined) throw nb::python_error();
        tag_part = nb::steal(PyUnicode_FromFormat("[%U]", joined.ptr()));
    } else {
        if (!PyErr_ExceptionMatches(PyExc_AttributeError)) throw nb::python_error();
        PyErr_Clear();
        tag_part = nb::str("");
    }
    nb::object elapsed = elapsed_text(self);
    nb::object message = base_message(record);
    nb::object line = nb::steal(PyUnicode_FromFormat("[%U][%U]%U:(%U)%U", level_name.ptr(), name.ptr(),
                                                     tag_part.ptr(), elapsed.ptr(), message.ptr()));
    if (!line) throw nb::python_error();
    return with_data(std::move(line), record);
}

nb::object user_debug_format_message(nb::handle self, nb::handle record) {
    nb::object elapsed = elapsed_text(self);
    nb::object message = base_message(record);
    nb::object line = nb::steal(PyUnicode_FromFormat("(%U) %U", elapsed.ptr(), message.ptr())); // new reference
    if (!line) throw nb::python_error();
    return with_data(std::move(line), record);
}

nb::object console_format(nb::handle self, nb::handle record) { return formatter_format(self, record, true); }
nb::object user_debug_format(nb::handle self, nb::handle record) { return formatter_format(self, record, false); }

void logger_init(nb::handle self) { g_classes.logging.attr(qn::name<"Logger">()).attr(qn::name<"__init__">())(self, "quillon"); }

nb::tuple logger_find_caller(bool stack_info) {
    nb::object srcfile = nb::getattr(g_classes.logging, qn::name<"_srcfile">(), nb::none());
    return find_caller(PyEval_GetFrame(), stack_info, srcfile);
}

} // namespace handlers

} // namespace quillon::tarvine::log_manager
