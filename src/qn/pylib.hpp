// The few library calls the runtime makes from many files, each written once:
// path texts as os.path gives them (pure text work done in C++), and the
// logging and stream calls whose receiver is a Python object that tests and
// users replace (so they stay calls through the object, made here only).
#pragma once

#include <nanobind/nanobind.h>

#include <string>
#include <string_view>

namespace qn {

namespace nb = nanobind;

namespace os_path {

// posixpath.normpath, dirname and basename of a text: the same results,
// without the call into Python.
std::string normpath(std::string_view path);
std::string dirname(std::string_view path);
std::string basename(std::string_view path);

// The same over a str (any text, surrogates too), and isabs and the join of
// two parts as posixpath has them.
nb::str dirname(nb::handle text);
nb::str basename(nb::handle text);
bool isabs(nb::handle text);
nb::str join(nb::handle head, nb::handle tail);
// os.path.isfile(path): a regular file (links followed); false on any error.
bool isfile(nb::handle path);

// os.path.realpath(path) as it is now (links resolved; a missing tail kept).
nb::str realpath(nb::handle path);
// One file under any spelling, as os.path.normcase(os.path.realpath(path))
// gives it (normcase leaves a POSIX path as it is).
inline nb::str same_file_key(nb::handle path) { return realpath(path); }

} // namespace os_path

namespace logs {

// logger.debug(msg), for a logger held as a Python object (one a test may
// replace): through the logger's own method. C++ that owns its logger calls
// log_manager's ModuleLogger instead.
void debug(nb::handle logger, nb::handle msg);

} // namespace logs

namespace io {

// stream.flush() and stream.write(text), through the stream's own methods.
void flush(nb::handle stream);
nb::object write(nb::handle stream, nb::handle text);
// A new io.BytesIO (of the io the runtime keeps), empty or over `initial`,
// and what a BytesIO holds (its getvalue()).
nb::object bytes_io(nb::handle initial = nb::handle());
nb::bytes getvalue(nb::handle buffer);
// stream.isatty(), as a truth.
bool isatty(nb::handle stream);

} // namespace io

namespace threading {

// threading.Event(), threading.Lock() and threading.RLock(), as the module
// has them now; an event's is_set() and set().
nb::object make_event();
nb::object make_lock();
nb::object make_rlock();
bool is_set(nb::handle event);
void set(nb::handle event);
// thread.start() and thread.join(), through the thread's methods (tests
// replace Thread.start).
void start(nb::handle thread);
void join(nb::handle thread);
// thread.join(timeout) and thread.is_alive(), through the thread's methods.
void join(nb::handle thread, double timeout);
bool is_alive(nb::handle thread);

} // namespace threading

namespace traceback {

// traceback.format_exc(): the exception being handled, as its text.
nb::str format_exc();
// "".join(traceback.format_stack(frame)): what print_stack(frame) prints.
nb::str format_stack(nb::handle frame);

} // namespace traceback

namespace datetime {

// datetime.timezone.utc, and datetime.datetime.now(timezone.utc).
nb::handle utc();
nb::object utc_now();
// datetime.datetime.fromtimestamp(timestamp, tz).
nb::object from_timestamp(nb::handle timestamp, nb::handle tz);
// datetime(1970, 1, 1, tzinfo=timezone.utc) + timedelta(microseconds=us).
nb::object utc_from_epoch_us(long long us);

} // namespace datetime

// sys.<name> as the sys module holds it now (PySys_GetObject), borrowed;
// AttributeError as reading it would raise when sys has none.
inline nb::handle sys_now(const char *name) {
    PyObject *value = PySys_GetObject(name); // borrowed
    if (!value) {
        PyErr_Format(PyExc_AttributeError, "module 'sys' has no attribute '%s'", name);
        throw nb::python_error();
    }
    return value;
}

// Defines the module constant `text` (PyModule_AddObjectRef), as a module
// init does for the names its module starts with.
inline void add_constant(nb::handle module, const char *text, nb::handle value) {
    if (PyModule_AddObjectRef(module.ptr(), text, value.ptr()) < 0) throw nb::python_error();
}

// The new reference a C API call returned, owned; its error raised when null.
inline nb::object checked_new(PyObject *new_reference) {
    if (!new_reference) throw nb::python_error();
    return nb::steal(new_reference);
}

// pathlib.Path(arg), of the pathlib the runtime keeps.
nb::object make_path(nb::handle arg);

} // namespace qn
