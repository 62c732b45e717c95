// The cyclic collector paused for a stretch of the runtime's own work that
// makes many long-lived objects and no garbage (a parse, a tree built or
// loaded): collections triggered meanwhile would only walk the young objects
// again and again. Restores the collector's earlier state, so a program that
// turned it off keeps it off. Never hold one around user code.
#pragma once

#include <Python.h>

namespace qn {

class GcPause {
public:
    GcPause() : was_enabled_(PyGC_Disable()) {}
    ~GcPause() {
        if (was_enabled_) PyGC_Enable();
    }
    GcPause(const GcPause &) = delete;
    GcPause &operator=(const GcPause &) = delete;

private:
    int was_enabled_;
};

} // namespace qn
