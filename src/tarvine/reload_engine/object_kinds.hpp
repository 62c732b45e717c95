// quillon.tarvine.reload_engine.object_kinds: the engine's object kinds and,
// for each container kind, the kinds its children may be, most preferred
// first.
#pragma once

#include "tarvine/services.hpp"

#include <string>
#include <unordered_map>
#include <vector>

namespace quillon::tarvine::reload_engine::object_kinds {

namespace nb = nanobind;

struct ObjectKindRegistry {
    nb::object kinds = nb::steal(PySet_New(nullptr)); // every known kind: a set callers may add to
    nb::object kinds_by_parent;                       // defaultdict(list): container kind -> child kinds

    // Back to the engine package's own kinds, indexed.
    void refresh();
    // Adds the kinds found in `target_module`; the index is left as it was.
    void scan_module(nb::handle target_module);
    // Adds `new_kinds` as they are, then indexes.
    void add_kinds(nb::handle new_kinds);
    void rebuild_index();

    QN_SERVICE_TYPED_MEMBERS(discovered_)

private:
    // Kinds in the order they were found; ties of priority keep this order,
    // so a container's list is the same on every run.
    std::vector<nb::object> discovered_;
    void discover(nb::handle kind);
};

} // namespace quillon::tarvine::reload_engine::object_kinds

QUILLON_SERVICE_MEMBERS(quillon::tarvine::reload_engine::object_kinds::ObjectKindRegistry) = {
    {"kinds", &reload_engine::object_kinds::ObjectKindRegistry::kinds},
    {"kinds_by_parent", &reload_engine::object_kinds::ObjectKindRegistry::kinds_by_parent},
};
