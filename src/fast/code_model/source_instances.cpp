// The instance registry the object-tracker's generated call fills: per class,
// weak references of the instances whose tracked initialiser finished.
//
// Recording runs on every such object creation, so it is one call of a C
// function and one weak reference: the registry keeps the references in a
// vector (no id object, no hashing per instance) and reads as a mapping
// of id -> weak reference of the instances still alive. Dead references are
// swept when the vector reaches its limit, which is then set to twice what
// is left: amortised constant work, and never more than about twice the
// live instances held.
#include "fast/code_model/source_passes.hpp"

#include "qn/compat.hpp"
#include "qn/ownership.hpp"
#include "qn/pyclass.hpp"

#include <algorithm>
#include <new>
#include <unordered_set>
#include <vector>

namespace quillon::fast::code_model::source {

namespace {

constexpr size_t kMinSweep = 64;

struct Registry {
    PyObject_HEAD
    std::vector<PyObject *> refs; // owned weak references
    size_t limit;
};

PyTypeObject *g_type = nullptr; // immortal

Registry *as_registry(PyObject *o) { return reinterpret_cast<Registry *>(o); }

PyObject *referent(PyObject *ref) { return PyWeakref_GetObject(ref); } // borrowed, None when dead

// Drops the references of dead instances, and the repeats of a live one: an
// instance initialised again (an initialiser re-run by a reload, a chain of
// tracked initialisers through super()) is recorded again, and its weak
// reference (the interpreter keeps one per object) would be held twice.
void sweep(Registry *r) {
    std::unordered_set<PyObject *> kept;
    auto dead = std::stable_partition(r->refs.begin(), r->refs.end(), [&](PyObject *ref) {
        return referent(ref) != Py_None && kept.insert(ref).second;
    });
    std::vector<PyObject *> gone(dead, r->refs.end());
    r->refs.erase(dead, r->refs.end());
    for (PyObject *ref : gone) Py_DECREF(ref);
    r->limit = std::max(kMinSweep, 2 * r->refs.size());
}

void add(Registry *r, PyObject *ref) {
    if (r->refs.size() >= r->limit) sweep(r);
    r->refs.push_back(ref);
}

PyObject *registry_new(PyTypeObject *type, PyObject *, PyObject *) {
    PyObject *self = type->tp_alloc(type, 0); // new reference
    if (!self) return nullptr;
    new (&as_registry(self)->refs) std::vector<PyObject *>();
    as_registry(self)->limit = kMinSweep;
    return self;
}

void registry_dealloc(PyObject *self) {
    PyTypeObject *type = Py_TYPE(self);
    for (PyObject *ref : as_registry(self)->refs) Py_DECREF(ref);
    as_registry(self)->refs.~vector();
    type->tp_free(self);
    Py_DECREF(type);
}

// The live entries, as (id, weak reference) pairs.
template <typename Each>
int for_each_live(PyObject *self, Each &&each) {
    Registry *r = as_registry(self);
    sweep(r);
    std::vector<PyObject *> refs = r->refs; // `each` may run code that records more
    for (PyObject *ref : refs) Py_INCREF(ref);
    int rc = 0;
    for (PyObject *ref : refs) {
        PyObject *obj = referent(ref);
        if (rc == 0 && obj != Py_None) {
            PyObject *key = PyLong_FromVoidPtr(obj); // new reference
            rc = key ? each(key, ref) : -1;
            Py_XDECREF(key);
        }
        Py_DECREF(ref);
    }
    return rc;
}

PyObject *collect(PyObject *self, int which) {
    PyObject *out = PyList_New(0); // new reference
    if (!out) return nullptr;
    int rc = for_each_live(self, [&](PyObject *key, PyObject *ref) {
        PyObject *item = which == 0 ? Py_NewRef(key) : which == 1 ? Py_NewRef(ref) : PyTuple_Pack(2, key, ref);
        if (!item) return -1;
        int failed = PyList_Append(out, item);
        Py_DECREF(item);
        return failed;
    });
    if (rc < 0) {
        Py_DECREF(out);
        return nullptr;
    }
    return out;
}

PyObject *registry_keys(PyObject *self, PyObject *) { return collect(self, 0); }
PyObject *registry_values(PyObject *self, PyObject *) { return collect(self, 1); }
PyObject *registry_items(PyObject *self, PyObject *) { return collect(self, 2); }

PyObject *registry_iter(PyObject *self) {
    PyObject *keys = collect(self, 0); // new reference
    if (!keys) return nullptr;
    PyObject *it = PyObject_GetIter(keys);
    Py_DECREF(keys);
    return it;
}

Py_ssize_t registry_len(PyObject *self) {
    Registry *r = as_registry(self);
    sweep(r);
    return static_cast<Py_ssize_t>(r->refs.size());
}

// The weak reference stored for the live instance whose id is `key`, or null.
PyObject *find(PyObject *self, PyObject *key) {
    if (!PyLong_Check(key)) return nullptr;
    void *address = PyLong_AsVoidPtr(key);
    if (PyErr_Occurred()) {
        PyErr_Clear();
        return nullptr;
    }
    for (PyObject *ref : as_registry(self)->refs)
        if (referent(ref) == address) return ref;
    return nullptr;
}

PyObject *registry_getitem(PyObject *self, PyObject *key) {
    PyObject *ref = find(self, key);
    if (!ref) {
        PyErr_SetObject(PyExc_KeyError, key);
        return nullptr;
    }
    return Py_NewRef(ref);
}

int registry_contains(PyObject *self, PyObject *key) { return find(self, key) != nullptr; }

PyObject *registry_get(PyObject *self, PyObject *const *args, Py_ssize_t nargs) {
    if (nargs < 1 || nargs > 2) {
        PyErr_SetString(PyExc_TypeError, "get expected 1 or 2 arguments");
        return nullptr;
    }
    PyObject *ref = find(self, args[0]);
    return Py_NewRef(ref ? ref : nargs == 2 ? args[1] : Py_None);
}

PyMethodDef g_methods[] = {
    {"keys", registry_keys, METH_NOARGS, "Ids of the live instances."},
    {"values", registry_values, METH_NOARGS, "Weak references of the live instances."},
    {"items", registry_items, METH_NOARGS, "(id, weak reference) of the live instances."},
    {"get", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(registry_get)), METH_FASTCALL,
     "The weak reference of the live instance with that id, or the default."},
    {nullptr, nullptr, 0, nullptr}};

// __vd_track_object__(instance, attribute name): records a weak reference of
// the instance in the registry its class finds under that name, creating one
// on the class when none is found. Never raises: recording must not make an
// initialiser fail.
PyObject *track_object(PyObject *, PyObject *const *args, Py_ssize_t nargs) {
    if (nargs != 2 || !PyUnicode_Check(args[1])) Py_RETURN_NONE;
    PyObject *instance = args[0], *name = args[1];
    PyObject *cls = reinterpret_cast<PyObject *>(Py_TYPE(instance));
    PyObject *registry = qn::compat::type_lookup(Py_TYPE(instance), name); // borrowed
    if (!registry) {
        PyObject *fresh = PyObject_CallNoArgs(reinterpret_cast<PyObject *>(g_type)); // new reference
        int failed = !fresh || PyObject_SetAttr(cls, name, fresh) < 0;
        Py_XDECREF(fresh);
        if (failed) {
            PyErr_Clear();
            Py_RETURN_NONE;
        }
        registry = qn::compat::type_lookup(Py_TYPE(instance), name); // borrowed
    }
    if (!registry || !Py_IS_TYPE(registry, g_type)) Py_RETURN_NONE;
    PyObject *ref = PyWeakref_NewRef(instance, nullptr); // new reference, owned by the registry
    if (!ref) {
        PyErr_Clear(); // an instance that takes no weak references is not recorded
        Py_RETURN_NONE;
    }
    // A reference without a callback holds nothing the collector could find
    // a cycle through: kept out of its lists, it costs collections nothing.
    PyObject_GC_UnTrack(ref);
    add(as_registry(registry), ref);
    Py_RETURN_NONE;
}

PyMethodDef g_track_def = {kTrackObjectHook, reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(track_object)),
                           METH_FASTCALL,
                           // opens with the signature inspect reads (programs walk builtins)
                           "__vd_track_object__(instance, name, /)\n--\n\n"
                           "Records an initialised instance by weak reference on its class."};

} // namespace

