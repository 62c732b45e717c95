// The records that leave the process: a copy of each, with its texts,
// names and paths passed through the sanitizer.
#include "tarvine/log_manager_shared.hpp"

#include "qn/names.hpp"
#include "tarvine/sanitizing.hpp"

#include <string>
#include <utility>

namespace quillon::tarvine::log_manager {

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
        return sanitizing::TextBatch::text(text);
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

} // namespace

nb::object sanitized_record(nb::handle record) {
    sanitizing::TextBatch batch;
    nb::object r = copy_record(record);
    r.attr(qn::name<"msg">()) = sanitizing::TextBatch::text(nb::str(nb::getattr(r, qn::name<"msg">())));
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

} // namespace quillon::tarvine::log_manager
