// The table of quillon.tarvine's symbol-model operations that quillon.fast's
// analysis calls once per symbol, published by
// quillon.tarvine.code_model.symbol_model in the capsule `_symbol_api`. The
// two extensions share no C++ link, so they meet in this struct of C
// function pointers; nothing but PyObject pointers and ints crosses it.
//
// A reader takes the table once, checks `version` against kSymbolApiVersion
// and refuses a table it does not know with an ImportError (a half-built
// install would otherwise call past the end of the struct).
#pragma once

#include <Python.h>

namespace quillon::seams {

inline constexpr const char *kSymbolApiCapsule = "quillon.tarvine.code_model.symbol_model._symbol_api";
inline constexpr unsigned kSymbolApiVersion = 1;

struct SymbolApi {
    unsigned version;

    // kind.node_info_type(node, lines=lines): the node record a symbol of
    // `kind` is made with; a new reference, or nullptr with the error set.
    PyObject *(*make_node_info)(PyObject *kind, PyObject *node, PyObject *lines);
    // The record's comment options (a set): a new reference, or nullptr
    // with the error set.
    PyObject *(*node_info_options)(PyObject *info);
    // kind(*args, **kwargs) in vectorcall form (the record and the parent,
    // then the kind's fields): a new reference, or nullptr with the error set.
    PyObject *(*make_symbol)(PyObject *kind, PyObject *const *args, size_t nargsf, PyObject *kwnames);
    // container.add_child(symbol) while the container's class keeps the
    // model's add_child: 1 once added, 0 when the class overrides it (the
    // caller calls the attribute), -1 with the error set.
    int (*add_child)(PyObject *container, PyObject *symbol);
};

} // namespace quillon::seams
