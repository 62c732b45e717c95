/*
 * Turns log calls into Python logging records and takes them to the console, an optional file and
 * a buffer whose batches are sent as one event. A ModuleLogger hands its call to LogManager::log,
 * which drops low levels and lets emit build the record and walk the logger's handlers. Where the
 * logger, handler or formatter has exactly the expected type, the walk runs in C++; otherwise it
 * goes through ordinary Python method calls. A background thread flushes the buffer after a pause,
 * and a later record starts the next such thread. The module initialiser must fill the cached
 * logging objects and register the classes before it builds the manager, whose constructor fetches
 * those classes from the module.
 */
#include "tarvine/diagnostics/log_manager.hpp"

#include "qn/compat.hpp"
#include "qn/errors.hpp"
#include "qn/module.hpp"
#include "qn/pyattr.hpp"
#include "qn/pyclass.hpp"
#include "tarvine/diagnostics/errors.hpp"
#include "tarvine/diagnostics/stdlib.hpp"
#include "tarvine/runtime_config.hpp"

#include <cstdio>
#include <unistd.h>
#include <memory>
#include <set>
#include <unordered_map>
#include <unordered_set>

// An interned name, made once per call site: attribute and key look-ups on
// the record's road then cost no text conversion or hashing.
#define K(text) ([]() -> nb::handle { static PyObject *k_ = PyUnicode_InternFromString(text); return k_; }())


