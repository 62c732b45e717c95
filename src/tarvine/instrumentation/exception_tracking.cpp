#include "tarvine/instrumentation/exception_tracking.hpp"

#include "qn/compat/exception_parts.hpp"
#include "qn/compat/type_call.hpp"
#include "qn/ownership.hpp"
#include "tarvine/instrumentation/thread_serial.hpp"
#include "qn/pyclass.hpp"

#include <pythread.h>
#include <structmember.h>

#include <algorithm>
#include <iterator>
#include <new>
#include <unordered_map>
#include <vector>

namespace quillon::tarvine::instrumentation::exception_tracking {

namespace {

// One entered try body: the handlers' types (or the one function giving
// them), the thread that entered it, and whether its handlers are except*.
struct Track {
    PyObject_HEAD
    vectorcallfunc call; // enter (no arguments) and exit (the exception's three)
    PyObject *types;     // tuple, owned
    unsigned long long ident; // the entering thread's serial
    bool star;
};

using Stack = std::vector<PyObject *>; // owned references to Track objects
using Stacks = std::unordered_map<unsigned long long, Stack>; // by thread serial

struct Registry {
    PyObject_HEAD
    Stacks stacks;
    size_t sweep_at;
};

PyTypeObject *g_track_type = nullptr;    // borrowed: the module keeps it
PyTypeObject *g_registry_type = nullptr; // borrowed: the module keeps it
Registry *g_registry = nullptr;          // borrowed: TrackExceptions.registry holds it

Registry *as_registry(nb::handle h) {
    if (!g_registry_type || !PyObject_TypeCheck(h.ptr(), g_registry_type)) return nullptr;
    return reinterpret_cast<Registry *>(h.ptr());
}

// ---- TrackExceptions

// Pops `track` and every body entered after it that never left (a frame
// that jumped out of its with statements, as a restart or a drop does).
void remove_entry(Registry *registry, Track *track) {
    auto it = registry->stacks.find(track->ident);
    if (it == registry->stacks.end()) return;
    Stack &stack = it->second;
    for (size_t i = stack.size(); i-- > 0;) {
        if (stack[i] != reinterpret_cast<PyObject *>(track)) continue;
        if (i + 1 == stack.size()) {
            stack.pop_back();
            Py_DECREF(reinterpret_cast<PyObject *>(track));
            return;
        }
        Stack gone(stack.begin() + static_cast<long>(i), stack.end());
        stack.resize(i);
        for (PyObject *o : gone) Py_DECREF(o);
        return;
    }
}

PyObject *track_enter(PyObject *self, PyObject *) {
    Track *track = reinterpret_cast<Track *>(self);
    if (Registry *registry = g_registry) {
        track->ident = thread_serial();
        auto it = registry->stacks.find(track->ident);
        if (it == registry->stacks.end()) {
            // A thread's stack stays once made (its storage is reused by every
            // try body); the empty stacks of ended threads go when the table
            // has grown.
            if (registry->stacks.size() >= registry->sweep_at) {
                for (auto i = registry->stacks.begin(); i != registry->stacks.end();)
                    i = i->second.empty() ? registry->stacks.erase(i) : std::next(i);
                registry->sweep_at = std::max<size_t>(16, registry->stacks.size() * 2);
            }
            it = registry->stacks.emplace(track->ident, Stack()).first;
        }
        it->second.push_back(Py_NewRef(self));
    }
    Py_RETURN_NONE;
}

// Never raises: it runs inside the user's try statement.
PyObject *track_exit(PyObject *self, PyObject *const *, Py_ssize_t) {
    if (Registry *registry = g_registry) remove_entry(registry, reinterpret_cast<Track *>(self));
    Py_RETURN_NONE;
}

// The with statement looks up __enter__ and __exit__ on the type and binds
// them to the instance; both are the instance itself (see SelfMethod), so
// entering and leaving a try body makes no bound method: called with no
// arguments it enters, with the exception's three it leaves.
PyObject *track_call(PyObject *self, PyObject *const *args, size_t nargsf, PyObject *) {
    if (PyVectorcall_NARGS(nargsf) == 0) return track_enter(self, nullptr);
    return track_exit(self, args, PyVectorcall_NARGS(nargsf));
}

struct SelfMethod {
    PyObject_HEAD
};
PyObject *self_method_get(PyObject *descr, PyObject *obj, PyObject *) { return Py_NewRef(obj ? obj : descr); }
PyType_Slot kSelfMethodSlots[] = {{Py_tp_descr_get, reinterpret_cast<void *>(self_method_get)}, {0, nullptr}};
PyType_Spec kSelfMethodSpec = {"quillon.tarvine.instrumentation.frame_reloader._SelfMethod", sizeof(SelfMethod), 0,
                               Py_TPFLAGS_DEFAULT, kSelfMethodSlots};

int track_traverse(PyObject *self, visitproc visit, void *arg) {
    Py_VISIT(Py_TYPE(self));
    Py_VISIT(reinterpret_cast<Track *>(self)->types);
    return 0;
}

int track_clear(PyObject *self) {
    Py_CLEAR(reinterpret_cast<Track *>(self)->types);
    return 0;
}

void track_dealloc(PyObject *self) {
    PyTypeObject *type = Py_TYPE(self);
    PyObject_GC_UnTrack(self);
    track_clear(self);
    type->tp_free(self);
    Py_DECREF(type);
}

// TrackExceptions(*types, star=False): made straight from the call's
// arguments (no tuple of them is built twice, no __init__ look-up).
PyObject *track_vectorcall(PyObject *, PyObject *const *args, size_t nargsf, PyObject *kwnames) {
    Py_ssize_t n = PyVectorcall_NARGS(nargsf);
    bool star = false;
    if (kwnames) {
        for (Py_ssize_t i = 0, k = PyTuple_GET_SIZE(kwnames); i < k; ++i) {
            PyObject *key = PyTuple_GET_ITEM(kwnames, i);
            if (PyUnicode_CompareWithASCIIString(key, "star") != 0) {
                PyErr_Format(PyExc_TypeError, "TrackExceptions() got an unexpected keyword argument '%U'", key);
                return nullptr;
            }
            int truth = PyObject_IsTrue(args[n + i]);
            if (truth < 0) return nullptr;
            star = truth;
        }
    }
    PyObject *types = PyTuple_New(n); // new reference
    if (!types) return nullptr;
    for (Py_ssize_t i = 0; i < n; ++i) PyTuple_SET_ITEM(types, i, Py_NewRef(args[i]));
    Track *track = PyObject_GC_New(Track, g_track_type);
    if (!track) {
        Py_DECREF(types);
        return nullptr;
    }
    track->call = track_call;
    track->types = types;
    track->ident = 0;
    track->star = star;
    PyObject_GC_Track(track);
    return reinterpret_cast<PyObject *>(track);
}

PyObject *track_new(PyTypeObject *, PyObject *args, PyObject *kwargs) {
    return PyVectorcall_Call(reinterpret_cast<PyObject *>(g_track_type), args, kwargs);
}

PyObject *track_errors(PyObject *self, void *) { return Py_NewRef(reinterpret_cast<Track *>(self)->types); }

PyMemberDef kTrackMembers[] = {
    {"__vectorcalloffset__", T_PYSSIZET, offsetof(Track, call), READONLY, nullptr},
    {nullptr, 0, 0, 0, nullptr},
};
PyGetSetDef kTrackGetSet[] = {{"errors", track_errors, nullptr, nullptr, nullptr}, {nullptr}};
PyType_Slot kTrackSlots[] = {
    {Py_tp_members, kTrackMembers},
    {Py_tp_call, reinterpret_cast<void *>(PyVectorcall_Call)},
    {Py_tp_getset, kTrackGetSet},
    {Py_tp_new, reinterpret_cast<void *>(track_new)},
    {Py_tp_traverse, reinterpret_cast<void *>(track_traverse)},
    {Py_tp_clear, reinterpret_cast<void *>(track_clear)},
    {Py_tp_dealloc, reinterpret_cast<void *>(track_dealloc)},
    {0, nullptr},
};
PyType_Spec kTrackSpec = {"quillon.tarvine.instrumentation.frame_reloader.TrackExceptions", sizeof(Track), 0,
                          Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC | Py_TPFLAGS_HAVE_VECTORCALL, kTrackSlots};

// ---- AcceptedExceptions

int registry_traverse(PyObject *self, visitproc visit, void *arg) {
    Py_VISIT(Py_TYPE(self));
    for (auto &[ident, stack] : reinterpret_cast<Registry *>(self)->stacks)
        for (PyObject *o : stack) Py_VISIT(o);
    return 0;
}

int registry_clear(PyObject *self) {
    auto &stacks = reinterpret_cast<Registry *>(self)->stacks;
    Stacks gone;
    gone.swap(stacks);
    for (auto &[ident, stack] : gone)
        for (PyObject *o : stack) Py_DECREF(o);
    return 0;
}

void registry_dealloc(PyObject *self) {
    PyTypeObject *type = Py_TYPE(self);
    PyObject_GC_UnTrack(self);
    if (g_registry == reinterpret_cast<Registry *>(self)) g_registry = nullptr;
    registry_clear(self);
    reinterpret_cast<Registry *>(self)->stacks.~unordered_map();
    type->tp_free(self);
    Py_DECREF(type);
}

PyObject *registry_new(PyTypeObject *type, PyObject *, PyObject *) {
    PyObject *self = type->tp_alloc(type, 0); // new reference
    if (!self) return nullptr;
    new (&reinterpret_cast<Registry *>(self)->stacks) Stacks();
    reinterpret_cast<Registry *>(self)->sweep_at = 16;
    return self;
}

// The serial of the thread object's thread.
unsigned long long ident_of(PyObject *thread) {
    PyObject *ident = PyObject_GetAttrString(thread, "ident"); // new reference
    if (!ident) return 0;
    unsigned long value = ident == Py_None ? 0 : PyLong_AsUnsignedLong(ident);
    Py_DECREF(ident);
    return value ? serial_of_ident(value) : 0;
}

PyObject *registry_is_accepted(PyObject *self, PyObject *const *args, Py_ssize_t nargs) {
    if (nargs != 2) {
        PyErr_SetString(PyExc_TypeError, "is_accepted(thread, frame_error)");
        return nullptr;
    }
    unsigned long long ident = ident_of(args[0]);
    if (PyErr_Occurred()) return nullptr;
    try {
        return PyBool_FromLong(is_accepted(nb::handle(self), ident, nb::handle(args[1])));
    } catch (nb::python_error &e) {
        e.restore();
        return nullptr;
    }
}

PyObject *registry_depth(PyObject *self, PyObject *thread) {
    unsigned long long ident = ident_of(thread);
    if (PyErr_Occurred()) return nullptr;
    return PyLong_FromSize_t(depth(nb::handle(self), ident));
}

PyMethodDef kRegistryMethods[] = {
    {"is_accepted", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(registry_is_accepted)), METH_FASTCALL,
     nullptr},
    {"depth", registry_depth, METH_O, nullptr},
    {nullptr, nullptr, 0, nullptr},
};
PyType_Slot kRegistrySlots[] = {
    {Py_tp_methods, kRegistryMethods},
    {Py_tp_new, reinterpret_cast<void *>(registry_new)},
    {Py_tp_traverse, reinterpret_cast<void *>(registry_traverse)},
    {Py_tp_clear, reinterpret_cast<void *>(registry_clear)},
    {Py_tp_dealloc, reinterpret_cast<void *>(registry_dealloc)},
    {0, nullptr},
};
PyType_Spec kRegistrySpec = {"quillon.tarvine.instrumentation.frame_reloader.AcceptedExceptions", sizeof(Registry),
                             0, Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC, kRegistrySlots};

// ---- the test

// The exception classes a body's handlers name: nested tuples flattened,
// anything that is not an exception class left out (the interpreter would
// raise TypeError only when an exception reaches that handler).
void flatten(PyObject *value, std::vector<PyObject *> &into, int depth = 0) {
    if (PyTuple_Check(value) && depth < 32) {
        for (Py_ssize_t i = 0, n = PyTuple_GET_SIZE(value); i < n; ++i)
            flatten(PyTuple_GET_ITEM(value, i), into, depth + 1);
    } else if (PyExceptionClass_Check(value)) {
        into.push_back(value);
    }
}

// The classes of one body; `keep` owns what a handlers' function returned.
// A function that fails gives none: its handler would fail in the same way
// before it could catch anything.
std::vector<PyObject *> handler_classes(Track *track, nb::object &keep) {
    std::vector<PyObject *> out;
    PyObject *types = track->types;
    if (PyTuple_GET_SIZE(types) == 1) {
        PyObject *only = PyTuple_GET_ITEM(types, 0);
        if (!PyType_Check(only) && PyCallable_Check(only)) {
            PyObject *given = PyObject_CallNoArgs(only); // new reference
            if (!given) {
                if (!PyErr_ExceptionMatches(PyExc_Exception)) throw nb::python_error();
                PyErr_Clear();
                return out;
            }
            keep = nb::steal(given);
            flatten(given, out);
            return out;
        }
    }
    flatten(types, out);
    return out;
}

bool class_matches(PyObject *cls, const std::vector<PyObject *> &classes) {
    if (!PyType_Check(cls)) return false;
    for (PyObject *c : classes)
        if (PyType_IsSubtype(reinterpret_cast<PyTypeObject *>(cls), reinterpret_cast<PyTypeObject *>(c))) return true;
    return false;
}

PyObject *class_of(PyObject *exc) {
    return PyType_Check(exc) ? exc : reinterpret_cast<PyObject *>(Py_TYPE(exc));
}

// except* over the parts still unmatched: what matches is caught, the rest
// goes on. `parts` holds exceptions (or classes) not yet caught.
void split_parts(const std::vector<PyObject *> &parts, const std::vector<PyObject *> &classes,
                 std::vector<PyObject *> &rest, int depth = 0) {
    for (PyObject *part : parts) {
        if (class_matches(class_of(part), classes)) continue;
        PyObject *members = PyType_Check(part) ? nullptr : qn::compat::group_members(part); // borrowed
        if (members && PyTuple_Check(members) && depth < 64) {
            std::vector<PyObject *> inner(&PyTuple_GET_ITEM(members, 0),
                                          &PyTuple_GET_ITEM(members, 0) + PyTuple_GET_SIZE(members));
            split_parts(inner, classes, rest, depth + 1);
        } else {
            rest.push_back(part);
        }
    }
}

} // namespace

