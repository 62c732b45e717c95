// Walks over every object the cyclic collector tracks, straight over its
// lists (compat/heap_walk.hpp): the one heap scan of the runtime. A scan that
// looks for references of a few kinds (functions of a namespace, dict
// values) tests only the objects that can hold them, which is what makes it
// cheaper than gc.get_referrers(), whose cost is every object's traverse.
#pragma once

#include <Python.h>

#include "qn/compat/heap_walk.hpp"

namespace qn::heap {

// Calls `visit(obj)` (borrowed) on each tracked object, in the collector's
// order. `visit` must not run Python code, allocate a Python object or
// change a reference count: the lists must stay as they are until the walk
// ends. It may fill C++ containers; a C++ exception it throws ends the walk.
template <class Visit>
void for_each_tracked(Visit &&visit) {
    qn::compat::walk_tracked(visit);
}

} // namespace qn::heap
