// A monotonic clock in nanoseconds for code that reads the time on every
// line a program runs (Linux x86-64 and elsewhere).
//
// Where the kernel itself keeps time by the processor's cycle counter (an
// invariant counter, in step on every core), the counter is read directly:
// a few nanoseconds where clock_gettime takes tens. Its rate is measured
// against CLOCK_MONOTONIC, first over a short span (until then the readings
// are CLOCK_MONOTONIC's own), then refined over the whole run, always
// continuing from the last reading so that the clock never steps. Anywhere
// else it is CLOCK_MONOTONIC. Readings are close to CLOCK_MONOTONIC's (and
// so to time.perf_counter_ns) but are meant for differences with each other.
#pragma once

#include <atomic>
#include <cstdint>

#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
#include <x86intrin.h>
#define QN_CYCLE_CLOCK 1
#endif

namespace qn::compat::cycle_clock {

long long monotonic_ns();

#ifdef QN_CYCLE_CLOCK
// The conversion from counter ticks, under a sequence count (odd while it
// is written): base_ns + (ticks - base_ticks) * mult / 2^32.
struct Conversion {
    std::atomic<uint32_t> seq{0};
    std::atomic<bool> ready{false};
    std::atomic<uint64_t> base_ticks{0}, mult{0};
    std::atomic<long long> base_ns{0};
};
extern Conversion g_conversion;
long long now_ns_slow();

[[gnu::always_inline]] inline long long now_ns() {
    Conversion &c = g_conversion;
    if (c.ready.load(std::memory_order_acquire)) {
        for (;;) {
            uint32_t s = c.seq.load(std::memory_order_acquire);
            uint64_t ticks = __rdtsc();
            uint64_t base = c.base_ticks.load(std::memory_order_relaxed);
            uint64_t mult = c.mult.load(std::memory_order_relaxed);
            long long ns = c.base_ns.load(std::memory_order_relaxed);
            std::atomic_thread_fence(std::memory_order_acquire);
            if ((s & 1) || c.seq.load(std::memory_order_relaxed) != s) continue;
            // A counter read just before the base was taken (on a core that
            // ran the read early) gives the base itself.
            uint64_t d = ticks > base ? ticks - base : 0;
            return ns + static_cast<long long>((static_cast<unsigned __int128>(d) * mult) >> 32);
        }
    }
    return now_ns_slow();
}
#else
inline long long now_ns() { return monotonic_ns(); }
#endif

// Measures the counter's rate again over the run so far (a few hundred
// nanoseconds; for a thread that wakes now and then). Nothing where the
// clock is CLOCK_MONOTONIC.
void refine();

// Whether readings come from the cycle counter (after the first span).
bool uses_cycle_counter();

} // namespace qn::compat::cycle_clock
