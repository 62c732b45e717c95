// The walk over the collector's lists (heap_walk.h), inline so that each
// object is looked at as the walk reaches it: the next node's address is a
// dependent load, and work on the current object overlaps with it.
#pragma once

#include <Python.h>

#include "qn/compat/heap_walk.h"

#include <cstdint>

namespace qn::compat {

// The collector's header before every tracked object (CPython 3.11): the
// next node first, then the previous one with flag bits.
struct GcNode {
    std::uintptr_t next;
    std::uintptr_t prev;
};

template <class Visit>
void walk_tracked(Visit &&visit) {
    void *heads[QN_COMPAT_HEAP_LISTS];
    qn_compat_heap_lists(heads);
    for (void *head : heads) {
        auto *end = static_cast<GcNode *>(head);
        for (auto *node = reinterpret_cast<GcNode *>(end->next); node != end;) {
            auto *next = reinterpret_cast<GcNode *>(node->next);
            __builtin_prefetch(next); // its miss overlaps with the visit of this one
            visit(reinterpret_cast<PyObject *>(node + 1));
            node = next;
        }
    }
}

// Whether instances of `type` keep their attributes the 3.11 way: inline
// values, or a dict held beside them (qn_compat_instance_holds reads both).
inline bool keeps_managed_dict(PyTypeObject *type) { return PyType_HasFeature(type, Py_TPFLAGS_MANAGED_DICT); }

} // namespace qn::compat
