#include "fast/code_model/source_reuse.hpp"

#include "qn/ast_tree.hpp"
#include "qn/compat/instance_dict.hpp"
#include "qn/compat/presized_dict.hpp"
#include "qn/exceptions.hpp"
#include "qn/module.hpp"
#include "qn/names.hpp"

#include <string>
#include <vector>

namespace quillon::fast::code_model::source {

namespace {

namespace tree = qn::ast_tree;

bool same_name(PyObject *key, nb::handle name) {
    if (key == name.ptr()) return true;
    if (!PyUnicode_Check(key) || PyUnicode_CHECK_INTERNED(key)) return false;
    return PyUnicode_Compare(key, name.ptr()) == 0;
}

// A node's attribute read in place (parser nodes keep them in their dict),
// borrowed, or null.
PyObject *own(PyObject *node, nb::handle name) {
    PyObject *dict = qn::compat::instance_dict(node); // borrowed
    if (!dict) return nullptr;
    PyObject *v = PyDict_GetItemWithError(dict, name.ptr()); // borrowed
    if (!v && PyErr_Occurred()) throw nb::python_error();
    return v;
}

// A line attribute, or 0 when the node has none that is a number.
long line_attr(PyObject *node, nb::handle name) {
    PyObject *v = own(node, name);
    if (!v || !PyLong_CheckExact(v)) return 0;
    long r = PyLong_AsLong(v);
    if (r == -1 && PyErr_Occurred()) throw nb::python_error();
    return r;
}

// The lines of one top-level statement of the last tree: from its first
// decorator to its last line.
struct Extent {
    long first = 0, end = 0;
};

bool extent_of(PyObject *statement, Extent &out) {
    if (!tree::is_parser_node(statement)) return false;
    out.first = line_attr(statement, qn::name<"lineno">());
    out.end = line_attr(statement, qn::name<"end_lineno">());
    PyObject *decorators = own(statement, qn::name<"decorator_list">());
    if (decorators && PyList_CheckExact(decorators)) {
        for (Py_ssize_t i = 0; i < PyList_GET_SIZE(decorators); ++i) {
            long line = line_attr(PyList_GET_ITEM(decorators, i), qn::name<"lineno">());
            if (line <= 0) return false;
            out.first = std::min(out.first, line);
        }
    }
    return out.first > 0 && out.end >= out.first;
}

// Whether the line is continued by a backslash onto the next (looked at
// conservatively: a comment ending in one counts too).
bool continues(PyObject *line) {
    Py_ssize_t n = PyUnicode_GET_LENGTH(line);
    while (n > 0) {
        Py_UCS4 c = PyUnicode_READ_CHAR(line, n - 1);
        if (c != '\n' && c != '\r') break;
        --n;
    }
    return n > 0 && PyUnicode_READ_CHAR(line, n - 1) == '\\';
}

// The first character of a line that is more than blanks and a comment,
// or 0 for such a line; `indented` tells whether blanks came before it.
Py_UCS4 first_code(PyObject *line, bool &indented) {
    Py_ssize_t n = PyUnicode_GET_LENGTH(line);
    indented = false;
    for (Py_ssize_t i = 0; i < n; ++i) {
        Py_UCS4 c = PyUnicode_READ_CHAR(line, i);
        if (c == ' ' || c == '\t' || c == '\f') {
            indented = true;
            continue;
        }
        return c == '#' || c == '\n' || c == '\r' ? 0 : c;
    }
    return 0;
}

bool same_line(PyObject *a, PyObject *b) {
    if (a == b) return true;
    if (!PyUnicode_CheckExact(a) || !PyUnicode_CheckExact(b)) return false;
    int r = PyUnicode_Compare(a, b);
    if (r == -1 && PyErr_Occurred()) throw nb::python_error();
    return r == 0;
}

} // namespace

namespace {

// The moved lines of one copy: each new line's number is made once and
// shared by every node on that line, as the parser's small numbers are.
class MovedLines {
public:
    explicit MovedLines(long delta) : delta_(delta) {}
    long delta() const { return delta_; }
    nb::object line(long old) {
        long moved = old + delta_;
        if (moved < 0 || moved > kCached) return steal_number(moved);
        size_t at = static_cast<size_t>(moved);
        if (made_.size() <= at) made_.resize(at + 1);
        if (!made_[at].is_valid()) made_[at] = steal_number(moved);
        return made_[at];
    }

private:
    static constexpr long kCached = 1L << 20;
    static nb::object steal_number(long n) {
        nb::object out = nb::steal(PyLong_FromLong(n));
        if (!out.is_valid()) throw nb::python_error();
        return out;
    }
    long delta_;
    std::vector<nb::object> made_;
};

nb::object moved_copy(nb::handle value, MovedLines &lines) {
    PyObject *v = value.ptr();
    if (PyList_CheckExact(v)) {
        Py_ssize_t n = PyList_GET_SIZE(v);
        nb::object out = nb::steal(PyList_New(n));
        if (!out.is_valid()) throw nb::python_error();
        for (Py_ssize_t i = 0; i < n; ++i)
            PyList_SET_ITEM(out.ptr(), i, moved_copy(PyList_GET_ITEM(v, i), lines).release().ptr());
        return out;
    }
    if (!tree::is_node(v)) return nb::borrow(value);
    PyObject *dict = qn::compat::instance_dict(v); // borrowed
    if (!dict || PyDict_GET_SIZE(dict) == 0) return nb::borrow(value);
    tree::RecursionGuard guard(" while moving a syntax tree");
    PyTypeObject *type = Py_TYPE(v);
    nb::object copy = nb::steal(type->tp_alloc(type, 0));
    if (!copy.is_valid()) throw nb::python_error();
    // The dict copied whole, then only the lines and the child nodes put
    // in: names, columns and constants stay the ones the parse made.
    nb::object fresh = nb::steal(PyDict_Copy(dict));
    if (!fresh.is_valid()) throw nb::python_error();
    Py_ssize_t pos = 0;
    PyObject *key, *item; // borrowed; copying runs no code of the tree's
    while (PyDict_Next(dict, &pos, &key, &item)) {
        nb::object held;
        if (PyLong_CheckExact(item)) {
            if (!same_name(key, qn::name<"lineno">()) && !same_name(key, qn::name<"end_lineno">())) continue;
            long line = PyLong_AsLong(item);
            if (line == -1 && PyErr_Occurred()) throw nb::python_error();
            if (line <= 0) continue;
            held = lines.line(line);
        } else if (PyList_CheckExact(item) || tree::is_node(item)) {
            held = moved_copy(item, lines);
            if (held.ptr() == item) continue;
        } else {
            continue;
        }
        if (PyDict_SetItem(fresh.ptr(), key, held.ptr()) < 0) throw nb::python_error();
    }
    if (PyObject_GenericSetDict(copy.ptr(), fresh.ptr(), nullptr) < 0) throw nb::python_error();
    return copy;
}

} // namespace

nb::object moved_copy(nb::handle value, long delta) {
    MovedLines lines(delta);
    return moved_copy(value, lines);
}

void drop_unplaced_options(nb::handle by_node) {
    if (!PyDict_Check(by_node.ptr()) || PyDict_GET_SIZE(by_node.ptr()) == 0) return;
    std::vector<nb::object> dropped;
    Py_ssize_t pos = 0;
    PyObject *key, *value; // borrowed
    while (PyDict_Next(by_node.ptr(), &pos, &key, &value)) {
        // The store's key: (class, line, column).
        if (!PyTuple_CheckExact(key) || PyTuple_GET_SIZE(key) != 3) continue;
        PyObject *line = PyTuple_GET_ITEM(key, 1);
        if (!PyLong_CheckExact(line)) continue;
        long n = PyLong_AsLong(line);
        if (n == -1 && PyErr_Occurred()) throw nb::python_error();
        if (n == -1) dropped.push_back(nb::borrow(key));
    }
    for (const nb::object &k : dropped)
        if (PyDict_DelItem(by_node.ptr(), k.ptr()) < 0) throw nb::python_error();
}

std::optional<ReusedTree> reuse_tree(nb::handle base, nb::handle lines,
                                     const std::function<nb::object(nb::handle)> &parse) {
    tree::init();
    if (!base.is_valid() || base.is_none() || !PyList_CheckExact(lines.ptr())) return std::nullopt;
    nb::object info = nb::getattr(base, "raw_node_info", nb::none());
    if (info.is_none()) return std::nullopt;
    nb::object old_tree = nb::getattr(info, "raw_node", nb::none());
    nb::object old_lines = nb::getattr(info, "lines", nb::none());
    nb::object module_type = qn::import("ast").attr("Module"); // imported long since: a look-up
    if (reinterpret_cast<PyObject *>(Py_TYPE(old_tree.ptr())) != module_type.ptr() ||
        !PyList_CheckExact(old_lines.ptr()))
        return std::nullopt;
    PyObject *body = own(old_tree.ptr(), qn::name<"body">());
    if (!body || !PyList_CheckExact(body) || PyList_GET_SIZE(body) == 0) return std::nullopt;
    nb::object old_body = nb::borrow(body);

    Py_ssize_t n_old = PyList_GET_SIZE(old_lines.ptr()), n_new = PyList_GET_SIZE(lines.ptr());
    PyObject *const *was = &PyList_GET_ITEM(old_lines.ptr(), 0);
    PyObject *const *now = &PyList_GET_ITEM(lines.ptr(), 0);
    for (Py_ssize_t i = 0; i < n_old; ++i)
        if (!PyUnicode_CheckExact(was[i])) return std::nullopt;
    for (Py_ssize_t i = 0; i < n_new; ++i)
        if (!PyUnicode_CheckExact(now[i])) return std::nullopt;
    // The lines both texts begin and end with.
    Py_ssize_t shorter = std::min(n_old, n_new), head = 0, tail = 0;
    while (head < shorter && same_line(was[head], now[head])) ++head;
    while (tail < shorter - head && same_line(was[n_old - 1 - tail], now[n_new - 1 - tail])) ++tail;
    long delta = static_cast<long>(n_new - n_old);

    Py_ssize_t m = PyList_GET_SIZE(old_body.ptr());
    std::vector<Extent> extents(static_cast<size_t>(m));
    for (Py_ssize_t i = 0; i < m; ++i) {
        if (!extent_of(PyList_GET_ITEM(old_body.ptr(), i), extents[i])) return std::nullopt;
        if (i > 0 && extents[i].first < extents[i - 1].end) return std::nullopt;
    }
    if (extents[m - 1].end > n_old) return std::nullopt;
    // A statement ends its lines when the next starts on a later line and
    // no backslash carries the last one on.
    auto ends_cleanly = [&](Py_ssize_t i) {
        return (i + 1 == m || extents[i + 1].first > extents[i].end) && !continues(was[extents[i].end - 1]);
    };
    // Kept before: the statements within the lines both texts begin with.
    Py_ssize_t kept_before = 0;
    while (kept_before < m && extents[kept_before].end <= head) ++kept_before;
    for (;;) {
        while (kept_before > 0 && !ends_cleanly(kept_before - 1)) --kept_before;
        if (kept_before == 0) break;
        // Indented code after it goes on with its block (a line added at
        // the end of a function): that statement is read again too.
        bool indented = false;
        for (Py_ssize_t i = extents[kept_before - 1].end; i < n_new; ++i)
            if (first_code(now[i], indented)) break;
        if (!indented) break;
        --kept_before;
    }
    // Kept after: those starting within the lines both end with, each
    // starting a line that no statement before it reaches.
    auto starts_cleanly = [&](Py_ssize_t j) {
        long first = extents[j].first;
        return (j == 0 || first > extents[j - 1].end) && (first == 1 || !continues(was[first - 2]));
    };
    Py_ssize_t kept_from = m;
    while (kept_from > kept_before && extents[kept_from - 1].first > n_old - tail) --kept_from;
    while (kept_from < m && !starts_cleanly(kept_from)) ++kept_from;
    if (kept_from < kept_before) return std::nullopt;
    Py_ssize_t start = kept_before == 0 ? 1 : extents[kept_before - 1].end + 1; // first changed line, new text
    Py_ssize_t stop = kept_from == m ? n_new + 1 : extents[kept_from].first + delta; // first line kept after
    if (stop < start || stop > n_new + 1) return std::nullopt;
    if (stop > start && continues(now[stop - 2])) return std::nullopt;

    // The changed lines at their own places: the lines before them blank,
    // so that positions, warnings and errors name the file's lines.
    std::string blank(static_cast<size_t>(start - 1), '\n');
    nb::object parts = nb::steal(PyList_New(0));
    if (!parts.is_valid()) throw nb::python_error();
    nb::object lead = nb::steal(PyUnicode_FromStringAndSize(blank.data(), static_cast<Py_ssize_t>(blank.size())));
    if (!lead.is_valid() || PyList_Append(parts.ptr(), lead.ptr()) < 0) throw nb::python_error();
    for (Py_ssize_t i = start - 1; i < stop - 1; ++i)
        if (PyList_Append(parts.ptr(), now[i]) < 0) throw nb::python_error();
    nb::object region = nb::steal(PyUnicode_Join(nb::str("").ptr(), parts.ptr()));
    if (!region.is_valid()) throw nb::python_error();

    nb::object parsed;
    try {
        parsed = parse(region);
    } catch (nb::python_error &e) {
        // Parsed again whole, where the error is the file's own.
        if (!qn::is_exception(e)) throw;
        return std::nullopt;
    }
    PyObject *fresh = own(parsed.ptr(), qn::name<"body">());
    if (reinterpret_cast<PyObject *>(Py_TYPE(parsed.ptr())) != module_type.ptr() || !fresh ||
        !PyList_CheckExact(fresh))
        return std::nullopt;

    Py_ssize_t count = PyList_GET_SIZE(fresh);
    nb::object statements = nb::steal(PyList_New(0));
    if (!statements.is_valid()) throw nb::python_error();
    auto add = [&](PyObject *s) {
        if (PyList_Append(statements.ptr(), s) < 0) throw nb::python_error();
    };
    for (Py_ssize_t i = 0; i < kept_before; ++i) add(PyList_GET_ITEM(old_body.ptr(), i));
    for (Py_ssize_t i = 0; i < count; ++i) add(PyList_GET_ITEM(fresh, i));
    MovedLines moved(delta);
    for (Py_ssize_t i = kept_from; i < m; ++i) {
        PyObject *s = PyList_GET_ITEM(old_body.ptr(), i);
        if (delta == 0) add(s);
        else add(moved_copy(s, moved).ptr());
    }
    tree::set_field(parsed, qn::name<"body">(), statements);
    return ReusedTree{parsed, kept_before, count};
}

} // namespace quillon::fast::code_model::source