namespace quillon::diagnostics {

namespace settings {

namespace rc = quillon::tarvine::runtime_config;

// A null group is turned into an empty group name before the look-up; the LogManager constructor
// reads log_file this way.
nb::object value(const char *group, const char *field) { return rc::value(group ? group : "", field); }

bool truthy(const char *group, const char *field) {
    // PyObject_IsTrue gives -1 when the object's own truth test raises, so the error must be
    // thrown before the result is compared with 1.
    int r = PyObject_IsTrue(value(group, field).ptr());
    if (r < 0) throw nb::python_error();
    return r == 1;
}

bool test_type_is(const char *text) {
    nb::object t = rc::test_type();
    // With no test type set, no text matches, so callers need no separate None check.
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

// The key, not the text, decides what counts as a repeat. It is stored before anything is written,
// so a report that fails to print is not tried again. Two field values of type Foo both give the
// key "json-value:Foo", and the second call returns at once.
void report_once(const std::string &key, const std::string &what, bool with_traceback) {
    static std::set<std::string> reported; // GIL held: no lock needed
    if (!reported.insert(key).second) return;
    try {
        // The interpreter's original stderr comes first, so a replaced sys.stderr does not catch
        // these reports. Either stream can be None in a process without a console, and then the
        // report is dropped silently.
        nb::object stream = qn::attr_at_use("sys", "__stderr__");
        if (stream.is_none()) stream = qn::attr_at_use("sys", "stderr");
        if (stream.is_none()) return;
        stream.attr(K("write"))(nb::str(("quillon: " + what + "\n").c_str()));
        if (with_traceback && PyErr_GetHandledException() != nullptr) {
            PyObject *h = PyErr_GetHandledException();
            bool real = h != Py_None;
            Py_XDECREF(h);
            if (real) stream.attr(K("write"))(qn::call_at_use("traceback", "format_exc"));
        }
        stream.attr(K("flush"))();
    } catch (nb::python_error &) {
        // Nowhere left to report to.
    }
}

} // namespace quillon::diagnostics

namespace {
using nanobind::handle;
using nanobind::object;
// Declared this early because handler_format, further down, calls these three directly, while
// their definitions stand near the end with the other formatter code.
object formatter_format(handle self, handle record, object (*line)(handle, handle));
object console_format(handle self, handle record);
object user_debug_format(handle self, handle record);
} // namespace

namespace quillon::diagnostics::log_manager {

namespace {

// Stays null until the last step of the module initialiser; instance_object() takes null to mean
// that the module has still to be imported.
PyObject *g_manager = nullptr; // the module's log_manager, never released

// ---------------------------------------------------------------------------
// Record texts

nb::object ascii_drop(PyObject *s) {
    // A plain ASCII str is returned as the same object with a new reference. Anything else is
    // encoded with its non-ASCII characters left out, so "naïve" becomes "nave", and a str
    // subclass comes out as a plain str.
    if (PyUnicode_CheckExact(s) && PyUnicode_IS_ASCII(s)) return nb::borrow(s);
    nb::object bytes = nb::steal(PyUnicode_AsEncodedString(s, "ascii", "ignore"));
    if (!bytes) throw nb::python_error();
    nb::object out = nb::steal(PyUnicode_DecodeASCII(PyBytes_AS_STRING(bytes.ptr()),
                                                     PyBytes_GET_SIZE(bytes.ptr()), "strict"));
    if (!out) throw nb::python_error();
    return out;
}

// The result is part of the report_once keys, so two types with the same tp_name share one report.
std::string type_name(nb::handle o) { return Py_TYPE(o.ptr())->tp_name; }

nb::object repr_text(nb::handle o) {
    // An exception from the object's own repr is passed on. When this is reached from emit,
    // LogManager::log catches it and the record is lost, not just the field.
    nb::object r = nb::steal(PyObject_Repr(o.ptr()));
    if (!r) throw nb::python_error();
    return ascii_drop(r.ptr());
}

nb::object json_key(PyObject *k) {
    // JSON object keys are strings, so each kind of key gets a text form. Distinct keys can end up
    // equal: the int 1 and the str "1" both become "1".
    if (PyUnicode_Check(k)) return ascii_drop(k);
    // The bool tests must come before the int test: bool is a subclass of int, and True would
    // otherwise be written as "1".
    if (k == Py_True) return nb::str("true");
    if (k == Py_False) return nb::str("false");
    if (k == Py_None) return nb::str("null");
    if (PyLong_Check(k)) {
        // An int subclass, such as an enum, can have its own str. Converting to a plain int first
        // gives the digits.
        nb::object i = nb::steal(PyNumber_Long(k));
        if (!i) throw nb::python_error();
        return nb::steal(PyObject_Str(i.ptr()));
    }
    if (PyFloat_Check(k)) {
        double d = PyFloat_AS_DOUBLE(k);
        // NaN is the one float that differs from itself. The three special values need fixed
        // texts, as Python's own repr would give "nan", "inf" and "-inf".
        if (d != d) return nb::str("NaN");
        if (d == HUGE_VAL) return nb::str("Infinity");
        if (d == -HUGE_VAL) return nb::str("-Infinity");
        // Calling the base type's repr directly passes by a repr defined in a float subclass.
        return nb::steal(PyFloat_Type.tp_repr(k));
    }
    report_once("json-key:" + type_name(k),
                "a log field key of type " + type_name(k) + " is not JSON-encodable; logged as its repr",
                false);
    return repr_text(k);
}

nb::object json_value(PyObject *o, std::unordered_set<PyObject *> &active) {
    // Bools are returned here because the int branch below would turn True into 1, since True is
    // not an exact int.
    if (o == Py_None || o == Py_True || o == Py_False) return nb::borrow(o);
    if (PyUnicode_Check(o)) return ascii_drop(o);
    if (PyLong_Check(o)) {
        // An exact int is immutable and can be shared; a subclass instance is converted to a plain
        // int so that its own behaviour does not travel with the record.
        if (PyLong_CheckExact(o)) return nb::borrow(o);
        nb::object i = nb::steal(PyNumber_Long(o));
        if (!i) throw nb::python_error();
        return i;
    }
    if (PyFloat_Check(o)) return PyFloat_CheckExact(o) ? nb::borrow(o) : nb::float_(PyFloat_AS_DOUBLE(o));
    bool is_dict = PyDict_Check(o), is_seq = PyList_Check(o) || PyTuple_Check(o);
    if (!is_dict && !is_seq) {
        // The key holds the type name, so a set and a bytes value are each reported once, however
        // many fields have those types.
        report_once("json-value:" + type_name(o),
                    "a log field of type " + type_name(o) + " is not JSON-encodable; logged as its repr",
                    false);
        return repr_text(o);
    }
    // The set holds the containers on the path from the root down to this one, not all those seen
    // so far. In a = [b, b] both copies of b are converted; after a.append(a) the inner a is found
    // in the set and becomes the placeholder text.
    if (!active.insert(o).second) {
        report_once("json-circular", "a log field holds a circular reference; logged as a placeholder",
                    false);
        return nb::str("<circular reference>");
    }
    // Takes the container off the path on return and on exception alike. Without it the second b
    // in [b, b] would be mistaken for a circle.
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
            // When two keys have the same text form, the later item replaces the earlier one.
            if (PyDict_SetItem(out.ptr(), key.ptr(), value.ptr()) < 0) throw nb::python_error();
        }
        return out;
    }
    nb::object seq = nb::steal(PySequence_Fast(o, "not a sequence"));
    if (!seq) throw nb::python_error();
    Py_ssize_t n = PySequence_Fast_GET_SIZE(seq.ptr());
    // Tuples come out as lists too, as they would after a trip through JSON.
    nb::list out;
    for (Py_ssize_t i = 0; i < n; ++i) out.append(json_value(PySequence_Fast_GET_ITEM(seq.ptr(), i), active));
    return out;
}

// ---------------------------------------------------------------------------
// Record helpers

// Call stack of `frame` as a markdown table, rows through the sanitizer.
nb::object call_stack_table(nb::handle frame) {
    // The sanitizer's two methods are fetched once for the table and then applied to the name and
    // file of each frame.
    nb::object sanitizer = qn::attr_at_use("quillon.tarvine.sanitizing", "sanitizer");
    nb::object name_of = sanitizer.attr(K("name")), path_of = sanitizer.attr(K("path"));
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
    // An underscore can start emphasis in markdown, so each one gets a backslash: "my_func"
    // becomes "my\_func". The extra 16 bytes are just room for a few of these; the string still
    // grows if there are more.
    escaped.reserve(text.size() + 16);
    for (char c : text) {
        if (c == '_') escaped += '\\';
        escaped += c;
    }
    return nb::str(escaped.c_str(), escaped.size());
}

nb::object exception_text() {
    // format_exc describes the exception being handled at this moment, so the log call must be
    // made while the caller is still inside its except block.
    nb::object text = qn::call_at_use("traceback", "format_exc");
    text = text.attr(K("replace"))("\"", "'");
    return qn::attr_at_use("quillon.tarvine.sanitizing", "sanitizer").attr(K("text"))(text);
}

bool has_core() {
    // buffer_flush asks this before it sends anything. A failure to import the module, find the
    // attribute or make the call is answered with false, so records stay in the buffer instead of
    // the flush failing.
    try {
        nb::object state = qn::attr_at_use("quillon.tarvine.core_access", "state");
        return nb::bool_(state.attr(K("has_core"))()).operator bool();
    } catch (nb::python_error &e) {
        if (!qn::is_exception(e)) throw;
        return false; // no Core accessor yet: no Core
    }
}

// A runtime thread with `target`: a daemon named "quillon-<name>" whose
// target runs under the error guard.
nb::object runtime_thread(nb::object target, const char *name) {
    return qn::call_at_use("quillon.tarvine.utils.thread", "RuntimeThread", nb::arg("target") = target,
                           nb::arg("name") = name);
}

void pause(nb::handle seconds) { qn::call_at_use("quillon.tarvine.utils.common", "pause", seconds); }

// ---------------------------------------------------------------------------
// The record's road through the private logging, done directly where the
// classes are the runtime's own; any replaced piece takes the standard road.

PyObject *g_runtime_logger_type = nullptr;
// This pointer and its neighbours are null until the module initialiser builds the classes, and
// each then keeps its reference for good. exact() compares them by address, so an instance of a
// subclass does not match and takes the ordinary Python call.
PyObject *g_buffering_type = nullptr;
PyObject *g_console_formatter_type = nullptr;
PyObject *g_user_debug_formatter_type = nullptr;
PyObject *g_stream_handler_type = nullptr;

// Objects of the logging module taken once at import. level_names is logging's own dict, not a
// copy, so names added later with addLevelName are seen. record_type and std_make_record serve as
// the originals against which make_record detects a replacement.
struct LoggingRefs {
    nb::object module, record_type, std_make_record, level_names, start_time;
};
LoggingRefs *g_logging = nullptr; // set at import, never released

bool truthy_attr(nb::handle obj, nb::handle name) {
    nb::object v = obj.attr(name);
    int r = PyObject_IsTrue(v.ptr());
    if (r < 0) throw nb::python_error();
    return r == 1;
}

bool empty_list_attr(nb::handle obj, nb::handle name) {
    nb::object v = obj.attr(name);
    // Anything other than an empty list gives false, and the callers then call the object's filter
    // method, so an unusual filters attribute is still honoured.
    return PyList_Check(v.ptr()) && PyList_GET_SIZE(v.ptr()) == 0;
}

// A standard module that is never replaced, imported once; its attributes
// are still read at each use.
nb::handle std_module(PyObject *&slot, const char *name) {
    // The slot keeps its reference after the first success. A failed import leaves it null, so the
    // next call tries again.
    if (!slot) {
        slot = PyImport_ImportModule(name);
        if (!slot) throw nb::python_error();
    }
    return slot;
}
PyObject *g_time_module = nullptr, *g_threading_module = nullptr;

// What LogRecord.__init__ followed by makeRecord's extra would set, in the same order.
nb::object fast_record(nb::handle name, int level, nb::handle pathname, nb::handle lineno, nb::handle msg,
                       nb::handle func, nb::dict extra) {
    LoggingRefs &L = *g_logging;
    // The clock is read before the other work, so the time spent building the record does not
    // shift its creation time.
    nb::object ct = std_module(g_time_module, "time").attr(K("time"))();
    PyTypeObject *type = reinterpret_cast<PyTypeObject *>(L.record_type.ptr());
    nb::object empty = nb::tuple();
    // The record is made without running __init__, and its fields go straight into its dict. A
    // field that is not set below is therefore absent from the record.
    nb::object rec = nb::steal(type->tp_new(type, empty.ptr(), nullptr));
    if (!rec) throw nb::python_error();
    nb::object dict = nb::steal(PyObject_GenericGetDict(rec.ptr(), nullptr));
    if (!dict) throw nb::python_error();
    auto set = [&](nb::handle key, nb::handle value) {
        if (PyDict_SetItem(dict.ptr(), key.ptr(), value.ptr()) < 0) throw nb::python_error();
    };
    set(K("name"), name);
    set(K("msg"), msg);
    set(K("args"), empty);
    nb::object level_obj = nb::int_(level);
    // The returned pointer is borrowed, and null has two meanings: an error, or a number without a
    // name. In the second case getLevelName supplies a text such as "Level 7".
    PyObject *level_name = PyDict_GetItemWithError(L.level_names.ptr(), level_obj.ptr());
    if (level_name) set(K("levelname"), level_name);
    else if (PyErr_Occurred()) throw nb::python_error();
    else set(K("levelname"), L.module.attr(K("getLevelName"))(level_obj));
    set(K("levelno"), level_obj);
    set(K("pathname"), pathname);
    std::string path = nb::str(pathname).c_str();
    // The file name is what follows the last slash: "/a/b/c.py" has it at index 4, which leaves
    // "c.py". A path without a slash is kept whole.
    std::string file = path.substr(path.rfind('/') == std::string::npos ? 0 : path.rfind('/') + 1);
    std::string module = file;
    size_t dot = file.rfind('.');
    // Follows the rule of os.path.splitext, where leading dots do not start an extension.
    // "c.tar.gz" gives "c.tar", while ".profile" has its last dot at 0 and its first other
    // character at 1, so it stays whole.
    if (dot != std::string::npos && file.find_first_not_of('.') < dot) module = file.substr(0, dot);
    set(K("filename"), nb::str(file.c_str(), file.size()));
    set(K("module"), nb::str(module.c_str(), module.size()));
    set(K("exc_info"), nb::none());
    set(K("exc_text"), nb::none());
    set(K("stack_info"), nb::none());
    set(K("lineno"), lineno);
    set(K("funcName"), func);
    set(K("created"), ct);
    // msecs is the fraction of the second in whole milliseconds: 12.3456 leaves 0.3456, then
    // 345.6, which the cast cuts to 345. relativeCreated counts milliseconds from the start time
    // that logging noted when it was loaded.
    double created = nb::cast<double>(ct);
    set(K("msecs"), nb::float_(static_cast<double>(static_cast<long long>((created - static_cast<long long>(created)) * 1000))));
    set(K("relativeCreated"), nb::float_((created - nb::cast<double>(L.start_time)) * 1000));
    // The logThreads, logMultiprocessing and logProcesses switches are read for each record, so a
    // program can turn them off at run time.
    if (truthy_attr(L.module, K("logThreads"))) {
        set(K("thread"), nb::int_(PyThread_get_thread_ident()));
        set(K("threadName"), std_module(g_threading_module, "threading").attr(K("current_thread"))().attr(K("name")));
    } else {
        set(K("thread"), nb::none());
        set(K("threadName"), nb::none());
    }
    if (!truthy_attr(L.module, K("logMultiprocessing"))) {
        set(K("processName"), nb::none());
    } else {
        nb::object process_name = nb::str("MainProcess");
        // Looks in the modules already loaded and imports nothing, so logging does not pull in
        // multiprocessing. If it is not loaded, or asking for the current process fails, the name
        // stays "MainProcess".
        PyObject *mp = PyImport_GetModule(K("multiprocessing").ptr());
        if (mp) {
            nb::object m = nb::steal(mp);
            try {
                process_name = m.attr(K("current_process"))().attr(K("name"));
            } catch (nb::python_error &e) {
                if (!qn::is_exception(e)) throw;
            }
        } else if (PyErr_Occurred()) {
            PyErr_Clear();
        }
        set(K("processName"), process_name);
    }
    set(K("process"), truthy_attr(L.module, K("logProcesses")) ? nb::int_(static_cast<long>(::getpid())) : nb::none());
    // This must follow all the settings above, because the clash test relies on the record's own
    // fields being in the dict already. "message" and "asctime" are compared by name since a
    // formatter adds them only later.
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
    LoggingRefs &L = *g_logging;
    // The direct road is taken only if nothing has been replaced: the path is a str, the record
    // factory is still LogRecord, and the logger's class still has the makeRecord of the standard
    // Logger. Otherwise the logger's own makeRecord builds the record.
    bool standard = PyUnicode_Check(pathname.ptr()) &&
                    L.module.attr(K("_logRecordFactory")).is(L.record_type) &&
                    nb::handle(reinterpret_cast<PyObject *>(Py_TYPE(logger.ptr()))).attr(K("makeRecord")).is(L.std_make_record);
    if (standard) return fast_record(name, level, pathname, lineno, msg, func, extra);
    return logger.attr(K("makeRecord"))(name, level, pathname, lineno, msg, nb::tuple(), nb::none(), func, extra,
                                     nb::none());
}

bool exact(nb::handle obj, PyObject *type) { return reinterpret_cast<PyObject *>(Py_TYPE(obj.ptr())) == type; }

// Defined further down, after should_flush, which it calls.
void buffer_emit(nb::handle self, nb::handle record);

// Handler.handle of the buffering handler: filter, then emit under its lock.
nb::object buffer_handle(nb::handle self, nb::handle record) {
    if (!empty_list_attr(self, K("filters"))) {
        nb::object rv = self.attr(K("filter"))(record);
        if (!nb::bool_(rv).operator bool()) return rv;
    }
    // A handler can have None as its lock. When there is one it may be taken again on this thread:
    // buffer_emit can lead to buffer_flush, which calls acquire() on the same handler. That works
    // because logging's handler locks are re-entrant.
    nb::object lock = self.attr(K("lock"));
    if (!lock.is_none()) lock.attr(K("acquire"))();
    try {
        buffer_emit(self, record);
    } catch (...) {
        // An exception must not leave the lock held, or the next thread that logs would wait for
        // ever.
        if (!lock.is_none()) lock.attr(K("release"))();
        throw;
    }
    if (!lock.is_none()) lock.attr(K("release"))();
    return nb::borrow(Py_True);
}


// The exact type alone does not prove standard behaviour, because a function can be assigned to a
// single handler object. The four names are the methods that stream_handle does in C++; filter and
// handleError need no entry, since it calls those through the handler.
bool overrides_in_instance(nb::handle h) {
    PyObject **dictptr = _PyObject_GetDictPtr(h.ptr());
    if (!dictptr || !*dictptr) return false;
    for (nb::handle key : {K("handle"), K("emit"), K("format"), K("flush")})
        if (PyDict_Contains(*dictptr, key.ptr()) == 1) return true;
    return false;
}

// Handler.format for a handler whose formatter may be one of ours.
nb::object handler_format(nb::handle h, nb::handle record) {
    nb::object fmt = h.attr(K("formatter"));
    // A handler without a formatter uses logging's default one, as in the standard library.
    if (fmt.is_none()) fmt = g_logging->module.attr(K("_defaultFormatter"));
    // For the two own formatter classes the line function is passed directly, which saves the
    // Python method calls. Their subclasses fail the exact test and reach the last line, so an
    // overriding format() still takes effect.
    if (exact(fmt, g_console_formatter_type)) return formatter_format(fmt, record, console_format);
    if (exact(fmt, g_user_debug_formatter_type)) return formatter_format(fmt, record, user_debug_format);
    return fmt.attr(K("format"))(record);
}

// Handler.handle + StreamHandler.emit + StreamHandler.flush of a standard
// stream handler, as the standard library does them.
void stream_handle(nb::handle h, nb::handle record) {
    // The filter runs before the lock is taken, so a rejected record costs no locking.
    if (!empty_list_attr(h, K("filters")) && !nb::bool_(h.attr(K("filter"))(record)).operator bool()) return;
    nb::object lock = h.attr(K("lock"));
    auto acquire = [&] { if (!lock.is_none()) lock.attr(K("acquire"))(); };
    auto release = [&] { if (!lock.is_none()) lock.attr(K("release"))(); };
    acquire();
    try {
        try {
            nb::object msg = handler_format(h, record);
            nb::object stream = h.attr(K("stream"));
            // Message and terminator are joined first so that the line goes out in a single write
            // call; with two calls, output from elsewhere could land between them.
            nb::object line = nb::steal(PyNumber_Add(msg.ptr(), nb::object(h.attr(K("terminator"))).ptr()));
            if (!line) throw nb::python_error();
            stream.attr(K("write"))(line);
            // The second acquire mirrors StreamHandler.flush, which takes the lock itself. It
            // needs a re-entrant lock and its own release on both ways out.
            acquire();
            try {
                // The stream is read again, as a separate flush() call would do. One that is false
                // in a truth test, such as None, or that has no flush method is passed over.
                nb::object s = h.attr(K("stream"));
                if (nb::bool_(s).operator bool() && nb::hasattr(s, K("flush"))) s.attr(K("flush"))();
            } catch (...) {
                release();
                throw;
            }
            release();
        } catch (nb::python_error &e) {
            // A RecursionError is passed on because handling it here would need yet more stack.
            // Other ordinary errors go to the handler's handleError, which asks the interpreter
            // for the exception being handled, hence the scope around that call.
            if (e.matches(PyExc_RecursionError) || !qn::is_exception(e)) throw;
            nb::object exc = qn::take_exception(e);
            qn::HandlingScope scope(exc);
            h.attr(K("handleError"))(record);
        }
    } catch (...) {
        // Reached by whatever leaves the inner block, including an error raised by handleError,
        // which runs while the lock is still held.
        release();
        throw;
    }
    release();
}

// Logger.callHandlers, as the standard logger does it.
void call_handlers(nb::handle self, nb::handle record) {
    nb::object c = nb::borrow(self);
    nb::object levelno = record.attr(K("levelno"));
    size_t found = 0;
    while (!c.is_none()) {
        // The loop runs over a copy, so a handler that adds or removes handlers while it works
        // does not disturb the walk.
        nb::object handlers = nb::steal(PySequence_List(c.attr(K("handlers")).ptr()));
        if (!handlers) throw nb::python_error();
        for (nb::handle h : handlers) {
            // Counted before the level test: a logger whose handlers all decline the record still
            // has handlers, and must not fall through to the last resort below.
            ++found;
            if (levelno >= h.attr(K("level"))) {
                // Three roads: the buffering handler and an unaltered StreamHandler are handled in
                // C++, and the rest through their own handle method. A FileHandler is a subclass
                // of StreamHandler, so it takes the third road.
                if (exact(h, g_buffering_type)) buffer_handle(h, record);
                else if (exact(h, g_stream_handler_type) && !overrides_in_instance(h)) stream_handle(h, record);
                else h.attr(K("handle"))(record);
            }
        }
        // The manager's logger is created with propagate set to False, so its walk ends after its
        // own handlers unless that is changed.
        c = truthy_attr(c, K("propagate")) ? nb::object(c.attr(K("parent"))) : nb::none();
    }
    // With no handler on the whole chain, logging's lastResort handler gets the record if its
    // level allows. Where lastResort is None, a message is written to stderr instead, and the flag
    // on the logging manager limits that to one time.
    if (found == 0) {
        nb::object last = g_logging->module.attr(K("lastResort"));
        if (!last.is_none()) {
            if (levelno >= last.attr(K("level"))) last.attr(K("handle"))(record);
        } else if (truthy_attr(g_logging->module, K("raiseExceptions")) &&
                   !truthy_attr(self.attr(K("manager")), K("emittedNoHandlerWarning"))) {
            qn::attr_at_use("sys", "stderr").attr(K("write"))(
                nb::str("No handlers could be found for logger \"{}\"\n").format(self.attr(K("name"))));
            self.attr(K("manager")).attr(K("emittedNoHandlerWarning")) = true;
        }
    }
}

// Logger.handle.
void logger_handle(nb::handle self, nb::handle record) {
    // The level is not tested here, since LogManager::log has already compared it with its own
    // level. A disabled logger or a rejecting filter still stops the record.
    if (truthy_attr(self, K("disabled"))) return;
    if (!empty_list_attr(self, K("filters")) && !nb::bool_(self.attr(K("filter"))(record)).operator bool()) return;
    call_handlers(self, record);
}

} // namespace

nb::object ascii_only(nb::handle text) {
    // A message that is not a str is converted first, so 42 is logged as "42".
    if (!PyUnicode_Check(text.ptr())) return ascii_drop(nb::str(text).ptr());
    return ascii_drop(text.ptr());
}

nb::object json_round_trip(nb::handle value) {
    // The common record carries no fields, tags or markdown.
    if (PyDict_CheckExact(value.ptr()) && PyDict_GET_SIZE(value.ptr()) == 0) return nb::dict();
    if (PyList_CheckExact(value.ptr()) && PyList_GET_SIZE(value.ptr()) == 0) return nb::list();
    // Each call starts with an empty path, because a circle can exist only within one value;
    // fields, tags and markdown are converted separately.
    std::unordered_set<PyObject *> active;
    return json_value(value.ptr(), active);
}

// Walks outwards from the given frame and reports the first one whose code does not come from
// srcfile. Passing logging's own source file skips the frames inside logging, so the location is
// that of the code that logged. A missing or None srcfile skips nothing.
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
        // emit passes false, so the stack text is built only on a direct call of the logger's
        // findCaller method.
        if (stack_info) {
            nb::object sio = qn::call_at_use("io", "StringIO");
            sio.attr(K("write"))("Stack (most recent call last):\n");
            qn::call_at_use("traceback", "print_stack", f, nb::arg("file") = sio);
            nb::str text = nb::borrow<nb::str>(sio.attr(K("getvalue"))());
            // print_stack ends with a newline that does not belong in the stored text; the
            // formatter puts one between the parts where it is needed.
            if (text.attr(K("endswith"))("\n").equal(nb::handle(Py_True)))
                text = nb::borrow<nb::str>(text[nb::slice(nb::none(), nb::int_(-1), nb::none())]);
            sio.attr(K("close"))();
            sinfo = text;
        }
        return nb::make_tuple(nb::handle(filename), qn::compat::frame_lineno(f),
                              nb::handle(qn::compat::as_code(code)->co_name), sinfo);
    }
    // Reached when there was no Python frame to start from or every frame was skipped; the record
    // is still made, with these placeholders as its location.
    return nb::make_tuple("(unknown file)", 0, "(unknown function)", nb::none());
}

