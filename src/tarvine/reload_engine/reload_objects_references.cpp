#include "tarvine/reload_engine/reload_objects_references.hpp"

#include "qn/compat/frame_access.hpp"
#include "qn/compat/heap_walk.hpp"
#include "qn/compat/type_version.hpp"
#include "qn/exceptions.hpp"
#include "qn/heap.hpp"
#include "qn/names.hpp"
#include "tarvine/utils/common.hpp"

#include <string>
#include <unordered_map>
#include <unordered_set>

namespace quillon::tarvine::reload_engine::reload_objects {

namespace {

enum class Kind { dict, instance, namespace_of_class };

// A holder of the old object met in the heap walk; borrowed until owned.
struct Met {
    PyObject *holder;
    PyObject *dict; // nullptr: an instance whose attributes are still inline
};

struct Candidate {
    Kind kind;
    nb::object holder;
    nb::object dict; // unset for inline attributes, made when it is written
};

// What a look over some objects met: the holders of the target, the classes
// (whose namespaces are written through them) and the dicts that must not
// be written, frames' own locals. Borrowed until sorted out.
struct Gathered {
    std::vector<Met> met;
    std::vector<PyObject *> types, frame_locals;
};

// Files `obj` where it belongs. Runs no Python and allocates nothing of
// Python's, so that it can run inside the heap walk.
void gather(PyObject *obj, PyObject *target, Gathered &g) {
    PyTypeObject *type = Py_TYPE(obj);
    if (type == &PyList_Type || type == &PyTuple_Type) return; // the most common, never a mapping
    if (PyDict_Check(obj)) {
        if (qn_compat_dict_holds(obj, target)) g.met.push_back({obj, obj});
    } else if (PyType_Check(obj)) {
        g.types.push_back(obj);
    } else if (qn::compat::is_frame(obj)) {
        if (PyObject *locals = qn_compat_frame_object_locals(obj)) g.frame_locals.push_back(locals);
    } else if (qn::compat::keeps_managed_dict(type)) {
        PyObject *dict = nullptr; // borrowed
        if (qn_compat_instance_holds(obj, target, &dict)) g.met.push_back({obj, nullptr});
        else if (dict && qn_compat_dict_holds(dict, target)) g.met.push_back({obj, dict});
    }
}

// Every holder of `target` that can be rewritten, in the order met: from
// one walk of the heap, or from `referrers` (a list some override gave) in
// its order. The walk allocates nothing of Python's (compat/heap_walk.h);
// then everything is owned.
std::vector<Candidate> holders_of(PyObject *target, nb::handle referrers) {
    Gathered g;
    if (referrers.is_valid()) {
        for (Py_ssize_t i = 0, n = PyList_GET_SIZE(referrers.ptr()); i < n; ++i) {
            PyObject *obj = PyList_GET_ITEM(referrers.ptr(), i); // borrowed from the list
            if (PyType_Check(obj)) {
                // A class given as the holder: its namespace is what holds it.
                PyObject *ns = qn::compat::type_dict(reinterpret_cast<PyTypeObject *>(obj)); // borrowed
                if (ns && qn_compat_dict_holds(ns, target)) g.met.push_back({ns, ns});
            }
            gather(obj, target, g);
        }
        // The classes, to tell a class's namespace from a plain dict.
        g.types.clear();
        qn::heap::for_each_tracked([&](PyObject *obj) {
            if (PyType_Check(obj)) g.types.push_back(obj);
        });
    } else {
        qn::heap::for_each_tracked([&](PyObject *obj) { gather(obj, target, g); });
    }
    std::vector<Met> &met = g.met;
    std::vector<PyObject *> &frame_locals = g.frame_locals;
    // Still nothing that could run Python or free an object: sort out what
    // each dict is before taking references.
    size_t running = qn_compat_running_frame_locals(nullptr, 0);
    size_t known = frame_locals.size();
    frame_locals.resize(known + running);
    qn_compat_running_frame_locals(frame_locals.data() + known, running);
    std::unordered_set<PyObject *> skipped(frame_locals.begin(), frame_locals.end());
    std::unordered_set<PyObject *> instance_dicts, dicts, taken;
    for (const Met &m : met) (m.holder == m.dict ? dicts : instance_dicts).insert(m.dict);
    std::unordered_map<PyObject *, PyObject *> class_of;
    for (PyObject *type : g.types) {
        PyObject *ns = qn::compat::type_dict(reinterpret_cast<PyTypeObject *>(type)); // borrowed
        if (ns && dicts.count(ns)) class_of.emplace(ns, type);
    }
    std::vector<Candidate> out;
    out.reserve(met.size());
    for (const Met &m : met) {
        // A list may name one holder twice: it is written once.
        if (!taken.insert(m.holder).second) continue;
        if (m.holder != m.dict) {
            out.push_back({Kind::instance, nb::borrow(m.holder), m.dict ? nb::borrow(m.dict) : nb::object()});
            continue;
        }
        // An instance's dict is met twice: once as the instance's, kept.
        if (skipped.count(m.dict) || instance_dicts.count(m.dict)) continue;
        auto owner = class_of.find(m.dict);
        if (owner != class_of.end())
            out.push_back({Kind::namespace_of_class, nb::borrow(owner->second), nb::borrow(m.dict)});
        else
            out.push_back({Kind::dict, nb::borrow(m.dict), nb::borrow(m.dict)});
    }
    return out;
}

// The entry `name` of a dict, owned, or unset.
nb::object entry(const nb::object &dict, nb::handle name) {
    PyObject *value = PyDict_GetItemWithError(dict.ptr(), name.ptr()); // borrowed
    if (!value && PyErr_Occurred()) throw nb::python_error();
    return value ? nb::borrow(value) : nb::object();
}

bool runtime_file(const nb::object &file) {
    return file.is_valid() && PyUnicode_Check(file.ptr()) &&
           (utils::common::path_kind(file.ptr()) & utils::common::kRuntimePath);
}

// Whether `mapping` is the namespace of a module that an extension module of
// the runtime made: such a module has no "__file__" of its own, its nearest
// package that has one is the runtime's. Only dict reads: no code runs.
bool runtime_extension_namespace(const nb::object &mapping) {
    nb::object name = entry(mapping, qn::name<"__name__">());
    if (!name.is_valid() || !PyUnicode_Check(name.ptr())) return false;
    nb::object modules = nb::borrow(PyImport_GetModuleDict());
    if (!PyDict_Check(modules.ptr())) return false;
    nb::object own = entry(modules, name);
    if (!own.is_valid() || !PyModule_Check(own.ptr()) || PyModule_GetDict(own.ptr()) != mapping.ptr()) return false;
    std::string dotted = nb::str(name).c_str();
    for (size_t dot = dotted.rfind('.'); dot != std::string::npos; dot = dotted.rfind('.', dot - 1)) {
        nb::object package = entry(modules, nb::str(dotted.c_str(), dot));
        if (package.is_valid() && PyModule_Check(package.ptr())) {
            nb::object file = entry(nb::borrow(PyModule_GetDict(package.ptr())), qn::name<"__file__">());
            if (file.is_valid() && !file.is_none()) return runtime_file(file);
        }
        if (dot == 0) break;
    }
    return false;
}

// The runtime's own namespaces, and the engine's records of modules.
bool left_alone(const nb::object &mapping, const RedirectScope &scope) {
    nb::object file = entry(mapping, qn::name<"__file__">());
    if (runtime_file(file)) return true;
    if ((!file.is_valid() || file.is_none()) && runtime_extension_namespace(mapping)) return true;
    if (!scope.engine_module_type.is_valid() || scope.engine_module_type.is_none()) return false;
    nb::object mod = entry(mapping, qn::name<"mod">());
    return mod.is_valid() &&
           PyObject_TypeCheck(mod.ptr(), reinterpret_cast<PyTypeObject *>(scope.engine_module_type.ptr()));
}

// The IDE debugger's temporary variables; only str keys can name one, and
// testing them runs no code of the program.
bool debugger_temporary(nb::handle key) {
    if (!PyUnicode_Check(key.ptr())) return false;
    int found = PyUnicode_Contains(key.ptr(), qn::name<"__py_debug_temp_var">().ptr());
    if (found < 0) throw nb::python_error();
    return found == 1;
}

// mapping[key] = value; a class's namespace is written through the class,
// which updates its slots and its attribute caches.
void write(Kind kind, nb::handle holder, nb::handle mapping, nb::handle key, nb::handle value) {
    int status;
    if (kind != Kind::namespace_of_class) {
        status = PyObject_SetItem(mapping.ptr(), key.ptr(), value.ptr());
    } else if (PyUnicode_Check(key.ptr())) {
        status = PyObject_SetAttr(holder.ptr(), key.ptr(), value.ptr());
    } else {
        status = PyDict_SetItem(mapping.ptr(), key.ptr(), value.ptr());
        if (status == 0) PyType_Modified(reinterpret_cast<PyTypeObject *>(holder.ptr()));
    }
    if (status < 0) throw nb::python_error();
}

} // namespace

bool redirectable(nb::handle obj) {
    PyObject *o = obj.ptr();
    if (o == Py_None || o == Py_Ellipsis || o == Py_NotImplemented || PyBool_Check(o)) return false;
    if (PyLong_CheckExact(o) || PyFloat_CheckExact(o) || PyComplex_CheckExact(o) || PyUnicode_CheckExact(o) ||
        PyBytes_CheckExact(o) || PyTuple_CheckExact(o) || PyFrozenSet_CheckExact(o) || PyCode_Check(o))
        return false;
    return !PyType_Check(o) || PyType_HasFeature(reinterpret_cast<PyTypeObject *>(o), Py_TPFLAGS_HEAPTYPE);
}

void replace_references(nb::handle replaced, nb::handle replacement, const RedirectScope &scope,
                        std::vector<ReplacedReference> &done, nb::handle referrers) {
    if (!redirectable(replaced))
        qn::raise<qn::ValueError>("references to a shared {} value are not redirected",
                                  Py_TYPE(replaced.ptr())->tp_name);
    nb::handle engine_module = scope.engine_module_type;
    if (engine_module.is_valid() && !engine_module.is_none() && !PyType_Check(engine_module.ptr()))
        qn::raise<qn::TypeError>("the engine's module type must be a class, not {}",
                                 Py_TYPE(engine_module.ptr())->tp_name);
    if (replaced.is(replacement)) return;
    nb::object given;
    if (referrers.is_valid()) {
        given = nb::steal(PySequence_List(referrers.ptr()));
        if (!given.is_valid()) throw nb::python_error();
    }
    for (Candidate &c : holders_of(replaced.ptr(), given)) {
        if (!c.dict.is_valid()) {
            // Inline attributes: the instance's dict, made now, is what is written.
            c.dict = nb::steal(PyObject_GenericGetDict(c.holder.ptr(), nullptr));
            if (!c.dict.is_valid()) throw nb::python_error();
        }
        if (left_alone(c.dict, scope)) continue;
        nb::object items = nb::steal(PyDict_Items(c.dict.ptr())); // owned pairs: writes cannot pull them away
        if (!items.is_valid()) throw nb::python_error();
        for (Py_ssize_t i = 0, n = PyList_GET_SIZE(items.ptr()); i < n; ++i) {
            PyObject *pair = PyList_GET_ITEM(items.ptr(), i); // borrowed from `items`
            nb::handle key = PyTuple_GET_ITEM(pair, 0), value = PyTuple_GET_ITEM(pair, 1);
            if (!value.is(replaced) || debugger_temporary(key)) continue;
            write(c.kind, c.holder, c.dict, key, replacement);
            done.push_back({c.holder, c.dict, nb::borrow(key), nb::borrow(replaced)});
        }
    }
}

void restore_reference(const ReplacedReference &entry) {
    Kind kind = Kind::dict;
    if (PyType_Check(entry.py_obj.ptr()) &&
        qn::compat::type_dict(reinterpret_cast<PyTypeObject *>(entry.py_obj.ptr())) == entry.mapping.ptr())
        kind = Kind::namespace_of_class;
    write(kind, entry.py_obj, entry.mapping, entry.key, entry.value);
}

} // namespace quillon::tarvine::reload_engine::reload_objects
