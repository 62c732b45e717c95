// Python face of quillon.fast.fork_hook. The one runtime module without the
// runtime's marker: the wrapper is what a program calls as os.fork.
#include "fast/fork_hook.hpp"

#include "qn/module.hpp"
#include "qn/ownership.hpp"

namespace nb = nanobind;
using namespace quillon::fast::fork_hook;

QUILLON_MODULE_INIT(fast, fork_hook) {
    if (PyModule_AddObjectRef(m.ptr(), "os", nb::object(qn::import("os")).ptr()) < 0) throw nb::python_error();
    qn::set_all(m, {"install_fork_hook"});
    nb::class_<ForkedFork>(m, "ForkedFork", qn::gc_slots<ForkedFork, &ForkedFork::core, &ForkedFork::original_fork>())
        .def_ro("core", &ForkedFork::core)
        .def_ro("original_fork", &ForkedFork::original_fork)
        .def("__call__", &ForkedFork::operator());
    m.def("install_fork_hook", &install_fork_hook, nb::arg("core").none());
}
