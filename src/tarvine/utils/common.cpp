/*
 * Sorts file names into runtime, debugger, importlib and runpy paths, loads modules from files,
 * copies a namespace into a live class, and ends the process with its output flushed. Path answers
 * pass through two caches, by string object and then by text, before the slower classification,
 * which learns the runtime and pydevd folders on demand. Those caches and folders are process-wide
 * state. Exits funnel through one function, which logs first, then flushes, then exits.
 */
#include "tarvine/utils/common.hpp"

#include "module_names.hpp"
#include "qn/compat/library_internals.hpp"
#include "qn/exceptions.hpp"
#include "qn/module.hpp"
#include "qn/values.hpp"
#include "qn/process.hpp"
#include "qn/pylib.hpp"
#include "qn/scope.hpp"
#include "qn/threads.hpp"
#include "seams.hpp"
#include "tarvine/log_manager.hpp"
#include "tarvine/utils/console.hpp"

#include <chrono>

#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

namespace quillon::tarvine::utils::common {

namespace {

// ---- path classification -------------------------------------------------

// Folders the runtime's own files live in: the installed `quillon` package,
// as found on its __path__ and with links resolved. A user folder that just
// happens to be called "quillon" is not one of them.
std::vector<std::string> g_runtime_dirs;
// Stays false until the quillon package is found in sys.modules; until then classify goes by the
// folder name alone.
bool g_runtime_dirs_known = false;

void learn_runtime_dirs() {
    if (g_runtime_dirs_known) return;
    std::vector<std::string> dirs;
    // Looks in sys.modules without importing anything. The result is a new reference, which
    // nb::steal takes over below.
    PyObject *pkg = PyImport_GetModule(nb::str("quillon").ptr());
    if (!pkg) {
        PyErr_Clear();
        return; // not known yet; ask again next time
    }
    nb::object quillon = nb::steal(pkg);
    // Keeps both the normalized spelling and the one with links resolved, because classify
    // compares a path in each form. Empty results are dropped, which under() relies on when it
    // reads dir.back().
    auto add = [&](nb::handle dir) {
        std::string d = qn::os_path::normpath(qn::utf8(dir));
        if (!d.empty()) dirs.push_back(d);
        std::string r = qn::utf8(qn::os_path::realpath(dir));
        if (!r.empty() && r != d) dirs.push_back(r);
    };
    // A package may have several __path__ entries; without the attribute the loop simply does
    // nothing.
    for (nb::handle entry : nb::getattr(quillon, "__path__", nb::list())) add(entry);
    nb::object file = nb::getattr(quillon, "__file__", nb::none());
    if (!file.is_none()) add(nb::str(qn::os_path::dirname(qn::utf8(qn::os_path::realpath(file))).c_str()));
    // Published only once complete: if a step above throws, the flag is still false and the next
    // call starts afresh.
    g_runtime_dirs = std::move(dirs);
    g_runtime_dirs_known = true;
}

// A prefix counts only when it ends at a separator: "/a/quillon" covers itself and
// "/a/quillon/x.py" but not "/a/quillon2/x.py". The last test serves a dir that itself ends in a
// slash, such as "/".
bool under(const std::string &path, const std::string &dir) {
    if (path.size() < dir.size() || path.compare(0, dir.size(), dir) != 0) return false;
    return path.size() == dir.size() || path[dir.size()] == '/' || path[dir.size()] == '\\' ||
           dir.back() == '/';
}

// The components of a path as pathlib's `parts` gives them, without the root.
std::vector<std::string_view> components(std::string_view p, bool windows) {
    // The views point into p, so they are valid only as long as the caller's string. "/a//b/./c"
    // gives a, b, c: empty and "." parts are dropped, while ".." is kept.
    std::vector<std::string_view> out;
    size_t i = 0;
    while (i <= p.size()) {
        size_t j = i;
        while (j < p.size() && p[j] != '/' && !(windows && p[j] == '\\')) ++j;
        std::string_view part = p.substr(i, j - i);
        if (!part.empty() && part != ".") out.push_back(part);
        i = j + 1;
    }
    return out;
}

bool windows_paths() {
#ifdef _WIN32
    return true;
#else
    // Elsewhere a backslash is an ordinary character in a file name and must not split it.
    return false;
#endif
}

// Where an installed pydevd keeps its files when they lie loose in a shared
// folder (pip's layout: site-packages/pydevd.py, site-packages/_pydevd_bundle/...),
// so that they have no "pydev"/"pydevd" folder of their own.
std::string g_pydevd_dir;
bool g_pydevd_dir_known = false;

void learn_pydevd_dir() {
    if (g_pydevd_dir_known) return;
    // Set before the search, so a search that finds nothing or fails is not repeated, unlike
    // learn_runtime_dirs, which asks again.
    g_pydevd_dir_known = true;
    try {
        // For a top-level name find_spec only locates the module, so pydevd itself is not run.
        nb::object spec = qn::import("importlib.util").attr("find_spec")(nb::str("pydevd"));
        if (spec.is_none()) return;
        nb::object origin = nb::getattr(spec, "origin", nb::none());
        if (origin.is_none()) return;
        std::string dir = qn::os_path::dirname(qn::os_path::normpath(qn::utf8(nb::str(origin))));
        std::string name = qn::os_path::basename(dir);
        // With a folder of its own, the component test in classify already recognizes the files,
        // and an empty g_pydevd_dir switches the loose test off.
        if (name != "pydev" && name != "pydevd") g_pydevd_dir = dir;
    } catch (nb::python_error &e) {
        if (!qn::is_exception(e)) throw;
    }
}

bool in_loose_pydevd(const std::string &path) {
    learn_pydevd_dir();
    const std::string &dir = g_pydevd_dir;
    // At least one character must follow the separator, so the folder itself does not match.
    if (dir.empty() || path.size() <= dir.size() + 1 || path.compare(0, dir.size(), dir) != 0 ||
        path[dir.size()] != '/')
        return false;
    std::string_view rest(path.c_str() + dir.size() + 1);
    // Both are prefix tests on the first name below the folder: "_pydevd_bundle/x.py" matches,
    // "requests/api.py" next to it does not.
    return rest.rfind("pydev", 0) == 0 || rest.rfind("_pydev", 0) == 0;
}

// The kinds are separate bits and one path may carry several, so callers must test with a mask,
// not with equality.
uint8_t classify(const std::string &path) {
    uint8_t kind = 0;
    auto parts = components(path, windows_paths());
    for (auto part : parts)
        if (part == "pydev" || part == "pydevd") kind |= kPydevPath;
    // Names starting with "<" are not files on disk, so they do not set off the search for pydevd.
    if (!(kind & kPydevPath) && !path.empty() && path[0] != '<' && in_loose_pydevd(path)) kind |= kPydevPath;
    if (path == "<frozen importlib._bootstrap_external>" || path == "<frozen importlib._bootstrap>")
        kind |= kImportlibFile;
    if (!path.empty() && !parts.empty() && (parts.back() == "runpy.py" || parts.back() == "<frozen runpy>"))
        kind |= kRunpyFile;

    bool has_component = false;
    for (auto part : parts)
        if (part == "quillon") has_component = true;
    // A cheap test on the text first: a path with no component named exactly "quillon" skips the
    // folder comparisons and the filesystem.
    if (has_component) {
        learn_runtime_dirs();
        if (!g_runtime_dirs_known) {
            kind |= kRuntimePath;
        } else {
            std::string norm = qn::os_path::normpath(path);
            for (const std::string &dir : g_runtime_dirs)
                if (under(norm, dir)) kind |= kRuntimePath;
            // Resolving links goes to the filesystem, so it is tried only when the normalized path
            // matched no folder.
            if (!(kind & kRuntimePath) && !path.empty() && path[0] != '<') {
                std::string real = qn::utf8(qn::os_path::realpath(nb::str(path.c_str())));
                for (const std::string &dir : g_runtime_dirs)
                    if (under(real, dir)) kind |= kRuntimePath;
            }
        }
    }
    return kind;
}

// Per file-name object: code objects share their co_filename, so the cache
// answers a frame walk without touching the text again. Entries hold a
// reference, so an address is never reused while cached.
std::unordered_map<PyObject *, uint8_t> g_kind_cache;
// Owns copies of the texts, so unlike the cache above it needs no Python references.
std::unordered_map<std::string, uint8_t> g_text_cache;
// Applies to each cache separately; one that reaches the limit is emptied whole rather than entry
// by entry.
constexpr size_t kCacheLimit = 8192;

uint8_t kind_of_text(nb::handle path) {
    // Objects that are not strings are classified from their str() text without being cached.
    if (!PyUnicode_Check(path.ptr())) return classify(qn::utf8(nb::str(path)));
    return path_kind(path.ptr());
}

} // namespace

// ---- names and tests ----------------------------------------------------

using qn::format_text;

// Turns a file path into an import name relative to root: with root /app, /app/pkg/mod.py gives
// "pkg.mod" and /app/pkg/__init__.py gives "pkg".
nb::str module_name_of(nb::handle path, nb::handle root) {
    nb::object Path = qn::kept_module("pathlib").attr("Path");
    nb::object full = Path(path).attr("resolve")().attr("absolute")();
    nb::object base = Path(root).attr("resolve")();
    // pathlib raises ValueError here when the file is not below root. Both sides were resolved
    // first, so a link in one of them does not cause a false mismatch.
    nb::object rel = full.attr("relative_to")(base);
    nb::list parts = nb::steal<nb::list>(PySequence_List(rel.attr("parts").ptr()));
    if (!parts) throw nb::python_error();
    size_t n = nb::len(parts);
    // The path is root itself, which leaves no parts to join; str() of the empty relative path is
    // ".".
    if (n == 0) return nb::str(rel);
    // Only a trailing ".py" and a trailing "__init__" part go: folder names
    // that happen to contain ".py" keep it.
    std::string last = qn::utf8(parts[n - 1]);
    // The length test leaves a file called just ".py" alone, which would otherwise become an empty
    // part.
    if (last.size() > 3 && last.compare(last.size() - 3, 3, ".py") == 0)
        parts[n - 1] = nb::str(last.substr(0, last.size() - 3).c_str());
    // With n of 1 the name "__init__" stays, since removing it would leave nothing to join.
    if (n > 1 && qn::utf8(parts[n - 1]) == "__init__") PyList_SetSlice(parts.ptr(), n - 1, n, nullptr);
    return nb::borrow<nb::str>(qn::checked_new(PyUnicode_Join(nb::str(".").ptr(), parts.ptr())));
}

namespace {

// The modules this function registered, by name (weakly).
nb::handle g_loaded;

} // namespace

// Loads path as a new module under the given or derived name, and returns it whether or not it
// stays in sys.modules. It stays if the name was free or last held by a module loaded here; any
// other module of that name gets its place back.
nb::object load_module_from_file(nb::handle path, nb::handle root, nb::handle dotted_name) {
    nb::object name = nb::borrow(dotted_name);
    if (name.is_none() || !PyObject_IsTrue(name.ptr())) name = module_name_of(path, root);
    nb::object loader = qn::import("importlib.machinery").attr("SourceFileLoader")(name, nb::str(path));
    nb::module_ util = qn::import("importlib.util");
    nb::object spec = util.attr("spec_from_loader")(name, loader);
    if (spec.is_none()) {
        qn::raise_object(PyExc_AssertionError);
    }
    // Only creates the module object; its code runs later, in exec_module.
    nb::object module = util.attr("module_from_spec")(spec);
    // Registered while it runs (dataclasses and pickle look classes up by
    // module name); an unrelated module of that name is put back afterwards.
    nb::dict modules = nb::borrow<nb::dict>(PyImport_GetModuleDict()); // borrowed
    PyObject *prev_ptr = PyDict_GetItemWithError(modules.ptr(), name.ptr());
    if (!prev_ptr && PyErr_Occurred()) throw nb::python_error();
    // Made an owning reference because the assignment to modules[name] below drops the one the
    // dict held.
    nb::object previous = prev_ptr ? nb::borrow(prev_ptr) : nb::object();
    // Weak values, so this record alone does not keep a loaded module alive.
    if (!g_loaded) g_loaded = qn::import("weakref").attr("WeakValueDictionary")().release();
    bool foreign = false;
    if (previous) {
        // WeakValueDictionary.get: a missing or dead entry is not ours.
        PyObject *ours = PyObject_GetItem(g_loaded.ptr(), name.ptr()); // new reference
        if (!ours) {
            if (!PyErr_ExceptionMatches(PyExc_KeyError)) throw nb::python_error();
            PyErr_Clear();
        }
        // Compared by identity. A missing entry leaves ours null, which differs from previous and
        // so counts as foreign.
        foreign = ours != previous.ptr();
        Py_XDECREF(ours);
    }
    modules[name] = module;
    auto put_back = [&] {
        PyObject *now = PyDict_GetItemWithError(modules.ptr(), name.ptr());
        // If the module's code put something else under its name in sys.modules, that entry is
        // left alone.
        if (now != module.ptr()) return;
        if (previous) modules[name] = previous;
        else PyDict_DelItem(modules.ptr(), name.ptr());
    };
    {
        // Covers exec_module: when the module's code raises, sys.modules goes back to what it held
        // before and the error travels on.
        auto undo = qn::on_failure(put_back);
        loader.attr("exec_module")(module);
    }
    if (foreign) put_back();
    else g_loaded[name] = module;
    return module;
}

// Takes exactly the strings "True" and "False"; "true", "1" and even the bool True raise
// RuntimeError.
bool parse_bool(nb::handle text) {
    if (PyUnicode_Check(text.ptr())) {
        if (PyUnicode_CompareWithASCIIString(text.ptr(), "True") == 0) return true;
        if (PyUnicode_CompareWithASCIIString(text.ptr(), "False") == 0) return false;
    }
    nb::str msg = nb::str("Wrong bool value \"{}\"").format(format_text(text));
    qn::raise<qn::RuntimeError>(msg.c_str());
}

namespace {

bool isinstance_any(nb::handle obj, std::initializer_list<nb::handle> types) {
    for (nb::handle t : types) {
        int r = PyObject_IsInstance(obj.ptr(), t.ptr());
        // A class can run Python code during an isinstance check, so the check itself may fail,
        // and that error must not be read as a yes.
        if (r < 0) throw nb::python_error();
        if (r) return true;
    }
    return false;
}

} // namespace

namespace {

nb::handle type_handle(PyTypeObject &t) { return nb::handle(reinterpret_cast<PyObject *>(&t)); }

// types.MethodWrapperType, whose C name is the interpreter's own: the type
// of a slot wrapper bound to an object. Not a guarded static (see paths.hpp).
nb::handle method_wrapper_type() {
    static PyObject *type = nullptr;
    if (!type) {
        type = qn::import("types").attr("MethodWrapperType").ptr();
    }
    return type;
}

} // namespace

// Built-in functions and bound built-in methods share one C type, so both len and [].append pass
// this test and is_method alike.
bool is_function(nb::handle obj) {
    return isinstance_any(obj, {type_handle(PyFunction_Type), type_handle(PyCFunction_Type)});
}

bool is_method(nb::handle obj) {
    return isinstance_any(obj, {type_handle(PyMethod_Type), type_handle(PyCFunction_Type),
                                type_handle(PyMethodDescr_Type), method_wrapper_type(),
                                type_handle(PyClassMethodDescr_Type), type_handle(PyClassMethod_Type)});
}

bool is_dunder(const std::string &n) {
    // The two ends may overlap, so "__" and "___" count as well.
    return n.rfind("__", 0) == 0 && n.size() >= 2 && n.compare(n.size() - 2, 2, "__") == 0;
}

bool has_static_attr(nb::handle obj, nb::handle name) {
    try {
        // getattr_static finds the name without running properties or __getattr__, so the test has
        // no side effects from the object's own code.
        qn::import("inspect").attr("getattr_static")(obj, name);
        return true;
    } catch (nb::python_error &e) {
        if (e.matches(PyExc_AttributeError)) return false;
        throw;
    }
}

nb::object package_dir() {
    nb::object file = nb::steal(PyModule_GetFilenameObject(seams::own_module(modules::tarvine_root).ptr())); // new reference
    if (!file.is_valid()) throw nb::python_error();
    return qn::make_path(qn::os_path::dirname(file)); // Path(file).parent
}

// Makes the attributes of cls follow ns. A name that cannot be deleted or set does not stop the
// others; the first such error is raised at the end, when the class may already be partly changed.
void sync_class_dict(nb::handle cls, nb::handle ns, bool delete_missing) {
    // The names are copied into sets first, because the class dict changes during the loops below.
    nb::object old_names = qn::checked_new(PySet_New(qn::own_dict(cls).ptr()));
    nb::object keys = qn::checked_new(PyMapping_Keys(ns.ptr()));
    nb::object new_names = qn::checked_new(PySet_New(keys.ptr()));
    nb::object removed = old_names - new_names;
    // These four names are skipped in both loops, so the class keeps its own __module__ and
    // __doc__ even when ns has different ones.
    auto internal = [](nb::handle name) {
        for (const char *n : {"__module__", "__doc__", "__dict__", "__weakref__"})
            if (PyUnicode_CompareWithASCIIString(name.ptr(), n) == 0) return true;
        return false;
    };
    std::optional<nb::python_error> first;
    // Without this flag, names that exist only on the class stay there.
    if (delete_missing) {
        for (nb::handle name : removed) {
            if (internal(name)) continue;
            try {
                nb::delattr(cls, name);
            } catch (nb::python_error &e) {
                if (!qn::is_exception(e)) throw;
                if (!first) first.emplace(std::move(e));
            }
        }
    }
    nb::object d = nb::borrow(ns);
    for (nb::handle name : new_names) {
        if (internal(name)) continue;
        try {
            // Goes through setattr because a class's __dict__ is read-only from Python, and
            // because the type must update its slots and caches for names such as __call__.
            nb::setattr(cls, name, d[name]);
        } catch (nb::python_error &e) {
            if (!qn::is_exception(e)) throw;
            if (!first) first.emplace(std::move(e));
        }
    }
    // restore() hands the saved error back to the interpreter, and the new python_error then picks
    // it up from there.
    if (first) first->restore(), throw nb::python_error();
}

bool is_uuid4(nb::handle content) {
    // None and other false values end here and never reach the UUID constructor.
    if (!PyObject_IsTrue(content.ptr())) return false;
    nb::object u;
    try {
        // version=4 does not check the text but overwrites its version and variant bits, so the
        // comparison below does the real test: a third group of "11d1" comes back as "41d1" and no
        // longer matches. Uppercase or braced forms fail too, since str() gives lowercase with
        // hyphens.
        u = qn::import("uuid").attr("UUID")(content, nb::arg("version").none() = 4);
    } catch (nb::python_error &e) {
        if (e.matches(PyExc_ValueError)) return false;
        throw;
    }
    return nb::str(u).equal(content);
}

// Decided at compile time: it names the architecture this library was built for, so an x64 build
// running under emulation still says "x64".
const char *build_architecture() {
#if defined(__x86_64__) || defined(_M_X64)
    return "x64";
#elif defined(__aarch64__) || defined(_M_ARM64)
    return "arm64";
#elif defined(__i386__) || defined(_M_IX86)
    return "x86";
#else
    return "unknown";
#endif
}

// time.perf_counter's clock (the monotonic one), in seconds.
double perf_counter() {
    using namespace std::chrono;
    // The starting point is arbitrary, so only differences between two readings mean anything.
    return duration<double>(steady_clock::now().time_since_epoch()).count();
}

// ---- process exit ---------------------------------------------------------

namespace {

// os._exit skips the interpreter's shutdown, so whatever the program printed
// into a block-buffered pipe, and buffered log records, would be lost.
void flush_everything() {
    // A list copy of sys.modules, since flushing a handler can run Python code that imports
    // modules and changes the dict.
    nb::object items = nb::steal(PyMapping_Items(PyImport_GetModuleDict()));
    if (!items) throw nb::python_error();
    for (nb::handle item : items) {
        nb::handle name = PyTuple_GET_ITEM(item.ptr(), 0), module = PyTuple_GET_ITEM(item.ptr(), 1);
        std::string n = qn::utf8(name);
        // Matches the standard logging module and names such as "quillon.x.logging", as each copy
        // of logging keeps its own handlers.
        bool is_logging = n == "logging" ||
                          (n.rfind("quillon.", 0) == 0 && n.size() > 8 &&
                           n.compare(n.size() - 8, 8, ".logging") == 0);
        if (!is_logging || module.is_none()) continue;
        nb::object handlers = qn::compat::logging_handler_refs(module);
        if (handlers.is_none()) continue;
        // Copied for the same reason: a handler's flush may add or remove handlers.
        nb::object refs = nb::steal(PySequence_List(handlers.ptr()));
        if (!refs) throw nb::python_error();
        for (nb::handle ref : refs) {
            try {
                // Calling the weak reference gives the handler, or None once it has been
                // collected.
                nb::object h = ref();
                if (!h.is_none()) qn::io::flush(h);
            } catch (nb::python_error &e) {
                // A closed or broken stream must not keep the process alive.
                if (!qn::is_exception(e)) throw;
            }
        }
    }
    // Comes last because the handlers flushed above may have written into these streams.
    qn::flush_std_streams();
}

const log_manager::ModuleLogger &module_logger() { return log_manager::module_logger(modules::tarvine_utils_common); }

} // namespace

void fatal_exit() {
    const auto &logger = module_logger();
    nb::object user_msg = seams::consts_value("user_msg");
    nb::object text = user_msg.attr("fatal_exit").attr("as_str")();
    logger.error(text);
    nb::object again = user_msg.attr("fatal_exit").attr("as_str")();
    console::print_message(again);
    // exit_process leaves by exiting or by raising, so control does not come back to the caller.
    exit_process(nb::int_(1));
}

// Expects a str object. The lookup by address comes first and reads no text; a miss there tries
// the text, and only a miss in both runs classify. The answer is then stored under the object as
// well.
uint8_t path_kind(PyObject *filename) {
    auto it = g_kind_cache.find(filename);
    if (it != g_kind_cache.end()) return it->second;
    // Texts made afresh for each call (str(Path), f-strings) miss the first
    // cache; the second one is keyed by the text itself.
    std::string text = qn::utf8(filename);
    uint8_t kind;
    auto by_text = g_text_cache.find(text);
    if (by_text != g_text_cache.end()) {
        kind = by_text->second;
    } else {
        kind = classify(text);
        if (g_text_cache.size() >= kCacheLimit) g_text_cache.clear();
        g_text_cache.emplace(text, kind);
    }
    if (g_kind_cache.size() >= kCacheLimit) {
        // Gives back the one reference each entry holds before the addresses are forgotten.
        for (auto &[key, _] : g_kind_cache) Py_DECREF(key);
        g_kind_cache.clear();
    }
    // The reference is taken only when the entry is really new, so each entry owns exactly one.
    if (g_kind_cache.emplace(filename, kind).second) Py_INCREF(filename);
    return kind;
}

bool is_runtime_path(nb::handle path) { return kind_of_text(nb::str(path)) & kRuntimePath; }
bool is_pydev_path(nb::handle path) { return kind_of_text(nb::str(path)) & kPydevPath; }

void pause(nb::handle seconds) { qn::stoppable_sleep(seconds); }

void exit_process(nb::handle code) {
    const auto &logger = module_logger();
    seams::test_harness().attr("delay_exit")();
    // The code as plain Python's exit gives it.
    nb::object status = PyLong_Check(code.ptr()) ? nb::borrow(code) : nb::int_(qn::exit_status_of(code));
    // Logged before flush_everything, so that this record too gets out of the buffers.
    logger.info(nb::str("Exiting with code {}").format(format_text(status)));
    flush_everything();
    seams::os_exit(status);
    // Only reachable when os._exit has been replaced.
    seams::builtin("quit")(status);
    // Last resort when quit has been replaced as well and returns: SystemExit carries the status
    // up, so the function still never returns normally.
    PyErr_SetObject(PyExc_SystemExit, status.ptr());
    throw nb::python_error();
}

} // namespace quillon::tarvine::utils::common
