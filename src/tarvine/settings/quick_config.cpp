// quillon.tarvine.quick_config: the run options the IDE chooses (at start-up
// through env.quick_config, later through its "QuickConfig" command) and the
// manager that hands each record to its listeners.
#include "qn/errors.hpp"
#include "qn/module.hpp"
#include "qn/pyattr.hpp"

#include <string>

namespace quillon::settings::quick_config {

namespace nb = nanobind;

namespace {

const char *const kModule = "quillon.tarvine.quick_config";

// The module's logger, made at import. While this build has no log manager
// yet the module logs nothing.
nb::object make_logger() {
    try {
        return qn::attr_at_use("quillon.tarvine.log_manager", "log_manager").attr("create")(kModule);
    } catch (nb::python_error &e) {
        if (!e.matches(PyExc_ModuleNotFoundError)) throw;
        nb::object name = nb::getattr(e.value(), "name", nb::none());
        if (!name.equal(nb::str("quillon.tarvine.log_manager"))) throw;
        return nb::none();
    }
}

nb::object module_logger() { return qn::attr_at_use(kModule, "logger"); }

bool text_in(nb::handle v, std::initializer_list<const char *> allowed) {
    if (!PyUnicode_Check(v.ptr())) return false;
    for (const char *a : allowed)
        if (PyUnicode_CompareWithASCIIString(v.ptr(), a) == 0) return true;
    return false;
}

// Why `data` cannot be applied, or "" when it can. A record is checked whole
// before any listener sees it, so a bad one changes nothing.
std::string problem(nb::handle data) {
    if (!PyDict_Check(data.ptr())) return "a quick config record is a JSON object";
    nb::dict d = nb::borrow<nb::dict>(data);
    auto need = [&](const char *key, auto ok, const char *what) -> std::string {
        PyObject *v = PyDict_GetItemString(d.ptr(), key);
        if (!v) return std::string("missing \"") + key + "\"";
        if (!ok(nb::handle(v))) return std::string("\"") + key + "\" must be " + what;
        return "";
    };
    std::string p = need("error_handling_mode",
                         [](nb::handle v) { return text_in(v, {"BreakpointPresent", "Always"}); },
                         "\"BreakpointPresent\" or \"Always\"");
    if (p.empty())
        p = need("profiler", [](nb::handle v) { return text_in(v, {"Time", "Memory"}); },
                 "\"Time\" or \"Memory\"");
    if (p.empty())
        p = need("always_collect_memory", [](nb::handle v) { return PyBool_Check(v.ptr()) != 0; },
                 "true or false");
    return p;
}

} // namespace

struct QuickConfigManager {
    nb::list listeners;

    void add_listener(nb::handle listener) { listeners.append(listener); }

    void apply(nb::handle data) {
        std::string p = problem(data);
        if (!p.empty()) qn::raise(nb::handle(PyExc_ValueError), "invalid quick config: " + p);
        // A snapshot, so a listener added meanwhile waits for the next record.
        nb::list current = nb::steal<nb::list>(PyList_GetSlice(listeners.ptr(), 0, PY_SSIZE_T_MAX));
        for (nb::handle listener : current) listener(data);
    }

    void setup() {
        nb::object text = qn::attr_at_use("quillon.lib.environ", "env").attr("quick_config");
        int given = PyObject_IsTrue(text.ptr());
        if (given < 0) throw nb::python_error();
        if (!given) return;
        nb::object logger = module_logger();
        if (!logger.is_none()) {
            nb::dict fields;
            fields["value"] = text;
            logger.attr("info")("Received quick config from env", fields);
        }
        nb::object data;
        std::string p;
        try {
            data = qn::call_at_use("json", "loads", text);
            p = problem(data);
        } catch (nb::python_error &e) {
            if (!qn::is_exception(e)) throw;
            p = std::string("not valid JSON: ") + nb::str(e.value()).c_str();
        }
        if (!p.empty()) {
            // A broken record from the IDE must not stop the program; the
            // frame hooks keep their defaults.
            if (!logger.is_none()) {
                nb::dict fields;
                fields["problem"] = nb::str(p.c_str());
                logger.attr("warning")("Ignored invalid quick config from env", fields);
            }
            return;
        }
        apply(data);
    }
};

// The listeners are usually bound methods of services that reach back to
// the Core, which owns the manager: let the collector see through it.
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

} // namespace quillon::settings::quick_config

QUILLON_MODULE_INIT(tarvine, quick_config) {
    using namespace quillon::settings::quick_config;
    qn::mark_runtime(m);

    // QuickConfig is made on first read: importing typing_extensions at
    // start-up would replace parts of the program's own typing module.
    m.def("__getattr__", [](nb::str name) -> nb::object {
        if (!name.equal(nb::str("QuickConfig")))
            qn::raise(PyExc_AttributeError,
                      std::string("module 'quillon.tarvine.quick_config' has no attribute '") + name.c_str() + "'");
        nb::dict keys;
        nb::handle str_type(reinterpret_cast<PyObject *>(&PyUnicode_Type));
        keys["error_handling_mode"] = str_type;
        keys["profiler"] = str_type;
        keys["frame_scope"] = str_type;
        keys["cumulate_type"] = str_type;
        keys["always_collect_memory"] = nb::handle(reinterpret_cast<PyObject *>(&PyBool_Type));
        nb::object quick = qn::import("typing_extensions").attr("TypedDict")("QuickConfig", keys);
        nb::setattr(quick, "__module__", nb::str("quillon.tarvine.quick_config"));
        nb::setattr(qn::import("quillon.tarvine.quick_config"), "QuickConfig", quick);
        return quick;
    }, nb::arg("name"));

    nb::class_<QuickConfigManager>(m, "QuickConfigManager", nb::type_slots(manager_slots))
        .def(nb::init<>())
        .def_rw("listeners", &QuickConfigManager::listeners)
        .def("setup", &QuickConfigManager::setup, "Applies the start-up record of env.quick_config, if any.")
        .def("add_listener", &QuickConfigManager::add_listener, nb::arg("listener"))
        .def("apply", &QuickConfigManager::apply, nb::arg("data"),
             "Checks the record, then hands it to every listener in order.");

    m.attr("logger") = make_logger();
    qn::set_all(m, {"QuickConfig", "QuickConfigManager"});
}