// ---------------------------------------------------------------------------
// LogManager

LogManager::LogManager() {
    // None marks a handler or thread that does not exist, and the other methods test for it before
    // use.
    buffer_handler = stream_handler = flush_thread_ = file_handler = nb::none();
    level_ = DEBUG;
    nb::object logging = stdlib::logging();
    srcfile_ = nb::getattr(logging, K("_srcfile"), nb::none());
    // The logger, handler and formatter classes are taken from the module by name, so they must
    // already be registered there when the constructor runs.
    nb::module_ lm = qn::import("quillon.tarvine.log_manager");
    py_logger = lm.attr(K("RuntimeLogger"))();
    // Keeps records out of the handlers of any parent logger.
    py_logger.attr(K("propagate")) = false;
    logging.attr(K("addLevelName"))(MSG, "MSG");
    // In test mode, except for the "cluster" type, no buffer exists and nothing is collected for
    // sending. log() uses the same condition for the flush thread; the two must stay in step, or
    // threads would be started with no buffer to flush.
    if (!settings::test_mode() || settings::test_type_is("cluster")) {
        buffer_handler = lm.attr(K("BufferingLogHandler"))();
        py_logger.attr(K("addHandler"))(buffer_handler);
    }
    stream_handler = logging.attr(K("StreamHandler"))();
    stream_handler.attr(K("setFormatter"))(lm.attr(K("ConsoleFormatter"))());
    py_logger.attr(K("addHandler"))(stream_handler);
    logging.attr(K("addLevelName"))(USER_DEBUG, "USER_DEBUG");
    // A second stream handler that prints records from USER_DEBUG upwards in the shorter format.
    // It is not kept in a member, so set_level() and flush() do not reach it.
    if (nb::bool_(qn::attr_at_use("quillon.lib.environ", "env").attr(K("debug"))).operator bool()) {
        nb::object user_debug = logging.attr(K("StreamHandler"))();
        user_debug.attr(K("setLevel"))(USER_DEBUG);
        user_debug.attr(K("setFormatter"))(lm.attr(K("UserDebugFormatter"))());
        py_logger.attr(K("addHandler"))(user_debug);
    }
    // An empty value means no log file. So does ".", which is the text of an empty pathlib path.
    nb::object log_file = settings::value(nullptr, "log_file");
    if (nb::bool_(log_file).operator bool() && !nb::str(log_file).equal(nb::str("")) &&
        !nb::str(log_file).equal(nb::str("."))) {
        // The log holds messages and tracebacks: readable by the user only.
        nb::module_ os = qn::import("os");
        // The file is created here with mode 0600 because FileHandler would create it with the
        // default permissions. An existing file keeps both its contents and its mode, as nothing
        // is truncated and the mode applies only on creation.
        nb::object fd = os.attr(K("open"))(log_file,
                                        os.attr(K("O_WRONLY")) | os.attr(K("O_CREAT")) | os.attr(K("O_APPEND")),
                                        0600);
        os.attr(K("close"))(fd);
        file_handler = logging.attr(K("FileHandler"))(log_file);
        file_handler.attr(K("setFormatter"))(lm.attr(K("ConsoleFormatter"))());
        py_logger.attr(K("addHandler"))(file_handler);
    }
    // Must follow the creation of the handlers, because set_level() also sets the level of the
    // stream handler.
    set_level(settings::log_debug() ? DEBUG : INFO);
}

