// quillon.tarvine.utils.code: code objects (rebuilding, nested walks, the
// live functions running one) and compile/exec under the runtime's guards.
#pragma once

#include <nanobind/nanobind.h>
#include <vector>

namespace quillon::tarvine::utils::code {

namespace nb = nanobind;

// Every live function whose globals are `global_ns` (identity), in the
// collector's order: one walk of the heap, the scan every lookup of a
// namespace's functions by code goes through.
std::vector<nb::object> functions_with_globals(nb::handle global_ns);
// The functions defined in `global_ns` that run `code` (identity).
nb::object functions_using(nb::handle code, nb::handle global_ns);
// One heap scan for a whole namespace: {code object: set of functions}.
nb::dict functions_by_code(nb::handle global_ns);

// compile() with stderr redirected and no future flags of the caller.
nb::object compile_source(nb::handle source, nb::handle filename, nb::handle mode);
// exec() untraced, with stderr redirected.
void exec_code(nb::handle code_or_source, nb::handle global_ns, nb::handle local_ns);

// code.replace(**replacements), each key checked against CODE_ARGS.
nb::object replace_code_fields(nb::handle base_code, nb::handle replacements);
// The nested code object named by the dotted `full_name` below `code`.
nb::object find_code(nb::handle code, nb::handle full_name);
// CodeFields: every field of CODE_ARGS, plus co_lnotab as declared.
nb::object make_code_fields();
// Keeps the module's CODE_ARGS list; set by the face.
void set_code_args(nb::handle args);

// Post-order walk of nested code objects, with an explicit stack.
struct CodeWalk {
    struct Level {
        nb::object code;
        Py_ssize_t next = 0;
    };
    std::vector<Level> stack;
    nb::object next();
};

// (a, b) pairs of a line table.
struct PairWalk {
    nb::object table;
    Py_ssize_t i = 0;
    nb::object next();
};

} // namespace quillon::tarvine::utils::code
