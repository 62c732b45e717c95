/*
 * Builds Python classes at run time from tables of C++ rows and supplies what those classes run:
 * construction, repr, equality, hash, pickling and dataclass attributes made on demand. For each
 * row, build has build_one make a ClassSpec and a class; the spec hangs in the class's namespace
 * as a capsule and is also found by type pointer through g_shared. Calling such a class leads to
 * make_instance, which makes the object, fills it in init_fields and ends in post_init. Fields
 * that name a slot live in a C++ kernel behind FieldDescr descriptors, other attributes in the
 * instance dict. init_shared must run before code that reads g_shared, so build starts with it.
 */
#include "qn/record.hpp"

#include "qn/compat/dataclass_fields.hpp"
#include "qn/compat/type_call.hpp"
#include "qn/compat/type_version.hpp"
#include "qn/exceptions.hpp"
#include "qn/ownership.hpp"

#include <algorithm>
#include <memory>
#include <string_view>

namespace qn::record {

namespace {

// A factory that is one of the empty containers is made without a call.
enum class Factory : unsigned char { None, List, Dict, Set, Call };

// Only the exact list, dict and set types count as empty containers. A subclass or a lambda gives
// Call and is invoked for each new record, and an invalid handle gives None, meaning the field has
// no factory.
Factory factory_kind(nb::handle factory) {
    if (!factory.is_valid()) return Factory::None;
    PyObject *f = factory.ptr();
    if (f == reinterpret_cast<PyObject *>(&PyList_Type)) return Factory::List;
    if (f == reinterpret_cast<PyObject *>(&PyDict_Type)) return Factory::Dict;
    if (f == reinterpret_cast<PyObject *>(&PySet_Type)) return Factory::Set;
    return Factory::Call;
}

struct FieldSpec {
    nb::object name; // interned
    Type type;
    nb::object default_value, default_factory;
    bool init, repr, compare;
    const Slot *slot = nullptr;
    // Worked out from default_factory, so it must stay declared after it: members are initialized
    // in declaration order. The braces in build_one leave this member out on purpose and get the
    // computed kind.
    Factory factory = factory_kind(default_factory);
    bool has_default() const { return default_value.is_valid() || default_factory.is_valid(); }
    // The factory's value, new reference.
    PyObject *made() const {
        // The default branch calls default_factory, which is null for Factory::None, so a caller
        // has to rule out None first, as init_fields does. Each call gives a fresh container, so
        // records never share one.
        switch (factory) {
        case Factory::List: return PyList_New(0);
        case Factory::Dict: return PyDict_New();
        case Factory::Set: return PySet_New(nullptr);
        default: return PyObject_CallNoArgs(default_factory.ptr());
        }
    }
};

struct ClassSpec;

// What a call of a class and the end of its __init__ resolve to, for one
// version tag of the class (a change to it or a base gives a new tag).
struct Plan {
    // Compared with the class's current version tag in plan_of. A plan resolved while the class
    // has no tag is stored with 0 and so is never reused.
    unsigned int version = 0; // 0: nothing resolved
    // The generated __init__ the class resolves to, and the class that holds
    // it; nullptr when __init__ is something else.
    const ClassSpec *init = nullptr;
    // The class named in argument errors, which may be a base of the class being called: a
    // subclass that inherits __init__ reports its base's qualname.
    PyTypeObject *init_owner = nullptr;
    // None means the class has no __post_init__ at all, Chain that the generated one is in force
    // and its hooks can run directly, and Call that some other __post_init__ was found and must be
    // called through Python.
    enum Post : unsigned char { None, Chain, Call } post = None;
    const ClassSpec *chain = nullptr; // with Chain: whose hooks run
};

// Pairs the object put in the class namespace with the C++ function behind it. resolve_direct
// hands out `direct` only while the class still holds this same `value` and the caller asks for
// the type recorded in direct_type.
struct MemberSpec {
    nb::object value;
    void *direct;
    const std::type_info *direct_type;
};

// What the generated functions of one class read. Owned by the class (a
// capsule in its namespace); holds nothing that points back to it.
struct ClassSpec {
    // Includes inherited fields, merged so that each name appears once. init_fields holds indexes
    // into this vector, so entries must not be moved or removed after it is filled.
    std::vector<FieldSpec> fields; // every field, in order
    std::vector<size_t> init_fields;
    std::vector<PostInit> chain;   // hooks of the MRO, base first
    PostInit own_post_init = nullptr;
    // When set, the hooks gathered from the classes further up the MRO are dropped before this
    // class's own hook is added.
    bool post_init_alone = false;
    std::vector<nb::object> hash_names;
    std::unordered_map<std::string, MemberSpec> members;
    bool init, repr, eq, dataclass;
    Hash hash;
    nb::object match_args;
    std::vector<std::pair<nb::object, Type>> own_types; // own annotations
    // This class's __init__, with its parameters in the docstring so that
    // inspect.signature() and help() show them.
    PyMethodDef init_def{};
    std::string init_doc;
    // Also tells the capsule's destructor whether there is an entry in g_shared->specs to erase.
    // It stays null if building fails before the class exists.
    PyTypeObject *type = nullptr; // the class, once made (borrowed: it owns us)
    Plan plan;
    KernelDef kernel;               // own or the bases'; empty: no kernel
    // Plain defaults of kernel fields, written into each new kernel.
    struct KernelDefault {
        // Points at the same slot the field's descriptor uses, so kernel_new and
        // fill_kernel_defaults can write the default without an attribute lookup or a __setattr__.
        const Slot *slot;
        nb::object name, value;
    };
    std::vector<KernelDefault> kernel_defaults;
};

// These values index both Shared::lazy and Shared::lazy_names, so their order must match the names
// listed there, and kLazyCount must stay last because it sizes both arrays.
enum Lazy { kFields, kParams, kAnnotations, kDoc, kLazyCount };

// Process-lifetime values of the builder, made on the first build (under the
// import of the first family's module) and never freed.
struct Shared {
    PyObject *key_spec;   // "__qn_record__"
    PyObject *key_post_init;
    PyObject *key_qualname;
    PyObject *key_init;
    PyObject *lazy[kLazyCount]; // the descriptors, shared by every class
    const char *lazy_names[kLazyCount] = {"__dataclass_fields__", "__dataclass_params__",
                                          "__annotations__", "__doc__"};
    PyObject *abstract_type;
    PyObject *empty_tuple;
    // Every class made here, for the paths that start from a class known to
    // be ours (its call, its descriptors). Entries leave with their class.
    std::unordered_map<PyTypeObject *, ClassSpec *> specs;
};
// Null until the first build. spec_of and own_spec read it without a test, so an entry point that
// can be reached earlier has to check it, as is_record_class and resolve_direct do.
Shared *g_shared = nullptr;

// Looks the type up by address and knows only classes made here. A Python subclass of a record
// gives nullptr, and nearest_spec is the lookup that climbs to its bases.
ClassSpec *spec_of(PyTypeObject *type) {
    auto it = g_shared->specs.find(type);
    return it == g_shared->specs.end() ? nullptr : it->second;
}

// Reads the capsule from the type's own dict, without inheritance, so each class in an MRO can be
// asked in turn whether it was made here. A missing key gives nullptr, while a failing lookup
// throws.
ClassSpec *own_spec(PyTypeObject *type) {
    PyObject *c = PyDict_GetItemWithError(compat::type_dict(type), g_shared->key_spec); // borrowed
    if (!c) {
        if (PyErr_Occurred()) throw nb::python_error();
        return nullptr;
    }
    if (!PyCapsule_CheckExact(c)) return nullptr;
    return static_cast<ClassSpec *>(PyCapsule_GetPointer(c, "qn.record"));
}

PyTypeObject *as_type(nb::handle cls) { return reinterpret_cast<PyTypeObject *>(cls.ptr()); }

// ---- generated functions (method descriptors bound to their class)

// Runs `body`, turning a C++ error into the Python error it carries.
template <typename F>
PyObject *guarded(F &&body) noexcept {
    // Python calls these functions through C pointers, so no C++ exception may pass beyond this
    // point. python_error is caught before std::exception, from which it derives, because only
    // restore() keeps the original Python type and traceback. The nullptr returned afterwards
    // tells the interpreter that an error is set.
    try {
        return body();
    } catch (nb::python_error &e) {
        e.restore();
    } catch (nb::builtin_exception &e) {
        PyErr_SetString(PyExc_RuntimeError, e.what());
    } catch (std::exception &e) {
        PyErr_SetString(PyExc_RuntimeError, e.what());
    }
    return nullptr;
}

// ---- kernels: the C type every kernel family derives from, and the field
// descriptors over kernel members

struct KernelRecord {
    PyObject_HEAD
    Kernel *kernel; // owned; nullptr until made (and after a failed make)
};

// The spec of the nearest class in `type`'s MRO made by the builder.
ClassSpec *nearest_spec(PyTypeObject *type) {
    // The map answers for a class made here. Otherwise the MRO is walked from the most derived
    // class on, so a Python subclass of a record uses the fields and kernel of the closest record
    // above it.
    if (ClassSpec *own = spec_of(type)) return own;
    nb::tuple mro = nb::borrow<nb::tuple>(type->tp_mro);
    for (nb::handle base : mro)
        if (ClassSpec *spec = spec_of(as_type(base))) return spec;
    return nullptr;
}

// Makes the object, then its kernel, then writes the plain defaults, so a record has them even if
// __init__ never runs, as when it is unpickled. The call's own arguments are left out because
// object.__new__ would reject them for a type with another tp_new. The empty tuple still lets it
// refuse abstract classes.
PyObject *kernel_new(PyTypeObject *type, PyObject *, PyObject *) {
    // object.__new__ refuses abstract classes and allocates (tracked).
    PyObject *self = PyBaseObject_Type.tp_new(type, g_shared->empty_tuple, nullptr); // new reference
    if (!self) return nullptr;
    ClassSpec *spec = nearest_spec(type);
    if (!spec || !spec->kernel) return self; // a kernel-less family: nothing to hold
    PyObject *ok = guarded([&]() -> PyObject * {
        Kernel *k = spec->kernel.make();
        // Stored before the defaults are written, so that if one of them fails, the Py_DECREF of
        // self below frees the kernel through kernel_dealloc.
        reinterpret_cast<KernelRecord *>(self)->kernel = k;
        for (auto &d : spec->kernel_defaults)
            if (d.slot->set(k, d.name.ptr(), d.value.ptr()) < 0) throw nb::python_error();
        Py_RETURN_NONE;
    });
    if (!ok) {
        Py_DECREF(self);
        return nullptr;
    }
    Py_DECREF(ok);
    return self;
}

int kernel_traverse(PyObject *self, visitproc visit, void *arg) {
    Kernel *k = reinterpret_cast<KernelRecord *>(self)->kernel;
    // The object is tracked by the collector before its kernel exists, so a collection in between
    // finds nullptr here and has nothing to visit.
    return k ? k->traverse(visit, arg) : 0;
}

int kernel_clear(PyObject *self) {
    if (Kernel *k = reinterpret_cast<KernelRecord *>(self)->kernel) k->clear();
    return 0;
}

void kernel_dealloc(PyObject *self) {
    PyObject_GC_UnTrack(self);
    Kernel *k = reinterpret_cast<KernelRecord *>(self)->kernel;
    // Detached before the delete, so Python code that runs while the members are released finds no
    // kernel on this object instead of one half destroyed.
    reinterpret_cast<KernelRecord *>(self)->kernel = nullptr;
    delete k; // may run Python (members released): the object is already untracked
    Py_TYPE(self)->tp_free(self);
}

// Pickling and copy: the kernel fields travel with the instance dict, as
// (dict or None, {field: value}); an unset field is left out.
// The kernel's fields of `self` into `out`, by name; a field not set yet
// is left out.
void put_kernel_fields(PyObject *self, Kernel *k, nb::dict &out) {
    ClassSpec *spec = k ? nearest_spec(Py_TYPE(self)) : nullptr;
    if (!spec) return;
    // Only fields with a slot are read, since the others are already in the instance dict. An
    // AttributeError from the slot means the field is unset and is cleared; another error goes on
    // to the caller.
    for (const FieldSpec &f : spec->fields) {
        if (!f.slot) continue;
        PyObject *v = f.slot->get(k, f.name.ptr()); // new reference
        if (!v) {
            if (!PyErr_ExceptionMatches(PyExc_AttributeError)) throw nb::python_error();
            PyErr_Clear();
            continue;
        }
        out[f.name] = nb::steal(v);
    }
}

PyObject *kernel_getstate(PyObject *self, PyObject *) {
    return guarded([&]() -> PyObject * {
        // An absent dict and an empty one both become None. A record with kernel fields a=1 and b
        // unset, and no other attributes, gives (None, {'a': 1}).
        nb::object dict = nb::steal(PyObject_GenericGetDict(self, nullptr));
        if (!dict.is_valid()) {
            PyErr_Clear();
            dict = nb::none();
        } else if (PyDict_GET_SIZE(dict.ptr()) == 0) {
            dict = nb::none();
        }
        nb::dict fields;
        put_kernel_fields(self, reinterpret_cast<KernelRecord *>(self)->kernel, fields);
        return nb::make_tuple(dict, fields).release().ptr();
    });
}

PyObject *kernel_setstate(PyObject *self, PyObject *state) {
    // Accepts two shapes. A plain dict goes through restore_item name by name, which writes
    // straight to the slot or the instance dict. A pair merges its first part into the instance
    // dict and sets its second part as attributes. Names missing from the state keep what
    // kernel_new gave them.
    return guarded([&]() -> PyObject * {
        // The form a record kept in its attribute dict had (and state_of gives).
        if (PyDict_Check(state)) {
            nb::dict items = nb::borrow<nb::dict>(state);
            for (auto [name, value] : items) restore_item(self, name, value);
            Py_RETURN_NONE;
        }
        if (!PyTuple_Check(state) || PyTuple_GET_SIZE(state) != 2)
            raise<TypeError>("a record's state is a (dict, fields) pair");
        PyObject *dict = PyTuple_GET_ITEM(state, 0), *fields = PyTuple_GET_ITEM(state, 1); // borrowed
        if (dict != Py_None) {
            nb::object own = nb::steal(PyObject_GenericGetDict(self, nullptr));
            if (!own.is_valid() || PyDict_Update(own.ptr(), dict) < 0) throw nb::python_error();
        }
        if (!PyDict_Check(fields)) raise<TypeError>("a record's fields are a dict");
        nb::dict items = nb::borrow<nb::dict>(fields);
        // Uses ordinary attribute setting, unlike the dict form above, so the class's descriptors
        // and an overriding __setattr__ take part.
        for (auto [name, value] : items)
            if (PyObject_SetAttr(self, name.ptr(), value.ptr()) < 0) throw nb::python_error();
        Py_RETURN_NONE;
    });
}

} // namespace

// Flattens a record into one dict, kernel fields first. The instance dict is merged after them, so
// under a shared name its value wins. A record without an instance dict gives the kernel fields
// alone.
nb::dict state_of(nb::handle self) {
    nb::dict out;
    put_kernel_fields(self.ptr(), detail::kernel_ptr(self.ptr()), out);
    nb::object dict = nb::steal(PyObject_GenericGetDict(self.ptr(), nullptr));
    if (!dict.is_valid()) {
        if (!PyErr_ExceptionMatches(PyExc_AttributeError)) throw nb::python_error();
        PyErr_Clear();
    } else if (PyDict_Update(out.ptr(), dict.ptr()) < 0) {
        throw nb::python_error();
    }
    return out;
}

// Writes past __setattr__: a name that is a kernel field goes to its slot, another name to the
// instance dict. Pointer equality is tried first because field names are interned, and the text
// comparison catches equal names that are other objects.
void restore_item(nb::handle self, nb::handle name, nb::handle value) {
    Kernel *k = detail::kernel_ptr(self.ptr());
    if (ClassSpec *spec = k ? nearest_spec(Py_TYPE(self.ptr())) : nullptr) {
        for (const FieldSpec &f : spec->fields) {
            if (!f.slot || !(f.name.ptr() == name.ptr() || f.name.equal(name))) continue;
            if (f.slot->set(k, f.name.ptr(), value.ptr()) < 0) throw nb::python_error();
            return;
        }
    }
    nb::object dict = nb::steal(PyObject_GenericGetDict(self.ptr(), nullptr));
    if (!dict.is_valid() || PyDict_SetItem(dict.ptr(), name.ptr(), value.ptr()) < 0) throw nb::python_error();
}

namespace {
// The kernel field spec of `self` named `name`, with the kernel; nullptr
// when `self` has no kernel or the name is no kernel field of it.
const FieldSpec *kernel_field(PyObject *self, PyObject *name, Kernel *&k) {
    k = detail::kernel_ptr(self);
    ClassSpec *spec = k ? nearest_spec(Py_TYPE(self)) : nullptr;
    if (!spec) return nullptr;
    for (const FieldSpec &f : spec->fields)
        if (f.slot && (f.name.ptr() == name || f.name.equal(nb::handle(name)))) return &f;
    return nullptr;
}

// The instance dict, or invalid when the instance has none.
nb::object own_dict(PyObject *self) {
    nb::object dict = nb::steal(PyObject_GenericGetDict(self, nullptr));
    if (dict.is_valid()) return dict;
    if (!PyErr_ExceptionMatches(PyExc_AttributeError)) throw nb::python_error();
    PyErr_Clear();
    return dict;
}
} // namespace

// Answers for the instance alone, as a test on its __dict__ would: a default found only on the
// class does not count. A kernel field counts when its slot yields a value; an AttributeError from
// the slot means no.
bool has_item(nb::handle self, nb::handle name) {
    Kernel *k;
    if (const FieldSpec *f = kernel_field(self.ptr(), name.ptr(), k)) {
        PyObject *v = f->slot->get(k, f->name.ptr()); // new reference
        if (v) {
            Py_DECREF(v);
            return true;
        }
        if (!PyErr_ExceptionMatches(PyExc_AttributeError)) throw nb::python_error();
        PyErr_Clear();
        return false;
    }
    nb::object dict = own_dict(self.ptr());
    if (!dict.is_valid()) return false;
    int has = PyDict_Contains(dict.ptr(), name.ptr());
    if (has < 0) throw nb::python_error();
    return has != 0;
}

// Removes a value and hands it over, or gives an invalid object when there is none. For a kernel
// field the reference is owned before the slot is emptied with a null value, so the object
// outlives its removal.
nb::object take_item(nb::handle self, nb::handle name) {
    Kernel *k;
    if (const FieldSpec *f = kernel_field(self.ptr(), name.ptr(), k)) {
        PyObject *v = f->slot->get(k, f->name.ptr()); // new reference
        if (!v) {
            if (!PyErr_ExceptionMatches(PyExc_AttributeError)) throw nb::python_error();
            PyErr_Clear();
            return nb::object();
        }
        nb::object taken = nb::steal(v);
        if (f->slot->set(k, f->name.ptr(), nullptr) < 0) throw nb::python_error();
        return taken;
    }
    nb::object dict = own_dict(self.ptr());
    if (!dict.is_valid()) return nb::object();
    PyObject *found = PyDict_GetItemWithError(dict.ptr(), name.ptr()); // borrowed
    if (!found) {
        if (PyErr_Occurred()) throw nb::python_error();
        return nb::object();
    }
    // Taken as an own reference before the deletion, since the dict's reference may be the last
    // one.
    nb::object taken = nb::borrow(found);
    if (PyDict_DelItem(dict.ptr(), name.ptr()) < 0) throw nb::python_error();
    return taken;
}

void clear_kernel(nb::handle self) {
    if (Kernel *k = detail::kernel_ptr(self.ptr())) k->clear();
}

// Writes a default only where the slot reports the field unset, so values already present stay.
// Fields with a factory are not in kernel_defaults and remain unset.
void fill_kernel_defaults(nb::handle self) {
    Kernel *k = detail::kernel_ptr(self.ptr());
    ClassSpec *spec = k ? nearest_spec(Py_TYPE(self.ptr())) : nullptr;
    if (!spec) return;
    for (auto &d : spec->kernel_defaults) {
        PyObject *v = d.slot->get(k, d.name.ptr()); // new reference
        if (v) {
            Py_DECREF(v);
            continue;
        }
        if (!PyErr_ExceptionMatches(PyExc_AttributeError)) throw nb::python_error();
        PyErr_Clear();
        if (d.slot->set(k, d.name.ptr(), d.value.ptr()) < 0) throw nb::python_error();
    }
}

void clear_state(nb::handle self) {
    clear_kernel(self);
    nb::object dict = own_dict(self.ptr());
    if (dict.is_valid()) PyDict_Clear(dict.ptr());
}

// Replaces the whole state in four steps: copy the input, empty the record, restore each item,
// then refill plain kernel defaults. With kernel fields a=1 and b=2 as defaults, the state {'a':
// 7} leaves a=7 and b=2. The check for a dict comes first, so a wrong argument leaves the record
// as it was.
void replace_state(nb::handle self, nb::handle state) {
    if (!PyDict_Check(state.ptr())) raise<TypeError>("a record's state is a dict");
    nb::dict items = nb::borrow<nb::dict>(nb::steal(PyDict_Copy(state.ptr()))); // the state may be our own dict
    clear_state(self);
    for (auto [name, value] : items) restore_item(self, name, value);
    fill_kernel_defaults(self);
}

// True only when the lookup on the type ends at the very object KernelRecord defines. An override
// anywhere nearer in the MRO gives false, and so does a type with no __setstate__.
bool default_setstate(PyTypeObject *type) {
    static PyObject *name = qn::detail::intern_forever("__setstate__");
    PyObject *own = compat::type_lookup(type, name); // borrowed
    if (!own) return false;
    PyObject *base = compat::type_lookup(detail::kernel_record_type(), name); // borrowed
    return own == base;
}

namespace {

PyMethodDef kKernelMethods[] = {
    {"__getstate__", kernel_getstate, METH_NOARGS, nullptr},
    {"__setstate__", kernel_setstate, METH_O, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

// HAVE_GC obliges the type to have the traverse and clear functions and to be freed with
// PyObject_GC_Del. The type is unusable until init_shared runs PyType_Ready, which also fills in
// its metatype and its base, object.
PyTypeObject g_kernel_record_type = [] {
    PyTypeObject t{PyVarObject_HEAD_INIT(nullptr, 0)};
    t.tp_name = "qn.record.KernelRecord";
    t.tp_basicsize = sizeof(KernelRecord);
    t.tp_flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_BASETYPE | Py_TPFLAGS_HAVE_GC;
    t.tp_doc = "The base of records whose state lives in a C++ kernel.";
    t.tp_new = kernel_new;
    t.tp_dealloc = kernel_dealloc;
    t.tp_traverse = kernel_traverse;
    t.tp_clear = kernel_clear;
    t.tp_free = PyObject_GC_Del;
    t.tp_methods = kKernelMethods;
    return t;
}();

// The descriptor of a kernel field.
struct FieldDescr {
    PyObject_HEAD
    const Slot *slot;
    PyObject *name;  // interned, kept
    PyObject *owner; // the class that declared the field (for messages), kept
    // The kernel type last accepted: instances of one kernel type pass
    // without testing again (the test is a dynamic_cast).
    const std::type_info *accepted;
};

// Returns the kernel of obj if this field's slot can work on it, otherwise sets a TypeError. The
// type last accepted is compared by address, and a mismatch only leads to the full test, so
// alternating kernel types cost time but give the same result.
Kernel *kernel_or_error(PyObject *obj, FieldDescr *d) {
    Kernel *k = PyObject_TypeCheck(obj, &g_kernel_record_type) ? reinterpret_cast<KernelRecord *>(obj)->kernel
                                                                : nullptr;
    if (k && &typeid(*k) == d->accepted) return k;
    if (k && d->slot->accepts(k)) {
        d->accepted = &typeid(*k);
        return k;
    }
    PyErr_Format(PyExc_TypeError, "descriptor '%U' for '%s' objects doesn't apply to a '%s' object", d->name,
                 as_type(d->owner)->tp_name, Py_TYPE(obj)->tp_name);
    return nullptr;
}

PyObject *field_get(PyObject *self, PyObject *obj, PyObject *) {
    auto *d = reinterpret_cast<FieldDescr *>(self);
    // Reading the field on the class passes no instance and yields the descriptor itself.
    if (!obj || obj == Py_None) return Py_NewRef(self);
    Kernel *k = kernel_or_error(obj, d);
    if (!k) return nullptr;
    PyObject *v = d->slot->get(k, d->name);
    // The slot knows only the field name, so its AttributeError is replaced by one that also names
    // the object's type. Errors of other types pass through unchanged.
    if (!v && PyErr_ExceptionMatches(PyExc_AttributeError)) {
        PyErr_Clear();
        PyErr_Format(PyExc_AttributeError, "'%s' object has no attribute '%U'", Py_TYPE(obj)->tp_name, d->name);
    }
    return v;
}

// Python uses this one function for setting and deleting, with a null value for a delete. Having
// it also makes the descriptor a data descriptor, so an entry of the same name in the instance
// dict cannot hide the kernel's value.
int field_set(PyObject *self, PyObject *obj, PyObject *value) {
    auto *d = reinterpret_cast<FieldDescr *>(self);
    Kernel *k = kernel_or_error(obj, d);
    if (!k) return -1;
    if (!value) {
        // Deleting an unset field is the AttributeError a plain attribute gives.
        PyObject *had = d->slot->get(k, d->name);
        if (!had) {
            if (PyErr_ExceptionMatches(PyExc_AttributeError)) {
                PyErr_Clear();
                PyErr_Format(PyExc_AttributeError, "'%s' object has no attribute '%U'", Py_TYPE(obj)->tp_name,
                             d->name);
            }
            return -1;
        }
        Py_DECREF(had);
    }
    return d->slot->set(k, d->name, value);
}

void field_dealloc(PyObject *self) {
    auto *d = reinterpret_cast<FieldDescr *>(self);
    Py_XDECREF(d->name);
    Py_XDECREF(d->owner);
    Py_TYPE(self)->tp_free(self);
}

PyObject *field_repr(PyObject *self) {
    auto *d = reinterpret_cast<FieldDescr *>(self);
    return PyUnicode_FromFormat("<field '%U' of '%s' objects>", d->name, as_type(d->owner)->tp_name);
}

PyTypeObject g_field_type = [] {
    PyTypeObject t{PyVarObject_HEAD_INIT(nullptr, 0)};
    t.tp_name = "qn.record.field";
    t.tp_basicsize = sizeof(FieldDescr);
    t.tp_flags = Py_TPFLAGS_DEFAULT;
    t.tp_doc = "A record field stored in the record's C++ kernel.";
    t.tp_dealloc = field_dealloc;
    t.tp_repr = field_repr;
    t.tp_descr_get = field_get;
    t.tp_descr_set = field_set;
    return t;
}();

nb::object make_field_descr(const Slot *slot, nb::handle name, nb::handle owner) {
    PyObject *d = PyType_GenericAlloc(&g_field_type, 0); // new reference
    if (!d) throw nb::python_error();
    auto *f = reinterpret_cast<FieldDescr *>(d);
    // The slot pointer is kept without ownership, so the Slot must outlive the descriptor. Name
    // and owner each get their own reference, which field_dealloc gives back.
    f->slot = slot;
    f->accepted = nullptr;
    f->name = Py_NewRef(name.ptr());
    f->owner = Py_NewRef(owner.ptr());
    return nb::steal(d);
}

std::string qualname_of(PyTypeObject *t) {
    nb::object q = nb::steal(PyObject_GetAttr(reinterpret_cast<PyObject *>(t), qn::name<"__qualname__">().ptr()));
    if (!q.is_valid()) throw nb::python_error();
    return nb::str(q).c_str();
}

// Follows Python's wording for missing arguments: two names give 'a' and 'b', three give 'a', 'b',
// and 'c', and one stands alone.
std::string quoted_names(const std::vector<std::string> &names) {
    std::string out;
    for (size_t i = 0; i < names.size(); ++i) {
        if (i) out += names.size() == 2 ? " and " : (i + 1 == names.size() ? ", and " : ", ");
        out += "'" + names[i] + "'";
    }
    return out;
}

// Runs the hooks in stored order, base first. A hook that throws ends the chain, and the error
// reaches Python through the caller's guarded.
void run_chain(const ClassSpec &spec, nb::handle self) {
    for (PostInit hook : spec.chain) hook(self);
}

extern PyMethodDef kPostInitDef;
PyObject *record_init(PyObject *self, PyTypeObject *cls, PyObject *const *args, Py_ssize_t nargs,
                      PyObject *kwnames);

// Decides what __init__ and __post_init__ mean for a type by what the MRO lookup finds, so a
// Python override is respected. A generated function is recognized by its method definition
// together with the class that holds it.
Plan resolve_plan(PyTypeObject *type) {
    Plan plan;
    PyTypeObject *owner = nullptr;
    PyObject *init = compat::type_lookup(type, g_shared->key_init); // borrowed
    const PyMethodDef *def = init ? compat::method_descr_def(init, &owner) : nullptr;
    if (def && def->ml_meth == reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(record_init))) {
        const ClassSpec *spec = spec_of(owner);
        // Each class has its own copy of kInitDef inside its spec, so the address proves that the
        // function found belongs to this very class and that its field table is the right one.
        if (spec && def == &spec->init_def) {
            plan.init = spec;
            plan.init_owner = owner;
        }
    }
    PyObject *post = compat::type_lookup(type, g_shared->key_post_init); // borrowed
    if (!post) return plan;
    // Call is the assumption until the method proves to be the generated one. The chain is then
    // that of the class holding the method, so a Python subclass without its own __post_init__
    // runs the chain it inherits.
    plan.post = Plan::Call;
    if (compat::is_method_descr_of(post, &kPostInitDef, &owner)) {
        if (const ClassSpec *spec = spec_of(owner)) {
            plan.post = Plan::Chain;
            plan.chain = spec;
        }
    }
    return plan;
}

// The plan of a class of ours, resolved once per version tag.
Plan plan_of(PyTypeObject *type, ClassSpec &spec) {
    unsigned int version = compat::type_version(type);
    if (version != 0 && spec.plan.version == version) return spec.plan;
    Plan plan = resolve_plan(type);
    // Read again because the lookups in resolve_plan can assign a tag to a class that had none.
    // The plan is returned by value, so the caller's copy stays whole if a nested call replaces
    // spec.plan.
    plan.version = compat::type_version(type);
    spec.plan = plan;
    return plan;
}

// The end of __init__: the __post_init__ the instance's class resolves to,
// the generated chain called directly.
void post_init(nb::handle self) {
    PyTypeObject *type = Py_TYPE(self.ptr());
    Plan plan;
    if (ClassSpec *spec = spec_of(type)) plan = plan_of(type, *spec);
    else plan = resolve_plan(type);
    if (plan.post == Plan::None) return;
    if (plan.post == Plan::Chain) return run_chain(*plan.chain, self);
    PyObject *r = PyObject_CallMethodNoArgs(self.ptr(), g_shared->key_post_init); // new reference
    if (!r) throw nb::python_error();
    Py_DECREF(r);
}

[[noreturn]] void bad_keyword(PyTypeObject *cls, const char *what, PyObject *key) {
    raise<TypeError>(qualname_of(cls) + ".__init__() got " + what + " '" + nb::str(nb::handle(key)).c_str() + "'");
}

// The fields of `self` from the arguments of __init__ (the generated one of
// `cls`, whose table is `spec`).
void init_fields(const ClassSpec &spec, PyTypeObject *cls, PyObject *self, PyObject *const *args,
                 Py_ssize_t nargs, PyObject *kwnames) {
    // `values` has one entry per init field, in order, and null means not given. Up to 64 entries
    // fit in the array on the stack and more move to the vector. The references are borrowed from
    // the caller's arguments, which live until the call ends.
    size_t n = spec.init_fields.size();
    PyObject *given[64] = {}; // borrowed
    std::vector<PyObject *> more;
    PyObject **values = given;
    if (n > 64) {
        more.assign(n, nullptr);
        values = more.data();
    }
    // The counts include self, as Python's own message does: with two init fields and three
    // arguments it says "takes 3 positional arguments but 4 were given".
    if (static_cast<size_t>(nargs) > n)
        raise<TypeError>(
              qualname_of(cls) + ".__init__() takes " + std::to_string(n + 1) +
                  " positional argument" + (n ? "s" : "") + " but " + std::to_string(nargs + 1) +
                  " were given");
    for (Py_ssize_t i = 0; i < nargs; ++i) values[i] = args[i];
    Py_ssize_t nkw = kwnames ? PyTuple_GET_SIZE(kwnames) : 0;
    for (Py_ssize_t k = 0; k < nkw; ++k) {
        PyObject *key = PyTuple_GET_ITEM(kwnames, k); // borrowed
        size_t at = n;
        // All names are tried by pointer first, which settles interned keywords without comparing
        // text. The second loop compares the text for the rest.
        for (size_t j = 0; j < n && at == n; ++j)
            if (spec.fields[spec.init_fields[j]].name.ptr() == key) at = j;
        for (size_t j = 0; j < n && at == n; ++j) {
            int eq = PyUnicode_Compare(spec.fields[spec.init_fields[j]].name.ptr(), key);
            // PyUnicode_Compare returns -1 both for "less than" and for an error, so only
            // PyErr_Occurred tells them apart.
            if (eq == -1 && PyErr_Occurred()) throw nb::python_error();
            if (eq == 0) at = j;
        }
        if (at == n) bad_keyword(cls, "an unexpected keyword argument", key);
        if (values[at]) bad_keyword(cls, "multiple values for argument", key);
        values[at] = args[nargs + k];
    }
    // Missing arguments are looked for before any field is set, so a call refused here leaves the
    // record untouched. The first gap triggers a scan that collects every missing name, so a
    // single error lists them all.
    size_t j = 0;
    for (const FieldSpec &f : spec.fields) {
        if (!f.init) continue;
        if (!values[j++] && !f.has_default()) {
            std::vector<std::string> missing;
            for (size_t i = 0; i < n; ++i)
                if (!values[i] && !spec.fields[spec.init_fields[i]].has_default())
                    missing.push_back(nb::str(spec.fields[spec.init_fields[i]].name).c_str());
            raise<TypeError>(
                  qualname_of(cls) + ".__init__() missing " + std::to_string(missing.size()) +
                      " required positional argument" + (missing.size() > 1 ? "s" : "") + ": " +
                      quoted_names(missing));
        }
    }
    j = 0;
    // Sets fields in declaration order: a given argument first, else a fresh factory value, else
    // the plain default. `j` counts init fields only, to stay in step with `values`. The branch
    // that skips a field is reached only with init off, so it need not advance `j`.
    for (const FieldSpec &f : spec.fields) {
        PyObject *value; // new reference
        if (f.init && values[j]) {
            value = Py_NewRef(values[j]);
        } else if (f.factory != Factory::None) {
            value = f.made();
            if (!value) throw nb::python_error();
        } else if (f.init) {
            value = Py_NewRef(f.default_value.ptr());
        } else {
            continue; // the class attribute (if any) stands, or the kernel's default
        }
        if (f.init) ++j;
        // Goes through the normal attribute path, so kernel descriptors, properties and
        // __setattr__ see the value. They may run Python, and an error here leaves the earlier
        // fields set.
        int r = PyObject_SetAttr(self, f.name.ptr(), value);
        Py_DECREF(value);
        if (r < 0) throw nb::python_error();
    }
}

PyObject *record_init(PyObject *self, PyTypeObject *cls, PyObject *const *args, Py_ssize_t nargs,
                      PyObject *kwnames) {
    return guarded([&]() -> PyObject * {
        // `cls` is the class that holds this method, so when a subclass calls its base's __init__
        // explicitly, the base's own field table is used. post_init still follows the type of the
        // instance.
        init_fields(*spec_of(cls), cls, self, args, nargs, kwnames);
        post_init(self);
        Py_RETURN_NONE;
    });
}

// type.__call__ without the class's own call: the arguments as a tuple and
// a dict.
PyObject *generic_call(PyObject *callable, PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames) {
    // In a vectorcall the keyword values follow the positional ones: with nargs=2 and one keyword,
    // its value is args[2] and its name is kwnames[0]. kwargs stays null when there are no
    // keywords.
    PyObject *tuple = PyTuple_New(nargs); // new reference
    if (!tuple) return nullptr;
    for (Py_ssize_t i = 0; i < nargs; ++i) PyTuple_SET_ITEM(tuple, i, Py_NewRef(args[i]));
    PyObject *kwargs = nullptr; // new reference
    Py_ssize_t nkw = kwnames ? PyTuple_GET_SIZE(kwnames) : 0;
    if (nkw) {
        kwargs = PyDict_New();
        for (Py_ssize_t k = 0; kwargs && k < nkw; ++k) {
            if (PyDict_SetItem(kwargs, PyTuple_GET_ITEM(kwnames, k), args[nargs + k]) < 0) Py_CLEAR(kwargs);
        }
        if (!kwargs) {
            Py_DECREF(tuple);
            return nullptr;
        }
    }
    PyObject *r = compat::generic_type_call(callable, tuple, kwargs);
    Py_DECREF(tuple);
    Py_XDECREF(kwargs);
    return r;
}

// The call of a class of ours: while the class makes its instances with
// object.__new__ and keeps a generated __init__, the instance is made and
// filled here, from the call's own arguments; otherwise type.__call__.
PyObject *make_instance(PyObject *callable, PyObject *const *args, size_t nargsf, PyObject *kwnames) {
    auto *type = reinterpret_cast<PyTypeObject *>(callable);
    Py_ssize_t nargs = PyVectorcall_NARGS(nargsf);
    ClassSpec *spec = spec_of(type);
    Plan plan;
    // An abstract class is kept off the direct path, so generic_call handles it and the usual
    // refusal is raised.
    bool own_new = type->tp_new == kernel_new && !PyType_HasFeature(type, Py_TPFLAGS_IS_ABSTRACT);
    if (spec && (own_new || compat::plain_new(type))) plan = plan_of(type, *spec);
    // An empty plan covers a type outside the map, a custom __new__ and a replaced __init__. In
    // those cases type.__call__ does the work, so user code in them runs as Python expects.
    if (!plan.init) return generic_call(callable, args, nargs, kwnames);
    PyObject *self = own_new ? kernel_new(type, g_shared->empty_tuple, nullptr)
                             : compat::object_new(type, g_shared->empty_tuple); // new reference
    if (!self) return nullptr;
    PyObject *r = guarded([&]() -> PyObject * {
        init_fields(*plan.init, plan.init_owner, self, args, nargs, kwnames);
        post_init(self);
        Py_RETURN_NONE;
    });
    if (!r) {
        Py_DECREF(self);
        return nullptr;
    }
    Py_DECREF(r);
    return self;
}

// The address of this function serves as a mark too: make compares a type's tp_vectorcall with it
// to recognize classes that can go straight to make_instance.
PyObject *record_call(PyObject *callable, PyObject *const *args, size_t nargsf, PyObject *kwnames) {
    return make_instance(callable, args, nargsf, kwnames);
}

// The hash slot of a class whose __hash__ is a C++ member: while the
// instance's class keeps that member, it is called directly; otherwise the
// attribute is called, as the interpreter's own slot does (a class that
// rebinds __hash__ gets that slot back anyway).
using HashFn = Py_hash_t(nb::handle);
Override<HashFn> g_direct_hash("__hash__");

// Looks __hash__ up on the type and not on the instance, then binds it by hand. None as the value
// means unhashable. A result of -1 turns into -2, because -1 returned from a hash slot signals an
// error.
Py_hash_t hash_by_name(PyObject *self) {
    PyTypeObject *type = Py_TYPE(self);
    PyObject *found = compat::type_lookup(type, g_direct_hash.name()); // borrowed
    if (!found || found == Py_None) return PyObject_HashNotImplemented(self);
    descrgetfunc bind = Py_TYPE(found)->tp_descr_get;
    PyObject *fn = bind ? bind(found, self, reinterpret_cast<PyObject *>(type)) : Py_NewRef(found); // new reference
    if (!fn) return -1;
    PyObject *r = PyObject_CallNoArgs(fn); // new reference
    Py_DECREF(fn);
    if (!r) return -1;
    if (!PyLong_Check(r)) {
        Py_DECREF(r);
        PyErr_SetString(PyExc_TypeError, "__hash__ method should return an integer");
        return -1;
    }
    Py_hash_t h = PyLong_AsSsize_t(r);
    if (h == -1 && PyErr_Occurred()) {
        PyErr_Clear();
        h = PyLong_Type.tp_hash(r); // an int out of range hashes as the int
    } else if (h == -1) {
        h = -2;
    }
    Py_DECREF(r);
    return h;
}

Py_hash_t record_tp_hash(PyObject *self) {
    Py_hash_t h = -1;
    PyObject *done = guarded([&]() -> PyObject * {
        HashFn *direct = g_direct_hash.direct(self);
        h = direct ? direct(self) : hash_by_name(self);
        if (direct && h == -1) h = -2; // as the int the member returns reads back
        // The returned pointer only marks success for the test below and carries no reference, so
        // None needs no Py_NewRef here and must not be released.
        return h == -1 ? nullptr : Py_None;
    });
    return done ? h : -1;
}

PyObject *record_post_init(PyObject *self, PyTypeObject *cls, PyObject *const *, Py_ssize_t nargs,
                           PyObject *kwnames) {
    return guarded([&]() -> PyObject * {
        if (nargs || (kwnames && PyTuple_GET_SIZE(kwnames)))
            raise<TypeError>(qualname_of(cls) + ".__post_init__() takes no arguments");
        // Runs the chain of the class that holds this method, so a Python override calling
        // super().__post_init__() gets the hooks of that base and not those of its own type.
        run_chain(*spec_of(cls), self);
        Py_RETURN_NONE;
    });
}

void no_arguments(PyTypeObject *cls, const char *what, Py_ssize_t nargs, PyObject *kwnames, Py_ssize_t want) {
    if (nargs != want || (kwnames && PyTuple_GET_SIZE(kwnames)))
        raise<TypeError>(qualname_of(cls) + "." + what + "() takes " +
                                               std::to_string(want + 1) + " positional argument" +
                                               (want ? "s" : ""));
}

PyObject *record_repr(PyObject *self, PyTypeObject *cls, PyObject *const *, Py_ssize_t nargs,
                      PyObject *kwnames) {
    return guarded([&]() -> PyObject * {
        no_arguments(cls, "__repr__", nargs, kwnames, 0);
        int entered = Py_ReprEnter(self);
        if (entered < 0) throw nb::python_error();
        // Reached when the record is already being printed further up, as when it contains itself.
        // This return comes before the Leave guard exists, so the outer call keeps its mark until
        // it finishes.
        if (entered > 0) return PyUnicode_FromString("...");
        struct Leave {
            PyObject *o;
            ~Leave() { Py_ReprLeave(o); }
        } leave{self};
        const ClassSpec &spec = *spec_of(cls);
        nb::list parts;
        for (const FieldSpec &f : spec.fields) {
            if (!f.repr) continue;
            nb::object value = get(self, f.name);
            parts.append(nb::str("{}={!r}").format(f.name, value));
        }
        // The name comes from the instance's own type while the fields come from the class that
        // holds the method, so a subclass Q of P without its own repr prints as Q(x=1).
        nb::object q = nb::steal(PyObject_GetAttr(reinterpret_cast<PyObject *>(Py_TYPE(self)),
                                                  g_shared->key_qualname));
        if (!q.is_valid()) throw nb::python_error();
        nb::str inner = nb::steal<nb::str>(PyUnicode_Join(nb::str(", ").ptr(), parts.ptr()));
        return PyUnicode_FromFormat("%S(%U)", q.ptr(), inner.ptr());
    });
}

PyObject *record_eq(PyObject *self, PyTypeObject *cls, PyObject *const *args, Py_ssize_t nargs,
                    PyObject *kwnames) {
    return guarded([&]() -> PyObject * {
        no_arguments(cls, "__eq__", nargs, kwnames, 1);
        PyObject *other = args[0];
        // Only instances of exactly the same type are compared. For a subclass or an unrelated
        // type, NotImplemented lets Python try the other operand and then fall back to identity.
        if (Py_TYPE(other) != Py_TYPE(self)) Py_RETURN_NOTIMPLEMENTED;
        for (const FieldSpec &f : spec_of(cls)->fields) {
            if (!f.compare) continue;
            nb::object a = get(self, f.name), b = get(other, f.name);
            // RichCompareBool takes identical objects as equal without calling __eq__, so two
            // records holding the same NaN object compare equal in that field.
            int same = PyObject_RichCompareBool(a.ptr(), b.ptr(), Py_EQ);
            if (same < 0) throw nb::python_error();
            if (!same) Py_RETURN_FALSE;
        }
        Py_RETURN_TRUE;
    });
}

PyObject *record_hash(PyObject *self, PyTypeObject *cls, PyObject *const *, Py_ssize_t nargs,
                      PyObject *kwnames) {
    return guarded([&]() -> PyObject * {
        no_arguments(cls, "__hash__", nargs, kwnames, 0);
        const ClassSpec &spec = *spec_of(cls);
        // A single hash field gives the hash of its value directly and not that of a one-item
        // tuple: a record hashed on x=5 hashes as 5. Several fields hash as a tuple in the order
        // of hash_names, so that order must be stable.
        if (spec.hash_names.size() == 1) {
            Py_hash_t h = PyObject_Hash(get(self, spec.hash_names[0]).ptr());
            if (h == -1) throw nb::python_error();
            return PyLong_FromSsize_t(h);
        }
        nb::object t = nb::steal(PyTuple_New(static_cast<Py_ssize_t>(spec.hash_names.size())));
        if (!t.is_valid()) throw nb::python_error();
        for (size_t i = 0; i < spec.hash_names.size(); ++i)
            PyTuple_SET_ITEM(t.ptr(), i, get(self, spec.hash_names[i]).release().ptr());
        Py_hash_t h = PyObject_Hash(t.ptr());
        if (h == -1) throw nb::python_error();
        return PyLong_FromSsize_t(h);
    });
}

// METH_METHOD makes the interpreter pass the class the descriptor was made for. That lets one
// definition serve many classes, each function finding its table with spec_of(cls).
#define QN_GENERATED(name, fn)                                                                  \
    PyMethodDef{name, reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(fn)),          \
                METH_METHOD | METH_FASTCALL | METH_KEYWORDS, nullptr}
PyMethodDef kInitDef = QN_GENERATED("__init__", record_init);
PyMethodDef kPostInitDef = QN_GENERATED("__post_init__", record_post_init);
PyMethodDef kReprDef = QN_GENERATED("__repr__", record_repr);
PyMethodDef kEqDef = QN_GENERATED("__eq__", record_eq);
PyMethodDef kHashDef = QN_GENERATED("__hash__", record_hash);
#undef QN_GENERATED

// The descriptor keeps the `def` pointer and does not copy it, so `def` must live as long as the
// descriptor: it is either a static table or the init_def inside the class's own spec.
void install(nb::handle cls, PyMethodDef *def) {
    PyObject *d = PyDescr_NewMethod(as_type(cls), def); // new reference
    if (!d) throw nb::python_error();
    nb::object descr = nb::steal(d);
    nb::setattr(cls, def->ml_name, descr);
}

// ---- attributes made on first access

nb::object annotation_of(const Type &type) { return type.get(); }

// inspect.formatannotation, for the generated docstring.
std::string annotation_text(nb::handle a) {
    nb::object module = nb::getattr(a, "__module__", nb::none());
    if (module.equal(nb::str("typing"))) {
        std::string r = nb::repr(a).c_str();
        std::string out;
        // Drops each "typing." in the repr, nested ones too: typing.Dict[str, typing.Any] becomes
        // Dict[str, Any]. Classes take the branch below, where int stays int and others get their
        // module as a prefix.
        for (size_t i = 0; i < r.size();) {
            if (r.compare(i, 7, "typing.") == 0) i += 7;
            else out += r[i++];
        }
        return out;
    }
    if (PyType_Check(a.ptr()) && !module.is_none()) {
        nb::object q = nb::getattr(a, "__qualname__");
        if (module.equal(nb::str("builtins"))) return nb::str(q).c_str();
        return std::string(nb::str(module).c_str()) + "." + nb::str(q).c_str();
    }
    return nb::repr(a).c_str();
}

nb::object make_lazy(PyTypeObject *cls, int which) {
    // Dereferenced without a test, so cls must be a class that carries its own spec. lazy_get
    // ensures it by passing only a class whose own dict still holds the shared descriptor.
    const ClassSpec &spec = *own_spec(cls);
    switch (which) {
    case kFields: {
        nb::dict out;
        for (const FieldSpec &f : spec.fields) {
            nb::object type = annotation_of(f.type);
            out[f.name] = compat::dataclass_field({f.name, type, f.default_value, f.default_factory,
                                                   f.init, f.repr, f.compare, nb::handle()});
        }
        return out;
    }
    case kParams:
        return compat::dataclass_params(spec.init, spec.repr, spec.eq, false, false, false);
    case kAnnotations: {
        nb::dict out;
        for (auto &[name, type] : spec.own_types) out[name] = annotation_of(type);
        return out;
    }
    // Builds the text a dataclass would show, for example P(x: int, y: str = 'a'). A field without
    // a type is written y='a', and a factory appears as <factory> because its value exists only
    // per instance.
    case kDoc: {
        std::string text = nb::str(nb::getattr(nb::handle(reinterpret_cast<PyObject *>(cls)), "__name__")).c_str();
        text += "(";
        bool first = true;
        for (size_t i : spec.init_fields) {
            const FieldSpec &f = spec.fields[i];
            if (!first) text += ", ";
            first = false;
            text += nb::str(f.name).c_str();
            if (f.type) text += ": " + annotation_text(f.type.get());
            const char *eq = f.type ? " = " : "=";
            if (f.default_factory.is_valid()) text += std::string(eq) + "<factory>";
            else if (f.default_value.is_valid()) text += eq + std::string(nb::repr(f.default_value).c_str());
        }
        return nb::str((text + ")").c_str());
    }
    }
    return nb::none();
}

// __get__ of the lazy descriptors: finds the class that holds this one,
// builds the value, puts it in the descriptor's place and returns it.
nb::object lazy_get(nb::handle self, nb::handle obj, nb::handle owner) {
    // One descriptor serves every class, so it must find out which class it was read from. The MRO
    // walk stops at the nearest class whose own dict still holds this object. The value is stored
    // there, even when read through a subclass, and later reads find the plain value.
    int which = nb::cast<int>(nb::getattr(self, "which"));
    if (owner.is_none()) owner = nb::handle(reinterpret_cast<PyObject *>(Py_TYPE(obj.ptr())));
    nb::handle mro = as_type(owner)->tp_mro;
    for (nb::handle base : nb::borrow<nb::tuple>(mro)) {
        PyTypeObject *t = as_type(base);
        PyObject *own = PyDict_GetItemString(compat::type_dict(t), g_shared->lazy_names[which]); // borrowed
        if (own != self.ptr()) continue;
        nb::object value = make_lazy(t, which);
        nb::setattr(base, g_shared->lazy_names[which], value);
        return value;
    }
    return nb::none();
}

PyObject *lazy_get_descr(PyObject *self, PyTypeObject *, PyObject *const *args, Py_ssize_t nargs,
                         PyObject *kwnames) {
    return guarded([&]() -> PyObject * {
        if (nargs < 1 || nargs > 2 || (kwnames && PyTuple_GET_SIZE(kwnames)))
            raise<TypeError>("__get__(instance, owner=None)");
        nb::handle owner = nargs == 2 ? nb::handle(args[1]) : nb::handle(Py_None);
        return lazy_get(self, args[0], owner).release().ptr();
    });
}

PyObject *abstract_call(PyObject *self, PyTypeObject *, PyObject *const *, Py_ssize_t, PyObject *) {
    return guarded([&]() -> PyObject * {
        raise<NotImplementedError>(std::string(nb::str(nb::getattr(self, "__name__")).c_str()) +
                                   " is abstract");
    });
}

PyMethodDef kLazyGetDef{"__get__", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(lazy_get_descr)),
                        METH_METHOD | METH_FASTCALL | METH_KEYWORDS, nullptr};
PyMethodDef kAbstractCallDef{"__call__", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(abstract_call)),
                             METH_METHOD | METH_FASTCALL | METH_KEYWORDS, nullptr};