void LogManager::set_level(int level) {
    // The level is kept twice: the C++ copy lets log() reject a record without touching Python,
    // and the logger's own level serves code that uses py_logger directly.
    level_ = level;
    py_logger.attr(K("setLevel"))(level);
    if (!stream_handler.is_none()) {
        // Without the verbose setting the console handler gets SILENT in place of the given level.
        // The file and buffering handlers are not touched, so what they receive does not depend on
        // this.
        bool verbose = settings::log_verbose();
        stream_handler.attr(K("setLevel"))(verbose ? level : SILENT);
    }
}

void LogManager::set_flush_thread(nb::handle t) {
    // The flag follows the thread: a thread set from outside keeps log() from starting its own,
    // and None lets the next record start one.
    flush_thread_ = nb::borrow(t);
    flush_pending_.store(!t.is_none());
}

void LogManager::log(nb::handle name, int level_param, nb::handle log_message, const LogArgs &args) {
    if (level_param < level_) return;
    // Taken here so that the location search begins at the Python code that called in. It is null
    // if no Python code is running on this thread, and find_caller then returns its placeholders.
    PyFrameObject *caller = PyEval_GetFrame();
    // Logging never raises into its caller: a failure is reported and dropped.
    try {
        emit(name, level_param, log_message, args, caller);
    } catch (nb::python_error &e) {
        if (!qn::is_exception(e)) throw;
        nb::object exc = qn::take_exception(e);
        qn::HandlingScope scope(exc);
        // The key ends in the exception type, so a first TypeError and a first ValueError are both
        // reported, and later ones of either type are not.
        report_once(std::string("log:") + Py_TYPE(exc.ptr())->tp_name,
                    "a log record could not be made (" + std::string(Py_TYPE(exc.ptr())->tp_name) +
                        "); further failures of this kind are not shown");
    }
    // A separate block, so that a record that could not be made still leads to the timed flush and
    // the file flush.
    try {
        // The flag is read first because it is cheap and usually settles the matter while a flush
        // is pending. This is only a quick look; start_flush_thread() makes the binding test.
        if (!flush_pending_.load() && (!settings::test_mode() || settings::test_type_is("cluster")))
            start_flush_thread();
        if (!file_handler.is_none()) file_handler.attr(K("flush"))();
    } catch (nb::python_error &e) {
        if (!qn::is_exception(e)) throw;
        nb::object exc = qn::take_exception(e);
        qn::HandlingScope scope(exc);
        report_once("log-after", "a log record could not be completed");
    }
}

