// quillon.tarvine.import_all: importing it loads the complete set of runtime
// modules in a fixed order. Nothing in the runtime imports it.
#include "qn/module.hpp"

namespace {

struct Step {
    const char *module;
    // nullptr: bind every exported name; otherwise the names to bind, each
    // optionally as "name=alias".
    std::initializer_list<const char *> names;
    bool bind_module = false; // bind the module object itself under its last name
};

void run_step(nanobind::module_ &m, const Step &step) {
    namespace nb = nanobind;
    nb::module_ mod = qn::import(step.module);
    if (step.bind_module) {
        std::string dotted = step.module;
        nb::setattr(m, dotted.substr(dotted.rfind('.') + 1).c_str(), mod);
        return;
    }
    if (step.names.size() == 0) {
        qn::star_import(m, step.module);
        return;
    }
    for (const char *entry : step.names) {
        std::string spec = entry;
        auto eq = spec.find('=');
        std::string name = spec.substr(0, eq);
        std::string alias = eq == std::string::npos ? name : spec.substr(eq + 1);
        nb::setattr(m, alias.c_str(), nb::getattr(mod, name.c_str()));
    }
}

} // namespace

QUILLON_MODULE_INIT(tarvine, import_all) {
    qn::mark_runtime(m);
    // In the order of the module set; rows are added as modules land.
    const Step steps[] = {
        {"quillon", {}, true},
        {"quillon.tarvine", {}, true},
        {"quillon.tarvine.__version__", {"version"}},
        {"quillon.tarvine.cli", {}},
        {"quillon.lib.environ", {"env"}},
        {"quillon.lib.integrations.object_kinds", {"Extensions"}},
        {"quillon.tarvine.flags", {}},
        {"quillon.tarvine.utils", {}},
        {"quillon.tarvine.utils.console", {}},
        {"quillon.tarvine.utils.common", {}},
    };
    for (const Step &step : steps) run_step(m, step);
}
