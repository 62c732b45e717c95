// The cyclic collector paused for a stretch of the runtime's own work that
// makes many long-lived objects and no garbage (a parse, a tree built or
// loaded): collections triggered meanwhile would only walk the young objects
// again and again. Restores the collector's earlier state, so a program that
// turned it off keeps it off. Never hold one around user code.
//
// What the stretch allocated does not count toward the program's next
// collection either: left counted, the young generation's count would be
// far past its threshold when the pause ends, and every such stretch (one
// or more per imported module) would start a collection of its own, and
// through them collections of the older generations, which walk every
// long-lived object. The objects still kept are collected as usual, by the
// next collection the program's own allocations start.
#pragma once

#include <Python.h>

#include "qn/compat/gc_count.h"

namespace qn {

class GcPause {
public:
    GcPause() : was_enabled_(PyGC_Disable()), young_(qn_compat_gc_young_count()) {}
    ~GcPause() {
        if (qn_compat_gc_young_count() > young_) qn_compat_set_gc_young_count(young_);
        if (was_enabled_) PyGC_Enable();
    }
    GcPause(const GcPause &) = delete;
    GcPause &operator=(const GcPause &) = delete;

private:
    int was_enabled_;
    int young_;
};

} // namespace qn
