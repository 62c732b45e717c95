// Source positions of a code object's instructions on CPython 3.11: reading
// them per code unit and making a code object with other ones.
#pragma once

#include <nanobind/nanobind.h>
#include <opcode.h>

#include <vector>

namespace qn::compat {

namespace nb = nanobind;

// Opcodes the instrumentation looks for in compiled code.
inline constexpr int kResume = RESUME, kSend = SEND, kYieldValue = YIELD_VALUE,
                     kJumpBackwardNoInterrupt = JUMP_BACKWARD_NO_INTERRUPT, kLoadConst = LOAD_CONST,
                     kReturnValue = RETURN_VALUE;

// The opcode of each code unit (as co_code gives them; inline caches read
// as CACHE).
std::vector<int> unit_opcodes(nb::handle code);

// The position of each code unit as co_positions() gives it: a tuple (line,
// end line, column, end column), each an int or None.
nb::list unit_positions(nb::handle code);

// A copy of `code` whose code units have `positions` (one per unit, in the
// form unit_positions gives; a None line means no position: a tracer sees
// no line there and co_lines() gives None).
nb::object with_unit_positions(nb::handle code, nb::handle positions);

} // namespace qn::compat
