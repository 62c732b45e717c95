#include "tarvine/core/links.hpp"

#include "tarvine/core/dummy_value.hpp"

namespace quillon::core::links {

nb::object module_logger(nb::handle module) {
    nb::object name = nb::getattr(module, "__name__");
    try {
        // The try covers create as well as the lookup, so an ImportError raised inside create also
        // ends in the Dummy.
        return qn::attr_at_use("quillon.tarvine.log_manager", "log_manager").attr("create")(name);
    } catch (nb::python_error &e) {
        // TODO(merge): import at load once the log manager has landed.
        if (!e.matches(PyExc_ImportError)) throw;
        return dummy_value::make();
    }
}

nb::object get_config() { return qn::call_at_use(kRuntimeConfig, "get_config"); }

void exit_process(int code) {
    qn::call_at_use(kUtilsCommon, "exit_process", code);
    // exit_process only returns when os._exit has been replaced (tests).
    PyErr_SetObject(PyExc_SystemExit, nb::int_(code).ptr());
    // Thrown so that control never comes back to the caller, even when the call above returned.
    throw nb::python_error();
}

nb::object start_runtime_thread(nb::handle target, const char *name) {
    nb::object thread;
    try {
        thread = qn::call_at_use("quillon.tarvine.utils.thread", "RuntimeThread",
                                 nb::arg("target") = target, nb::arg("name") = name);
    } catch (nb::python_error &e) {
        // TODO(merge): drop once the runtime thread class has landed.
        if (!e.matches(PyExc_ImportError)) throw;
        thread = qn::call_at_use("threading", "Thread", nb::arg("target").none() = target,
                                 nb::arg("name").none() = nb::str("quillon-") + nb::str(name),
                                 nb::arg("daemon").none() = true);
    }
    thread.attr("start")();
    return thread;
}

nb::object injected_name(const char *constant) {
    return qn::attr_at_use("quillon.tarvine.builtin_hooks", "InjectedNames").attr(constant);
}

} // namespace quillon::core::links
