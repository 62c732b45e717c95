// quillon.tarvine.utils.dataclass_support: the runtime's factory of the
// __setattr__/__delattr__ pair of frozen dataclasses.
#pragma once

#include <nanobind/nanobind.h>

namespace quillon::tarvine::utils::dataclass_support {

namespace nb = nanobind;

// Installs the factory as dataclasses._frozen_get_del_attr.
void patch_frozen_setattr();

} // namespace quillon::tarvine::utils::dataclass_support

// The older spelling, for callers not moved to quillon::tarvine yet.
namespace quillon {
namespace utils = tarvine::utils;
}
