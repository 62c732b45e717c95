// Python face of the pipeline's rewrite passes (module quillon.fast.code_model.source).
#include "fast/code_model/source_passes.hpp"

#include "fast/utils/ast_utils_rewrite.hpp"
#include "qn/exceptions.hpp"
#include "qn/ownership.hpp"

namespace quillon::fast::code_model::source {

// Puts on builtins the two hooks that rewritten modules call at run time, then exposes the passes
// to Python as small classes that forward to the C++ code. The keeper type has to be bound before
// the class-cell hook, because the hook carries that type as its self and calls it. Wrappers that
// rewrite a tree in place hand back the node they were given, so Python callers can use the result
// like that of an ast.NodeTransformer.
void bind_source_passes(nb::module_ &m) {
    utils::ast_utils::init_rewrite();
    nb::module_::import_("builtins").attr(kTrackObjectHook) = make_object_registrar();
    if (PyModule_AddObjectRef(m.ptr(), "InstanceRegistry", nb::object(instance_registry_type()).ptr()) < 0)
        throw nb::python_error();

    // The slots name the keeper's three Python references. A class cell refers to its class, so a
    // keeper can be part of a reference cycle.
    nb::class_<ClassCellKeeper> keeper(
        m, "ClassCellKeeper",
        qn::gc_slots<ClassCellKeeper, &ClassCellKeeper::given, &ClassCellKeeper::meta, &ClassCellKeeper::cell>());
    // nanobind passes raw storage to a bound `__init__`, hence the placement new. With no argument
    // `given` stays invalid, which stands for "no metaclass named"; `meta` and `cell` start empty
    // in either case.
    keeper.def("__init__", [](ClassCellKeeper *k, nb::args given) {
              if (given.size() > 1) qn::raise<qn::TypeError>("ClassCellKeeper takes at most one metaclass");
              new (k) ClassCellKeeper{given.size() ? nb::object(given[0]) : nb::object(), {}, {}};
          })
        .def("__prepare__", &ClassCellKeeper::prepare)
        .def("__call__", &ClassCellKeeper::make);
    // The builtin the rewritten class statements call: a plain function with
    // a signature inspect reads (programs walk the builtins), its self the
    // keeper type.
    static PyMethodDef hook_def = {
        kClassCellHook,
        reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(
            +[](PyObject *type, PyObject *const *args, Py_ssize_t nargs) -> PyObject * {
                // This runs as a bare C callback, so an error is set and null returned instead of
                // throwing through the interpreter. Zero arguments are fine: the keeper is then
                // made without a metaclass.
                if (nargs > 1) {
                    PyErr_SetString(PyExc_TypeError, "__vd_class_cell__ takes at most one metaclass");
                    return nullptr;
                }
                // `type` is the self given to PyCFunction_New below, so this constructs a keeper
                // from the same zero or one arguments.
                return PyObject_Vectorcall(type, args, static_cast<size_t>(nargs), nullptr);
            })),
        METH_FASTCALL,
        "__vd_class_cell__(*metaclass)\n--\n\n"
        "The metaclass of a class statement that sets the class's __class__ cell."};
    // The function object keeps a pointer to `hook_def` and does not copy it, which is why the
    // definition is static. It also holds its own reference to the keeper type.
    nb::object hook = nb::steal(PyCFunction_New(&hook_def, keeper.ptr()));
    if (!hook.is_valid()) throw nb::python_error();
    nb::module_::import_("builtins").attr(kClassCellHook) = hook;

    nb::class_<SuperFixer>(m, "SuperFixer")
        .def(nb::init<>())
        .def_prop_ro("fixed_nodes", [](SuperFixer &f) {
            // A new list is built on each read, so changing it from Python leaves the fixer's
            // record alone.
            nb::list out;
            for (nb::handle n : f.held) out.append(n);
            return out;
        })
        .def("visit", [](SuperFixer &f, nb::handle tree) { f.visit(tree); return nb::borrow(tree); },
             nb::arg("tree"))
        .def("visit_ClassDef", &SuperFixer::visit_class, nb::arg("node"))
        .def("fix_method", [](SuperFixer &f, nb::handle node) { f.fix_method(node); return nb::borrow(node); },
             nb::arg("node"));

    // The tracker pass keeps no state between calls; this empty type only gives the Python class
    // something to wrap.
    struct ObjectTrackerTransformer {};
    nb::class_<ObjectTrackerTransformer>(m, "ObjectTrackerTransformer")
        .def(nb::init<>())
        .def("visit", [](ObjectTrackerTransformer &, nb::handle tree) {
            apply_object_tracker(tree);
            return nb::borrow(tree);
        }, nb::arg("tree"))
        .def("add_tracker", [](ObjectTrackerTransformer &, nb::handle node) { add_tracker(node, tracker_hook_text()); },
             nb::arg("node"));

    // The lambdas for visit_Try and build_track_item leave `owner` at its null default, so calls
    // from Python carry no enclosing class.
    nb::class_<HandledExceptions>(m, "HandledExceptionsTransformer")
        .def(nb::init<>())
        .def("visit", [](HandledExceptions &h, nb::handle tree) { h.visit(tree); return nb::borrow(tree); },
             nb::arg("tree"))
        .def("visit_Try", [](HandledExceptions &h, nb::handle node) { return h.visit_try(node); }, nb::arg("node"))
        .def("build_track_item", [](HandledExceptions &h, nb::handle node) { return h.build_track_item(node); },
             nb::arg("node"));
}

} // namespace quillon::fast::code_model::source
