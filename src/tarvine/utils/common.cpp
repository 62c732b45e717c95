#include "tarvine/utils/common.hpp"

#include "qn/module.hpp"
#include "qn/pyattr.hpp"

namespace quillon::utils::common {

namespace {

// os._exit skips the interpreter's shutdown, so whatever the program printed
// into a block-buffered pipe would be lost without this.
void flush_streams() {
    nb::module_ sys = qn::import("sys");
    for (const char *name : {"stdout", "stderr", "__stdout__", "__stderr__"}) {
        try {
            nb::object stream = nb::getattr(sys, name, nb::none());
            if (!stream.is_none()) stream.attr("flush")();
        } catch (nb::python_error &) {
            // A closed or broken stream must not keep the process alive.
        }
    }
}

} // namespace

void exit_process(nb::handle code) {
    flush_streams();
    qn::call_at_use("os", "_exit", code);
    // Only reachable when os._exit has been replaced.
    qn::call_at_use("builtins", "quit", code);
    PyErr_SetObject(PyExc_SystemExit, code.ptr());
    throw nb::python_error();
}

} // namespace quillon::utils::common

QUILLON_MODULE_INIT(tarvine, utils_common) {
    using namespace quillon::utils::common;
    qn::mark_runtime(m);
    m.def("exit_process", [](nb::handle code) { exit_process(code); }, nb::arg("code"));
    nb::object console = qn::import("quillon.tarvine.utils.console");
    m.attr("print_message") = console.attr("print_message");
}
