// quillon.tarvine.utils.patch: the registry of the runtime's replacements of
// other code's functions and attributes.
#pragma once

#include <nanobind/nanobind.h>

namespace quillon::tarvine::utils::patch {

namespace nb = nanobind;

struct PatchRegistry {
    nb::object patched; // a Python set, the registry itself

    PatchRegistry();
    bool is_patched(nb::handle function) const;
    void patch(nb::handle subject, nb::handle attr_name, nb::handle function);
    void with_globals(nb::handle target, nb::handle source, nb::handle extra_globals);
};

// The module's `patch_registry`, the module made first when it is not yet.
PatchRegistry &shared_registry();
void set_shared_registry(PatchRegistry *registry); // by the module's init; the module owns it

} // namespace quillon::tarvine::utils::patch
