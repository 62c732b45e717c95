// The dataclasses module's own records for classes it did not make: its
// Field objects (marked as ordinary fields) and its parameters record, so
// that fields(), asdict(), replace() and a user's @dataclass subclass see a
// record class as one of theirs. Imports dataclasses on first use.
#pragma once

#include <nanobind/nanobind.h>

namespace qn::compat {

namespace nb = nanobind;

struct DataclassField {
    nb::handle name;
    nb::handle type;            // annotation (None when absent)
    nb::handle default_value;   // invalid: none
    nb::handle default_factory; // invalid: none
    bool init, repr, compare;
    nb::handle hash;            // None: follows compare
};

// A dataclasses.Field as the decorator would have made it for the field.
nb::object dataclass_field(const DataclassField &f);

// dataclasses._DataclassParams(init, repr, eq, order, unsafe_hash, frozen).
nb::object dataclass_params(bool init, bool repr, bool eq, bool order, bool unsafe_hash, bool frozen);

} // namespace qn::compat