// The builder's own helper classes and names: plain Python values (no
// nanobind functions), deliberately immortal.
void init_shared() {
    // Later builds return here. g_shared is assigned as the last step, so if something above it
    // throws, it stays null and the next build starts over.
    if (g_shared) return;
    auto *s = new Shared(); // process lifetime
    s->key_spec = immortal(nb::steal(PyUnicode_InternFromString("__qn_record__"))).ptr();
    s->key_post_init = immortal(nb::steal(PyUnicode_InternFromString("__post_init__"))).ptr();
    s->key_qualname = immortal(nb::steal(PyUnicode_InternFromString("__qualname__"))).ptr();
    s->key_init = immortal(nb::steal(PyUnicode_InternFromString("__init__"))).ptr();
    s->empty_tuple = immortal(nb::steal(PyTuple_New(0))).ptr();
    nb::handle type_type(reinterpret_cast<PyObject *>(&PyType_Type));
    nb::dict ns;
    ns["__module__"] = nb::str("qn.record");
    nb::object lazy = type_type(nb::str("lazy_attribute"), nb::make_tuple(), ns);
    install(lazy, &kLazyGetDef);
    for (int i = 0; i < kLazyCount; ++i) {
        nb::object d = lazy();
        nb::setattr(d, "which", nb::int_(i));
        s->lazy[i] = immortal(d).ptr();
    }
    nb::dict ans;
    ans["__module__"] = nb::str("qn.record");
    // Placed on the class, so every placeholder instance shows it. ABCMeta looks for this
    // attribute when it collects the names that make a class abstract.
    ans["__isabstractmethod__"] = nb::bool_(true);
    nb::object abstract = type_type(nb::str("abstract_method"), nb::make_tuple(), ans);
    install(abstract, &kAbstractCallDef);
    s->abstract_type = immortal(abstract).ptr();
    immortal(lazy);
    if (PyType_Ready(&g_kernel_record_type) < 0 || PyType_Ready(&g_field_type) < 0) throw nb::python_error();
    g_shared = s;
}

