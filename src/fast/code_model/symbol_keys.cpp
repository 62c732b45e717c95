/*
 * Gives symbols names that compare by content: a key wraps one name or syntax node, and a trace is
 * a tuple of such keys. A key derives its comparison value from its data when made, and a trace's
 * hash and equality run over its tuple and so, item by item, through its keys. Hashes are computed
 * on first request and kept until the value beneath them is replaced. Growing or slicing a trace
 * builds a new one and leaves the operands alone. `init()` has to run before any text is made,
 * since `node_text` tests against the classes it loads.
 */
#include "fast/code_model/symbol_keys.hpp"

#include "qn/ast_tree.hpp"
#include "qn/exceptions.hpp"

#include <string_view>

namespace quillon::fast::code_model::symbol_keys {

namespace {

// Classes of `ast` read by the text forms, as long as the process.
PyObject *g_index = nullptr, *g_name = nullptr, *g_id = nullptr, *g_value = nullptr, *g_repr = nullptr;

bool is_instance(nb::handle obj, PyObject *type) {
    return PyObject_TypeCheck(obj.ptr(), reinterpret_cast<PyTypeObject *>(type));
}

// A null `function` means `str()`. A callable from Python may return anything, so the result is
// checked before it is handed on as a string.
nb::str apply(nb::handle function, nb::handle value) {
    PyObject *r = function ? PyObject_CallOneArg(function.ptr(), value.ptr()) : PyObject_Str(value.ptr());
    if (!r) throw nb::python_error();
    nb::object text = nb::steal(r);
    if (!PyUnicode_Check(r)) {
        PyErr_Format(PyExc_TypeError, "key text must be a str, not %s", Py_TYPE(r)->tp_name);
        throw nb::python_error();
    }
    return nb::borrow<nb::str>(text);
}


// The hash of `t.*by`, worked out once (keys and traces are immutable).
template <class T, nb::object T::*by>
Py_hash_t hash_once(T &t) {
    // -1 is CPython's error result and no valid hash, so it is never stored; after a failure
    // `hashed` stays false and the next call tries again.
    if (!t.hashed) {
        Py_hash_t h = PyObject_Hash((t.*by).ptr());
        if (h == -1) throw nb::python_error();
        t.cached_hash = h;
        t.hashed = true;
    }
    return t.cached_hash;
}

// Equal by `by`; two hashes already known and different settle it.
template <class T, nb::object T::*by>
bool equal_by(T &a, T &b) {
    if (&a == &b) return true;
    // Only hashes that were already asked for are used here; comparing never computes one. Equal
    // hashes prove nothing, so the full comparison still follows.
    if (a.hashed && b.hashed && a.cached_hash != b.cached_hash) return false;
    int r = PyObject_RichCompareBool((a.*by).ptr(), (b.*by).ptr(), Py_EQ);
    if (r < 0) throw nb::python_error();
    return r == 1;
}
} // namespace

void init() {
    if (g_index) return;
    qn::ast_tree::init();
    nb::module_ ast = nb::module_::import_("ast");
    // The references are released from their owners on purpose, so these objects outlive every
    // trace and key that uses them.
    g_index = nb::object(ast.attr("Index")).release().ptr();
    g_name = nb::object(ast.attr("Name")).release().ptr();
    g_repr = nb::object(nb::module_::import_("builtins").attr("repr")).release().ptr();
    g_id = PyUnicode_InternFromString("id");
    g_value = PyUnicode_InternFromString("value");
    if (!g_id || !g_value) throw nb::python_error();
}

SymbolKey SymbolKey::make(nb::handle data) {
    SymbolKey key;
    key.data = nb::borrow(data);
    key.post_init();
    return key;
}

void SymbolKey::post_init() {
    // A node is replaced by a key built from it, so two separately parsed nodes can be equal; any
    // other value stands for itself. The cached hash belonged to the previous `hashable` and must
    // go with it.
    hashable = qn::ast_tree::is_node(data.ptr()) ? qn::ast_tree::node_key(data) : data;
    hashed = false;
}

Py_hash_t SymbolKey::hash() { return hash_once<SymbolKey, &SymbolKey::hashable>(*this); }
bool SymbolKey::equals(SymbolKey &other) { return equal_by<SymbolKey, &SymbolKey::hashable>(*this, other); }

// The order of tests matters: a constant is a node too, and would otherwise yield its class name.
// With `repr` as the function, the string "x" gives 'x' in quotes, while a Name node with id x
// gives plain x, because identifiers skip the function. An Index is unwrapped first, and a node of
// another kind is reduced to its type's name.
nb::str SymbolKey::node_text(nb::handle obj, nb::handle function) {
    if (PyUnicode_Check(obj.ptr())) return apply(function, obj);
    if (is_instance(obj, g_index)) return node_text(obj.attr(nb::handle(g_value)), function);
    if (is_instance(obj, qn::ast_tree::constant_type())) return apply(function, obj.attr(nb::handle(g_value)));
    if (is_instance(obj, g_name)) {
        nb::object id = obj.attr(nb::handle(g_id));
        if (!PyUnicode_Check(id.ptr())) qn::raise(PyExc_TypeError, "a name's identifier must be a str");
        return nb::borrow<nb::str>(id);
    }
    if (qn::ast_tree::is_node(obj.ptr())) {
        PyObject *name = PyType_GetName(Py_TYPE(obj.ptr())); // new reference
        if (!name) throw nb::python_error();
        return nb::steal<nb::str>(name);
    }
    return apply(function, obj);
}

SymbolTrace SymbolTrace::make(nb::handle keys) {
    SymbolTrace trace;
    trace.keys = nb::borrow(keys);
    PyObject *t = PySequence_Tuple(keys.ptr());
    if (!t) throw nb::python_error();
    // `keys` keeps the very object passed in, while `data` is a tuple taken from it now, so later
    // changes to a list passed as `keys` do not reach `data`.
    trace.data = nb::steal(t);
    return trace;
}

SymbolTrace SymbolTrace::from_key_value(nb::handle name) {
    if (!PyUnicode_Check(name.ptr())) qn::raise(PyExc_TypeError, "from_key_value needs a str");
    nb::list keys;
    keys.append(nb::cast(SymbolKey::make(name)));
    return make(keys);
}

SymbolTrace SymbolTrace::from_dotted(nb::handle full_name) {
    if (!PyUnicode_Check(full_name.ptr())) qn::raise(PyExc_TypeError, "from_dotted needs a str");
    // The limit of -1 splits at every dot, and empty parts are kept: "a..b" makes three keys, the
    // middle one empty.
    nb::object parts = nb::steal(PyUnicode_Split(full_name.ptr(), nb::str(".").ptr(), -1));
    if (!parts.is_valid()) throw nb::python_error();
    nb::list keys;
    for (nb::handle part : parts) keys.append(nb::cast(SymbolKey::make(part)));
    return make(keys);
}

void SymbolTrace::set_data(nb::handle value) {
    if (!PyTuple_Check(value.ptr())) {
        PyErr_Format(PyExc_TypeError, "data must be a tuple, not %s", Py_TYPE(value.ptr())->tp_name);
        throw nb::python_error();
    }
    data = nb::borrow(value);
    // Without this the trace would go on answering with the hash of its former tuple. `keys` is
    // left as it was.
    hashed = false;
}

Py_hash_t SymbolTrace::hash() { return hash_once<SymbolTrace, &SymbolTrace::data>(*this); }
bool SymbolTrace::equals(SymbolTrace &other) { return equal_by<SymbolTrace, &SymbolTrace::data>(*this, other); }

nb::str SymbolTrace::text(bool as_repr) const {
    nb::list parts;
    for (nb::handle item : nb::borrow<nb::tuple>(data)) {
        // Neither `make` nor `set_data` looks at the items, so a foreign object in the tuple is
        // first noticed here.
        if (!nb::isinstance<SymbolKey>(item)) {
            PyErr_Format(PyExc_TypeError, "a trace holds keys, not %s", Py_TYPE(item.ptr())->tp_name);
            throw nb::python_error();
        }
        SymbolKey &key = nb::cast<SymbolKey &>(item);
        parts.append(SymbolKey::node_text(key.data, as_repr ? nb::handle(g_repr) : nb::handle()));
    }
    PyObject *joined = PyUnicode_Join(nb::str(".").ptr(), parts.ptr());
    if (!joined) throw nb::python_error();
    return nb::steal<nb::str>(joined);
}

nb::object SymbolTrace::add(nb::handle other) const {
    // Starts from `data` rather than `keys`, so a tuple assigned later is what gets extended.
    nb::list keys = nb::steal<nb::list>(PySequence_List(data.ptr()));
    if (nb::isinstance<SymbolTrace>(other)) {
        for (nb::handle k : nb::borrow<nb::tuple>(nb::cast<SymbolTrace &>(other).data)) keys.append(k);
    } else if (nb::isinstance<SymbolKey>(other)) {
        keys.append(other);
    } else {
        qn::raise(PyExc_RuntimeError, "Can only add a key or trace");
    }
    return nb::cast(make(keys));
}

SymbolTrace SymbolTrace::with_key(nb::handle key) const {
    PyObject *d = data.ptr();
    if (!PyTuple_Check(d)) {
        // What add() makes of it: the list of the keys so far, one key longer.
        PyObject *copied = PySequence_List(d); // new reference
        if (!copied) throw nb::python_error();
        nb::list keys = nb::steal<nb::list>(copied);
        keys.append(key);
        return make(keys);
    }
    Py_ssize_t n = PyTuple_GET_SIZE(d);
    nb::object list = nb::steal(PyList_New(n + 1)), tuple = nb::steal(PyTuple_New(n + 1));
    if (!list.is_valid() || !tuple.is_valid()) throw nb::python_error();
    // The last round, `i == n`, takes the new key: for data (a, b) and key c, rounds 0 and 1 copy
    // a and b and round 2 places c. Both SET_ITEM macros steal a reference, hence one new
    // reference for each container.
    for (Py_ssize_t i = 0; i <= n; ++i) {
        PyObject *item = i < n ? PyTuple_GET_ITEM(d, i) : key.ptr(); // borrowed
        PyList_SET_ITEM(list.ptr(), i, Py_NewRef(item));
        PyTuple_SET_ITEM(tuple.ptr(), i, Py_NewRef(item));
    }
    SymbolTrace trace;
    trace.keys = std::move(list);
    trace.data = std::move(tuple);
    return trace;
}

SymbolTrace SymbolTrace::slice(nb::handle index) const {
    // Slicing a plain tuple gives a tuple, so `trace[1:]` of three keys becomes a trace of the
    // last two, with its own hash still to be computed.
    PyObject *selected = PyObject_GetItem(data.ptr(), index.ptr());
    if (!selected) throw nb::python_error();
    nb::object held = nb::steal(selected);
    return make(held);
}

} // namespace quillon::fast::code_model::symbol_keys
