// quillon.tarvine.import_all: importing it loads the complete set of runtime
// modules in a fixed order. Nothing in the runtime imports it.
#include "qn/module.hpp"
#include "qn/pyattr.hpp"

#include <string>
#include <vector>

namespace {

namespace nb = nanobind;

// The runtime's private copies of standard modules live under this package.
constexpr const char *kPrivateStd = "quillon.tarvine.stdlib";

struct Step {
    std::string module;
    // Empty: bind every exported name. Otherwise the names to bind, each
    // optionally as "name=alias"; "=alias" alone binds the module itself.
    std::vector<std::string> names;
};

bool starts_with(const std::string &s, const char *prefix) { return s.rfind(prefix, 0) == 0; }

// A runtime module exists once its row is in the module map; rows still to
// come are skipped, everything else is imported and must succeed.
bool exists(const std::string &name) {
    // Private copies of standard modules are registered by their package.
    if (nb::borrow<nb::dict>(qn::import("sys").attr("modules")).contains(name.c_str())) return true;
    for (const char *root : {"quillon.tarvine", "quillon.fast"}) {
        std::string prefix = std::string(root) + ".";
        if (!starts_with(name, prefix.c_str())) continue;
        nb::object finder = nb::getattr(qn::import(root), "__submodule_finder__", nb::none());
        if (finder.is_none()) return true;
        return !finder.attr("find_spec")(name.c_str()).is_none();
    }
    return true;
}

void bind(nb::module_ &m, const std::string &name, nb::handle value) {
    nb::setattr(m, name.c_str(), value);
}

void run_step(nb::module_ &m, const Step &step) {
    if (!exists(step.module)) return;
    nb::module_ mod = qn::import(step.module.c_str());
    if (step.names.empty()) {
        qn::star_import(m, step.module.c_str());
        return;
    }
    for (const std::string &entry : step.names) {
        auto eq = entry.find('=');
        std::string name = entry.substr(0, eq);
        std::string alias = eq == std::string::npos ? name : entry.substr(eq + 1);
        if (name.empty()) {
            bind(m, alias, mod);
            continue;
        }
        // The stand-ins of subsystems still to come hold part of their names.
        nb::object value = nb::getattr(mod, name.c_str(), nb::handle());
        if (value.is_valid()) bind(m, alias, value);
    }
}

} // namespace

QUILLON_MODULE_INIT(tarvine, import_all) {
    qn::mark_runtime(m);
    const std::string t = "quillon.tarvine.";
    const std::string std_pkg = kPrivateStd;
    const std::vector<Step> steps = {
        {"quillon", {"=quillon"}},
        {"quillon.tarvine", {"=tarvine"}},
        {t + "ide", {"=ide"}},
        {t + "public", {"=public"}},
        {std_pkg, {"=" + std_pkg.substr(std_pkg.rfind('.') + 1)}},
        {t + "ide", {}},
        {t + "ide", {"UserError=IdeUserError"}},
        {t + "__version__", {"version"}},
        {t + "web_services.usage_api.consts", {}},
        {t + "web_services.usage_api.api", {}},
        {t + "telemetry", {}},
        {t + "builtin_hooks", {"InjectedNames"}},
        {t + "helpers", {}},
        {t + "config", {"BaseConfig"}},
        {t + "consts", {}},
        {t + "core", {"Core"}},
        {t + "errors", {"MessageError"}},
        {"quillon.fast.import_hooks", {"=import_hooks"}},
        {t + "log_manager", {"log_manager"}},
        {t + "utils", {"=utils"}},
        {t + "user_db", {"UserDb"}},
        {t + "debugger", {}},
        {t + "cli", {}},
        {t + "cli", {"ScriptTarget", "FileTarget", "ModuleTarget", "App", "Launcher", "RunTarget"}},
        {t + "quick_config", {}},
        {t + "line_profiling", {}},
        {"quillon.lib.environ", {"env"}},
        {t + "errors", {}},
        {"quillon.lib.integrations.object_kinds", {"Extensions"}},
        {"quillon.lib.integrations.extension_hooks", {"HOOK_NAMES"}},
        {"quillon.lib.integrations.frameworks", {}},
        {t + "flags", {}},
        {t + "instrumentation.frame_reloader", {}},
        {"quillon.lib.instrumentation.frame_reload_handlers", {}},
        {t + "dummy_value", {}},
        {t + "frames", {}},
        {t + "core_access", {}},
        {t + "instrumentation.exception_tracking", {}},
        {t + "log_manager", {"LogManager", "log_manager"}},
        {t + "reload_engine", {"Action", "Class", "Dictionary", "DictionaryItem", "Function", "List",
                               "Method", "Object", "Tuple", "Variable", "module_objects"}},
        {t + "reload_engine.object_kinds", {"ObjectKindRegistry"}},
        {t + "reload_engine.module_objects", {}},
        {t + "patcher", {"Patcher"}},
        {t + "sanitizing", {}},
        {t + "code_model", {"symbol_model"}},
        {t + "code_model.option_errors", {}},
        {t + "code_model.options", {}},
        {t + "code_model.symbol_model", {"ModuleCache", "Symbol"}},
        {t + "test_harness", {}},
        {t + "utils", {}},
        {t + "utils.code", {}},
        {t + "utils.console", {}},
        {t + "utils.frame", {}},
        {t + "utils.common", {}},
        {t + "file_watcher", {}},
        {"watchdog.events", {"=events"}},
        {"quillon.fast.code_model.source", {}},
        {"quillon.fast.instrumentation.injector", {}},
        {t + "web_services.usage_api.records", {}},
        {t + "web_services.usage_api.records", {"ReportKind=RecordKind"}},
        {std_pkg + ".urllib.error", {}},
    };
    for (const Step &step : steps) run_step(m, step);
}