nb::object make_object_registrar() {
    if (!g_type) {
        static PyType_Slot slots[] = {
            {Py_tp_new, reinterpret_cast<void *>(registry_new)},
            {Py_tp_dealloc, reinterpret_cast<void *>(registry_dealloc)},
            {Py_tp_iter, reinterpret_cast<void *>(registry_iter)},
            {Py_mp_length, reinterpret_cast<void *>(registry_len)},
            {Py_mp_subscript, reinterpret_cast<void *>(registry_getitem)},
            {Py_sq_contains, reinterpret_cast<void *>(registry_contains)},
            {Py_tp_methods, g_methods},
            {Py_tp_doc, const_cast<char *>("Weak references of a class's instances, read as a mapping by id.")},
            {0, nullptr}};
        static PyType_Spec spec = {"quillon.fast.code_model.source.InstanceRegistry", sizeof(Registry), 0,
                                   Py_TPFLAGS_DEFAULT, slots};
        g_type = reinterpret_cast<PyTypeObject *>(qn::immortal(qn::c_type(spec)).ptr());
    }
    nb::object fn = nb::steal(PyCFunction_New(&g_track_def, nullptr));
    if (!fn.is_valid()) throw nb::python_error();
    return fn;
}

nb::object instance_registry_type() {
    if (!g_type) make_object_registrar();
    return nb::borrow(reinterpret_cast<PyObject *>(g_type));
}

} // namespace quillon::fast::code_model::source
