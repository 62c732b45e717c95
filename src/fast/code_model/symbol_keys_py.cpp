// Python face of quillon.fast.code_model.symbol_keys.
#include "fast/code_model/symbol_keys.hpp"

#include "module_names.hpp"
#include "qn/module.hpp"
#include "qn/ownership.hpp"
#include "qn/untracked.hpp"

#include <nanobind/stl/string.h>
#include "seams.hpp"

namespace {

namespace nb = nanobind;
using namespace quillon::fast::code_model::symbol_keys;

// Slot functions cannot throw: a C++ exception becomes the Python error.
template <typename F, typename R>
R guarded(F &&f, R failure) {
    try {
        return f();
    } catch (nb::python_error &e) {
        e.restore();
    } catch (const std::exception &e) {
        PyErr_SetString(PyExc_RuntimeError, e.what());
    }
    return failure;
}

template <typename T>
T *ready(PyObject *self) {
    if (!nb::inst_ready(nb::handle(self))) {
        PyErr_Format(PyExc_TypeError, "%s is not initialised", Py_TYPE(self)->tp_name);
        throw nb::python_error();
    }
    return nb::inst_ptr<T>(nb::handle(self));
}

template <typename T>
PyObject *compare(PyObject *a, PyObject *b, int op) {
    if (op != Py_EQ && op != Py_NE) Py_RETURN_NOTIMPLEMENTED;
    return guarded([&]() -> PyObject * {
        bool eq = nb::isinstance<T>(nb::handle(b)) && ready<T>(a)->equals(*ready<T>(b));
        return PyBool_FromLong((op == Py_EQ) == eq);
    }, static_cast<PyObject *>(nullptr));
}

template <typename T>
Py_hash_t hash_of(PyObject *self) {
    return guarded([&] { return ready<T>(self)->hash(); }, static_cast<Py_hash_t>(-1));
}

// A key or trace changed after it was made may hold anything now: the
// collector walks it again (see qn/untracked.hpp).
template <typename T>
void changed(T &t) {
    nb::handle self = nb::find(&t);
    if (self.is_valid()) qn::untracked::retrack(self.ptr());
}

PyTypeObject *g_key_type = nullptr, *g_trace_type = nullptr; // held by the module

// A trace of the module's own class holding `t`.
nb::object wrap(SymbolTrace &&t) {
    nb::object inst = nb::inst_alloc(nb::handle(reinterpret_cast<PyObject *>(g_trace_type)));
    new (nb::inst_ptr<SymbolTrace>(inst)) SymbolTrace(std::move(t));
    nb::inst_mark_ready(inst);
    return inst;
}

// `trace + key` and `trace + trace` as the number slot itself: every symbol
// made adds a key to its parent's traces, with no method look-up per call.
// Only the left operand adds (there is no reflected form).
PyObject *trace_add(PyObject *a, PyObject *b) {
    if (!PyObject_TypeCheck(a, g_trace_type)) Py_RETURN_NOTIMPLEMENTED;
    return guarded([&]() -> PyObject * {
        SymbolTrace &t = *ready<SymbolTrace>(a);
        if (PyObject_TypeCheck(b, g_key_type)) return wrap(t.with_key(nb::handle(b))).release().ptr();
        return t.add(nb::handle(b)).release().ptr();
    }, static_cast<PyObject *>(nullptr));
}

PyType_Slot trace_slots[] = {{Py_tp_hash, (void *)hash_of<SymbolTrace>},
                             {Py_tp_richcompare, (void *)compare<SymbolTrace>},
                             {Py_tp_traverse, (void *)qn::gc_traverse<SymbolTrace, &SymbolTrace::keys, &SymbolTrace::data>},
                             {Py_tp_clear, (void *)qn::gc_clear<SymbolTrace, &SymbolTrace::keys, &SymbolTrace::data>},
                             {Py_nb_add, (void *)trace_add},
                             {0, nullptr}};

nb::object state_item(nb::handle state, const char *name) {
    PyObject *v = PyDict_GetItemString(state.ptr(), name); // borrowed
    return v ? nb::borrow(v) : nb::object();
}

// Hash, comparison and the collector's slots of a value type whose Python
// objects are `Members`.
template <class T, auto... Members>
PyType_Slot value_slots[] = {{Py_tp_hash, (void *)hash_of<T>},
                             {Py_tp_richcompare, (void *)compare<T>},
                             {Py_tp_traverse, (void *)qn::gc_traverse<T, Members...>},
                             {Py_tp_clear, (void *)qn::gc_clear<T, Members...>},
                             {0, nullptr}};

// Pickling by the two object members `a` and `b` (an unset one is left out).
template <class T, nb::object T::*A, nb::object T::*B>
void def_state(nb::class_<T> &cls, const char *a, const char *b) {
    cls.def("__getstate__", [a, b](T &t) {
           nb::dict state;
           if ((t.*A).is_valid()) state[a] = t.*A;
           if ((t.*B).is_valid()) state[b] = t.*B;
           return state;
       })
        .def("__setstate__", [a, b](T &t, nb::dict state) {
            new (&t) T();
            t.*A = state_item(state, a);
            t.*B = state_item(state, b);
            changed(t);
        });
}

// A value type made by T::make(argument), hashed, compared, collected and
// pickled by its two object members.
template <class T, nb::object T::*A, nb::object T::*B>
nb::class_<T> value_class(nb::handle m, const char *name, const char *argument, const char *a, const char *b,
                          PyType_Slot *slots = value_slots<T, A, B>) {
    nb::class_<T> cls(m, name, nb::type_slots(slots));
    cls.def("__init__", [](T *t, nb::handle value) { new (t) T(T::make(value)); }, nb::arg(argument).none());
    def_state<T, A, B>(cls, a, b);
    return cls;
}

// A read-write field: `set` stores the value, and the object goes back on the
// collector's lists when what it now holds could point back.
template <typename T, nb::object T::*M, typename Set>
void changing_field(nb::class_<T> &cls, const char *name, Set set) {
    cls.def_prop_rw(name, [](T &t) { return t.*M; },
                    [set](T &t, nb::handle v) {
                        set(t, v);
                        changed(t);
                    }, nb::arg("value").none());
}

} // namespace

