#include "qn/pylib.hpp"

#include "qn/module.hpp"
#include "qn/names.hpp"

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

nb::str realpath(nb::handle path) {
    return nb::borrow<nb::str>(kept_module("os.path").attr(name<"realpath">())(path));
}

} // namespace os_path

namespace logs {

// Each through the logger's attribute, read at the call (tests replace them).
void debug(nb::handle logger, nb::handle msg) { logger.attr(name<"debug">())(msg); }
void info(nb::handle logger, nb::handle msg) { logger.attr(name<"info">())(msg); }
void warning(nb::handle logger, nb::handle msg) { logger.attr(name<"warning">())(msg); }
void error(nb::handle logger, nb::handle msg) { logger.attr(name<"error">())(msg); }

} // namespace logs

namespace io {

void flush(nb::handle stream) { stream.attr(name<"flush">())(); }

nb::object write(nb::handle stream, nb::handle text) { return stream.attr(name<"write">())(text); }

nb::object bytes_io(nb::handle initial) {
    // Looked up once, not through a guarded static (see paths.hpp).
    static PyObject *type = nullptr;
    if (!type) type = kept_module("io").attr(name<"BytesIO">()).ptr();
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

nb::str format_exc() { return nb::borrow<nb::str>(import("traceback").attr(name<"format_exc">())()); }

nb::str format_stack(nb::handle frame) {
    nb::object lines = import("traceback").attr(name<"format_stack">())(frame);
    return nb::borrow<nb::str>(checked_new(PyUnicode_Join(nb::str("").ptr(), lines.ptr())));
}

} // namespace traceback

namespace threading {

nb::object make_event() { return import("threading").attr(name<"Event">())(); }

bool is_set(nb::handle event) {
    nb::object r = event.attr(name<"is_set">())();
    int truth = PyObject_IsTrue(r.ptr());
    if (truth < 0) throw nb::python_error();
    return truth == 1;
}

void set(nb::handle event) { event.attr(name<"set">())(); }
void start(nb::handle thread) { thread.attr(name<"start">())(); }
void join(nb::handle thread) { thread.attr(name<"join">())(); }

} // namespace threading

nb::object make_path(nb::handle arg) { return kept_module("pathlib").attr(name<"Path">())(arg); }

} // namespace qn