void LogManager::emit(nb::handle name, int level_param, nb::handle log_message, const LogArgs &args,
                      PyFrameObject *caller) {
    // An argument that is unset, None or empty is replaced by a new container, so the additions
    // below have somewhere to go.
    nb::object fields = args.fields.is_valid() && nb::bool_(args.fields).operator bool()
                            ? nb::borrow(args.fields) : nb::dict();
    nb::object markdown = args.markdown.is_valid() && nb::bool_(args.markdown).operator bool()
                              ? nb::borrow(args.markdown) : nb::list();
    nb::object tags = args.tags.is_valid() && nb::bool_(args.tags).operator bool()
                          ? nb::borrow(args.tags) : nb::list();
    if (args.exc_info) fields[nb::str("traceback")] = exception_text();
    if (args.frame.is_valid() && !args.frame.is_none()) markdown.attr(K("append"))(call_stack_table(args.frame));
    nb::object message = ascii_only(log_message);

    nb::dict extra;
    // For the "unit" and "integr" test types the record carries the objects themselves, so its
    // values may be of types that JSON does not know. Otherwise it carries converted copies, which
    // later changes to the caller's containers do not affect.
    if (settings::test_mode() && (settings::test_type_is("unit") || settings::test_type_is("integr"))) {
        extra["data"] = fields;
        extra["tags"] = tags;
        extra["markdown"] = markdown;
    } else {
        extra["data"] = json_round_trip(fields);
        extra["tags"] = json_round_trip(tags);
        extra["markdown"] = json_round_trip(markdown);
    }

    // The result is file name, line number, function name and stack text; the first three go into
    // the record.
    nb::tuple where = find_caller(caller, false, srcfile_);
    // Each record carries its own logger name; the shared logger is not renamed.
    nb::object record = make_record(py_logger, name, level_param, where[0], where[1], message, where[2], extra);
    // py_logger can be replaced from Python, so the direct call is made only for the exact runtime
    // class, and another logger's own handle method is respected.
    if (exact(py_logger, g_runtime_logger_type)) logger_handle(py_logger, record);
    else py_logger.attr(K("handle"))(record);
}

void LogManager::start_flush_thread() {
    // exchange sets the flag and returns its old value in one step, so of two threads arriving
    // together just one goes on to start a flush thread.
    if (flush_pending_.exchange(true)) return;
    try {
        // The reference policy makes the Python object refer to this very manager; a copy would
        // have its own buffer and flag.
        nb::object self = nb::cast(this, nb::rv_policy::reference);
        nb::object thread = runtime_thread(self.attr(K("flush_later")), "internal");
        // Stored before the start, because flush_later resets this member when it ends. Stored
        // afterwards, a quickly finished thread could overwrite that reset and leave a dead thread
        // here.
        flush_thread_ = thread;
        thread.attr(K("start"))();
    } catch (...) {
        // Undoing both steps lets the next record try again; with the flag left set, no timed
        // flush would ever start.
        flush_thread_ = nb::none();
        flush_pending_.store(false);
        throw;
    }
}

void LogManager::flush() {
    // The file handler is not included, as log() flushes it after each record.
    if (!buffer_handler.is_none()) buffer_handler.attr(K("flush"))();
    if (!stream_handler.is_none()) stream_handler.attr(K("flush"))();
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
    // The body of the flush thread: one pause, one flush, then the thread ends. Records that
    // arrive during the pause share that flush, and the first record after it starts a new thread.
    errors::run_error_guarded([&] {
        pause(settings::value("log_settings", "flush_interval"));
        flush();
    });
}

// ---------------------------------------------------------------------------
// ModuleLogger

