// quillon.tarvine.fast_debug: breakpoint-driven tracing. Its trace switches
// are registered in the injected namespace; with no debugger attached fast
// debug stays inactive.
#pragma once

#include "tarvine/services.hpp"

namespace quillon::tarvine::fast_debug {

namespace nb = nanobind;

struct FastDebug {
    nb::object debugger, ide;
    bool active = false;

    // Only warns while fast debug is active, which it never is yet.
    void check_breakpoints() const {}
};

} // namespace quillon::tarvine::fast_debug

QUILLON_SERVICE_MEMBERS(quillon::tarvine::fast_debug::FastDebug) = {
    {"debugger", &fast_debug::FastDebug::debugger, Init::positional},
    {"ide", &fast_debug::FastDebug::ide, Init::positional},
};