bool is_accepted(nb::handle registry_handle, unsigned long long ident, nb::handle exc) {
    Registry *registry = as_registry(registry_handle);
    if (!registry) return false;
    auto it = registry->stacks.find(ident);
    if (it == registry->stacks.end() || it->second.empty()) return false;
    // A handlers' function may enter try bodies of its own: walk a copy.
    std::vector<nb::object> bodies;
    for (PyObject *o : it->second) bodies.push_back(nb::borrow(o));
    // What still propagates: the exception, or once an except* caught part
    // of a group, the group's class and the parts it did not catch.
    PyObject *cls = class_of(exc.ptr());
    std::vector<PyObject *> parts{exc.ptr()};
    for (size_t i = bodies.size(); i-- > 0;) {
        Track *track = reinterpret_cast<Track *>(bodies[i].ptr());
        nb::object keep;
        std::vector<PyObject *> classes = handler_classes(track, keep);
        if (classes.empty()) continue;
        if (!track->star) {
            if (class_matches(cls, classes)) return true;
            continue;
        }
        std::vector<PyObject *> rest;
        split_parts(parts, classes, rest);
        if (rest.empty()) return true;
        parts.swap(rest);
    }
    return false;
}

size_t depth(nb::handle registry_handle, unsigned long long ident) {
    Registry *registry = as_registry(registry_handle);
    if (!registry) return 0;
    auto it = registry->stacks.find(ident);
    return it == registry->stacks.end() ? 0 : it->second.size();
}