void ModuleLogger::log(int level, nb::handle log_message, const LogArgs &args, bool pass_flags) const {
    // A real LogManager is called directly in C++, with the level tested first. Any other manager
    // object gets an ordinary Python call to its log method and decides about the level itself.
    if (nb::isinstance<LogManager>(manager)) {
        LogManager *m = nb::inst_ptr<LogManager>(manager);
        if (!m->enabled(level)) return;
        m->log(name, level, log_message, args);
        return;
    }
    // An unset argument is a null handle here, which cannot be passed to Python, so it is changed
    // to None.
    auto opt = [](nb::handle h) { return h.is_valid() ? nb::borrow(h) : nb::none(); };
    nb::object log = manager.attr(K("log"));
    // Without pass_flags the keywords exc_info and frame are left out of the call altogether,
    // rather than passed with empty values.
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
    // This setting is tested in addition to the manager's level, so lowering the level with
    // set_level() alone does not let debug records through.
    if (!settings::log_debug()) return;
    log(DEBUG, msg, args);
}

void ModuleLogger::user_msg(nb::handle msg, const LogArgs &args, bool print_message) const {
    // The text is shown before it is logged, so the user sees it even if the MSG level is filtered
    // out or the record cannot be made.
    if (print_message) qn::call_at_use("quillon.tarvine.utils.console", "print_message", msg);
    else qn::call_at_use("builtins", "print", msg);
    log(MSG, msg, args);
}

void ModuleLogger::flush() const {
    if (nb::isinstance<LogManager>(manager)) nb::inst_ptr<LogManager>(manager)->flush();
    else manager.attr(K("flush"))();
}

// ---------------------------------------------------------------------------

nb::object instance_object() {
    // Importing the module runs its initialiser, which sets g_manager as its last step.
    if (!g_manager) qn::import("quillon.tarvine.log_manager");
    return nb::borrow(g_manager);
}

// The reference outlives the temporary object because g_manager keeps the manager alive.
LogManager &instance() { return *nb::inst_ptr<LogManager>(instance_object()); }

nb::object create(const char *name) { return instance_object().attr(K("create"))(name); }

const ModuleLogger &module_logger(const char *module_name) {
    // Keyed by the name as passed, before create() shortens it. "quillon.tarvine.x" and "x" thus
    // get two entries, though both loggers log under the name "x".
    static std::unordered_map<std::string, ModuleLogger *> loggers; // GIL held
    auto it = loggers.find(module_name);
    if (it != loggers.end()) return *it->second;
    nb::object obj = create(module_name);
    ModuleLogger *l = nb::inst_ptr<ModuleLogger>(obj);
    // The map holds a bare pointer and callers keep the returned reference, so the Python object
    // behind it must not be freed.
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
    // True from a line that opens a traceback entry until the first line that is not indented by
    // at least four spaces. Indented lines outside an entry, such as those of a multi-line
    // message, are therefore kept.
    bool in_entry = false;
    size_t pos = 0;
    while (pos < text.size()) {
        size_t end = text.find('\n', pos);
        // The newline stays with its line, so the kept lines can be joined as they are; a last
        // line without one is handled too.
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
        return sanitizer.attr(K("text"))(text);
    }
    if (PyDict_Check(v.ptr())) {
        nb::dict out;
        for (auto [k, item] : nb::borrow<nb::dict>(v)) {
            bool tb = PyUnicode_Check(k.ptr()) && nb::str(k).equal(nb::str("traceback"));
            // Keys go through the sanitizer as well. If two of them end up the same, the later
            // item wins.
            out[sanitize_value(k, sanitizer, false)] = sanitize_value(item, sanitizer, tb);
        }
        return out;
    }
    if (PyList_Check(v.ptr()) || PyTuple_Check(v.ptr())) {
        nb::list out;
        for (nb::handle item : v) out.append(sanitize_value(item, sanitizer, false));
        return out;
    }
    // Numbers, bools, None and objects of other types have no text to treat here and are returned
    // unchanged.
    return nb::borrow(v);
}

// What the usage service receives: a copy of each record with its texts,
// names and paths passed through the sanitizer.
nb::object sanitized_record(nb::handle record, nb::handle sanitizer) {
    // The copy is shallow, but everything below assigns new values to its attributes and changes
    // none in place. The original record, which other handlers may still format, keeps its
    // contents.
    nb::object r = qn::call_at_use("copy", "copy", record);
    r.attr(K("msg")) = sanitizer.attr(K("text"))(nb::str(nb::getattr(r, K("msg"))));
    nb::object path = sanitizer.attr(K("path"))(nb::getattr(r, K("pathname")));
    r.attr(K("pathname")) = path;
    // File and module name are worked out again from the sanitized path; the copied values would
    // still show the original name.
    nb::object pure = qn::call_at_use("pathlib", "PurePosixPath", path);
    r.attr(K("filename")) = pure.attr(K("name"));
    r.attr(K("module")) = pure.attr(K("stem"));
    r.attr(K("funcName")) = sanitizer.attr(K("name"))(nb::getattr(r, K("funcName")));
    // These three attributes come from the extra dict in emit, so a record that reached the logger
    // by another way may lack them.
    for (const char *key : {"data", "tags", "markdown"})
        if (nb::hasattr(r, key)) nb::setattr(r, key, sanitize_value(nb::getattr(r, key), sanitizer, false));
    return r;
}

// The default sink of the buffering handler, called by buffer_flush with the records of one batch,
// which become a single event. It needs a Core to send through, which is why buffer_flush checks
// has_core() first.
struct RemoteLogSink {
    void call(nb::handle log_records) const {
        nb::object telemetry = qn::module_at_use("quillon.tarvine.telemetry");
        nb::object state = qn::attr_at_use("quillon.tarvine.core_access", "state");
        nb::object sanitizer = qn::attr_at_use("quillon.tarvine.sanitizing", "sanitizer");
        nb::list records;
        for (nb::handle r : log_records) records.append(sanitized_record(r, sanitizer));
        nb::object event = telemetry.attr(K("LogEvent"))(records);
        state.attr(K("core")).attr(K("user")).attr(K("run")).attr(K("send_event"))(event);
    }
};

bool should_flush(nb::handle self, nb::handle record) {
    // The record is already in the buffer at this point: with a capacity of 10 the tenth record
    // triggers the flush. A record at flush_level, which starts as WARNING, or above does so at
    // once, however few are waiting.
    if (nb::len(nb::object(self.attr(K("buffer")))) >= nb::cast<size_t>(self.attr(K("capacity")))) return true;
    return bool(record.attr(K("levelno")) >= self.attr(K("flush_level")));
}

void buffer_flush(nb::handle self);

} // namespace

namespace quillon::diagnostics::log_manager {
namespace {
void buffer_emit(nb::handle self, nb::handle record) {
    nb::object buffer = self.attr(K("buffer"));
    // An exact list is appended to directly; a buffer of another type goes through its own append
    // method.
    if (PyList_CheckExact(buffer.ptr())) {
        if (PyList_Append(buffer.ptr(), record.ptr()) < 0) throw nb::python_error();
    } else {
        buffer.attr(K("append"))(record);
    }
    // A subclass may define its own shouldFlush, so the C++ test is used only for the exact class.
    bool flush_now = exact(self, g_buffering_type) ? should_flush(self, record)
                                                    : nb::bool_(self.attr(K("shouldFlush"))(record)).operator bool();
    if (flush_now) self.attr(K("flush"))();
}
} // namespace
} // namespace quillon::diagnostics::log_manager

