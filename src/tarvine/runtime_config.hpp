// quillon.tarvine.runtime_config: the runtime's internal settings.
//
// Ordinary runs always get the fixed defaults. The runtime's own test suites
// supply other values through one override layer (`override(...)` of the
// module), which get_config() applies on every call. C++ readers use the
// functions below; each one gives what reading the field of a fresh
// get_config() would give, but the hot ones cost a flag read while the
// module's get_config is the runtime's own (a replaced factory is honoured by
// calling it).
#pragma once

#include <nanobind/nanobind.h>

namespace quillon::tarvine::runtime_config {

namespace nb = nanobind;

// get_config() of the module, looked up now (so a replaced factory counts).
nb::object get_config();

// `get_config().<name>` for a top-level field, or `get_config().<group>.<name>`
// when `group` is "test_settings", "log_settings" or "completion".
nb::object value(const char *group, const char *name);

// Hot-path flags, each the truth of its field.
bool log_debug();    // log_settings.debug
bool log_verbose();  // log_settings.log_verbose
bool debug();        // debug
bool test_mode();    // test_type is set
bool sanitize();     // sanitize

// The truth of test_settings.<name>; a setting no group defines is off.
bool test_switch(const char *name);

// test_type (None in an ordinary run).
nb::object test_type();

// ---- for the module's face

// The settings classes: the record and its three groups.
struct Classes {
    nb::object config, test_settings, log_settings, completion;
};

// Sets up the settings state, owned by `module`: makes the shared groups
// (bound as class attributes of the record) with their defaults, and keeps
// `factory`, the module's own get_config, to tell a replaced one.
void install(nb::handle module, const Classes &classes);
void set_factory(nb::handle factory);

// The runtime's own settings factory.
nb::object make_config();

// One layer of test settings; restore() (once) puts back the layer below.
struct SettingsOverride {
    nb::dict previous[4];
    bool restored = false;
    void restore();
};

// Layers `values` (names to values, groups as dicts); checks them all first,
// so a bad one changes nothing.
SettingsOverride *override_settings(nb::handle values);

// Applies the OVERRIDES of a module quillon_test_settings already in
// sys.modules (how a child process of the test suites gets its settings).
void apply_preset();

} // namespace quillon::tarvine::runtime_config
