#include "tarvine/quick_config.hpp"

#include "qn/module.hpp"
#include "tarvine/log_manager.hpp"

namespace {

namespace nb = nanobind;
using namespace quillon::tarvine::quick_config;

const char *const kModule = "quillon.tarvine.quick_config";

int manager_traverse(PyObject *self, visitproc visit, void *arg) {
    Py_VISIT(Py_TYPE(self));
    if (!nb::inst_ready(self)) return 0;
    Py_VISIT(nb::inst_ptr<QuickConfigManager>(self)->listeners.ptr());
    return 0;
}

int manager_clear(PyObject *self) {
    if (nb::inst_ready(self)) nb::inst_ptr<QuickConfigManager>(self)->listeners = nb::list();
    return 0;
}

PyType_Slot manager_slots[] = {
    {Py_tp_traverse, reinterpret_cast<void *>(manager_traverse)},
    {Py_tp_clear, reinterpret_cast<void *>(manager_clear)},
    {0, nullptr},
};

// The record type, a TypedDict (made on first read: it imports typing).
nb::object make_quick_config() {
    nb::dict keys;
    nb::handle str_type(reinterpret_cast<PyObject *>(&PyUnicode_Type));
    keys["error_handling_mode"] = str_type;
    keys["profiler"] = str_type;
    keys["frame_scope"] = str_type;
    keys["cumulate_type"] = str_type;
    keys["always_collect_memory"] = nb::handle(reinterpret_cast<PyObject *>(&PyBool_Type));
    nb::object quick = qn::import("typing_extensions").attr("TypedDict")("QuickConfig", keys);
    nb::setattr(quick, "__module__", nb::str(kModule));
    return quick;
}

} // namespace

QUILLON_MODULE_INIT(tarvine, quick_config) {
    qn::mark_runtime(m);
    qn::lazy_globals(m, {{"QuickConfig", &make_quick_config}});

    nb::class_<QuickConfigManager>(m, "QuickConfigManager", nb::type_slots(manager_slots))
        .def(nb::init<>())
        .def_rw("listeners", &QuickConfigManager::listeners)
        .def("setup", &QuickConfigManager::setup, "Applies the start-up record of env.quick_config, if any.")
        .def("add_listener", &QuickConfigManager::add_listener, nb::arg("listener"))
        .def("apply", &QuickConfigManager::apply, nb::arg("data"),
             "Checks the record, then hands it to every listener in order.");

    m.attr("logger") = quillon::tarvine::log_manager::create(kModule);
    qn::set_all(m, {"QuickConfig", "QuickConfigManager"});
}
