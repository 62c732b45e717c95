#include "tarvine/runtime_config.hpp"

#include "qn/module.hpp"
#include "qn/record.hpp"

QUILLON_MODULE_INIT(tarvine, runtime_config) {
    namespace rec = qn::record;
    using namespace quillon::tarvine::runtime_config;
    qn::mark_runtime(m);

    // Plain settings objects: no constructor arguments, no methods; fields
    // are written by get_config() alone.
    auto plain = [](const char *name) {
        return rec::ClassDef{.name = name, .init = false, .repr = false, .eq = false,
                             .hash = rec::Hash::Inherit, .dataclass = false};
    };
    auto made = rec::build(m, {plain("RuntimeConfig"), plain("TestSettings"), plain("LogSettings"),
                               plain("CompletionSettings")});
    install(m, {made.at("RuntimeConfig"), made.at("TestSettings"), made.at("LogSettings"),
                made.at("CompletionSettings")});

    m.def("get_config", []() { return make_config(); },
          "A new settings object: the defaults, with the test override layer applied.");
    set_factory(m.attr("get_config"));

    nb::class_<SettingsOverride>(m, "SettingsOverride")
        .def("restore", &SettingsOverride::restore,
             "Puts back the override layer as it was before this override.")
        .def("__enter__", [](nb::handle self) { return nb::borrow(self); })
        .def("__exit__", [](SettingsOverride &self, nb::handle, nb::handle, nb::handle) {
            self.restore();
            return false;
        }, nb::arg("exc_type").none(), nb::arg("exc").none(), nb::arg("tb").none());

    m.def("override", [](nb::kwargs values) { return override_settings(values); },
          nb::rv_policy::take_ownership,
          "Test-only: layers settings over the defaults for every later get_config().\n"
          "Top-level fields by name; groups as dicts, e.g. log_settings={'debug': True}.\n"
          "Returns a token whose restore() (or the end of a with block) undoes it.");

    qn::set_all(m, {"get_config"});

    // A test process that cannot call override() before the runtime is
    // imported registers its values as the module quillon_test_settings
    // (never imported from disk: only a module already in sys.modules counts).
    apply_preset();
}
