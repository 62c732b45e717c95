// quillon.tarvine.utils.hashing: MD5 digests for naming cache entries and
// noticing changed text (not for security).
#pragma once

#include <nanobind/nanobind.h>

namespace quillon::tarvine::utils::hashing {

namespace nb = nanobind;

nb::object md5_hex(nb::handle content);

} // namespace quillon::tarvine::utils::hashing
