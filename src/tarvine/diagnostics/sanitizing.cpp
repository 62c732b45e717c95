/*
 * Turns names, dotted names, paths and free text into forms that hide what they refer to when the
 * sanitize setting is on. Names and path parts go through one mapping held by the Sanitizer, so a
 * name keeps its alias until that mapping changes, while free text only has known folders
 * replaced. The Sanitizer methods that produce output run their work inside a shared guard, which
 * turns a failure into a fixed marker and a warning, or raises it again in test mode. The module's
 * start-up code creates the single instance that C++ and Python callers share, so the module must
 * be imported before that instance is used.
 */
#include "tarvine/diagnostics/sanitizing.hpp"

#include "qn/ownership.hpp"
#include "qn/errors.hpp"
#include "qn/module.hpp"
#include "qn/pyattr.hpp"
#include "tarvine/diagnostics/log_manager.hpp"
#include "tarvine/diagnostics/words.hpp"

#include <string>
#include <string_view>

namespace quillon::diagnostics::sanitizing {

namespace {

constexpr const char *kFailText = "<sanitize_fail>";
PyObject *g_sanitizer = nullptr; // the module's instance, never released

// Failures met while the guard reports a failure (the warning's own
// traceback goes through `text`) are not reported again: that would not end.
thread_local int t_reporting = 0;

bool sanitize_on() {
    return settings::sanitize();
}

// Runs `work` and returns its result. Exceptions outside Python's Exception class, such as
// KeyboardInterrupt, pass through; others are raised again in test mode, and otherwise logged and
// replaced by the fail text, so callers must accept a plain string in place of the usual result.
template <typename F>
nb::object guarded(F &&work) {
    try {
        return work();
    } catch (nb::python_error &e) {
        if (!qn::is_exception(e)) throw;
        nb::object exc = qn::take_exception(e);
        if (settings::test_mode()) qn::rethrow(exc);
        if (t_reporting > 0) return nb::str(kFailText);
        ++t_reporting;
        // The destructor lowers the counter even when logging throws; a counter left above zero
        // would silence every later report on this thread.
        struct Done {
            ~Done() { --t_reporting; }
        } done;
        // Catching in C++ does not make `exc` the exception Python is handling, and `exc_info`
        // below needs one to find the traceback.
        qn::HandlingScope scope(exc);
        log_manager::module_logger("quillon.tarvine.sanitizing")
            .warning(nb::str("Could not sanitize"), {.exc_info = true});
        return nb::str(kFailText);
    }
}

// The view points into the UTF-8 buffer cached by the str object, so it is valid only while `s`
// lives. Text with lone surrogates has no UTF-8 form and throws.
std::string_view view(nb::handle s) {
    Py_ssize_t n = 0;
    const char *p = PyUnicode_AsUTF8AndSize(s.ptr(), &n);
    if (!p) throw nb::python_error();
    return {p, static_cast<size_t>(n)};
}

nb::str require_text(nb::handle value, const char *what) {
    if (!PyUnicode_Check(value.ptr())) {
        PyErr_Format(PyExc_TypeError, "%s must be a str, not %s", what, Py_TYPE(value.ptr())->tp_name);
        throw nb::python_error();
    }
    return nb::borrow<nb::str>(value);
}

// The kept patterns, matched in full as re.fullmatch does ('.' stops at a line feed).
bool kept(std::string_view s) {
    // Names such as "__init__" stay readable; "__" alone passes too, since the two ends may
    // overlap.
    if (s.size() >= 2 && s.substr(0, 2) == "__" && s.substr(s.size() - 2) == "__") return true;
    if (!s.empty() && s.find_first_not_of('*') == std::string_view::npos) return true;
    if (s == "~" || s == "quillon" || s == "py") return true;
    bool newline = s.find('\n') != std::string_view::npos;
    if (!newline && s.find("pydev") != std::string_view::npos) return true;
    if (!newline && s.size() >= 2 && s.front() == '<' && s.back() == '>') return true;
    return false;
}

// Bytes from 0x80 up belong to multi-byte UTF-8 characters and count as part of a name, so a
// folder followed by an accented letter is not taken for a whole path.
bool name_char(unsigned char c) {
    return std::isalnum(c) || c == '_' || c == '-' || c == '.' || c >= 0x80;
}

// Replaces `folder` by `placeholder` where it stands as a whole path: not
// inside a longer name on either side. Root and empty folders are left
// alone, or every path would turn into the placeholder.
std::string replace_folder(const std::string &text, std::string folder, const std::string &placeholder) {
    while (folder.size() > 1 && (folder.back() == '/' || folder.back() == '\\')) folder.pop_back();
    // Trailing separators are already gone, so a drive root such as "C:\" arrives here as "C:" and
    // is caught by the length and colon test.
    if (folder.empty() || folder == "/" || folder == "\\" ||
        (folder.size() <= 3 && folder.find(':') != std::string::npos))
        return text;
    std::string out;
    size_t pos = 0;
    while (true) {
        size_t hit = text.find(folder, pos);
        if (hit == std::string::npos) break;
        size_t end = hit + folder.size();
        bool before_ok = hit == 0 || !name_char(static_cast<unsigned char>(text[hit - 1]));
        // A dot normally continues a name, but one that ends a sentence does not: with folder
        // "/srv/app", "/srv/app/x" and "/srv/app." match, while "/srv/app2" and "/srv/app.bak" do
        // not.
        bool after_ok = end == text.size() || !name_char(static_cast<unsigned char>(text[end])) ||
                        (text[end] == '.' && (end + 1 == text.size() || !name_char(text[end + 1])));
        if (before_ok && after_ok) {
            out.append(text, pos, hit - pos);
            out += placeholder;
        } else {
            out.append(text, pos, end - pos);
        }
        pos = end;
    }
    out.append(text, pos, std::string::npos);
    return out;
}

bool on_windows() {
    return nb::bool_(qn::call_at_use("quillon.tarvine.utils.platform_info", "is_windows")).operator bool();
}

// A guard object for `with sanitizer.guard():`.
struct SanitizeGuard {
    void enter() { log_manager::module_logger("quillon.tarvine.sanitizing"); }
    // Returning true swallows the exception and false lets it go on. Python is already handling
    // the exception while it calls `__exit__`, so `exc_info` finds it without a HandlingScope.
    bool exit(nb::handle type, nb::handle value, nb::handle tb) {
        if (value.is_none() || !PyObject_IsInstance(value.ptr(), PyExc_Exception)) return false;
        if (settings::test_mode()) return false;
        if (t_reporting > 0) return true;
        ++t_reporting;
        struct Done {
            ~Done() { --t_reporting; }
        } done;
        log_manager::module_logger("quillon.tarvine.sanitizing")
            .warning(nb::str("Could not sanitize"), {.exc_info = true});
        return true;
    }
};

} // namespace

nb::object Sanitizer::alias(nb::handle name) {
    nb::str n = require_text(name, "name");
    if (kept(view(n))) return n;
    // A null result means either a missing key or an error, hence the PyErr_Occurred check before
    // a new alias is made.
    PyObject *found = PyDict_GetItemWithError(mapping.ptr(), n.ptr());
    if (found) return nb::borrow(found);
    if (PyErr_Occurred()) throw nb::python_error();
    // Look-up, count and insert run with the GIL held and call no Python
    // code, so concurrent callers cannot give one name two aliases.
    size_t k = static_cast<size_t>(PyDict_GET_SIZE(mapping.ptr()));
    // The number of names already mapped picks the next word. Once the list is used up it starts
    // again with a number added: entry kCount gets the first word followed by 1. Removing single
    // entries from the mapping would therefore let an alias be issued twice.
    std::string text = words::word(k % words::kCount);
    if (k / words::kCount) text += std::to_string(k / words::kCount);
    nb::str result(text.c_str(), text.size());
    if (PyDict_SetItem(mapping.ptr(), n.ptr(), result.ptr()) < 0) throw nb::python_error();
    return result;
}

nb::object Sanitizer::name(nb::handle name) {
    return guarded([&] { return sanitize_on() ? alias(name) : nb::borrow(name); });
}

nb::object Sanitizer::full_name(nb::handle full_name) {
    return guarded([&]() -> nb::object {
        if (!sanitize_on()) return nb::borrow(full_name);
        // Each part gets its own alias, so "pkg.a" and "pkg.b" still show the same first part, and
        // kept parts such as "quillon" stay readable.
        nb::list parts = nb::borrow<nb::list>(require_text(full_name, "full_name").attr("split")("."));
        nb::list out;
        for (nb::handle part : parts) out.append(alias(part));
        return nb::str(".").attr("join")(out);
    });
}

nb::object Sanitizer::path(nb::handle path) {
    return guarded([&]() -> nb::object {
        if (!sanitize_on()) return nb::str(path);
        nb::object parts = qn::call_at_use("pathlib", "Path", path).attr("parts");
        bool windows = on_windows();
        nb::list out;
        size_t i = 0;
        for (nb::handle part : parts) {
            // Outside Windows the first part of an absolute path is the root "/", which the return
            // statement puts back.
            if (i++ == 0 && !windows) continue;
            std::string p = nb::str(part).c_str();
            size_t dot = p.rfind('.');
            std::string stem = p, suffix;
            // Only the last suffix stays readable: "a.tar.gz" splits into "a.tar" and ".gz". A
            // leading or trailing dot does not split, so ".profile" is aliased whole.
            if (dot != std::string::npos && dot > 0 && dot < p.size() - 1) {
                stem = p.substr(0, dot);
                suffix = p.substr(dot);
            }
            nb::str alias_text = nb::borrow<nb::str>(alias(nb::str(stem.c_str(), stem.size())));
            out.append(alias_text + nb::str(suffix.c_str(), suffix.size()));
        }
        return nb::str("/") + nb::str("/").attr("join")(out);
    });
}

// The sanitize setting is not consulted here; the object's own `describe` is always asked for its
// sanitized form.
nb::object Sanitizer::subject(nb::handle obj) {
    return guarded([&] { return obj.attr("describe")(nb::arg("sanitize") = true); });
}

nb::object Sanitizer::action(nb::handle action) {
    return guarded([&] { return action.attr("describe")(nb::arg("sanitize") = true); });
}

// Each action has its own guard through `action`, so one that fails leaves the fail text in its
// place in the list. A failure of the iteration itself replaces the whole list by that text.
nb::object Sanitizer::actions(nb::handle actions) {
    return guarded([&]() -> nb::object {
        nb::list out;
        nb::object it = nb::steal(PyObject_GetIter(actions.ptr()));
        if (!it) throw nb::python_error();
        for (nb::handle a : nb::borrow<nb::iterator>(it)) out.append(action(a));
        return out;
    });
}

nb::object Sanitizer::text(nb::handle text) {
    return guarded([&]() -> nb::object {
        if (!sanitize_on()) return nb::borrow(text);
        std::string t = nb::str(require_text(text, "text")).c_str();
        nb::object package = qn::attr_at_use("quillon", "__file__");
        if (package.is_none()) qn::raise(PyExc_RuntimeError, "the quillon package has no file location");
        nb::object folder = qn::call_at_use("pathlib", "Path", package).attr("parent");
        nb::object cwd = qn::call_at_use("os", "getcwd");
        nb::object home = qn::call_at_use("pathlib", "Path", nb::str("~")).attr("expanduser")();
        if (nb::str(home).equal(nb::str("~"))) qn::raise(PyExc_RuntimeError, "no home folder");
        // The order matters where folders nest. With home "/home/u" and working folder
        // "/home/u/proj", replacing home first would leave "<home>/proj", which the working folder
        // no longer matches.
        t = replace_folder(t, nb::str(folder).c_str(), ".../quillon");
        t = replace_folder(t, nb::str(cwd).c_str(), "<cwd>");
        t = replace_folder(t, nb::str(home).c_str(), "<home>");
        return nb::str(t.c_str(), t.size());
    });
}

Sanitizer &sanitizer() {
    // Importing the module runs the start-up code below, which sets the pointer; later calls skip
    // the import.
    if (!g_sanitizer) qn::import("quillon.tarvine.sanitizing");
    return *nb::inst_ptr<Sanitizer>(nb::handle(g_sanitizer));
}

} // namespace quillon::diagnostics::sanitizing

