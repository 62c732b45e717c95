// quillon.tarvine.import_all: importing it loads the complete set of runtime
// modules in a fixed order (the import list at the end of src/modules.def).
// Nothing in the runtime imports it. Its import fails with the first import
// that fails; only steps marked pending (subsystems still to come) are
// skipped, and only while their module or names do not exist.
#include "qn/exceptions.hpp"
#include "qn/module.hpp"

#include <string>
#include <string_view>

namespace quillon::tarvine::import_all {

namespace nb = nanobind;

enum class StepKind { Step, Pending };

struct ImportStep {
    StepKind kind;
    const char *module;
    const char *names; // "" all; "a,b"; "a=x" binds a as x; "=x" binds the module as x
};

#define QUILLON_IMPORT_ALL(kind, module, names) {StepKind::QN_STEP_##kind, module, names},
#define QN_STEP_STEP Step
#define QN_STEP_PENDING Pending
constexpr ImportStep kSteps[] = {
#include "modules.def"
};
#undef QUILLON_IMPORT_ALL

namespace {

// `from module import name`: an attribute, else the submodule of that name.
nb::object from_import(nb::handle module, const std::string &module_name, const std::string &name) {
    PyObject *v = PyObject_GetAttrString(module.ptr(), name.c_str()); // new reference
    if (v) return nb::steal(v);
    if (!PyErr_ExceptionMatches(PyExc_AttributeError)) throw nb::python_error();
    PyErr_Clear();
    std::string sub = module_name + "." + name;
    try {
        return qn::import(sub.c_str());
    } catch (nb::python_error &e) {
        if (!e.matches(PyExc_ModuleNotFoundError)) throw;
    }
    qn::raise<qn::ImportError>("cannot import name '{}' from '{}'", name, module_name);
}

bool module_missing(nb::python_error &e, const char *module) {
    if (!e.matches(PyExc_ModuleNotFoundError)) return false;
    nb::object missing = nb::getattr(e.value(), "name", nb::none());
    if (missing.is_none()) return false;
    std::string m = nb::borrow<nb::str>(nb::str(missing)).c_str();
    std::string_view want(module);
    // The module itself, or one of its parent packages, does not exist.
    return want == m || (want.size() > m.size() && want.compare(0, m.size(), m) == 0 && want[m.size()] == '.');
}

void run_step(nb::module_ &into, const ImportStep &step) {
    nb::object mod;
    try {
        mod = qn::import(step.module);
    } catch (nb::python_error &e) {
        if (step.kind == StepKind::Pending && module_missing(e, step.module)) return;
        throw;
    }
    std::string_view names(step.names);
    if (names.empty()) {
        qn::star_import(into, step.module);
        return;
    }
    size_t start = 0;
    while (start <= names.size()) {
        size_t comma = names.find(',', start);
        if (comma == std::string_view::npos) comma = names.size();
        std::string entry(names.substr(start, comma - start));
        start = comma + 1;
        size_t eq = entry.find('=');
        std::string name = entry.substr(0, eq);
        std::string alias = eq == std::string::npos ? name : entry.substr(eq + 1);
        if (name.empty()) {
            nb::setattr(into, alias.c_str(), mod);
            continue;
        }
        try {
            nb::setattr(into, alias.c_str(), from_import(mod, step.module, name));
        } catch (nb::python_error &e) {
            if (step.kind == StepKind::Pending && e.matches(PyExc_ImportError)) continue;
            throw;
        }
    }
}

} // namespace

} // namespace quillon::tarvine::import_all

QUILLON_MODULE_INIT(tarvine, import_all) {
    using namespace quillon::tarvine::import_all;
    qn::mark_runtime(m);
    for (const ImportStep &step : kSteps) run_step(m, step);
    nb::list pending;
    for (const ImportStep &step : kSteps)
        if (step.kind == StepKind::Pending) pending.append(nb::make_tuple(step.module, step.names));
    m.attr("_pending_steps") = pending;
}
