#include "tarvine/sanitizing.hpp"

#include "module_names.hpp"
#include "qn/pylib.hpp"
#include "qn/compat/type_version.hpp"
#include "qn/exceptions.hpp"
#include "qn/module.hpp"
#include "qn/names.hpp"
#include "qn/scope.hpp"
#include "seams.hpp"
#include "tarvine/log_manager.hpp"
#include "tarvine/runtime_config.hpp"
#include "tarvine/utils/path.hpp"
#include "tarvine/utils/platform_info.hpp"
#include "tarvine/words.hpp"

#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

namespace quillon::tarvine::sanitizing {

namespace rc = quillon::tarvine::runtime_config;

namespace {

constexpr const char *kModule = modules::tarvine_sanitizing;

// The class's own list of kept patterns and, to recognise it unchanged, its
// six pattern objects as made on the first read; kept for the process.
PyObject *g_default_patterns = nullptr;
std::vector<PyObject *> g_default_items;

// Failures met while the guard reports a failure (the warning's own
// traceback goes through `text`) are not reported again: that would not end.
thread_local int t_reporting = 0;

thread_local TextBatch *t_batch = nullptr;

std::string folder_text(nb::handle folder) { return nb::str(folder).c_str(); }

const log_manager::ModuleLogger &logger() { return log_manager::module_logger(kModule); }

std::string_view view(nb::handle s) {
    Py_ssize_t n = 0;
    const char *p = PyUnicode_AsUTF8AndSize(s.ptr(), &n);
    if (!p) throw nb::python_error();
    return {p, static_cast<size_t>(n)};
}

nb::str require_text(nb::handle value, const char *what) {
    if (!PyUnicode_Check(value.ptr())) qn::raise<qn::TypeError>("{} must be a str, not {}", what, Py_TYPE(value.ptr())->tp_name);
    return nb::borrow<nb::str>(value);
}

// The six default patterns, matched in full as re.fullmatch does them
// ('.' stops at a line feed).
bool default_kept(std::string_view s) {
    if (!s.empty() && s.find_first_not_of('*') == std::string_view::npos) return true;
    if (s == "~" || s == "quillon" || s == "py") return true;
    bool newline = s.find('\n') != std::string_view::npos;
    if (!newline && s.find("pydev") != std::string_view::npos) return true;
    if (!newline && s.size() >= 2 && s.front() == '<' && s.back() == '>') return true;
    return false;
}

// The list is the class's own, with its six patterns in place.
bool unchanged_defaults(PyObject *patterns) {
    if (patterns != g_default_patterns || !PyList_CheckExact(patterns)) return false;
    if (static_cast<size_t>(PyList_GET_SIZE(patterns)) != g_default_items.size()) return false;
    for (size_t i = 0; i < g_default_items.size(); ++i)
        if (PyList_GET_ITEM(patterns, i) != g_default_items[i]) return false;
    return true;
}

bool name_char(unsigned char c) { return std::isalnum(c) || c == '_' || c == '-' || c == '.' || c >= 0x80; }

// Replaces `folder` by `placeholder` where it stands as a whole path: not
// inside a longer name on either side; nothing when it stands nowhere. Root
// and empty folders are left alone, or every path would turn into the
// placeholder.
std::optional<std::string> replace_folder(std::string_view text, std::string_view folder, const char *placeholder) {
    while (folder.size() > 1 && (folder.back() == '/' || folder.back() == '\\')) folder.remove_suffix(1);
    if (folder.empty() || folder == "/" || folder == "\\" ||
        (folder.size() <= 3 && folder.find(':') != std::string_view::npos))
        return std::nullopt;
    std::optional<std::string> out;
    size_t pos = 0, copied = 0;
    while (true) {
        size_t hit = text.find(folder, pos);
        if (hit == std::string_view::npos) break;
        size_t end = hit + folder.size();
        bool before_ok = hit == 0 || !name_char(static_cast<unsigned char>(text[hit - 1]));
        bool after_ok = end == text.size() || !name_char(static_cast<unsigned char>(text[end])) ||
                        (text[end] == '.' && (end + 1 == text.size() || !name_char(text[end + 1])));
        if (before_ok && after_ok) {
            if (!out) out.emplace();
            out->append(text.substr(copied, hit - copied));
            *out += placeholder;
            copied = end;
        }
        pos = end;
    }
    if (out) out->append(text.substr(copied));
    return out;
}

template <typename F>
nb::object guarded(F &&work) {
    nb::object result;
    if (!run_guarded([&] { result = work(); })) return nb::str(kFailText);
    return result;
}

nb::object path_type() { return qn::kept_module("pathlib").attr("Path"); }

// PurePosixPath(path).parts, without building the path: the root ("/", or
// "//" for exactly two leading slashes), then the names, empty ones and "."
// left out.
std::vector<std::string> posix_parts(nb::handle path) {
    nb::object text = nb::steal(PyOS_FSPath(path.ptr())); // new reference
    if (!text.is_valid()) throw nb::python_error();
    std::string t = nb::str(text).c_str();
    std::vector<std::string> parts;
    size_t slashes = t.find_first_not_of('/');
    if (slashes == std::string::npos) slashes = t.size();
    if (slashes == 2) parts.emplace_back("//");
    else if (slashes > 0) parts.emplace_back("/");
    size_t at = slashes;
    while (at < t.size()) {
        size_t end = t.find('/', at);
        if (end == std::string::npos) end = t.size();
        std::string part = t.substr(at, end - at);
        if (!part.empty() && part != ".") parts.push_back(std::move(part));
        at = end + 1;
    }
    return parts;
}

// The folders Sanitizer::text replaces. The package's folder is read once; the
// home folder again only when HOME changes.
const std::string &package_folder() {
    static std::string folder;
    if (folder.empty()) {
        PyObject *package = PyImport_GetModule(nb::str("quillon").ptr()); // new reference
        if (!package) {
            if (!PyErr_Occurred()) qn::raise<qn::RuntimeError>("the quillon package is not loaded");
            throw nb::python_error();
        }
        nb::object file = nb::getattr(nb::steal(package), "__file__", nb::none());
        if (file.is_none()) qn::raise<qn::RuntimeError>("the quillon package has no file location");
        nb::object parent = path_type()(file).attr("parent");
        folder = nb::str(parent).c_str();
    }
    return folder;
}

const std::string &home_folder() {
    static std::string home, for_env;
    static bool known = false;
    const char *env = std::getenv("HOME");
    std::string now = env ? env : std::string("\0unset", 6);
    if (!known || now != for_env) {
        nb::object expanded = path_type()(nb::str("~")).attr("expanduser")();
        home = nb::str(expanded).c_str();
        for_env = now;
        known = true;
    }
    return home;
}

} // namespace

namespace detail {

bool swallow(nb::python_error &e) {
    if (!qn::is_exception(e)) return false;
    if (rc::test_mode()) return false;
    nb::object exc = qn::take_exception(e);
    if (t_reporting > 0) return true;
    ++t_reporting;
    auto done = qn::on_scope_exit([] { --t_reporting; });
    qn::HandlingScope scope(exc);
    logger().warning("Could not sanitize", {.exc_info = true});
    return true;
}

} // namespace detail

TextBatch::TextBatch() : outer(t_batch) {
    if (!outer) t_batch = this;
}

TextBatch::~TextBatch() {
    if (!outer) t_batch = nullptr;
}

const std::string &TextBatch::working_folder() {
    if (!known) {
        cwd = folder_text(utils::path::working_folder());
        known = true;
    }
    return cwd;
}

nb::object TextBatch::sanitize(nb::handle value) {
    auto found = done.find(value.ptr());
    if (found != done.end()) return found->second.second;
    if (!sanitizer.is_valid()) {
        sanitizer = seams::sanitizer();
        typed = shared_typed(sanitizer);
    }
    nb::object result = typed ? typed->text(value) : sanitizer.attr("text")(value);
    done.emplace(value.ptr(), std::make_pair(nb::borrow(value), result));
    return result;
}

nb::object TextBatch::text(nb::handle value) { return t_batch ? t_batch->sanitize(value) : text_of(value); }

nb::object default_patterns() {
    if (g_default_patterns) return nb::borrow(g_default_patterns);
    nb::module_ re = nb::module_::import_("re");
    nb::list patterns;
    for (const char *p : {"\\*+", "~", "quillon", "py", ".*pydev.*", "<.*>"}) patterns.append(re.attr("compile")(p));
    // Compiling runs Python code: a thread that read the attribute meanwhile
    // made the list first, and that one is kept.
    if (g_default_patterns) return nb::borrow(g_default_patterns);
    g_default_patterns = nb::object(patterns).release().ptr();
    for (nb::handle p : nb::handle(g_default_patterns)) g_default_items.push_back(p.ptr());
    return nb::borrow(g_default_patterns);
}

bool Sanitizer::kept(nb::handle name, std::string_view s) {
    if (s.size() >= 2 && s.substr(0, 2) == "__" && s.substr(s.size() - 2) == "__") return true;
    nb::handle self = nb::find(this);
    nb::handle attr = qn::name<"kept_patterns">();
    // Not read yet, and no instance dict that could hold another list.
    PyTypeObject *type = Py_TYPE(self.ptr());
    if (type->tp_dictoffset == 0 && qn::is_unread_class_attribute(qn::compat::type_lookup(type, attr.ptr())))
        return default_kept(s);
    nb::object patterns = nb::steal(PyObject_GetAttr(self.ptr(), attr.ptr())); // new reference
    if (!patterns) throw nb::python_error();
    if (unchanged_defaults(patterns.ptr())) return default_kept(s);
    nb::object re = nb::module_::import_("re");
    for (nb::handle pattern : patterns) {
        nb::object match = PyUnicode_Check(pattern.ptr()) ? re.attr("fullmatch")(pattern, name)
                                                          : pattern.attr(qn::name<"fullmatch">())(name);
        if (!match.is_none()) return true;
    }
    return false;
}

nb::object Sanitizer::alias(nb::handle name) {
    nb::str n = require_text(name, "name");
    if (kept(n, view(n))) return n;
    PyObject *found = PyDict_GetItemWithError(mapping.ptr(), n.ptr()); // borrowed
    if (found) return nb::borrow(found);
    if (PyErr_Occurred()) throw nb::python_error();
    // Look-up, count and insert run with the GIL held and call no Python
    // code, so concurrent callers cannot give one name two aliases.
    size_t k = static_cast<size_t>(PyDict_GET_SIZE(mapping.ptr()));
    std::string text = words::word(k % words::kCount);
    if (k / words::kCount) text += std::to_string(k / words::kCount);
    nb::str result(text.c_str(), text.size());
    if (PyDict_SetItem(mapping.ptr(), n.ptr(), result.ptr()) < 0) throw nb::python_error();
    return result;
}

nb::object Sanitizer::name(nb::handle name) {
    return guarded([&] { return rc::sanitize() ? alias(name) : nb::borrow(name); });
}

nb::object Sanitizer::full_name(nb::handle full_name) {
    return guarded([&]() -> nb::object {
        if (!rc::sanitize()) return nb::borrow(full_name);
        nb::str given = require_text(full_name, "full_name");
        nb::str dot(".", 1);
        nb::object parts = nb::steal(PyUnicode_Split(given.ptr(), dot.ptr(), -1)); // new reference
        if (!parts.is_valid()) throw nb::python_error();
        Py_ssize_t n = PyList_GET_SIZE(parts.ptr());
        for (Py_ssize_t i = 0; i < n; ++i) {
            nb::object a = alias(PyList_GET_ITEM(parts.ptr(), i));
            // The list is our own: its items are replaced in place.
            PyObject *old = PyList_GET_ITEM(parts.ptr(), i);
            PyList_SET_ITEM(parts.ptr(), i, a.release().ptr());
            Py_DECREF(old);
        }
        PyObject *joined = PyUnicode_Join(dot.ptr(), parts.ptr()); // new reference
        if (!joined) throw nb::python_error();
        return nb::steal(joined);
    });
}

nb::object Sanitizer::path(nb::handle path) {
    return guarded([&]() -> nb::object {
        if (!rc::sanitize()) return nb::str(path);
        bool windows = utils::platform_info::is_windows();
        std::vector<std::string> parts;
        if (windows) {
            for (nb::handle part : path_type()(path).attr("parts")) parts.emplace_back(nb::str(part).c_str());
        } else {
            parts = posix_parts(path);
            if (!parts.empty()) parts.erase(parts.begin());
        }
        nb::list out;
        for (const std::string &p : parts) {
            size_t dot = p.rfind('.');
            std::string stem = p, suffix;
            if (dot != std::string::npos && dot > 0 && dot < p.size() - 1) {
                stem = p.substr(0, dot);
                suffix = p.substr(dot);
            }
            nb::str alias_text = nb::borrow<nb::str>(alias(nb::str(stem.c_str(), stem.size())));
            out.append(alias_text + nb::str(suffix.c_str(), suffix.size()));
        }
        return nb::str("/") + nb::borrow<nb::str>(qn::checked_new(PyUnicode_Join(nb::str("/").ptr(), out.ptr())));
    });
}

// The descriptions are the engine objects' own methods.
nb::object Sanitizer::subject(nb::handle obj) {
    return guarded([&] { return obj.attr("describe")(nb::arg("sanitize") = true); });
}

nb::object Sanitizer::action(nb::handle action) {
    return guarded([&] { return action.attr("describe")(nb::arg("sanitize") = true); });
}

nb::object Sanitizer::actions(nb::handle actions) {
    return guarded([&]() -> nb::object {
        nb::list out;
        nb::object it = nb::steal(PyObject_GetIter(actions.ptr())); // new reference
        if (!it) throw nb::python_error();
        for (nb::handle a : nb::borrow<nb::iterator>(it)) out.append(action(a));
        return out;
    });
}

nb::object Sanitizer::text(nb::handle text) {
    return guarded([&]() -> nb::object {
        if (!rc::sanitize()) return nb::borrow(text);
        nb::str given = require_text(text, "text");
        std::string_view t = view(given);
        const std::string &folder = package_folder();
        std::string asked;
        const std::string &cwd = t_batch ? t_batch->working_folder()
                                         : (asked = folder_text(utils::path::working_folder()));
        const std::string &home = home_folder();
        if (home == "~") qn::raise<qn::RuntimeError>("no home folder");
        // Each folder is replaced in what the one before left.
        std::optional<std::string> out;
        auto replace = [&](const std::string &f, const char *placeholder) {
            if (std::optional<std::string> r = replace_folder(out ? std::string_view(*out) : t, f, placeholder))
                out = std::move(r);
        };
        replace(folder, ".../quillon");
        replace(cwd, "<cwd>");
        replace(home, "<home>");
        // A text that names none of them is its own result.
        if (!out && PyUnicode_CheckExact(given.ptr())) return given;
        std::string_view r = out ? std::string_view(*out) : t;
        return nb::str(r.data(), r.size());
    });
}

Sanitizer *shared_typed(nb::handle current) {
    // A subclass may override any operation: only exactly ours takes the C++ road.
    return current.type().is(nb::type<Sanitizer>()) ? nb::inst_ptr<Sanitizer>(current) : nullptr;
}

namespace {

// `op` of the shared sanitizer: the C++ member when it is exactly ours, else
// the object's attribute `name`.
template <nb::object (Sanitizer::*op)(nb::handle)>
nb::object through_shared(nb::handle value, const char *name) {
    nb::object s = seams::sanitizer();
    if (Sanitizer *typed = shared_typed(s)) return (typed->*op)(value);
    return s.attr(name)(value);
}

} // namespace

nb::object name_of(nb::handle value) { return through_shared<&Sanitizer::name>(value, "name"); }
nb::object full_name_of(nb::handle value) { return through_shared<&Sanitizer::full_name>(value, "full_name"); }
nb::object path_of(nb::handle value) { return through_shared<&Sanitizer::path>(value, "path"); }
nb::object text_of(nb::handle value) { return through_shared<&Sanitizer::text>(value, "text"); }
nb::object actions_of(nb::handle actions) { return through_shared<&Sanitizer::actions>(actions, "actions"); }

} // namespace quillon::tarvine::sanitizing