QUILLON_MODULE_INIT(tarvine, sanitizing) {
    using namespace quillon::diagnostics::sanitizing;
    qn::mark_runtime(m);
    qn::import("quillon.tarvine.words");

    nb::class_<SanitizeGuard>(m, "_SanitizeGuard")
        .def("__enter__", &SanitizeGuard::enter)
        .def("__exit__", &SanitizeGuard::exit, nb::arg("type").none(), nb::arg("value").none(),
             nb::arg("traceback").none());

    // These patterns are only published to Python as `kept_patterns`. The decision is made by the
    // hand-written tests in `kept`, so a change to one needs the same change in the other.
    nb::module_ re = qn::import("re");
    nb::list patterns;
    for (const char *p : {"\\*+", "~", "quillon", "py", ".*pydev.*", "<.*>"}) patterns.append(re.attr("compile")(p));

    nb::class_<Sanitizer> cls(m, "Sanitizer");
    cls.def(nb::init<>())
        .def_rw("mapping", &Sanitizer::mapping)
        .def("guard", [](Sanitizer &) { return SanitizeGuard{}; })
        .def("name", &Sanitizer::name, nb::arg("name").none())
        .def("full_name", &Sanitizer::full_name, nb::arg("full_name").none())
        .def("path", &Sanitizer::path, nb::arg("path").none())
        .def("subject", &Sanitizer::subject, nb::arg("obj").none())
        .def("action", &Sanitizer::action, nb::arg("action").none())
        .def("actions", &Sanitizer::actions, nb::arg("actions").none())
        .def("text", &Sanitizer::text, nb::arg("text").none())
        .def("reset", &Sanitizer::reset);
    cls.attr("kept_patterns") = patterns;
    // Must stay equal to kFailText, which is what the methods return.
    cls.attr("fail_text") = nb::str("<sanitize_fail>");

    nb::object instance = cls();
    m.attr("sanitizer") = instance;
    // The global is a bare pointer that owns nothing, so it relies on the reference taken by
    // `keep`; rebinding `sanitizer` in Python does not change the instance C++ uses.
    g_sanitizer = qn::keep(m, instance).ptr();
    qn::set_all(m, {"Sanitizer", "sanitizer"});
}
