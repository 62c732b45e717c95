// Python face of the injector's rewrite passes (module quillon.fast.instrumentation.injector).
#include "fast/instrumentation/injector_passes.hpp"

#include "fast/instrumentation/injector.hpp"
#include "fast/utils/ast_utils_rewrite.hpp"
#include "qn/exceptions.hpp"

#include <nanobind/stl/string.h>

namespace quillon::fast::instrumentation::injector {

// Sets up shared state and then binds the classes: the rewrite support is initialised, the three
// pass functions are stored in the table that passes() returns, and the transformer classes are
// added to the module handed in. Code that reaches a pass through that table depends on this
// having run.
void bind_injector_passes(nb::module_ &m) {
    utils::ast_utils::init_rewrite();
    passes().statement_guard = &statement_guard_pass;
    passes().for_loop = &for_loop_pass;
    passes().frame_scope = &frame_scope_pass;

    nb::class_<FrameScope>(m, "FrameScopeTransformer")
        .def(nb::init<>())
        .def_ro("scope_names", &FrameScope::scope_names)
        .def_ro("in_function_scope", &FrameScope::in_function_scope)
        .def_prop_ro("current_scope", &FrameScope::current_scope)
        .def("visit", &FrameScope::visit, nb::arg("node"))
        .def("wrap_in_scope_eval", &FrameScope::wrap_in_scope_eval, nb::arg("node"), nb::arg("scope"));

    // Holds no state: visit forwards straight to for_loop_pass, so the type exists just to give
    // that free function the same class-with-visit shape as the other two.
    struct ForLoopTransformer {};
    nb::class_<ForLoopTransformer>(m, "ForLoopTransformer")
        .def(nb::init<>())
        .def("visit", [](ForLoopTransformer &, nb::handle node) { return for_loop_pass(node); }, nb::arg("node"));

    nb::class_<StatementGuard>(m, "StatementGuardTransformer")
        .def("__init__", [](StatementGuard *self, nb::object module, nb::handle enter_functions) {
            // Only a real bool gets through. An int such as 1 is refused with a TypeError rather
            // than read as true, and this happens before anything is constructed in self.
            if (!PyBool_Check(enter_functions.ptr()))
                qn::raise<qn::TypeError>("enter_functions must be a bool, not {}",
                                         Py_TYPE(enter_functions.ptr())->tp_name);
            // nanobind hands __init__ raw storage, so the object is built there with placement
            // new.
            new (self) StatementGuard(std::move(module), enter_functions.ptr() == Py_True);
        }, nb::arg("module").none(), nb::arg("enter_functions") = true)
        .def_ro("module", &StatementGuard::module)
        .def_ro("enter_functions", &StatementGuard::enter_functions)
        .def("visit", &StatementGuard::visit, nb::arg("node"))
        .def("guard_statement", &StatementGuard::guard_statement, nb::arg("node"))
        .def("guard_assign", &StatementGuard::guard_assign, nb::arg("node"))
        .def_static("statement_key", &statement_key, nb::arg("node"));
}

} // namespace quillon::fast::instrumentation::injector
