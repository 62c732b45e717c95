// quillon.tarvine.config: BaseConfig, the base of a project's `Config` in
// quillon_config.py. A real Python class, since user code subclasses it; its
// fields are class-level values that a subclass reassigns, and its hooks do
// nothing unless a subclass overrides them.
#pragma once

#include <nanobind/nanobind.h>

namespace quillon::tarvine::config {

namespace nb = nanobind;

// The hooks as the Core calls them on the project's configuration object
// (any object: the runtime does not require a BaseConfig). A class that
// keeps BaseConfig's hook costs no call into Python; an override is called.
void on_start(nb::handle config, nb::handle argv);
void before_reload(nb::handle config, nb::handle path);
void after_reload(nb::handle config, nb::handle path, nb::handle actions);

// Whether the configuration's class replaces BaseConfig's after_reload: the
// one that does nothing needs no public forms of the actions made for it.
bool overrides_after_reload(nb::handle config);

// BaseConfig's own hooks: they do nothing.
void base_on_start(nb::handle self, nb::handle argv);
void base_before_reload(nb::handle self, nb::handle path);
void base_after_reload(nb::handle self, nb::handle path, nb::handle actions);

} // namespace quillon::tarvine::config