namespace {

// Until a Core exists nothing takes the records: keep only the latest ones,
// so a process that never builds a Core does not grow without bound.
constexpr Py_ssize_t kKeptBeforeCore = 500;

void buffer_flush(nb::handle self) {
    // Without a Core, flushing only trims the oldest records: of 503, the first 3 go and 500 stay,
    // ready for the first flush after a Core exists.
    if (!has_core()) {
        nb::object buffer = self.attr(K("buffer"));
        if (PyList_Check(buffer.ptr()) && PyList_GET_SIZE(buffer.ptr()) > kKeptBeforeCore &&
            PyList_SetSlice(buffer.ptr(), 0, PyList_GET_SIZE(buffer.ptr()) - kKeptBeforeCore, nullptr) < 0)
            throw nb::python_error();
        return;
    }
    // The handler lock is taken first and flush_lock second, and they are released in reverse.
    // flush_lock is an RLock and the handler lock is re-entrant too, so a sink that itself logs on
    // this thread can come back here without blocking.
    self.attr(K("acquire"))();
    try {
        nb::object flush_lock = self.attr(K("flush_lock"));
        flush_lock.attr(K("acquire"))();
        try {
            nb::object max = settings::value("log_settings", "max_buffer_capacity");
            nb::object cap = self.attr(K("capacity"));
            // The buffer grows by 5 with each flush until the limit is reached: from 100 with a
            // maximum of 110 it goes to 105, then 110, and stays there.
            if (cap < max) self.attr(K("capacity")) = cap + nb::int_(5);
            try {
                nb::object buffer = self.attr(K("buffer"));
                // The batch is copied and taken out of the buffer before the sink runs. A nested
                // flush then finds those records gone and cannot send them twice, and records
                // added while sending wait for the next batch.
                nb::object records = nb::list(buffer);
                if (PyList_Check(buffer.ptr()))
                    PyList_SetSlice(buffer.ptr(), 0, PyList_GET_SIZE(records.ptr()), nullptr);
                else
                    buffer.attr(K("clear"))();
                self.attr(K("sink"))(records);
            } catch (nb::python_error &e) {
                if (!qn::is_exception(e)) throw;
                // The batch is dropped; logging goes on.
            }
        } catch (...) {
            flush_lock.attr(K("release"))();
            throw;
        }
        flush_lock.attr(K("release"))();
    } catch (...) {
        self.attr(K("release"))();
        throw;
    }
    self.attr(K("release"))();
}

// The time module's time(), looked up on the module at each call.
nb::object now() {
    static PyObject *time_module = PyImport_ImportModule("time"); // never unloaded
    if (!time_module) throw nb::python_error();
    return nb::handle(time_module).attr(K("time"))();
}

nb::object elapsed_text(nb::handle self) {
    // start_time is set when the module is loaded, so the text gives the seconds since then with
    // four decimals, for example "1.5000".
    double start = PyFloat_AsDouble(nb::object(self.attr(K("start_time"))).ptr());
    double t = PyFloat_AsDouble(now().ptr());
    if (PyErr_Occurred()) throw nb::python_error();
    char buf[64];
    int n = std::snprintf(buf, sizeof buf, "%.4f", t - start);
    return nb::steal(PyUnicode_FromStringAndSize(buf, n));
}

nb::object text_of(nb::handle value) {
    // The %U format used for the lines below needs a real str object, so other values are
    // converted with str() first.
    if (PyUnicode_CheckExact(value.ptr())) return nb::borrow(value);
    nb::object s = nb::steal(PyObject_Str(value.ptr()));
    if (!s) throw nb::python_error();
    return s;
}

nb::object base_message(nb::handle record) {
    // formatter_format sets this attribute before it asks for the line. It can be missing when
    // formatMessage is called directly, and the message is then worked out without being stored.
    PyObject *message = PyObject_GetAttr(record.ptr(), K("message").ptr());
    if (!message) {
        if (!PyErr_ExceptionMatches(PyExc_AttributeError)) throw nb::python_error();
        PyErr_Clear();
        return text_of(record.attr(K("getMessage"))());
    }
    return text_of(nb::steal(message));
}

nb::object with_data(nb::object line, nb::handle record) {
    nb::object data = nb::getattr(record, K("data"), nb::none());
    int truth = PyObject_IsTrue(data.ptr());
    if (truth < 0) throw nb::python_error();
    // Missing, None or empty data adds nothing; otherwise its pretty-printed form starts on a new
    // line below the message.
    if (!truth) return line;
    nb::object pretty = text_of(qn::call_at_use("pprint", "pformat", data));
    nb::object out = nb::steal(PyUnicode_FromFormat("%U\n%U", line.ptr(), pretty.ptr()));
    if (!out) throw nb::python_error();
    return out;
}

nb::object console_format(nb::handle self, nb::handle record) {
    nb::object level = text_of(record.attr(K("levelname")));
    nb::object name = text_of(record.attr(K("name")));
    nb::object tag_part;
    // A record without the attribute gets no tag part at all, while an empty tag list, which emit
    // supplies by default, gives "[]".
    PyObject *tags = PyObject_GetAttr(record.ptr(), K("tags").ptr());
    if (tags) {
        nb::object t = nb::steal(tags);
        static PyObject *bar = PyUnicode_InternFromString("|");
        nb::object joined = nb::steal(PyUnicode_Join(bar, t.ptr()));
        if (!joined) throw nb::python_error();
        tag_part = nb::steal(PyUnicode_FromFormat("[%U]", joined.ptr()));
    } else {
        if (!PyErr_ExceptionMatches(PyExc_AttributeError)) throw nb::python_error();
        PyErr_Clear();
        tag_part = nb::str("");
    }
    nb::object elapsed = elapsed_text(self);
    nb::object message = base_message(record);
    // Level MSG, name core, tags a and b, 1.5 seconds and the message "hi" give
    // "[MSG][core][a|b]:(1.5000)hi".
    nb::object line = nb::steal(PyUnicode_FromFormat("[%U][%U]%U:(%U)%U", level.ptr(), name.ptr(),
                                                     tag_part.ptr(), elapsed.ptr(), message.ptr()));
    if (!line) throw nb::python_error();
    return with_data(std::move(line), record);
}

// Formatter.format for the runtime's formatters (made without a format
// string): the message, the line, then exception and stack texts.
nb::object formatter_format(nb::handle self, nb::handle record, nb::object (*line)(nb::handle, nb::handle)) {
    nb::object fmt = nb::getattr(self, K("_fmt"), nb::none());
    if (PyUnicode_Check(fmt.ptr())) {
        static PyObject *asctime = PyUnicode_InternFromString("asctime");
        // The search returns -1 for not found and -2 for an error. A format string that mentions
        // asctime goes to the standard Formatter, which sets that field; nothing below does.
        Py_ssize_t at = PyUnicode_Find(fmt.ptr(), asctime, 0, PY_SSIZE_T_MAX, 1);
        if (at == -2) throw nb::python_error();
        if (at >= 0) return g_logging->module.attr(K("Formatter")).attr(K("format"))(self, record);
    }
    nb::object args = record.attr(K("args"));
    // With an exact LogRecord and no arguments, getMessage() would return just the text of msg, so
    // the call is saved. A subclass may define its own, and arguments need to be merged in, so
    // those cases do call it.
    if (exact(record, g_logging->record_type.ptr()) && PyTuple_CheckExact(args.ptr()) && PyTuple_GET_SIZE(args.ptr()) == 0)
        record.attr(K("message")) = text_of(record.attr(K("msg")));
    else
        record.attr(K("message")) = record.attr(K("getMessage"))();
    nb::object text = line(self, record);
    // Adds a part on a new line, without making an empty line if the text already ends in a
    // newline.
    auto append = [&](nb::handle more) {
        nb::str t = nb::borrow<nb::str>(nb::str(text));
        if (!nb::bool_(t.attr(K("endswith"))("\n")).operator bool()) text = t + nb::str("\n");
        text = nb::str(text) + nb::str(more);
    };
    // The formatted traceback is stored on the record, so the next handler's formatter reuses it.
    // Records from emit have no exc_info; their traceback travels in the data field instead.
    nb::object exc_info = nb::getattr(record, K("exc_info"), nb::none());
    if (nb::bool_(exc_info).operator bool() && !nb::bool_(nb::getattr(record, K("exc_text"), nb::none())).operator bool())
        record.attr(K("exc_text")) = self.attr(K("formatException"))(exc_info);
    nb::object exc_text = nb::getattr(record, K("exc_text"), nb::none());
    if (nb::bool_(exc_text).operator bool()) append(exc_text);
    nb::object stack = nb::getattr(record, K("stack_info"), nb::none());
    if (nb::bool_(stack).operator bool()) append(self.attr(K("formatStack"))(stack));
    return text;
}

nb::object user_debug_format(nb::handle self, nb::handle record) {
    nb::object elapsed = elapsed_text(self);
    nb::object message = base_message(record);
    // Gives, for example, "(1.5000) hi", without the level, name or tags of the console line.
    nb::object line = nb::steal(PyUnicode_FromFormat("(%U) %U", elapsed.ptr(), message.ptr()));
    if (!line) throw nb::python_error();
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
    m.attr(K("USER_DEBUG")) = USER_DEBUG;
    g_stream_handler_type = logging.attr("StreamHandler").inc_ref().ptr();
    // Must be filled before a record passes through, because the functions above use this pointer
    // without testing it.
    g_logging = new LoggingRefs{logging, logging.attr(K("LogRecord")), logging.attr(K("Logger")).attr(K("makeRecord")),
                                logging.attr(K("_levelToName")), logging.attr(K("_startTime"))};

    nb::class_<RemoteLogSink>(m, "RemoteLogSink")
        .def(nb::init<>())
        .def("__call__", &RemoteLogSink::call, nb::arg("log_records"));

    nb::object buffering_base = handlers.attr(K("BufferingHandler"));
    qn::ClassBuilder buffering("BufferingLogHandler", nb::make_tuple(buffering_base), mod);
    buffering.method("__init__", [buffering_base](nb::handle self) {
        nb::object cap = settings::value("log_settings", "buffer_capacity");
        // The base class creates the buffer, the capacity and the handler lock, so it runs before
        // the attributes that are added here.
        buffering_base.attr(K("__init__"))(self, cap);
        self.attr(K("flush_level")) = WARNING;
        // The sink is an ordinary attribute, so another callable that takes a list of records can
        // be put in its place.
        self.attr(K("sink")) = nb::cast(RemoteLogSink());
        self.attr(K("flush_lock")) = qn::call_at_use("threading", "RLock");
    });
    // These methods lead to the same functions that the direct road calls, so both roads behave
    // alike for this class.
    buffering.method("shouldFlush", &should_flush, nb::arg("record"));
    buffering.method("emit", &buffer_emit, nb::arg("record"));
    buffering.method("handle", &buffer_handle, nb::arg("record"));
    buffering.method("flush", [](nb::handle self) { buffer_flush(self); });
    g_buffering_type = buffering.build(m).release().ptr();

    nb::object formatter = logging.attr(K("Formatter"));
    double now = nb::cast<double>(qn::call_at_use("time", "time"));
    qn::ClassBuilder console("ConsoleFormatter", nb::make_tuple(formatter), mod);
    // A class attribute, so the console and file handlers count from the same moment although each
    // has its own formatter object.
    console.attr("start_time", nb::float_(now));
    console.method("formatMessage", &console_format, nb::arg("record"));
    console.method("format", [](nb::handle self, nb::handle record) {
        return formatter_format(self, record, console_format);
    }, nb::arg("record"));
    g_console_formatter_type = console.build(m).release().ptr();
    now = nb::cast<double>(qn::call_at_use("time", "time"));
    qn::ClassBuilder user_debug("UserDebugFormatter", nb::make_tuple(formatter), mod);
    user_debug.attr("start_time", nb::float_(now));
    user_debug.method("formatMessage", &user_debug_format, nb::arg("record"));
    user_debug.method("format", [](nb::handle self, nb::handle record) {
        return formatter_format(self, record, user_debug_format);
    }, nb::arg("record"));
    g_user_debug_formatter_type = user_debug.build(m).release().ptr();

    nb::object logger_base = logging.attr(K("Logger"));
    qn::ClassBuilder runtime_logger("RuntimeLogger", nb::make_tuple(logger_base), mod);
    runtime_logger.method("__init__", [logger_base](nb::handle self) {
        logger_base.attr(K("__init__"))(self, "quillon");
    });
    runtime_logger.method("findCaller", [](nb::handle self, bool stack_info, nb::args, nb::kwargs) {
        // Read afresh on each call, while the manager uses the value it took when it was built.
        nb::object srcfile = nb::getattr(stdlib::logging(), K("_srcfile"), nb::none());
        return find_caller(PyEval_GetFrame(), stack_info, srcfile);
    }, nb::arg("stack_info") = false, nb::arg("args"), nb::arg("kwargs"));
    runtime_logger.method("handle", &logger_handle, nb::arg("record"));
    runtime_logger.method("callHandlers", &call_handlers, nb::arg("record"));
    g_runtime_logger_type = runtime_logger.build(m).release().ptr();

    // The reverse of the conversion in ModuleLogger::log: None from Python becomes a null handle,
    // which is how LogArgs marks an unset argument.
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
                 // The braces follow the order fields, markdown, exc_info, frame, tags. This
                 // method takes neither exc_info nor frame, so it passes false and an empty
                 // handle.
                 l.user_msg(msg, {opt(fields), opt(markdown), false, {}, opt(tags)}, print_message);
             },
             nb::arg("log_message"), nb::arg("fields") = nb::none(), nb::arg("markdown") = nb::none(),
             nb::arg("print_message") = false, nb::arg("tags") = nb::none())
        .def("warning", [opt](const ModuleLogger &l, nb::handle msg, nb::handle fields, nb::handle markdown,
                              bool exc_info, nb::handle frame, nb::handle tags) {
                 // This method, error and critical also take exc_info and frame, with which emit
                 // adds the traceback and the call stack table.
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
            // Returning NotImplemented, rather than False, lets Python ask the other operand
            // before it decides.
            if (!nb::isinstance<ModuleLogger>(b)) return nb::borrow(Py_NotImplemented);
            const ModuleLogger &o = nb::cast<const ModuleLogger &>(b);
            return nb::bool_(a.name.equal(o.name) && a.manager.equal(o.manager));
        })
        .def("__repr__", [](const ModuleLogger &l) {
            return nb::str("ModuleLogger(name={!r}, manager={!r})").format(l.name, l.manager);
        });
    // Equality depends on name and manager, and both can be reassigned, so a hash could change
    // while the object is in a set or dict. None makes the class unhashable.
    nb::setattr(m.attr(K("ModuleLogger")), "__hash__", nb::none());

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
            // rfind with position 0 tests for the prefix at the start only. "quillon.tarvine.core"
            // is shortened to "core", and other names stay as they are.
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

    // Comes last because the constructor takes its classes from this module and its handlers rely
    // on the cached pointers set above. The reference released into g_manager keeps the manager
    // alive even if the module attribute is replaced.
    nb::object manager = m.attr(K("LogManager"))();
    m.attr(K("log_manager")) = manager;
    g_manager = manager.release().ptr();
}