// ---- building

// "__init__($self, a, b=None)\n--\n\n", or "" when a default has no
// literal form (a factory).
std::string init_text_signature(const ClassSpec &spec) {
    std::string text = "__init__($self";
    for (size_t i : spec.init_fields) {
        const FieldSpec &f = spec.fields[i];
        text += ", ";
        text += nb::str(f.name).c_str();
        // One default that cannot be written as a literal gives up the whole signature, since a
        // text signature with a gap would mislead inspect.signature().
        if (f.default_factory.is_valid()) return "";
        if (!f.default_value.is_valid()) continue;
        PyObject *v = f.default_value.ptr();
        // The checks are for exact types because a subclass, such as an integer enum, can have a
        // repr that is no literal. bool has its own test, as PyLong_CheckExact does not accept it.
        bool literal = v == Py_None || PyBool_Check(v) || PyLong_CheckExact(v) || PyFloat_CheckExact(v) ||
                       PyUnicode_CheckExact(v);
        if (!literal) return "";
        text += "=";
        text += nb::repr(f.default_value).c_str();
    }
    return text + ")\n--\n\n";
}

// The kernel of a row: its own, which must derive from each base's, or the
// one base kernel that derives from all the others.
KernelDef settle_kernel(const ClassDef &row, const std::string &qualname, nb::tuple bases) {
    std::vector<KernelDef> inherited;
    for (nb::handle b : bases)
        if (ClassSpec *spec = nearest_spec(as_type(b)); spec && spec->kernel) inherited.push_back(spec->kernel);
    auto covers = [](const KernelDef &k, const std::vector<KernelDef> &all) {
        // Derivation is tested on a real kernel object made for the purpose and freed on return,
        // so make() must work without a record around it.
        std::unique_ptr<Kernel> sample(k.make());
        for (const KernelDef &other : all)
            if (!other.accepts(sample.get())) return false;
        return true;
    };
    if (row.kernel) {
        if (!covers(row.kernel, inherited))
            raise<TypeError>(qualname + ": kernel " + row.kernel.name + " does not derive from its bases' kernels");
        return row.kernel;
    }
    for (const KernelDef &k : inherited)
        if (covers(k, inherited)) return k;
    if (!inherited.empty())
        raise<TypeError>(qualname + ": its bases' kernels differ; the row must declare one deriving from all");
    return {};
}

