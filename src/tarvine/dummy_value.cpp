/*
 * Defines an int subclass that answers calls, unknown attributes, subscripts and most arithmetic
 * with a fresh instance holding 1, so chained use of a missing object keeps going. The stored
 * number still decides length, iteration count and ordering, while truth, text and hash are fixed.
 * create_type fills the three globals that the slot functions rely on, so it must run before an
 * instance is made; dummy_type() triggers the module's init when that has not happened.
 */
#include "tarvine/dummy_value.hpp"

#include "module_names.hpp"
#include "qn/compat.hpp"
#include "qn/module.hpp"
#include "seams.hpp"
#include "qn/pyclass.hpp"

namespace quillon::tarvine::dummy_value {

namespace {

// A raw heap type with int as its base: nanobind cannot derive from int, and
// harness call sites in ordinary runs hit this on every call.
PyTypeObject *g_type = nullptr;
PyTypeObject *g_iter_type = nullptr;
PyObject *g_one_args = nullptr; // (1,)

// A new Dummy holding 1, without the class call's argument handling.
PyObject *new_dummy() { return PyLong_Type.tp_new(g_type, g_one_args, nullptr); }

// The absorb functions differ only in the C signature their slot needs. They ignore the operands,
// so Dummy(5) + 3 gives a Dummy holding 1, not 8.
PyObject *absorb_any(PyObject *, PyObject *, PyObject *) { return new_dummy(); }
PyObject *absorb_binary(PyObject *, PyObject *) { return new_dummy(); }
PyObject *absorb_ternary(PyObject *, PyObject *, PyObject *) { return new_dummy(); }
PyObject *absorb_unary(PyObject *) { return new_dummy(); }
PyObject *absorb_method(PyObject *, PyObject *const *, Py_ssize_t) { return new_dummy(); }
PyObject *absorb_noargs(PyObject *, PyObject *) { return new_dummy(); }

// Takes the first positional argument, else the keyword number, else 1, and leaves conversion and
// its errors to int: Dummy("7") holds 7. Further arguments are ignored.
PyObject *dummy_new(PyTypeObject *type, PyObject *args, PyObject *kwargs) {
    PyObject *number = nullptr;
    if (PyTuple_GET_SIZE(args) > 0) number = PyTuple_GET_ITEM(args, 0);
    else if (kwargs) number = PyDict_GetItemString(kwargs, "number");
    PyObject *one = nullptr;
    if (!number) number = one = PyLong_FromLong(1);
    PyObject *int_args = PyTuple_Pack(1, number);
    // Releases only the default made here; a number from args or kwargs is borrowed, and the tuple
    // holds its own reference.
    Py_XDECREF(one);
    if (!int_args) return nullptr;
    PyObject *self = PyLong_Type.tp_new(type, int_args, nullptr);
    Py_DECREF(int_args);
    return self;
}

// An instance of a heap type owns a reference to its type. The type is read first because self is
// gone after tp_free.
void dummy_dealloc(PyObject *self) {
    PyTypeObject *tp = Py_TYPE(self);
    tp->tp_free(self);
    Py_DECREF(tp);
}

// Real attributes win, so int's bit_length still works on the stored value. A null without an
// exception means the name is missing, and only then is a new Dummy returned; other errors
// propagate.
PyObject *dummy_getattro(PyObject *self, PyObject *name) {
    PyObject *found = qn::compat::generic_getattr_or_null(self, name);
    if (found || PyErr_Occurred()) return found;
    return new_dummy();
}

int dummy_setattro(PyObject *self, PyObject *name, PyObject *value) {
    if (value) return 0; // writes are dropped
    return PyObject_GenericSetAttr(self, name, nullptr); // deletion fails as on int
}

// Serves both d[k] = v and del d[k], so deleting an item succeeds silently, unlike deleting an
// attribute.
int dummy_ass_subscript(PyObject *, PyObject *, PyObject *) { return 0; }

Py_ssize_t dummy_length(PyObject *self) {
    Py_ssize_t n = PyLong_AsSsize_t(self);
    // -1 can be a stored value or a failed conversion, and only the pending exception tells them
    // apart. Dummy(-1) goes on to the ValueError below.
    if (n == -1 && PyErr_Occurred()) return -1;
    if (n < 0) {
        PyErr_SetString(PyExc_ValueError, "__len__() should return >= 0");
        return -1;
    }
    return n;
}

int dummy_bool(PyObject *) { return 0; }

PyObject *dummy_text(PyObject *) { return PyUnicode_FromString(""); }

// Comparing two distinct Dummies with == gives a falsy Dummy, so as dict keys they share a hash
// yet stay separate entries.
Py_hash_t dummy_hash(PyObject *) { return 1; }

// Same visible value as a Dummy would give, without int()'s warning about
// __int__ returning an int subclass.
PyObject *dummy_int(PyObject *) { return PyLong_FromLong(1); }

// Both == and != give a Dummy, which tests false either way. Ordering uses the stored number:
// Dummy(1) < 2 is True.
PyObject *dummy_richcompare(PyObject *self, PyObject *other, int op) {
    if (op == Py_EQ || op == Py_NE) return new_dummy();
    return PyLong_Type.tp_richcompare(self, other, op);
}

struct DummyIter {
    PyObject_HEAD
    long long remaining;
};

PyObject *dummy_iter(PyObject *self) {
    int overflow = 0;
    long long n = PyLong_AsLongLongAndOverflow(self, &overflow);
    if (n == -1 && PyErr_Occurred()) return nullptr;
    // Out of range, the conversion returns -1 with no exception and sets overflow. Too large is
    // clamped here; too small stays -1 and yields nothing. Dummy(3) yields three Dummies, each
    // holding 1.
    if (overflow > 0) n = LLONG_MAX;
    auto *it = PyObject_New(DummyIter, g_iter_type);
    if (!it) return nullptr;
    it->remaining = n > 0 ? n : 0;
    return reinterpret_cast<PyObject *>(it);
}

PyObject *iter_next(PyObject *self) {
    auto *it = reinterpret_cast<DummyIter *>(self);
    // Null without an exception set ends the iteration.
    if (it->remaining <= 0) return nullptr;
    --it->remaining;
    return new_dummy();
}

void iter_dealloc(PyObject *self) {
    PyTypeObject *tp = Py_TYPE(self);
    PyObject_Free(self);
    Py_DECREF(tp);
}

PyMethodDef kMethods[] = {
    {"__getattr__", reinterpret_cast<PyCFunction>(absorb_binary), METH_O, nullptr},
    {"__round__", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(absorb_method)),
     METH_FASTCALL, nullptr},
    {"__floor__", absorb_noargs, METH_NOARGS, nullptr},
    {"__ceil__", absorb_noargs, METH_NOARGS, nullptr},
    {"__trunc__", absorb_noargs, METH_NOARGS, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

// Operations without a slot here are inherited from int and use the stored number, so Dummy(6) | 1
// gives 7.
PyType_Slot kSlots[] = {
    {Py_tp_new, reinterpret_cast<void *>(dummy_new)},
    {Py_tp_dealloc, reinterpret_cast<void *>(dummy_dealloc)},
    {Py_tp_call, reinterpret_cast<void *>(absorb_any)},
    {Py_tp_getattro, reinterpret_cast<void *>(dummy_getattro)},
    {Py_tp_setattro, reinterpret_cast<void *>(dummy_setattro)},
    {Py_mp_subscript, reinterpret_cast<void *>(absorb_binary)},
    {Py_mp_ass_subscript, reinterpret_cast<void *>(dummy_ass_subscript)},
    {Py_tp_iter, reinterpret_cast<void *>(dummy_iter)},
    {Py_mp_length, reinterpret_cast<void *>(dummy_length)},
    {Py_sq_length, reinterpret_cast<void *>(dummy_length)},
    {Py_nb_bool, reinterpret_cast<void *>(dummy_bool)},
    {Py_tp_richcompare, reinterpret_cast<void *>(dummy_richcompare)},
    {Py_tp_repr, reinterpret_cast<void *>(dummy_text)},
    {Py_tp_str, reinterpret_cast<void *>(dummy_text)},
    {Py_nb_multiply, reinterpret_cast<void *>(absorb_binary)},
    {Py_nb_inplace_multiply, reinterpret_cast<void *>(absorb_binary)},
    {Py_nb_power, reinterpret_cast<void *>(absorb_ternary)},
    {Py_nb_subtract, reinterpret_cast<void *>(absorb_binary)},
    {Py_nb_floor_divide, reinterpret_cast<void *>(absorb_binary)},
    {Py_nb_true_divide, reinterpret_cast<void *>(absorb_binary)},
    {Py_nb_remainder, reinterpret_cast<void *>(absorb_binary)},
    {Py_nb_divmod, reinterpret_cast<void *>(absorb_binary)},
    {Py_nb_positive, reinterpret_cast<void *>(absorb_unary)},
    {Py_nb_negative, reinterpret_cast<void *>(absorb_unary)},
    {Py_nb_add, reinterpret_cast<void *>(absorb_binary)},
    {Py_nb_absolute, reinterpret_cast<void *>(absorb_unary)},
    {Py_nb_invert, reinterpret_cast<void *>(absorb_unary)},
    {Py_nb_int, reinterpret_cast<void *>(dummy_int)},
    {Py_nb_index, reinterpret_cast<void *>(absorb_unary)},
    {Py_tp_hash, reinterpret_cast<void *>(dummy_hash)},
    {Py_tp_methods, kMethods},
    {0, nullptr},
};

// The zero sizes make the type inherit int's layout, whose digits vary in length.
PyType_Spec kSpec = {"quillon.tarvine.dummy_value.Dummy", 0, 0,
                     Py_TPFLAGS_DEFAULT | Py_TPFLAGS_BASETYPE, kSlots};

PyType_Slot kIterSlots[] = {
    {Py_tp_iter, reinterpret_cast<void *>(PyObject_SelfIter)},
    {Py_tp_iternext, reinterpret_cast<void *>(iter_next)},
    {Py_tp_dealloc, reinterpret_cast<void *>(iter_dealloc)},
    {0, nullptr},
};

PyType_Spec kIterSpec = {"quillon.tarvine.dummy_value.DummyIterator", sizeof(DummyIter), 0,
                         Py_TPFLAGS_DEFAULT | Py_TPFLAGS_DISALLOW_INSTANTIATION, kIterSlots};

} // namespace

nb::object dummy_type() {
    if (!g_type) quillon::seams::own_module(modules::tarvine_dummy_value);
    return nb::borrow(reinterpret_cast<PyObject *>(g_type));
}

nb::object make(long number) { return dummy_type()(number); }

nb::object create_type() {
    nb::object bases = nb::make_tuple(nb::handle(reinterpret_cast<PyObject *>(&PyLong_Type)));
    PyObject *type = qn::c_type(kSpec, bases).release().ptr();
    PyObject *iter_type = qn::c_type(kIterSpec).release().ptr();
    // Both live as long as the interpreter.
    g_type = reinterpret_cast<PyTypeObject *>(type);
    g_iter_type = reinterpret_cast<PyTypeObject *>(iter_type);
    g_one_args = Py_BuildValue("(i)", 1);
    // The globals keep the references released above; the caller gets one of its own.
    return nb::borrow(type);
}

} // namespace quillon::tarvine::dummy_value

