// The JSON round trip of a record's fields, tags and markdown, done
// directly: ASCII texts, and a repr for what JSON cannot encode.
#include "tarvine/log_manager.hpp"

#include "qn/scope.hpp"

#include <cmath>
#include <string>
#include <unordered_set>

namespace quillon::tarvine::log_manager {

namespace {

// ---------------------------------------------------------------------------
// Record texts

nb::object ascii_drop(PyObject *s) {
    // A plain ASCII str is returned without a copy. Otherwise non-ASCII characters are dropped,
    // not replaced, so "café" becomes "caf", and a str subclass comes out as a plain str.
    if (PyUnicode_CheckExact(s) && PyUnicode_IS_ASCII(s)) return nb::borrow(s);
    nb::object bytes = nb::steal(PyUnicode_AsEncodedString(s, "ascii", "ignore"));
    if (!bytes) throw nb::python_error();
    nb::object out = nb::steal(PyUnicode_DecodeASCII(PyBytes_AS_STRING(bytes.ptr()),
                                                     PyBytes_GET_SIZE(bytes.ptr()), "strict"));
    if (!out) throw nb::python_error();
    return out;
}

std::string type_name(nb::handle o) { return Py_TYPE(o.ptr())->tp_name; }

nb::object repr_text(nb::handle o) {
    nb::object r = nb::steal(PyObject_Repr(o.ptr()));
    if (!r) throw nb::python_error();
    return ascii_drop(r.ptr());
}

// Turns a dict key into text as the json module would, but falls back to the repr where json would
// raise. True, False and None are tested before the integers because bool is a subclass of int,
// and True would otherwise become "1".
nb::object json_key(PyObject *k) {
    if (PyUnicode_Check(k)) return ascii_drop(k);
    if (k == Py_True) return nb::str("true");
    if (k == Py_False) return nb::str("false");
    if (k == Py_None) return nb::str("null");
    if (PyLong_Check(k)) {
        // Reduces an int subclass to a plain int first, so that an enum member gives its number
        // and not its own str().
        nb::object i = nb::steal(PyNumber_Long(k));
        if (!i) throw nb::python_error();
        return nb::steal(PyObject_Str(i.ptr()));
    }
    if (PyFloat_Check(k)) {
        double d = PyFloat_AS_DOUBLE(k);
        // NaN is the one float that differs from itself. These cases come first because Python's
        // repr would give nan and inf, not the JSON spellings.
        if (d != d) return nb::str("NaN");
        if (d == HUGE_VAL) return nb::str("Infinity");
        if (d == -HUGE_VAL) return nb::str("-Infinity");
        // Calls float's own repr, so a subclass cannot change the key's text.
        return nb::steal(PyFloat_Type.tp_repr(k));
    }
    report_once("json-key:" + type_name(k),
                "a log field key of type " + type_name(k) + " is not JSON-encodable; logged as its repr",
                false);
    return repr_text(k);
}

// Copies a value into plain JSON types, going down through dicts, lists and tuples. active holds,
// by identity, the containers on the path from the top value to this one.
nb::object json_value(PyObject *o, std::unordered_set<PyObject *> &active) {
    if (o == Py_None || o == Py_True || o == Py_False) return nb::borrow(o);
    if (PyUnicode_Check(o)) return ascii_drop(o);
    if (PyLong_Check(o)) {
        if (PyLong_CheckExact(o)) return nb::borrow(o);
        nb::object i = nb::steal(PyNumber_Long(o));
        if (!i) throw nb::python_error();
        return i;
    }
    if (PyFloat_Check(o)) return PyFloat_CheckExact(o) ? nb::borrow(o) : nb::float_(PyFloat_AS_DOUBLE(o));
    bool is_dict = PyDict_Check(o), is_seq = PyList_Check(o) || PyTuple_Check(o);
    if (!is_dict && !is_seq) {
        report_once("json-value:" + type_name(o),
                    "a log field of type " + type_name(o) + " is not JSON-encodable; logged as its repr",
                    false);
        return repr_text(o);
    }
    // Insertion fails just when the container is its own ancestor. A list a that holds itself
    // becomes ["<circular reference>"], and the recursion ends there.
    if (!active.insert(o).second) {
        report_once("json-circular", "a log field holds a circular reference; logged as a placeholder",
                    false);
        return nb::str("<circular reference>");
    }
    // Taking the container off the path on the way out, on an exception too, means that a list
    // used twice side by side, as in [x, x], is copied twice and not taken for a cycle.
    auto leave = qn::on_scope_exit([&active, o] { active.erase(o); });
    if (is_dict) {
        nb::dict out;
        // A snapshot of the items, so that no callback can change the dict under us.
        nb::object items = nb::steal(PyDict_Items(o));
        if (!items) throw nb::python_error();
        Py_ssize_t n = PyList_GET_SIZE(items.ptr());
        for (Py_ssize_t i = 0; i < n; ++i) {
            PyObject *pair = PyList_GET_ITEM(items.ptr(), i);
            nb::object key = json_key(PyTuple_GET_ITEM(pair, 0));
            nb::object value = json_value(PyTuple_GET_ITEM(pair, 1), active);
            // Different keys can become the same text, and the later one wins: {1: "a", "1": "b"}
            // gives {"1": "b"}.
            if (PyDict_SetItem(out.ptr(), key.ptr(), value.ptr()) < 0) throw nb::python_error();
        }
        return out;
    }
    // Lists and tuples both come out as new lists, so (1, 2) becomes [1, 2].
    nb::object seq = nb::steal(PySequence_Fast(o, "not a sequence"));
    if (!seq) throw nb::python_error();
    Py_ssize_t n = PySequence_Fast_GET_SIZE(seq.ptr());
    nb::list out;
    for (Py_ssize_t i = 0; i < n; ++i) out.append(json_value(PySequence_Fast_GET_ITEM(seq.ptr(), i), active));
    return out;
}

} // namespace

// A value that is not a str is converted with str() here, unlike in json_value, which uses the
// repr.
nb::object ascii_only(nb::handle text) {
    if (!PyUnicode_Check(text.ptr())) return ascii_drop(nb::str(text).ptr());
    return ascii_drop(text.ptr());
}

nb::object json_round_trip(nb::handle value) {
    // The common record carries no fields, tags or markdown.
    if (PyDict_CheckExact(value.ptr()) && PyDict_GET_SIZE(value.ptr()) == 0) return nb::dict();
    if (PyList_CheckExact(value.ptr()) && PyList_GET_SIZE(value.ptr()) == 0) return nb::list();
    // Each call starts with an empty path. Containers in the result are new objects, so a caller
    // that later changes its own dict does not change what was logged.
    std::unordered_set<PyObject *> active;
    return json_value(value.ptr(), active);
}

} // namespace quillon::tarvine::log_manager