nb::object build_one(const ClassDef &row, const std::string &qualname, nb::tuple bases,
                     const char *module_name) {
    auto *spec = new ClassSpec();
    // From here the capsule owns the spec, so an error later on frees it together with the
    // capsule. Only when the capsule itself cannot be made must the spec be deleted by hand.
    nb::object capsule = nb::steal(PyCapsule_New(spec, "qn.record", [](PyObject *c) {
        auto *gone = static_cast<ClassSpec *>(PyCapsule_GetPointer(c, "qn.record"));
        if (gone->type) g_shared->specs.erase(gone->type);
        delete gone;
    }));
    if (!capsule.is_valid()) {
        delete spec;
        throw nb::python_error();
    }
    spec->init = row.init;
    spec->repr = row.repr;
    spec->eq = row.eq;
    spec->hash = row.hash;
    spec->dataclass = row.dataclass;
    spec->kernel = settle_kernel(row, qualname, bases);
    if (spec->kernel) {
        bool held = false;
        // The base type is added only if none of the bases brings it already. It goes last, so the
        // row's own bases come before it in method lookup.
        for (nb::handle b : bases) held = held || PyType_IsSubtype(as_type(b), &g_kernel_record_type);
        if (!held) {
            nb::list more(bases);
            more.append(nb::handle(reinterpret_cast<PyObject *>(&g_kernel_record_type)));
            bases = nb::tuple(more);
        }
    }

    nb::dict ns;
    ns["__module__"] = nb::str(module_name);
    ns["__qualname__"] = nb::str(qualname.c_str());
    ns[nb::handle(g_shared->key_spec)] = capsule;
    if (row.doc) ns["__doc__"] = nb::str(row.doc);
    else if (row.dataclass) ns["__doc__"] = nb::handle(g_shared->lazy[kDoc]);
    for (const Member &m : row.members) {
        ns[m.name] = m.value;
        // The same object goes into the namespace and the spec, which lets resolve_direct notice
        // by identity when the attribute has been rebound.
        spec->members[m.name] = {m.value, m.direct, m.direct_type};
    }
    for (const char *name : row.abstract) {
        nb::object placeholder = nb::handle(g_shared->abstract_type)();
        nb::setattr(placeholder, "__name__", nb::str(name));
        ns[name] = placeholder;
    }
    bool typed = false;
    for (const FieldDef &f : row.fields) {
        nb::str name(f.name);
        spec->own_types.emplace_back(name, f.type);
        typed = typed || bool(f.type);
        if (f.slot && !spec->kernel)
            raise<TypeError>(qualname + ": field " + f.name + " is stored in a kernel, but the class has none");
        // As dataclasses leaves them: a plain default is the class attribute
        // (a kernel field's descriptor is set once the class exists).
        if (f.default_value.is_valid() && !f.slot) ns[name] = f.default_value;
        else if (ns.contains(name)) PyDict_DelItem(ns.ptr(), name.ptr());
    }
    if (typed) ns["__annotations__"] = nb::handle(g_shared->lazy[kAnnotations]);
    if (row.dataclass) {
        ns["__dataclass_fields__"] = nb::handle(g_shared->lazy[kFields]);
        ns["__dataclass_params__"] = nb::handle(g_shared->lazy[kParams]);
    }

    // ABCMeta is imported only for a row with abstract names. A row without them can still have
    // such a base: calling type picks the most derived metaclass of the bases, so the class
    // becomes an ABCMeta instance all the same.
    nb::object meta = row.abstract.empty() ? nb::borrow(reinterpret_cast<PyObject *>(&PyType_Type))
                                           : nb::object(nb::module_::import_("abc").attr("ABCMeta"));
    nb::object cls = meta(nb::str(row.name), bases, ns);
    PyTypeObject *type = as_type(cls);
    // Set together with the map entry, because the capsule's destructor uses this pointer to erase
    // that entry.
    spec->type = type;
    g_shared->specs[type] = spec;

    // Fields: those of the family classes in the MRO, base first, then ours.
    nb::tuple mro = nb::borrow<nb::tuple>(type->tp_mro);
    // A redeclared field keeps its place, and its kernel member unless the
    // row names another.
    auto place = [&](const FieldSpec &f) {
        for (FieldSpec &have : spec->fields) {
            if (PyUnicode_Compare(have.name.ptr(), f.name.ptr()) == 0) {
                const Slot *kept = have.slot;
                have = f;
                if (!have.slot) have.slot = kept;
                return;
            }
        }
        spec->fields.push_back(f);
    };
    // Counts down and stops before index 0, the new class itself: an MRO of three visits 2 and
    // then 1. Classes not made here have no spec and are skipped.
    for (size_t i = mro.size(); i-- > 1;) {
        ClassSpec *base = own_spec(as_type(mro[i]));
        if (!base) continue;
        for (const FieldSpec &f : base->fields) place(f);
    }
    for (const FieldDef &f : row.fields) {
        nb::object name = nb::steal(PyUnicode_InternFromString(f.name));
        place({name, f.type, f.default_value, f.default_factory, f.init, f.repr, f.compare, f.slot});
    }
    if (spec->kernel) {
        // Each slot is tested against a sample kernel now, so a field of the wrong kernel fails
        // while the class is built and not at its first use.
        std::unique_ptr<Kernel> sample(spec->kernel.make());
        for (const FieldSpec &f : spec->fields) {
            if (!f.slot) continue;
            if (!f.slot->accepts(sample.get()))
                raise<TypeError>(qualname + ": field " + nb::str(f.name).c_str() + " is not a member of kernel " +
                                 spec->kernel.name);
            if (f.default_value.is_valid() && !f.default_factory.is_valid())
                spec->kernel_defaults.push_back({f.slot, f.name, f.default_value});
        }
    }
    bool seen_default = false;
    nb::list match;
    for (size_t i = 0; i < spec->fields.size(); ++i) {
        const FieldSpec &f = spec->fields[i];
        if (!f.init) continue;
        // Tested on the merged list, so it also catches a base whose last field has a default
        // followed by a new field without one. Fields with init off take no part.
        if (f.has_default()) seen_default = true;
        else if (seen_default)
            raise<TypeError>(std::string("non-default argument '") + nb::str(f.name).c_str() +
                                                   "' follows default argument");
        spec->init_fields.push_back(i);
        match.append(f.name);
    }
    // Post-init hooks: each family class of the MRO once, base first.
    std::vector<PostInit> chain;
    // With the MRO C, B, A and one hook each, the chain is a, b, c. If B is marked alone, a is
    // dropped on reaching B and the chain becomes b, c. Index 0 reads from the row because the
    // spec's own hook is only stored after the loop.
    for (size_t i = mro.size(); i-- > 0;) {
        ClassSpec *base = i == 0 ? spec : own_spec(as_type(mro[i]));
        if (!base) continue;
        PostInit own = i == 0 ? row.post_init : base->own_post_init;
        if (i == 0 ? row.post_init_alone : base->post_init_alone) chain.clear();
        if (own) chain.push_back(own);
    }
    spec->chain = std::move(chain);
    spec->own_post_init = row.post_init;
    spec->post_init_alone = row.post_init_alone;
    for (const char *h : row.hash_fields) spec->hash_names.push_back(nb::steal(PyUnicode_InternFromString(h)));

    for (const FieldDef &f : row.fields) {
        nb::object name = nb::steal(PyUnicode_InternFromString(f.name));
        // Done after the class exists, because the descriptor keeps a reference to its owner and
        // names it in error messages.
        if (f.slot) {
            if (PyObject_SetAttr(cls.ptr(), name.ptr(), make_field_descr(f.slot, name, cls).ptr()) < 0)
                throw nb::python_error();
            continue;
        }
        // A redeclared field that kept its base's kernel member reads through
        // the base's descriptor: a plain default here would hide it.
        auto it = std::find_if(spec->fields.begin(), spec->fields.end(), [&](const FieldSpec &have) {
            return PyUnicode_Compare(have.name.ptr(), name.ptr()) == 0;
        });
        if (it != spec->fields.end() && it->slot && PyDict_Contains(type->tp_dict, name.ptr()) == 1 &&
            PyObject_DelAttr(cls.ptr(), name.ptr()) < 0)
            throw nb::python_error();
    }
    if (row.dataclass && row.init) nb::setattr(cls, "__match_args__", nb::tuple(match));
    if (row.init) {
        // Copied per class so that each can have its own docstring and resolve_plan can tell the
        // classes apart by address. ml_doc points into init_doc, so that string must not change
        // once the method is installed.
        spec->init_def = kInitDef;
        spec->init_doc = init_text_signature(*spec);
        if (!spec->init_doc.empty()) spec->init_def.ml_doc = spec->init_doc.c_str();
        install(cls, &spec->init_def);
    }
    // Tests the merged chain, so a class that only inherits hooks also gets a method of its own,
    // bound to its own spec.
    if (!spec->chain.empty()) install(cls, &kPostInitDef);
    if (row.repr) install(cls, &kReprDef);
    if (row.eq) install(cls, &kEqDef);
    if (row.hash == Hash::Fields) install(cls, &kHashDef);
    else if (row.hash == Hash::Unhashable && row.eq) nb::setattr(cls, "__hash__", nb::none());
    if (compat::takes_type_vectorcall(type)) compat::set_type_vectorcall(type, record_call);
    // Must follow the steps that set __hash__, because setting that attribute on a class makes
    // Python rewrite tp_hash and would undo this assignment.
    if (detail::resolve_direct(type, g_direct_hash.name(), typeid(HashFn *))) type->tp_hash = record_tp_hash;
    return cls;
}

} // namespace