QUILLON_MODULE_INIT(fast, code_model_symbol_keys) {
    init();
    if (PyModule_AddObjectRef(m.ptr(), "ast", nb::object(qn::import("ast")).ptr()) < 0) throw nb::python_error();
    quillon::seams::own_module(quillon::modules::tarvine_utils);
    qn::mark_runtime(m);
    qn::set_all(m, {"SymbolKey", "SymbolTrace"});

    auto key = value_class<SymbolKey, &SymbolKey::data, &SymbolKey::hashable>(m, "SymbolKey", "data", "data",
                                                                                  "hashable");
    changing_field<SymbolKey, &SymbolKey::data>(key, "data", [](SymbolKey &k, nb::handle v) { k.data = nb::borrow(v); });
    changing_field<SymbolKey, &SymbolKey::hashable>(key, "hashable", [](SymbolKey &k, nb::handle v) {
        k.hashable = nb::borrow(v);
        k.hashed = false;
    });
    key.def("__post_init__", [](SymbolKey &k) {
            k.post_init();
            changed(k);
        })
        .def("node_text", [](SymbolKey &, nb::handle obj, nb::handle function) {
            return SymbolKey::node_text(obj, function);
        }, nb::arg("obj").none(), nb::arg("function"))
        .def("__str__", [](SymbolKey &k) { return SymbolKey::node_text(k.data, nb::handle()); })
        .def("__repr__", [](SymbolKey &k) {
            return SymbolKey::node_text(k.data, nb::module_::import_("builtins").attr("repr"));
        });

    g_key_type = reinterpret_cast<PyTypeObject *>(key.ptr());
    auto trace = value_class<SymbolTrace, &SymbolTrace::keys, &SymbolTrace::data>(m, "SymbolTrace", "keys", "keys",
                                                                                  "data", trace_slots);
    g_trace_type = reinterpret_cast<PyTypeObject *>(trace.ptr());
    changing_field<SymbolTrace, &SymbolTrace::keys>(trace, "keys",
                                                    [](SymbolTrace &t, nb::handle v) { t.keys = nb::borrow(v); });
    changing_field<SymbolTrace, &SymbolTrace::data>(trace, "data", [](SymbolTrace &t, nb::handle v) { t.set_data(v); });
    trace.def("__post_init__", [](SymbolTrace &t) {
            t.set_data(nb::steal(PySequence_Tuple(t.keys.ptr())));
            changed(t);
        })
        .def_static("from_key_value", &SymbolTrace::from_key_value, nb::arg("name").none())
        .def_static("from_dotted", &SymbolTrace::from_dotted, nb::arg("full_name").none())
        .def("__str__", [](SymbolTrace &t) { return t.text(false); })
        .def("__repr__", [](SymbolTrace &t) { return t.text(true); })
        .def("__len__", [](SymbolTrace &t) { return PyTuple_GET_SIZE(t.data.ptr()); })
        .def("__iter__", [](SymbolTrace &t) { return nb::iter(t.data); })
        .def("__bool__", [](SymbolTrace &t) { return PyTuple_GET_SIZE(t.data.ptr()) > 0; })
        .def("__getitem__", [](SymbolTrace &t, nb::handle index) { return t.slice(index); },
             nb::arg("index").none());
}