nb::handle track_exceptions_type() { return nb::handle(reinterpret_cast<PyObject *>(g_track_type)); }

nb::object make_registry() {
    PyObject *made = PyObject_CallNoArgs(reinterpret_cast<PyObject *>(g_registry_type)); // new reference
    if (!made) throw nb::python_error();
    return nb::steal(made);
}

void set_registry(nb::handle registry) {
    Registry *r = as_registry(registry);
    if (!r) throw nb::type_error("TrackExceptions.registry must be an AcceptedExceptions");
    if (PyObject_SetAttrString(reinterpret_cast<PyObject *>(g_track_type), "registry", registry.ptr()) < 0)
        throw nb::python_error();
    g_registry = r;
}

void init(nb::module_ &m) {
    nb::object track = qn::c_type(kTrackSpec);
    g_track_type = reinterpret_cast<PyTypeObject *>(qn::keep(m, track).ptr());
    // Called as the hook on every try body: straight to the C function.
    qn::compat::set_type_vectorcall(g_track_type, track_vectorcall);
    nb::object self_method = qn::c_type(kSelfMethodSpec);
    qn::keep(m, self_method);
    for (const char *name : {"__enter__", "__exit__"}) {
        nb::object method = nb::steal(PyObject_CallNoArgs(self_method.ptr())); // new reference
        if (!method.is_valid() || PyObject_SetAttrString(track.ptr(), name, method.ptr()) < 0) throw nb::python_error();
    }
    nb::object registry = qn::c_type(kRegistrySpec);
    g_registry_type = reinterpret_cast<PyTypeObject *>(qn::keep(m, registry).ptr());
    if (PyModule_AddObjectRef(m.ptr(), "TrackExceptions", track.ptr()) < 0 ||
        PyModule_AddObjectRef(m.ptr(), "AcceptedExceptions", registry.ptr()) < 0)
        throw nb::python_error();
}

} // namespace quillon::tarvine::instrumentation::exception_tracking