// Calls a class from C++ with vectorcall arguments. A class still carrying record_call skips the
// interpreter's dispatch, and anything else, a plain callable included, takes the general path.
// Failure is thrown as python_error and never returned as null.
nb::object make(nb::handle cls, PyObject *const *args, size_t nargsf, PyObject *kwnames) {
    PyObject *made = PyType_Check(cls.ptr()) && reinterpret_cast<PyTypeObject *>(cls.ptr())->tp_vectorcall == record_call
                         ? make_instance(cls.ptr(), args, nargsf, kwnames)
                         : PyObject_Vectorcall(cls.ptr(), args, nargsf, kwnames); // new reference
    if (!made) throw nb::python_error();
    return nb::steal(made);
}

Member property(const char *name, nb::object getter) {
    nb::handle prop(reinterpret_cast<PyObject *>(&PyProperty_Type));
    return {name, prop(getter)};
}

Member property(const char *name, nb::object getter, nb::object setter) {
    nb::handle prop(reinterpret_cast<PyObject *>(&PyProperty_Type));
    return {name, prop(getter, setter)};
}

bool is_record_class(nb::handle cls) {
    if (!g_shared) return false;
    // An instance is accepted as well and is judged by its type. Since the whole MRO is searched,
    // Python subclasses of a record count too.
    if (!PyType_Check(cls.ptr())) cls = nb::handle(reinterpret_cast<PyObject *>(Py_TYPE(cls.ptr())));
    nb::tuple mro = nb::borrow<nb::tuple>(as_type(cls)->tp_mro);
    for (nb::handle base : mro)
        if (own_spec(as_type(base))) return true;
    return false;
}

