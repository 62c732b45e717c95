/*
 * Exposes the quick config manager to Python, together with a dict type that describes its
 * records. The manager class is bound when the module is initialised, while the record type is
 * built by a function handed to lazy_globals. Python calls on the manager go straight to the C++
 * methods, and its listener list is open to Python for reading and replacing.
 */
#include "tarvine/quick_config.hpp"

#include "module_names.hpp"
#include "qn/module.hpp"
#include "qn/ownership.hpp"
#include "tarvine/log_manager.hpp"
#include "tarvine/services.hpp"

namespace {

namespace nb = nanobind;
using namespace quillon::tarvine::quick_config;

const char *const kQuickConfigModule = quillon::modules::tarvine_quick_config;

// The record type, a TypedDict (made on first read: it imports typing).
nb::object make_quick_config() {
    // A TypedDict is a plain dict at run time and checks no values, so these types only describe
    // the record; apply does the checking.
    nb::dict keys;
    nb::handle str_type(reinterpret_cast<PyObject *>(&PyUnicode_Type));
    keys["error_handling_mode"] = str_type;
    keys["profiler"] = str_type;
    keys["frame_scope"] = str_type;
    keys["cumulate_type"] = str_type;
    keys["always_collect_memory"] = nb::handle(reinterpret_cast<PyObject *>(&PyBool_Type));
    nb::object quick = qn::import("typing_extensions").attr("TypedDict")("QuickConfig", keys);
    nb::setattr(quick, "__module__", nb::str(kQuickConfigModule));
    return quick;
}

} // namespace

QUILLON_MODULE_INIT(tarvine, quick_config) {
    qn::mark_runtime(m);
    qn::lazy_globals(m, {{"QuickConfig", &make_quick_config}});

    quillon::tarvine::services::bind_own<QuickConfigManager>(m, "QuickConfigManager",
                                   qn::gc_slots<QuickConfigManager, &QuickConfigManager::listeners>())
        .def(nb::init<>())
        .def_rw("listeners", &QuickConfigManager::listeners)
        .def("setup", &QuickConfigManager::setup, "Applies the start-up record of env.quick_config, if any.")
        .def("add_listener", &QuickConfigManager::add_listener, nb::arg("listener"))
        .def("apply", &QuickConfigManager::apply, nb::arg("data"),
             "Checks the record, then hands it to every listener in order.");

    m.attr("logger") = quillon::tarvine::log_manager::create(kQuickConfigModule);
    qn::set_all(m, {"QuickConfig", "QuickConfigManager"});
}
