// The few links the file watcher takes from the Core's old header, kept
// until it includes the headers they forward to (seams.hpp, log_manager,
// console, utils/common). Nothing new should include this.
#pragma once

#include "tarvine/log_manager.hpp"
#include "tarvine/utils/common.hpp"
#include "tarvine/utils/console.hpp"

#include "seams.hpp"

#include "qn/values.hpp"

namespace quillon::core::links {

namespace nb = nanobind;

inline constexpr const char *kConsts = "quillon.tarvine.consts";

inline nb::object env() { return seams::env(); }
inline nb::object sanitize_path(nb::handle path) { return seams::sanitizer().attr("path")(path); }
inline void print_text(nb::handle text) { quillon::utils::console::print_text(text); }
inline nb::object module_logger(nb::handle module) {
    return quillon::tarvine::log_manager::create(nb::str(nb::getattr(module, "__name__")).c_str());
}
[[noreturn]] inline void exit_process(int code) { quillon::utils::common::exit_process(nb::int_(code)); }
using qn::truthy;

} // namespace quillon::core::links
