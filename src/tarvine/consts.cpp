/*
 * Computes the runtime's folders and builds its user-facing texts, working on Python objects
 * throughout. Paths start at home_dir(), from which cache_root() and config_json_path() derive
 * theirs, and make_private_dir() creates folders with direct system calls. The message builders
 * all go through join(), which turns their pieces into one str. Values that can be replaced are
 * read again on each call, so only the production stage is kept here as state.
 */
#include "tarvine/consts.hpp"

#include "qn/pylib.hpp"
#include "qn/exceptions.hpp"
#include "qn/module.hpp"
#include "qn/paths.hpp"
#include "qn/names.hpp"
#include "seams.hpp"
#include "tarvine/runtime_config.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <cstring>

namespace quillon::tarvine::consts {

namespace {

// Joins Python texts; str() of each piece that is not a text already. Works on
// Python strings throughout, so paths with undecodable bytes (surrogates)
// pass unchanged.
nb::str join(std::initializer_list<nb::handle> pieces) {
    nb::list parts;
    // A str subclass counts as text, so its own __str__ is not called.
    for (nb::handle p : pieces) parts.append(PyUnicode_Check(p.ptr()) ? nb::borrow(p) : nb::object(nb::str(p)));
    PyObject *out = PyUnicode_Join(nb::str("").ptr(), parts.ptr()); // new reference
    if (!out) throw nb::python_error();
    return nb::steal<nb::str>(out);
}

nb::str text(const char *s) { return nb::str(s); }

// Replaces every backslash (-1 means no limit): a\b\c.py becomes a/b/c.py. The result is for
// display, since a backslash can be a real character of a POSIX file name.
nb::str forward_slashes(nb::handle path) {
    nb::str s = nb::str(path);
    return nb::borrow<nb::str>(qn::checked_new(PyUnicode_Replace(s.ptr(), nb::str("\\").ptr(), nb::str("/").ptr(), -1)));
}

// Compares as Python does, so count may be any object that orders against an int. 0 and 1 give
// false, 2 gives true; an error in the comparison is thrown.
bool greater_than_one(nb::handle count) {
    nb::object one = nb::int_(1);
    int r = PyObject_RichCompareBool(count.ptr(), one.ptr(), Py_GT);
    if (r < 0) throw nb::python_error();
    return r != 0;
}

PyObject *g_prod_stage = nullptr; // Stage.PROD, made at the module's init and kept for the process

nb::object path_type() { return qn::kept_module("pathlib").attr("Path"); }

// The path's bytes as the file system takes them (what os functions pass on).
nb::object fs_bytes(nb::handle path) {
    nb::object fs = qn::fs_path(path);
    nb::object bytes = PyBytes_Check(fs.ptr()) ? fs : qn::checked_new(PyUnicode_EncodeFSDefault(fs.ptr()));
    // strlen stops at the first null byte, so a shorter length means there is one inside. For
    // "/a\0b" it gives 2 against a size of 4; without this check the system call would act on
    // "/a".
    if (std::strlen(PyBytes_AS_STRING(bytes.ptr())) != static_cast<size_t>(PyBytes_GET_SIZE(bytes.ptr())))
        qn::raise(PyExc_ValueError, "embedded null byte");
    return bytes;
}

// Takes the error number as an argument because errno may have changed since the failed call.
// Python picks the subclass from it, such as PermissionError for EACCES.
[[noreturn]] void raise_os_error(nb::handle path, int err) {
    errno = err;
    PyErr_SetFromErrnoWithFilenameObject(PyExc_OSError, path.ptr());
    throw nb::python_error();
}

// Path.is_dir(): false where the path or a part of it is missing, the error
// raised otherwise (a folder that may not be searched).
bool is_dir(nb::handle path, nb::handle bytes) {
    struct stat st;
    int r, err;
    {
        // Other Python threads can run while the disk is slow. The caller's bytes object keeps the
        // buffer alive, and errno is saved before the lock is taken again, which could overwrite
        // it.
        nb::gil_scoped_release unlocked;
        r = ::stat(PyBytes_AS_STRING(bytes.ptr()), &st);
        err = errno;
    }
    if (r == 0) return S_ISDIR(st.st_mode);
    if (err == ENOENT || err == ENOTDIR || err == EBADF || err == ELOOP) return false;
    raise_os_error(path, err);
}

} // namespace

// Stores one entry per code point, not per UTF-8 byte: "é" is two bytes but one entry.
String::String(const char *utf8) {
    nb::str s(utf8);
    Py_ssize_t n = PyUnicode_GetLength(s.ptr());
    chars_.reserve(n);
    for (Py_ssize_t i = 0; i < n; ++i) chars_.push_back(PyUnicode_ReadChar(s.ptr(), i));
}

nb::str String::as_str() const {
    PyObject *s = PyUnicode_FromKindAndData(PyUnicode_4BYTE_KIND, chars_.data(),
                                            static_cast<Py_ssize_t>(chars_.size())); // new reference
    if (!s) throw nb::python_error();
    return nb::steal<nb::str>(s);
}

// Accepts three kinds of catalogue entry: a String is composed into a new str, a str is returned
// as it is, and anything else goes through str().
nb::str user_text(const char *name) {
    nb::object value = nb::getattr(seams::consts_value("user_msg"), name);
    if (nb::isinstance<String>(value)) return nb::cast<const String &>(value).as_str();
    if (PyUnicode_Check(value.ptr())) return nb::borrow<nb::str>(value);
    return nb::str(value);
}

// Until this has run, cache_root() has nothing to compare with and names the folder after the
// stage's value, even for production.
void set_prod_stage(nb::handle prod) { g_prod_stage = nb::borrow(prod).release().ptr(); }

nb::object home_dir() {
    nb::object override_dir = runtime_config::value("", "home_override");
    // Any false value, such as None or an empty str, selects the user's home folder. An override
    // of /tmp/x gives /tmp/x/.quillon.
    int set = PyObject_IsTrue(override_dir.ptr());
    if (set < 0) throw nb::python_error();
    nb::object base = set ? path_type()(override_dir) : path_type().attr("home")();
    return base.attr("joinpath")(".quillon");
}

nb::object cache_root() {
    // Not bound yet, the stage is the default one, which need not be made.
    nb::object consts = seams::consts_module();
    // Reading the module's dict directly tells a missing name from a failure, and does not run a
    // module-level __getattr__ that could create the stage.
    PyObject *stage_ptr = PyDict_GetItemWithError(PyModule_GetDict(consts.ptr()), qn::name<"stage">().ptr()); // borrowed
    if (!stage_ptr && PyErr_Occurred()) throw nb::python_error();
    if (!stage_ptr) return home_dir().attr("joinpath")("cache");
    nb::object stage = nb::borrow(stage_ptr);
    // Identity is tried first, then ==. A stage whose value is "dev" gets the folder cache_dev.
    nb::object name = (g_prod_stage && (stage.is(nb::handle(g_prod_stage)) || stage.equal(nb::handle(g_prod_stage))))
                          ? nb::object(nb::str("cache"))
                          : nb::object(join({text("cache_"), nb::str(stage.attr("value"))}));
    return home_dir().attr("joinpath")(name);
}

nb::object config_json_path() { return home_dir().attr("joinpath")("config.json"); }

// Walks from the outermost folder inwards, since mkdir needs the parent to exist: for /a/b/c it
// visits /, /a, /a/b and then /a/b/c. Path.mkdir(parents=True) would not do, because it applies
// its mode to the last folder only.
nb::object make_private_dir(nb::handle path) {
    nb::object target = path_type()(path);
    nb::list chain;
    for (nb::handle parent : target.attr("parents")) chain.append(parent);
    chain.reverse();
    chain.append(target);
    for (nb::handle dir : chain) {
        nb::object bytes = fs_bytes(dir);
        if (is_dir(dir, bytes)) continue;
        int r, err;
        {
            nb::gil_scoped_release unlocked;
            // The umask can only take bits away from 0700. If a plain file has the name, mkdir
            // fails with EEXIST, the second is_dir() is false and the error is raised.
            r = ::mkdir(PyBytes_AS_STRING(bytes.ptr()), 0700);
            err = errno;
        }
        // Made meanwhile by someone else: fine, as long as it is a folder.
        if (r < 0 && !(err == EEXIST && is_dir(dir, bytes))) raise_os_error(dir, err);
    }
    return target;
}

namespace messages {

// Only rows marked as paths have their slashes changed: kDeleted with a\b.py gives File "a/b.py"
// deleted. Other values are left to join().
nb::str framed(const Framed &row, nb::handle value) {
    nb::object shown = row.path ? nb::object(forward_slashes(value)) : nb::borrow(value);
    return join({text(row.before), shown, text(row.after)});
}

nb::str moved(nb::handle old_path, nb::handle new_path) {
    return join({text("File \""), forward_slashes(old_path), text("\" Moved to "), forward_slashes(new_path)});
}

nb::str watching_files(nb::handle count) {
    return join({text("Watching "), count, text(greater_than_one(count) ? " files.\n" : " file.\n")});
}

nb::str many_watched_files() {
    return join({text("Already watching "), seams::consts_value("many_watched_threshold"),
                 text(" files.\nIf you are experiencing slow startups consider limiting number of watched "
                      "files by changing current work directory or ignoring directories.\n")});
}

nb::str loaded_modules(nb::handle paths, nb::handle module_count) {
    nb::str out = join({text("\nLoaded "), module_count, text(" watched modules so far from paths:\n")});
    // With no paths the text is the heading alone.
    for (nb::handle p : paths) out = join({out, text(" - "), p, text("\n")});
    return out;
}

nb::str functions_on_stack(nb::handle function_names) {
    // The names are counted before they are listed, so the argument needs a length; a generator
    // raises TypeError. One name gives "function is", while none or several give "functions are".
    Py_ssize_t n = PyObject_Length(function_names.ptr());
    if (n < 0) throw nb::python_error();
    const char *suffix = n == 1 ? "" : "s";
    nb::str out = join({text("Following function"), text(suffix), text(n == 1 ? " is" : " are"),
                        text(" currently being executed on call stack:\n")});
    for (nb::handle name : function_names) out = join({out, text("- "), name, text("\n")});
    return join({out, text("Changes might not be visible until the function"), text(suffix),
                 text(" are executed again.\nModifying functions executing on call stack is currently only "
                      "possible in suspended frames during debugging.")});
}

} // namespace messages

} // namespace quillon::tarvine::consts