unsigned int type_version(PyTypeObject *type) { return compat::type_version(type); }

void not_a_kernel_record(nb::handle self, const char *kernel_name) {
    // Chooses the article by the first letter: Item gives "expected an Item, not int", while Point
    // gives "expected a Point". An empty name counts as no vowel.
    const bool vowel = kernel_name[0] && std::string_view("aeiouAEIOU").find(kernel_name[0]) != std::string_view::npos;
    raise<TypeError>(std::string(vowel ? "expected an " : "expected a ") + kernel_name + ", not " +
                     Py_TYPE(self.ptr())->tp_name);
}

namespace detail {

PyTypeObject *kernel_record_type() { return &g_kernel_record_type; }

// Gives nullptr both for an object that is no kernel record and for a record whose kernel was
// never made, so callers test one result for both. The kernel stays owned by the record.
Kernel *kernel_ptr(PyObject *self) {
    if (!PyObject_TypeCheck(self, &g_kernel_record_type)) return nullptr;
    return reinterpret_cast<KernelRecord *>(self)->kernel;
}

// The exception type matters: the readers above take an AttributeError from a slot as "not set"
// and clear it, while other errors are passed on.
PyObject *unset_attribute(PyObject *name) {
    PyErr_Format(PyExc_AttributeError, "no attribute '%U'", name);
    return nullptr;
}

PyObject *wrong_kernel(PyObject *name) {
    PyErr_Format(PyExc_TypeError, "field '%U' does not belong to this record's kernel", name);
    return nullptr;
}

int undeletable(PyObject *name) {
    PyErr_Format(PyExc_TypeError, "field '%U' cannot be deleted", name);
    return -1;
}

PyObject *converted_error(PyObject *name, PyObject *value) {
    // Must be called from inside a catch block, since the bare throw raises the exception in
    // flight again and would end the program if there were none. A null `value` means the
    // conversion failed while reading, which selects the other message.
    try {
        throw;
    } catch (nb::python_error &e) {
        e.restore();
    } catch (nb::cast_error &) {
        if (value) PyErr_Format(PyExc_TypeError, "field '%U' cannot hold a '%s' value", name, Py_TYPE(value)->tp_name);
        else PyErr_Format(PyExc_TypeError, "field '%U' cannot be read as a Python value", name);
    } catch (std::exception &e) {
        PyErr_SetString(PyExc_RuntimeError, e.what());
    }
    return nullptr;
}

} // namespace detail

