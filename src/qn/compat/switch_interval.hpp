// The interpreter's switch interval, lowered while the runtime's own threads
// have work under way (CPython 3.11).
#pragma once

namespace qn::compat {

// A thread that wants the GIL waits a whole switch interval (5 ms by
// default) before the holder is asked to let go. A save crosses several of
// the runtime's threads, and each crossing would wait that long behind a
// busy main thread. While at least one hold is taken, the interval is a
// fraction of a millisecond; the last release puts back the program's own
// value, unless the program set another meanwhile. Both may be called with
// or without the GIL: a thread the system has just woken takes a hold before
// it asks for the GIL, so that its own wait is already short.
void hold_urgent_switching();
void release_urgent_switching();

// One hold for a scope.
struct UrgentSwitching {
    UrgentSwitching() { hold_urgent_switching(); }
    ~UrgentSwitching() { release_urgent_switching(); }
    UrgentSwitching(const UrgentSwitching &) = delete;
    UrgentSwitching &operator=(const UrgentSwitching &) = delete;
};

// A hold that one piece of work takes when it starts to wait for a runtime
// thread and gives back when that thread finds nothing more to do.
// Used by one thread at a time (or under the GIL).
struct UrgentSwitchingLease {
    bool held = false;
    void take() {
        if (held) return;
        hold_urgent_switching();
        held = true;
    }
    void give_back() {
        if (!held) return;
        held = false;
        release_urgent_switching();
    }
};

} // namespace qn::compat
