// quillon.tarvine.utils.tb: small helpers over traceback chains.
#pragma once

#include <nanobind/nanobind.h>

namespace quillon::tarvine::utils::tb {

namespace nb = nanobind;

// The innermost entry of the chain `tb` whose frame ran in `path`, or None.
nb::object tb_for_file(nb::handle tb, nb::handle path);
// The line of `tb`, or -1 without one.
nb::object tb_lineno_of(nb::handle tb);

} // namespace quillon::tarvine::utils::tb
