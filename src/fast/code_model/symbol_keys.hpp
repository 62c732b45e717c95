// quillon.fast.code_model.symbol_keys: the keys that name a symbol inside its
// parent and the traces (key paths from the module root) that identify it.
//
// Both are values: they hash and compare by content, so they key the
// children of every container and every trace lookup. The hash of a key is
// cached (its `hashable` may be a deep tuple, whose hash CPython does not
// keep), and so is the hash of a trace.
#pragma once

#include <nanobind/nanobind.h>

namespace quillon::fast::code_model::symbol_keys {

namespace nb = nanobind;

// Imports `ast` and keeps the classes the text forms test against.
void init();

struct SymbolKey {
    nb::object data;     // a name, or a syntax node
    nb::object hashable; // what the key hashes and compares by
    Py_hash_t cached_hash = 0;
    bool hashed = false;

    static SymbolKey make(nb::handle data);
    // Sets `hashable` from `data`: the node's position-free key, or the value.
    void post_init();
    Py_hash_t hash();
    bool equals(SymbolKey &other);
    // The text of a key value, formatted by `function` (str or repr when null).
    static nb::str node_text(nb::handle obj, nb::handle function);
};

struct SymbolTrace {
    nb::object keys; // as given to the initialiser
    nb::object data; // a tuple of the keys
    Py_hash_t cached_hash = 0;
    bool hashed = false;

    static SymbolTrace make(nb::handle keys);
    static SymbolTrace from_key_value(nb::handle name);
    static SymbolTrace from_dotted(nb::handle full_name);
    void set_data(nb::handle value);
    Py_hash_t hash();
    bool equals(SymbolTrace &other);
    nb::str text(bool as_repr) const;
    nb::object add(nb::handle other) const;
    // add() of one key: the same keys list and data tuple, made at once.
    // Fails over to add() when `data` is no tuple.
    SymbolTrace with_key(nb::handle key) const;
    SymbolTrace slice(nb::handle index) const;
};

} // namespace quillon::fast::code_model::symbol_keys
