#include "qn/compat/cycle_clock.hpp"

#include <time.h>

#include <cstdio>
#include <cstring>
#include <mutex>

#ifdef QN_CYCLE_CLOCK
#include <cpuid.h>
#endif

namespace qn::compat::cycle_clock {

long long monotonic_ns() {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<long long>(ts.tv_sec) * 1000000000LL + ts.tv_nsec;
}

#ifdef QN_CYCLE_CLOCK

Conversion g_conversion;

namespace {

// The first rate is measured over this span of CLOCK_MONOTONIC.
constexpr long long kFirstSpanNs = 20000000;
// A pair of readings whose counter reads lie further apart than this was
// interrupted: taken again.
constexpr uint64_t kPairTicks = 4000;

// The counter runs at one rate in every power state and the kernel keeps
// its own time by it (it has checked that the cores agree).
bool counter_usable() {
    unsigned a, b, c, d;
    if (!__get_cpuid(0x80000000u, &a, &b, &c, &d) || a < 0x80000007u) return false;
    __get_cpuid(0x80000007u, &a, &b, &c, &d);
    if (!(d & (1u << 8))) return false;
    std::FILE *f = std::fopen("/sys/devices/system/clocksource/clocksource0/current_clocksource", "r");
    if (!f) return false;
    char source[32] = {0};
    bool tsc = std::fgets(source, sizeof source, f) && std::strncmp(source, "tsc", 3) == 0 &&
               (source[3] == '\n' || source[3] == '\0');
    std::fclose(f);
    return tsc;
}

// A counter read and a CLOCK_MONOTONIC read taken together.
bool read_pair(uint64_t &ticks, long long &ns) {
    for (int i = 0; i < 16; ++i) {
        uint64_t before = __rdtsc();
        long long mono = monotonic_ns();
        uint64_t after = __rdtsc();
        if (after >= before && after - before < kPairTicks) {
            ticks = before + (after - before) / 2;
            ns = mono;
            return true;
        }
    }
    return false;
}

// Writes are rare and serialised; readers never wait on this.
std::mutex g_write;
enum class Stage { unknown, unusable, measuring, ready };
Stage g_stage = Stage::unknown;  // under g_write
uint64_t g_start_ticks = 0;      // the first pair, for the rate over the run
long long g_start_ns = 0;

void publish(uint64_t base_ticks, long long base_ns, uint64_t mult) {
    Conversion &c = g_conversion;
    uint32_t s = c.seq.load(std::memory_order_relaxed);
    c.seq.store(s + 1, std::memory_order_relaxed);
    std::atomic_thread_fence(std::memory_order_release);
    c.base_ticks.store(base_ticks, std::memory_order_relaxed);
    c.base_ns.store(base_ns, std::memory_order_relaxed);
    c.mult.store(mult, std::memory_order_relaxed);
    c.seq.store(s + 2, std::memory_order_release);
    c.ready.store(true, std::memory_order_release);
}

// The rate from the first pair to (ticks, ns), as ns per tick times 2^32.
bool rate_to(uint64_t ticks, long long ns, uint64_t &mult) {
    if (ticks <= g_start_ticks || ns <= g_start_ns) return false;
    unsigned __int128 scaled = static_cast<unsigned __int128>(ns - g_start_ns) << 32;
    mult = static_cast<uint64_t>(scaled / (ticks - g_start_ticks));
    return mult != 0;
}

} // namespace

long long now_ns_slow() {
    long long mono = monotonic_ns();
    std::unique_lock<std::mutex> lock(g_write, std::try_to_lock);
    if (!lock.owns_lock()) return mono;
    if (g_stage == Stage::unknown) g_stage = counter_usable() ? Stage::measuring : Stage::unusable;
    if (g_stage != Stage::measuring) return mono;
    uint64_t ticks;
    long long ns;
    if (!read_pair(ticks, ns)) return mono;
    if (!g_start_ticks) {
        g_start_ticks = ticks;
        g_start_ns = ns;
        return ns;
    }
    uint64_t mult;
    if (ns - g_start_ns < kFirstSpanNs || !rate_to(ticks, ns, mult)) return ns;
    // From here on the counter: it starts from this CLOCK_MONOTONIC reading.
    publish(ticks, ns, mult);
    g_stage = Stage::ready;
    return ns;
}

void refine() {
    std::lock_guard<std::mutex> lock(g_write);
    if (g_stage != Stage::ready) return;
    uint64_t ticks;
    long long ns;
    uint64_t mult;
    if (!read_pair(ticks, ns) || !rate_to(ticks, ns, mult)) return;
    // The new rate goes on from where the clock is now.
    Conversion &c = g_conversion;
    uint64_t base = c.base_ticks.load(std::memory_order_relaxed);
    uint64_t d = ticks > base ? ticks - base : 0;
    long long here = c.base_ns.load(std::memory_order_relaxed) +
                     static_cast<long long>((static_cast<unsigned __int128>(d) * c.mult.load(std::memory_order_relaxed)) >> 32);
    publish(ticks, here, mult);
}

bool uses_cycle_counter() { return g_conversion.ready.load(std::memory_order_acquire); }

#else

void refine() {}
bool uses_cycle_counter() { return false; }

#endif

} // namespace qn::compat::cycle_clock
