/*
 * Gives C++ callers parts of Python's standard library, as direct C work where that is simple and
 * as calls on the Python objects elsewhere. Path helpers work on text by POSIX rules; only
 * `isfile` and `realpath` consult the file system. Stream and thread helpers look their method up
 * on each call, so a replaced one is honoured. Date functions go through `api()`, which fills a
 * table pointer on first use and so must run before the table is read. The GIL is needed
 * throughout, apart from the pure string functions and the `stat` call.
 */
#include "qn/pylib.hpp"

#include "qn/module.hpp"
#include "qn/names.hpp"

#include <datetime.h>
#include <sys/stat.h>
#include <time.h>

#include <cstring>
#include <vector>

namespace qn {

namespace os_path {

std::string normpath(std::string_view path) {
    if (path.empty()) return ".";
    // POSIX keeps two leading slashes as they are, three or more are one.
    size_t initial = 0;
    if (path[0] == '/') initial = (path.size() > 1 && path[1] == '/' && !(path.size() > 2 && path[2] == '/')) ? 2 : 1;
    std::vector<std::string_view> comps;
    size_t i = 0;
    while (i <= path.size()) {
        size_t j = path.find('/', i);
        if (j == std::string_view::npos) j = path.size();
        std::string_view comp = path.substr(i, j - i);
        i = j + 1;
        if (comp.empty() || comp == ".") continue;
        // A `..` is kept only where nothing can cancel it: at the start of a relative path or
        // after another kept `..`. Otherwise it removes the previous component, and at the root it
        // vanishes: `a/../../b` gives `../b`, while `/a/../../b` gives `/b`.
        if (comp != ".." || (!initial && comps.empty()) || (!comps.empty() && comps.back() == ".."))
            comps.push_back(comp);
        else if (!comps.empty())
            comps.pop_back();
    }
    std::string out(initial, '/');
    for (size_t k = 0; k < comps.size(); ++k) {
        if (k) out += '/';
        out += comps[k];
    }
    return out.empty() ? "." : out;
}

std::string dirname(std::string_view path) {
    size_t cut = path.rfind('/');
    cut = cut == std::string_view::npos ? 0 : cut + 1;
    std::string head(path.substr(0, cut));
    if (!head.empty() && head.find_first_not_of('/') != std::string::npos)
        head.erase(head.find_last_not_of('/') + 1);
    return head;
}

std::string basename(std::string_view path) {
    size_t cut = path.rfind('/');
    return std::string(cut == std::string_view::npos ? path : path.substr(cut + 1));
}

namespace {

nb::str need_text(nb::handle text) {
    // Stricter than Python's os.path: bytes and path objects raise TypeError here, because the
    // character macros used by the callers need a real str.
    if (!PyUnicode_Check(text.ptr())) {
        PyErr_Format(PyExc_TypeError, "expected str, not %.100s", Py_TYPE(text.ptr())->tp_name);
        throw nb::python_error();
    }
    return nb::borrow<nb::str>(text);
}

// Where the last '/' of `s` is, or -1.
Py_ssize_t last_slash(nb::handle s) {
    // -1 means not found and -2 a raised error. Callers add 1 to the result, so a text without a
    // slash yields 0 and needs no special case.
    Py_ssize_t at = PyUnicode_FindChar(s.ptr(), '/', 0, PyUnicode_GET_LENGTH(s.ptr()), -1);
    if (at == -2) throw nb::python_error();
    return at;
}

nb::str slice(nb::handle s, Py_ssize_t from, Py_ssize_t to) {
    return nb::borrow<nb::str>(checked_new(PyUnicode_Substring(s.ptr(), from, to)));
}

} // namespace

nb::str dirname(nb::handle text) {
    nb::str s = need_text(text);
    Py_ssize_t cut = last_slash(s) + 1, end = cut;
    // Trailing slashes go, unless the head is slashes only.
    while (end > 0 && PyUnicode_READ_CHAR(s.ptr(), end - 1) == '/') --end;
    // With `a//b`, `cut` is 3 and `end` falls to 1, giving `a`; with `//b`, `end` reaches 0 and
    // the head `//` is kept whole.
    return slice(s, 0, end == 0 ? cut : end);
}

nb::str basename(nb::handle text) {
    nb::str s = need_text(text);
    return slice(s, last_slash(s) + 1, PyUnicode_GET_LENGTH(s.ptr()));
}

bool isabs(nb::handle text) {
    nb::str s = need_text(text);
    return PyUnicode_GET_LENGTH(s.ptr()) > 0 && PyUnicode_READ_CHAR(s.ptr(), 0) == '/';
}

nb::str join(nb::handle head, nb::handle tail) {
    nb::str a = need_text(head), b = need_text(tail);
    if (isabs(b)) return b;
    Py_ssize_t n = PyUnicode_GET_LENGTH(a.ptr());
    // No separator is added after an empty head or one that already ends in a slash: `a/` and `b`
    // give `a/b`.
    if (n == 0 || PyUnicode_READ_CHAR(a.ptr(), n - 1) == '/') return nb::borrow<nb::str>(checked_new(PyUnicode_Concat(a.ptr(), b.ptr())));
    nb::object with_sep = checked_new(PyUnicode_Concat(a.ptr(), nb::str("/").ptr()));
    return nb::borrow<nb::str>(checked_new(PyUnicode_Concat(with_sep.ptr(), b.ptr())));
}

bool isfile(nb::handle path) {
    PyObject *fs = PyOS_FSPath(path.ptr()); // new reference
    // Errors mean false here, even those raised by a custom `__fspath__`. An int is refused too,
    // so a file descriptor does not count as a file, unlike in Python's os.path.isfile.
    if (!fs) {
        PyErr_Clear();
        return false;
    }
    nb::object text = nb::steal(fs);
    nb::object bytes = PyBytes_Check(fs) ? text : nb::steal(PyUnicode_EncodeFSDefault(fs));
    if (!bytes.is_valid()) {
        PyErr_Clear();
        return false;
    }
    const char *c = PyBytes_AS_STRING(bytes.ptr());
    if (std::strlen(c) != static_cast<size_t>(PyBytes_GET_SIZE(bytes.ptr()))) return false; // an embedded NUL: ValueError
    struct stat st;
    int r;
    {
        // `stat` may block on a slow disk, so other threads run meanwhile; `bytes` keeps `c`
        // alive, and no Python call may be made in this scope.
        nb::gil_scoped_release unlocked;
        r = ::stat(c, &st);
    }
    return r == 0 && S_ISREG(st.st_mode);
}

nb::str realpath(nb::handle path) {
    // nb::borrow does not check the type, so `path` must be text or a path object of text; a bytes
    // result would be labelled nb::str.
    return nb::borrow<nb::str>(kept_module("os.path").attr(name<"realpath">())(path));
}

} // namespace os_path

namespace logs {

void debug(nb::handle logger, nb::handle msg) { logger.attr(name<"debug">())(msg); }

} // namespace logs

namespace io {

void flush(nb::handle stream) { stream.attr(name<"flush">())(); }

nb::object write(nb::handle stream, nb::handle text) { return stream.attr(name<"write">())(text); }

nb::object bytes_io(nb::handle initial) {
    // Looked up once, not through a guarded static (see paths.hpp).
    static PyObject *type = nullptr;
    if (!type) type = kept_module("io").attr(name<"BytesIO">()).ptr();
    // A null handle means an empty buffer; None is a valid handle and is passed on to the
    // constructor.
    return checked_new(initial.is_valid() ? PyObject_CallOneArg(type, initial.ptr()) : PyObject_CallNoArgs(type));
}

nb::bytes getvalue(nb::handle buffer) { return nb::borrow<nb::bytes>(buffer.attr(name<"getvalue">())()); }

bool isatty(nb::handle stream) {
    nb::object r = stream.attr(name<"isatty">())();
    int truth = PyObject_IsTrue(r.ptr());
    if (truth < 0) throw nb::python_error();
    return truth == 1;
}

} // namespace io

namespace traceback {

// Python formats the exception being handled, as in an `except` block. An nb::python_error merely
// caught in C++ is not that one.
nb::str format_exc() { return nb::borrow<nb::str>(import("traceback").attr(name<"format_exc">())()); }

nb::str format_stack(nb::handle frame) {
    nb::object lines = import("traceback").attr(name<"format_stack">())(frame);
    return nb::borrow<nb::str>(checked_new(PyUnicode_Join(nb::str("").ptr(), lines.ptr())));
}

} // namespace traceback

namespace threading {

nb::object make_event() { return import("threading").attr(name<"Event">())(); }
nb::object make_lock() { return import("threading").attr(name<"Lock">())(); }
nb::object make_rlock() { return import("threading").attr(name<"RLock">())(); }

bool is_set(nb::handle event) {
    nb::object r = event.attr(name<"is_set">())();
    int truth = PyObject_IsTrue(r.ptr());
    if (truth < 0) throw nb::python_error();
    return truth == 1;
}

void set(nb::handle event) { event.attr(name<"set">())(); }
void start(nb::handle thread) { thread.attr(name<"start">())(); }
void join(nb::handle thread) { thread.attr(name<"join">())(); }
// Returns the same way on a timeout as on a finished thread; call `is_alive` afterwards to tell
// them apart.
void join(nb::handle thread, double timeout) { thread.attr(name<"join">())(timeout); }

bool is_alive(nb::handle thread) {
    nb::object r = thread.attr(name<"is_alive">())();
    int truth = PyObject_IsTrue(r.ptr());
    if (truth < 0) throw nb::python_error();
    return truth == 1;
}

} // namespace threading

nb::object make_path(nb::handle arg) { return kept_module("pathlib").attr(name<"Path">())(arg); }

namespace datetime {

namespace {
// The C module's table, taken from `_datetime` itself: importing it alone
// spares the pure-Python module body (the last log batch is stamped while
// the process exits). Kept for the process, as the module is.
PyDateTime_CAPI *api() {
    if (!PyDateTimeAPI) {
        nb::object module;
        if (PyObject *fast = PyImport_ImportModule("_datetime")) {
            module = nb::steal(fast);
        } else {
            // Only a failed import falls back to the public module; an interrupt or a memory error
            // propagates.
            if (!PyErr_ExceptionMatches(PyExc_ImportError)) throw nb::python_error();
            PyErr_Clear();
            module = kept_module("datetime");
        }
        nb::object capsule = module.attr(name<"datetime_CAPI">());
        void *table = PyCapsule_GetPointer(capsule.ptr(), PyDateTime_CAPSULE_NAME);
        if (!table) throw nb::python_error();
        PyDateTimeAPI = static_cast<PyDateTime_CAPI *>(table);
    }
    return PyDateTimeAPI;
}
} // namespace

nb::handle utc() { return api()->TimeZone_UTC; }

nb::object utc_now() {
    // As now(tz) reads the clock: the system time floored to microseconds,
    // a leap second shown as the 59th.
    PyDateTime_CAPI *dt = api();
    struct timespec now;
    ::clock_gettime(CLOCK_REALTIME, &now);
    struct tm parts;
    time_t seconds = now.tv_sec;
    if (!::gmtime_r(&seconds, &parts)) {
        PyErr_SetFromErrno(PyExc_OSError);
        throw nb::python_error();
    }
    int second = parts.tm_sec > 59 ? 59 : parts.tm_sec;
    // `struct tm` counts years from 1900 and months from 0, so 124 and 0 mean January 2024. The
    // integer division drops the remainder: 1999 ns becomes 1 microsecond.
    return checked_new(dt->DateTime_FromDateAndTime(parts.tm_year + 1900, parts.tm_mon + 1, parts.tm_mday,
                                                    parts.tm_hour, parts.tm_min, second,
                                                    static_cast<int>(now.tv_nsec / 1000), dt->TimeZone_UTC,
                                                    dt->DateTimeType));
}

nb::object from_timestamp(nb::handle timestamp, nb::handle tz) {
    PyDateTime_CAPI *dt = api();
    nb::object args = nb::make_tuple(timestamp, tz);
    return checked_new(dt->DateTime_FromTimestamp(reinterpret_cast<PyObject *>(dt->DateTimeType), args.ptr(), nullptr));
}

nb::object utc_from_epoch_us(long long us) {
    PyDateTime_CAPI *dt = api();
    nb::object epoch = checked_new(dt->DateTime_FromDateAndTime(1970, 1, 1, 0, 0, 0, 0, dt->TimeZone_UTC, dt->DateTimeType));
    // timedelta(microseconds=us), normalised as the constructor does.
    long long days = us / 86400000000LL, rest = us % 86400000000LL;
    // C++ division truncates towards zero, but a normalised timedelta has non-negative seconds and
    // microseconds. For -1, `days` is 0 and `rest` is -1; this makes them -1 and 86399999999,
    // hence 86399 seconds and 999999 microseconds, the last microsecond of 1969.
    if (rest < 0) rest += 86400000000LL, --days;
    nb::object delta = checked_new(dt->Delta_FromDelta(static_cast<int>(days), static_cast<int>(rest / 1000000),
                                            static_cast<int>(rest % 1000000), 1, dt->DeltaType));
    // Raises OverflowError when the sum leaves the years 1 to 9999.
    return checked_new(PyNumber_Add(epoch.ptr(), delta.ptr()));
}

} // namespace datetime

} // namespace qn