namespace detail {

// Finds the C++ function behind a method, or nullptr when the call must go through Python. The
// first class in the MRO that defines the name decides: it must be made here, still hold the
// object it was built with, and have a function of exactly fn_type. An override in a Python
// subclass is met first, has no spec, and gives nullptr.
void *resolve_direct(PyTypeObject *type, PyObject *name, const std::type_info &fn_type) {
    if (!g_shared) return nullptr;
    PyObject *found = compat::type_lookup(type, name); // borrowed; also assigns a version tag
    if (!found) return nullptr;
    nb::tuple mro = nb::borrow<nb::tuple>(type->tp_mro);
    for (nb::handle base : mro) {
        PyObject *own = PyDict_GetItemWithError(compat::type_dict(as_type(base)), name); // borrowed
        if (!own) {
            if (PyErr_Occurred()) throw nb::python_error();
            continue;
        }
        ClassSpec *spec = own_spec(as_type(base));
        if (!spec || own != found) return nullptr;
        auto it = spec->members.find(nb::str(nb::handle(name)).c_str());
        if (it == spec->members.end() || !it->second.value.is(own)) return nullptr;
        // The stored pointer is a void *, and casting it to another function type before a call
        // would be undefined, so a type mismatch is treated as having no direct function.
        if (!it->second.direct_type || *it->second.direct_type != fn_type) return nullptr;
        return it->second.direct;
    }
    return nullptr;
}

} // namespace detail

