// The record's road through the private logging: the record made, the
// runtime logger's handlers called, a standard stream handler written.
#include "tarvine/log_manager_shared.hpp"

#include "qn/library_calls.hpp"
#include "qn/pylib.hpp"
#include "qn/compat.hpp"
#include "qn/exceptions.hpp"
#include "qn/gil.hpp"
#include "qn/module.hpp"
#include "qn/names.hpp"
#include "qn/values.hpp"
#include "seams.hpp"

#include <unistd.h>
#include <string>

namespace quillon::tarvine::log_manager {

// ---------------------------------------------------------------------------
// The record's road through the private logging, done directly where the
// classes are the runtime's own; any replaced piece takes the standard road.

Classes g_classes; // set at the module's init, kept for the process
// The formatters' own formatMessage functions: a subclass may replace them.
PyObject *g_console_line = nullptr, *g_user_debug_line = nullptr;

// Private details of the standard logging package follow (the record's
// attributes, the handler and logger internals); they belong with the other
// interpreter specifics in the compat folder.

bool truthy_attr(nb::handle obj, nb::handle name) {
    // A missing attribute raises here. PyObject_IsTrue gives -1 when the value's own truth test
    // fails, and that error is passed on and not read as true.
    nb::object v = obj.attr(name);
    int r = PyObject_IsTrue(v.ptr());
    if (r < 0) throw nb::python_error();
    return r == 1;
}

// True just for a real list with no items. Any other kind of object counts as not empty, so
// callers then take the slower road and call the filter method.
bool empty_list_attr(nb::handle obj, nb::handle name) {
    nb::object v = obj.attr(name);
    return PyList_Check(v.ptr()) && PyList_GET_SIZE(v.ptr()) == 0;
}

namespace {

// What LogRecord.__init__ followed by makeRecord's extra would set, in the same order.
nb::object fast_record(nb::handle name, int level, nb::handle pathname, nb::handle lineno, nb::handle msg,
                       nb::handle func, nb::dict extra) {
    const Classes &L = g_classes;
    // The clock is read before the rest of the work, so created is as close as possible to the
    // moment of the log call.
    nb::object ct = seams::time_now();
    PyTypeObject *type = reinterpret_cast<PyTypeObject *>(L.record_type.ptr());
    nb::object empty = nb::tuple();
    // Calls tp_new without __init__, which gives a record with no attributes yet. The code below
    // must therefore set each one that formatters and handlers expect to find.
    nb::object rec = nb::steal(type->tp_new(type, empty.ptr(), nullptr));
    if (!rec) throw nb::python_error();
    // This is the record's own instance dict, so a key set in it becomes an attribute of the
    // record.
    nb::object dict = nb::steal(PyObject_GenericGetDict(rec.ptr(), nullptr));
    if (!dict) throw nb::python_error();
    auto set = [&](nb::handle key, nb::handle value) {
        if (PyDict_SetItem(dict.ptr(), key.ptr(), value.ptr()) < 0) throw nb::python_error();
    };
    set(qn::name<"name">(), name);
    set(qn::name<"msg">(), msg);
    set(qn::name<"args">(), empty);
    nb::object level_obj = nb::int_(level);
    // The result is borrowed, and null without an error means the level has no name. getLevelName
    // then makes one, such as "Level 25" for 25.
    PyObject *level_name = PyDict_GetItemWithError(L.level_names.ptr(), level_obj.ptr());
    if (level_name) set(qn::name<"levelname">(), level_name);
    else if (PyErr_Occurred()) throw nb::python_error();
    else set(qn::name<"levelname">(), L.logging.attr(qn::name<"getLevelName">())(level_obj));
    set(qn::name<"levelno">(), level_obj);
    set(qn::name<"pathname">(), pathname);
    // For "/srv/app/main.py" the file is "main.py" and the module "main". A path without a slash
    // is taken whole.
    std::string path = nb::str(pathname).c_str();
    std::string file = path.substr(path.rfind('/') == std::string::npos ? 0 : path.rfind('/') + 1);
    std::string module = file;
    size_t dot = file.rfind('.');
    // Follows os.path.splitext, where leading dots do not start an extension: "a.tar.gz" gives
    // "a.tar", but ".env" stays ".env" because its only dot comes before the first other
    // character.
    if (dot != std::string::npos && file.find_first_not_of('.') < dot) module = file.substr(0, dot);
    set(qn::name<"filename">(), nb::str(file.c_str(), file.size()));
    set(qn::name<"module">(), nb::str(module.c_str(), module.size()));
    set(qn::name<"exc_info">(), nb::none());
    set(qn::name<"exc_text">(), nb::none());
    set(qn::name<"stack_info">(), nb::none());
    set(qn::name<"lineno">(), lineno);
    set(qn::name<"funcName">(), func);
    set(qn::name<"created">(), ct);
    // msecs is the fraction cut to whole milliseconds, so a created of 12.3456 gives 345.0.
    // relativeCreated counts milliseconds from logging's start time, not from the formatters'
    // start_time.
    double created = nb::cast<double>(ct);
    set(qn::name<"msecs">(), nb::float_(static_cast<double>(static_cast<long long>((created - static_cast<long long>(created)) * 1000))));
    set(qn::name<"relativeCreated">(), nb::float_((created - nb::cast<double>(L.start_time)) * 1000));
    // logThreads, logMultiprocessing and logProcesses are read anew for each record, so a program
    // that changes one of them sees the effect on its next record.
    if (truthy_attr(L.logging, qn::name<"logThreads">())) {
        set(qn::name<"thread">(), nb::int_(PyThread_get_thread_ident()));
        set(qn::name<"threadName">(), qn::lib::current_thread().attr(qn::name<"name">()));
    } else {
        set(qn::name<"thread">(), nb::none());
        set(qn::name<"threadName">(), nb::none());
    }
    if (!truthy_attr(L.logging, qn::name<"logMultiprocessing">())) {
        set(qn::name<"processName">(), nb::none());
    } else {
        nb::object process_name = nb::str("MainProcess");
        // Finds multiprocessing only if it has already been imported and never imports it. Without
        // it the name stays "MainProcess".
        PyObject *mp = PyImport_GetModule(qn::name<"multiprocessing">().ptr());
        if (mp) {
            nb::object m = nb::steal(mp);
            try {
                // May fail while multiprocessing is itself still being imported. An ordinary
                // exception is dropped and the default name kept, since a log call should not fail
                // over this field.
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
        // An extra field may not replace one set above. message and asctime are refused as well,
        // though not set yet, because formatting writes them later. So extra {"name": 1} raises
        // KeyError, while a key such as tags becomes an attribute, which is where
        // console_format_message looks for it.
        if (PyDict_Contains(dict.ptr(), key.ptr()) == 1 || nb::str(key).equal(nb::str("message")) ||
            nb::str(key).equal(nb::str("asctime"))) {
            PyErr_Format(PyExc_KeyError, "Attempt to overwrite %R in LogRecord", key.ptr());
            throw nb::python_error();
        }
        if (PyDict_SetItem(dict.ptr(), key.ptr(), value.ptr()) < 0) throw nb::python_error();
    }
    return rec;
}

} // namespace

nb::object make_record(nb::handle logger, nb::handle name, int level, nb::handle pathname, nb::handle lineno,
                       nb::handle msg, nb::handle func, nb::dict extra) {
    const Classes &L = g_classes;
    // The direct road gives the standard result only if nothing on it was replaced: the record
    // factory is still LogRecord, the logger's class still has the standard makeRecord, and the
    // path is a str. Both are looked up on each call, so a factory installed at run time takes
    // effect at once.
    bool standard = PyUnicode_Check(pathname.ptr()) &&
                    L.logging.attr(qn::name<"_logRecordFactory">()).is(L.record_type) &&
                    nb::handle(reinterpret_cast<PyObject *>(Py_TYPE(logger.ptr()))).attr(qn::name<"makeRecord">()).is(L.std_make_record);
    if (standard) return fast_record(name, level, pathname, lineno, msg, func, extra);
    // The arguments are positional, in makeRecord's order. The empty tuple stands for args and the
    // two None values for exc_info and the stack text, matching what fast_record sets.
    return logger.attr(qn::name<"makeRecord">())(name, level, pathname, lineno, msg, nb::tuple(), nb::none(), func, extra,
                                     nb::none());
}

// Compares the type itself, so a subclass does not match. Callers rely on this, since a subclass
// may override the methods that the direct C++ calls bypass.
bool exact(nb::handle obj, nb::handle type) { return reinterpret_cast<PyObject *>(Py_TYPE(obj.ptr())) == type.ptr(); }

namespace {

bool overrides_in_instance(nb::handle h) {
    // An attribute set on the instance, such as h.emit = f, hides the class's method but leaves
    // the type unchanged, so exact() cannot notice it. A handler without an instance dict has
    // nothing to override with.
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
    // A handler with no formatter uses logging's module-wide default, read at each call so that a
    // replaced default is picked up.
    nb::object fmt = h.attr(qn::name<"formatter">());
    if (fmt.is_none()) fmt = g_classes.logging.attr(qn::name<"_defaultFormatter">());
    // The last argument picks the line's layout: true for console, false for user debug. A
    // subclass of either formatter fails the exact test and has its own format called.
    if (exact(fmt, g_classes.console_formatter)) return formatter_format(fmt, record, true);
    if (exact(fmt, g_classes.user_debug_formatter)) return formatter_format(fmt, record, false);
    return fmt.attr(qn::name<"format">())(record);
}

// Handler.handle + StreamHandler.emit + StreamHandler.flush of a standard
// stream handler, as the standard library does them.
void stream_handle(nb::handle h, nb::handle record) {
    // Filters run before the lock is taken, so a rejected record never waits for another thread's
    // write.
    if (!empty_list_attr(h, qn::name<"filters">()) && !qn::truthy(h.attr(qn::name<"filter">())(record))) return;
    // Held to the end of the function, so formatting, writing, flushing and handleError all run
    // under the handler's lock, and lines from two threads do not mix.
    qn::PyLockGuard hold(h.attr(qn::name<"lock">()));
    try {
        nb::object msg = handler_format(h, record);
        // Message and terminator are joined first and written in one call, so the stream never
        // gets a line without its ending from a separate write.
        nb::object line = nb::steal(PyNumber_Add(msg.ptr(), nb::object(h.attr(qn::name<"terminator">())).ptr()));
        if (!line) throw nb::python_error();
        nb::object s = h.attr(qn::name<"stream">());
        qn::io::write(s, line);
        if (qn::truthy(s) && nb::hasattr(s, qn::name<"flush">())) qn::io::flush(s);
    } catch (nb::python_error &e) {
        // RecursionError is passed on, as the standard emit does, because handling it here could
        // recurse again. Other ordinary exceptions go to handleError, so a failed write does not
        // by itself break the code that logged.
        if (e.matches(PyExc_RecursionError) || !qn::is_exception(e)) throw;
        nb::object exc = qn::take_exception(e);
        // handleError finds the error through sys.exc_info(), which a C++ catch block does not
        // set. The scope makes the exception current for the length of that call.
        qn::HandlingScope scope(exc);
        h.attr(qn::name<"handleError">())(record);
    }
}

} // namespace

namespace handlers {


// Walks from the logger up through its parents, as Logger.callHandlers does, offering the record
// to each handler whose level admits it.
void call_handlers(nb::handle self, nb::handle record) {
    nb::object c = nb::borrow(self);
    nb::object levelno = record.attr(qn::name<"levelno">());
    size_t found = 0;
    while (!c.is_none()) {
        // Iterates over a copy, so a handler that adds or removes handlers while it runs does not
        // disturb the loop.
        nb::object handlers = nb::steal(PySequence_List(c.attr(qn::name<"handlers">()).ptr())); // new reference
        if (!handlers) throw nb::python_error();
        for (nb::handle h : handlers) {
            // Counted before the level test: a handler that turns the record down still counts as
            // found, and the last resort below stays unused.
            ++found;
            if (levelno >= h.attr(qn::name<"level">())) {
                // Our buffering handler and an unmodified standard StreamHandler are handled
                // directly. Everything else, FileHandler included since it is a subclass, goes
                // through its own handle method.
                if (exact(h, g_classes.buffering)) buffer_handle(h, record);
                else if (exact(h, g_classes.stream_handler) && !overrides_in_instance(h)) stream_handle(h, record);
                else h.attr(qn::name<"handle">())(record);
            }
        }
        // The walk ends at a logger whose propagate is false, or at the root, whose parent is
        // None.
        c = truthy_attr(c, qn::name<"propagate">()) ? nb::object(c.attr(qn::name<"parent">())) : nb::none();
    }
    if (found == 0) {
        nb::object last = g_classes.logging.attr(qn::name<"lastResort">());
        if (!last.is_none()) {
            if (levelno >= last.attr(qn::name<"level">())) last.attr(qn::name<"handle">())(record);
        } else if (truthy_attr(g_classes.logging, qn::name<"raiseExceptions">()) &&
                   !truthy_attr(self.attr(qn::name<"manager">()), qn::name<"emittedNoHandlerWarning">())) {
            // sys.stderr can be missing or None, for example in a process without a console; the
            // warning is then not written.
            PyObject *err = PySys_GetObject("stderr"); // borrowed
            if (err && err != Py_None)
                qn::io::write(err, nb::str("No handlers could be found for logger \"{}\"\n").format(self.attr(qn::name<"name">())));
            // Set even when nothing was written, so the warning is tried at most once for each
            // logging manager.
            self.attr(qn::name<"manager">()).attr(qn::name<"emittedNoHandlerWarning">()) = true;
        }
    }
}

void logger_handle(nb::handle self, nb::handle record) {
    // A disabled logger drops the record before any filter runs. The logger's own level is not
    // tested here, only those of the handlers in call_handlers.
    if (truthy_attr(self, qn::name<"disabled">())) return;
    if (!empty_list_attr(self, qn::name<"filters">()) && !qn::truthy(self.attr(qn::name<"filter">())(record))) return;
    call_handlers(self, record);
}

} // namespace handlers


nb::tuple find_caller(PyFrameObject *start, bool stack_info, nb::handle srcfile) {
    nb::object f = start ? nb::borrow(reinterpret_cast<PyObject *>(start)) : nb::none();
    // Skips frames whose code lies in srcfile and describes the first one outside it. With a null
    // or None srcfile nothing is skipped, and the start frame itself is the answer.
    while (!f.is_none()) {
        nb::object code = qn::compat::frame_code(f);
        PyObject *filename = qn::compat::code_filename(code); // borrowed
        if (srcfile.is_valid() && !srcfile.is_none() && PyUnicode_Compare(filename, srcfile.ptr()) == 0) {
            f = qn::compat::frame_back(f);
            continue;
        }
        nb::object sinfo = nb::none();
        if (stack_info) {
            // What print_stack(f) writes after the heading, the last newline dropped.
            nb::object text = qn::checked_new(
                PyUnicode_Concat(nb::str("Stack (most recent call last):\n").ptr(), qn::traceback::format_stack(f).ptr()));
            Py_ssize_t n = PyUnicode_GET_LENGTH(text.ptr());
            if (n && PyUnicode_READ_CHAR(text.ptr(), n - 1) == '\n') text = qn::checked_new(PyUnicode_Substring(text.ptr(), 0, n - 1));
            sinfo = text;
        }
        return nb::make_tuple(nb::handle(filename), qn::compat::frame_lineno(f), nb::handle(qn::compat::code_name(code)), sinfo);
    }
    // Reached when there is no start frame, or when the whole stack lies in srcfile.
    return nb::make_tuple("(unknown file)", 0, "(unknown function)", nb::none());
}

namespace handlers {

// Calls the standard class's __init__ explicitly, since calling it through self would come
// straight back here. The logger's name is fixed as "quillon".
void logger_init(nb::handle self) { g_classes.logging.attr(qn::name<"Logger">()).attr(qn::name<"__init__">())(self, "quillon"); }

nb::tuple logger_find_caller(bool stack_info) {
    nb::object srcfile = nb::getattr(g_classes.logging, qn::name<"_srcfile">(), nb::none());
    // A C++ function has no Python frame of its own, so this is the frame of the Python code that
    // called findCaller. It is null when no Python code is running, which find_caller accepts.
    return find_caller(PyEval_GetFrame(), stack_info, srcfile);
}

} // namespace handlers

} // namespace quillon::tarvine::log_manager
