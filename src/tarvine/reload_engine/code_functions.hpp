// quillon.tarvine.reload_engine.code_functions: for one loaded module, its
// live functions by code object and by first line, held only weakly, so
// that a replaced function or code object can die while the map lives.
#pragma once

#include "tarvine/services.hpp"

#include <cstddef>
#include <unordered_map>
#include <vector>

namespace quillon::tarvine::reload_engine::code_functions {

namespace nb = nanobind;

struct CodeFunctionMap {
    nb::object module; // the engine module that owns the map (and holds it)

    // Fills both indexes from the module's code, while that code lives.
    void rescan();
    void add_function(nb::handle code, nb::handle function);
    // Records `function` under its current code and that code's first line.
    void register_function(nb::handle function);
    // The live function that runs `code` with `globals_dict` as its globals.
    nb::object get_function(nb::handle code, nb::handle globals_dict);
    // Registers the module's live functions of `code` and of the code nested
    // in it, found by one walk of the heap.
    void scan_code(nb::handle code);
    nb::object code_for_line(int line, nb::handle outer_code) const;
    nb::object function_at_line(int line);

    // Fresh dicts: id(code) -> weakref(function), first line -> weakref(function).
    nb::dict by_code() const;
    nb::dict by_line() const;

private:
    // Weak references to a code object and to the function that ran it.
    struct CodeEntry {
        nb::object code, function;
    };
    std::unordered_map<PyObject *, CodeEntry> codes_;        // keyed by the code's address
    // The code each registered function was registered with (addresses,
    // checked against codes_ before use): registering it again with other
    // code drops the entry it no longer answers for (a patch and its
    // rollback leave nothing behind).
    std::unordered_map<PyObject *, PyObject *> registered_code_;
    std::unordered_map<int, std::vector<nb::object>> lines_; // weak functions, oldest first
    size_t line_entries_ = 0;
    size_t sweep_at_ = 0;

    void sweep();
    void sweep_when_grown();
    // scan_code's walk; `again`: a function known under its code is
    // registered again (the latest of its line), else left where it is.
    void scan(nb::handle code, bool again);
    bool known(PyObject *function) const;
};

} // namespace quillon::tarvine::reload_engine::code_functions

QUILLON_SERVICE_MEMBERS(quillon::tarvine::reload_engine::code_functions::CodeFunctionMap) = {
    {"module", &reload_engine::code_functions::CodeFunctionMap::module, Init::positional},
};