Built build(nb::handle module, const char *module_name, const std::vector<ClassDef> &rows, Built built) {
    init_shared();
    Built made = std::move(built);
    for (const ClassDef &row : rows) {
        std::string qualname = row.parent ? std::string(row.parent) + "." + row.name : row.name;
        nb::list bases;
        for (const Base &b : row.bases) {
            if (b.name) {
                auto it = made.find(b.name);
                if (it == made.end())
                    raise<TypeError>(
                          qualname + ": base " + b.name + " is not built before it");
                bases.append(it->second);
            } else {
                bases.append(b.cls);
            }
        }
        nb::object cls = build_one(row, qualname, nb::tuple(bases), module_name);
        if (row.parent) {
            auto it = made.find(row.parent);
            if (it == made.end())
                raise<TypeError>(qualname + ": parent is not built before it");
            nb::setattr(it->second, row.name, cls);
        } else if (module) {
            nb::setattr(module, row.name, cls);
        }
        made[qualname] = cls;
    }
    return made;
}

Built build(nb::handle module, const std::vector<ClassDef> &rows, Built built) {
    // Held in a local because c_str() points into this string, which has to last until the nested
    // build returns.
    nb::str name = nb::borrow<nb::str>(nb::getattr(module, "__name__"));
    return build(module, name.c_str(), rows, std::move(built));
}

} // namespace qn::record

namespace qn::record {
// Tests for the exact descriptor type by address, so the plain class attribute of a field outside
// the kernel gives false, and so does an invalid handle.
bool is_kernel_field(nb::handle value) { return value.is_valid() && Py_TYPE(value.ptr()) == &g_field_type; }
} // namespace qn::record
