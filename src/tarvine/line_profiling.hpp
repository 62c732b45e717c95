// quillon.tarvine.line_profiling: per-thread, per-line time and memory of the
// user's code in the files open in the IDE, sent as LineProfile events.
//
// The debugger's trace events reach LineProfilerManager::on_line on the
// traced thread; that path only reads the clock, looks up a few C++ maps and
// appends to the thread's buffer. The "thread-profiler" thread (or a thread
// whose buffer overflowed) takes the buffers, credits the lines of each
// sampled frame and sends what changed, under the manager's mutex.
//
// Frames, code objects and threads are known by address, and CPython reuses
// an address at once, so a frame gets a new uuid at its call event and drops
// it at its return, a code object's claim lapses with its deadline, and an
// entry whose thread object changed is retired. Tables shrink as frames,
// threads and claims go.
#pragma once

#include "qn/compat/cycle_clock.hpp"
#include "qn/compat/frame_access.hpp"
#include "qn/record.hpp"

#include <nanobind/nanobind.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

namespace quillon::tarvine::line_profiling {

namespace nb = nanobind;
namespace rec = qn::record;

// Lines at or past this offset are the injected reload header of
// instrumented functions.
inline constexpr int kHandlerLineOffset = 10000;
inline constexpr std::size_t kMaxPendingSamples = 20000;
// Records of returned frames kept per thread for the next calls: at least
// this many, and as many as ended in the last flush (a function called in a
// loop ends thousands of frames a tick) up to the cap, shed by an eighth a
// flush after that, so that a call takes no allocation while the rate holds.
inline constexpr std::size_t kFreeRecords = 1024;
inline constexpr std::size_t kMaxFreeRecords = 1 << 15;
// The deepest run of sampled calls the thread's stack of records follows.
inline constexpr std::size_t kMaxRecordStack = 4096;

// The claim window, fixed when the module loads.
long long window_ns();

// The clock the manager reads when its clock is time.perf_counter_ns: in
// nanoseconds, meant for differences.
long long native_now();

// A map from a 64-bit key (an address, a uuid) to a small value, probed
// linearly in one array: the tables a call or a return of a profiled frame
// updates, without a node allocated per entry. Growing or erasing moves
// values, so no pointer into it is kept.
template <class V>
class FlatMap {
  public:
    std::size_t size() const { return count_; }
    bool empty() const { return count_ == 0; }
    V *find(uint64_t key) {
        if (!count_) return nullptr;
        for (std::size_t i = home(key);; i = (i + 1) & mask_) {
            Slot &s = slots_[i];
            if (!s.used) return nullptr;
            if (s.key == key) return &s.value;
        }
    }
    bool contains(uint64_t key) const { return const_cast<FlatMap *>(this)->find(key) != nullptr; }
    // Adds or replaces.
    V &put(uint64_t key, V value) {
        if ((count_ + 1) * 2 > slots_.size()) rehash(slots_.empty() ? 16 : slots_.size() * 2);
        std::size_t i = home(key);
        for (; slots_[i].used; i = (i + 1) & mask_)
            if (slots_[i].key == key) return slots_[i].value = std::move(value);
        slots_[i].used = true;
        slots_[i].key = key;
        slots_[i].value = std::move(value);
        ++count_;
        return slots_[i].value;
    }
    bool erase(uint64_t key) {
        if (!count_) return false;
        std::size_t i = home(key);
        for (;; i = (i + 1) & mask_) {
            if (!slots_[i].used) return false;
            if (slots_[i].key == key) break;
        }
        // Backward shift: the entries after it that probed past it move up.
        for (std::size_t j = i;;) {
            j = (j + 1) & mask_;
            if (!slots_[j].used) break;
            std::size_t k = home(slots_[j].key);
            bool stays = i <= j ? (i < k && k <= j) : (i < k || k <= j);
            if (stays) continue;
            slots_[i].key = slots_[j].key;
            slots_[i].value = std::move(slots_[j].value);
            i = j;
        }
        slots_[i].used = false;
        slots_[i].value = V{};
        --count_;
        return true;
    }
    void clear() {
        slots_.clear();
        mask_ = 0;
        count_ = 0;
    }
    template <class F>
    void for_each(F &&f) const {
        for (const Slot &s : slots_)
            if (s.used) f(s.key, s.value);
    }

  private:
    struct Slot {
        uint64_t key = 0;
        bool used = false;
        V value{};
    };
    std::vector<Slot> slots_;
    std::size_t mask_ = 0, count_ = 0;
    std::size_t home(uint64_t key) const {
        return static_cast<std::size_t>((key * 0x9E3779B97F4A7C15ULL) >> 32) & mask_;
    }
    void rehash(std::size_t n) {
        std::vector<Slot> old = std::move(slots_);
        slots_.assign(n, Slot{});
        mask_ = n - 1;
        count_ = 0;
        for (Slot &s : old)
            if (s.used) put(s.key, std::move(s.value));
    }
};

inline uint64_t address_key(const void *p) { return reinterpret_cast<uintptr_t>(p); }

// Per-line sums of one statistic, in first-credit order (the JSON key
// order the IDE sees).
struct LineStatsData {
    std::vector<std::pair<int, long long>> data;
    std::unordered_map<int, std::size_t> index;
    // The places of recently credited lines (a loop credits a few lines in
    // turn): line & 3 -> (line, place), -1 for none.
    std::pair<int, std::size_t> recent[4] = {{-1, 0}, {-1, 0}, {-1, 0}, {-1, 0}};
    std::optional<long long> last_value;
    int last_f_lineno = -1;

    // Credits the previous sample's line with the change since it.
    void accumulate(int line, long long val, int first_line);
    // The place of `line` in data, or -1; small tables are searched, larger
    // ones indexed.
    long find(int line) const {
        if (data.size() <= kLinearLines) {
            for (std::size_t i = 0; i < data.size(); ++i)
                if (data[i].first == line) return static_cast<long>(i);
            return -1;
        }
        auto it = index.find(line);
        return it == index.end() ? -1 : static_cast<long>(it->second);
    }
    void add(int line, long long v) {
        long at = find(line);
        if (at < 0) append(line, v);
        else data[static_cast<std::size_t>(at)].second += v;
    }
    void append(int line, long long v) {
        data.emplace_back(line, v);
        if (data.size() == kLinearLines + 1) {
            for (std::size_t i = 0; i < data.size(); ++i) index.emplace(data[i].first, i);
        } else if (data.size() > kLinearLines + 1) {
            index.emplace(line, data.size() - 1);
        }
    }
    static constexpr std::size_t kLinearLines = 8;
    void clear_stats() {
        data.clear();
        index.clear();
        for (auto &r : recent) r.first = -1;
    }
    // Forgets the last sample: the next one only seeds.
    void reseed() {
        last_value.reset();
        last_f_lineno = -1;
    }
    nb::dict data_dict() const;
    // Adds `other`'s sums line by line (its first-credit order after ours).
    void add_all(const LineStatsData &other);
};

struct LineStatsKernel : rec::Kernel {
    LineStatsData stats;
};

struct MeterKernel : rec::Kernel {
    nb::object clock;
    bool native_clock = false; // clock is time.perf_counter_ns: read CLOCK_MONOTONIC directly
    long long suspended_ns = 0;
    std::optional<long long> suspended_at;
    long long now() const;
    void on_suspend() { suspended_at = now(); }
    void on_resume() {
        if (suspended_at) suspended_ns += now() - *suspended_at;
        suspended_at.reset();
    }
    QN_KERNEL_MEMBERS(rec::Kernel, clock)
};

// The stats of the sampled frames of one thread, keyed by frame uuid (a
// uuid names one frame, and so one file).
struct StatsEntry {
    nb::object file;
    uint64_t uuid = 0;
    LineStatsData time, memory;
    int visit(visitproc v, void *a) { return file.is_valid() ? v(file.ptr(), a) : 0; }
};
struct StatsTable {
    std::vector<StatsEntry> entries;
    std::unordered_map<uint64_t, std::size_t> index;
    std::size_t last = static_cast<std::size_t>(-1); // the entry `at` gave last
    StatsEntry &at(nb::handle file, uint64_t uuid);
    StatsEntry *find(uint64_t uuid) {
        auto it = index.find(uuid);
        return it == index.end() ? nullptr : &entries[it->second];
    }
    // Frames that have returned go out together, one event per file under
    // the first one's uuid: new ones are summed into that file's entry at
    // once, rather than each into an entry of its own.
    std::unordered_map<PyObject *, uint64_t> ended_into;
    StatsEntry &ended_of(nb::handle file, uint64_t uuid) {
        auto it = ended_into.find(file.ptr());
        if (it != ended_into.end())
            if (StatsEntry *e = find(it->second)) return *e;
        ended_into[file.ptr()] = uuid;
        return at(file, uuid);
    }
    void clear() {
        entries.clear();
        index.clear();
        ended_into.clear();
        last = static_cast<std::size_t>(-1);
    }
    // Drops the entries `keep` refuses, keeping the order of the rest.
    template <class Keep>
    void retain(Keep &&keep) {
        std::vector<StatsEntry> kept;
        kept.reserve(entries.size());
        for (auto &e : entries)
            if (keep(e)) kept.push_back(std::move(e));
        entries = std::move(kept);
        index.clear();
        ended_into.clear();
        last = static_cast<std::size_t>(-1);
        for (std::size_t i = 0; i < entries.size(); ++i) index[entries[i].uuid] = i;
    }
    int visit(visitproc v, void *a) {
        for (auto &e : entries)
            if (int r = e.visit(v, a)) return r;
        return 0;
    }
    nb::dict as_dict() const;
};

struct FileProfilerKernel : rec::Kernel {
    nb::object thread, ide, frames, run, profiler_manager, logger;
    StatsTable stats, partial_stats;
    QN_KERNEL_MEMBERS(rec::Kernel, thread, ide, frames, run, profiler_manager, logger, stats, partial_stats)
};

// What a sampled frame has taken since the last flush: its samples
// credited line by line (the time and memory statistics of one frame always
// credit the same lines), in a flat array indexed by the line's offset from
// the code's first line, and the lines in first-credit order. The flush adds
// them to the frame's entry of the file profiler's table.
struct FrameRecord {
    const void *frame = nullptr;
    struct ThreadEntry *owner = nullptr;
    uint64_t uuid = 0;
    nb::object file; // the code's file name
    int first_line = 0;
    bool ended = false;  // its return was seen: gone at the next flush
    bool listed = false; // in the flush's list of frames to merge
    // The code's claim as the frame's last sample found it, valid while the
    // manager's generation is `claim_generation` (no claim erased since).
    struct CodeClaim *claim = nullptr;
    uint64_t claim_generation = 0;
    // The manager's files generation when its last sample found its code open.
    uint64_t files_generation = 0;
    // The state of the frame's statistics: the previous sample.
    bool seeded = false;
    int last_line = -1;
    long long last_time = 0, last_memory = 0;
    struct Slot {
        long long time = 0, memory = 0;
        bool credited = false;
    };
    std::vector<Slot> slots;
    std::vector<int> order;
    std::vector<std::pair<int, Slot>> far; // lines too far from the first one for the array

    // Takes the samples of this frame in a row from `s` on, as
    // LineStatsData::accumulate takes them (lines of the reload header
    // skipped); returns the first sample of another frame, or `end`.
    const struct PendingSample *take_run(const PendingSample *s, const PendingSample *end);
    void credit_slow(int line, long long dt, long long dm);
    // Adds what was credited to `time` and `memory`, and forgets it.
    void merge_into(LineStatsData &time, LineStatsData &memory);
    static constexpr long kMaxSlots = 1 << 14;
};

// One sample taken on a traced thread, of a frame whose record outlives
// the sample (records go only at a flush, once every buffer is taken).
struct PendingSample {
    FrameRecord *frame;
    int line;
    bool reseed; // samples of this frame were dropped just before
    long long time_value, memory_value;
};

// A thread's samples in taking order: a plain array, so that the hot
// path's append is a store.
struct SampleBuffer {
    std::unique_ptr<PendingSample[]> data;
    std::size_t n = 0, cap = 0;
    bool empty() const { return n == 0; }
    std::size_t size() const { return n; }
    std::size_t capacity() const { return cap; }
    PendingSample *begin() { return data.get(); }
    PendingSample *end() { return data.get() + n; }
    const PendingSample *begin() const { return data.get(); }
    const PendingSample *end() const { return data.get() + n; }
    void clear() { n = 0; }
    void push_back(const PendingSample &s) {
        if (n == cap) grow();
        data[n++] = s;
    }
    void grow();
    void swap(SampleBuffer &o) noexcept {
        std::swap(data, o.data);
        std::swap(n, o.n);
        std::swap(cap, o.cap);
    }
};

// What the manager keeps per profiled thread: its file profiler and meter,
// its sampled frames and the samples not flushed yet.
struct ThreadEntry {
    unsigned long ident = 0;
    nb::object thread, profiler, meter;
    FileProfilerKernel *fp = nullptr;
    MeterKernel *mk = nullptr;
    SampleBuffer pending;
    SampleBuffer spare; // the last flushed buffer, empty, kept for its capacity
    std::vector<std::unique_ptr<FrameRecord>> records; // first sample first
    std::vector<std::unique_ptr<FrameRecord>> free_records; // ended, emptied, for the next calls
    // The records of the sampled calls in progress, outermost first: at a
    // return, the caller's record without a look-up. Only a cache: ended
    // records leave it when the flush sweeps them.
    std::vector<FrameRecord *> stack;
    std::unordered_set<const void *> dropped; // frames whose samples a claim refused
    // The last frame and code this thread sampled, to skip the map look-ups
    // while a loop runs; valid while the manager's generation is unchanged.
    const void *last_frame = nullptr;
    FrameRecord *last_record = nullptr;
    const void *last_code = nullptr;
    struct CodeClaim *last_claim = nullptr;
    uint64_t generation = 0, frame_generation = 0;
    // The frame whose lines take the short path: sampled last, under this
    // thread's claim on its code, while the manager's epoch is unchanged.
    const void *fast_frame = nullptr;
    uint64_t fast_epoch = 0;
    ~ThreadEntry() { release_pending(); }
    void release_pending();
    // Drops the records of ended frames; none may be in a buffer.
    void sweep_records();
    int visit(visitproc v, void *a) {
        for (nb::object *o : {&thread, &profiler, &meter})
            if (o->is_valid())
                if (int r = v(o->ptr(), a)) return r;
        return 0;
    }
};

// Holds the code object: a freed code's address would otherwise pass its
// claim on to the next code made there.
struct CodeClaim {
    CodeClaim(unsigned long i, long long d, nb::object c) : ident(i), deadline(d), code(std::move(c)) {}
    unsigned long ident;
    long long deadline;
    nb::object code;
};

struct ManagerKernel : rec::Kernel {
    nb::object core;
    void *typed_core = nullptr; // core when it is exactly the runtime's Core
    // Bumped whenever an entry, a claim or a frame uuid is erased: the
    // per-thread caches check it.
    uint64_t generation = 1;
    uint64_t frame_generation = 1; // bumped when a frame's uuid is dropped
    uint64_t epoch = 1;            // bumped with either
    uint64_t files_generation = 1; // bumped when the set of open files is another
    void bump_generation() {
        ++generation;
        ++epoch;
    }
    void bump_frame_generation() {
        ++frame_generation;
        ++epoch;
    }
    // The last answers of the hot path: the thread entry, and whether the
    // last code's file is in the last set of open files (the client
    // replaces the set, never changes it; the set is held, so its address
    // is not reused).
    ThreadEntry *last_entry = nullptr;
    uint64_t last_entry_generation = 0;
    nb::object files_seen;
    // Answers for the last few code objects (held: an address is not
    // reused while they are here), valid for files_seen.
    struct OpenSeen {
        nb::object code;
        bool open = false;
        // The code's claim, valid while the generation is `claim_generation`.
        CodeClaim *claim = nullptr;
        uint64_t claim_generation = 0;
    };
    OpenSeen open_seen[4];
    unsigned open_next = 0, open_last = 0;
    bool profiling_enabled = false;
    nb::object clock;
    bool native_clock = true;
    bool always_collect_memory = false;
    std::string profiler_kind;
    bool collect_memory = false;
    bool running = true, loop_finished = false, skip_main_thread = false;
    long long frame_uuid_counter = 0;
    nb::object mutex, profiler_thread, wake, get_traced_memory;
    bool tracing_ours = false; // tracemalloc was started by this manager
    // The record that holds this kernel (borrowed). Dropping a thread's
    // profiler can drop the last reference to the manager: the operations
    // that drop entries hold the record while they run.
    PyObject *self_obj = nullptr;
    nb::object hold() const { return self_obj ? nb::borrow(self_obj) : nb::object(); }

    std::unordered_map<unsigned long, std::unique_ptr<ThreadEntry>> threads;
    std::vector<std::unique_ptr<ThreadEntry>> retired; // ended or replaced: one last send, then gone
    std::unordered_map<const void *, CodeClaim> code_owners;
    // A sampled frame's uuid, and its record on its thread (none while only
    // its uuid was asked for).
    struct FrameId {
        uint64_t uuid = 0;
        FrameRecord *record = nullptr;
    };
    FlatMap<FrameId> frame_uuids; // by the frame's address
    // The uuids of frame_uuids, made again from it when asked after a change
    // (the sends ask; calls and returns only mark it stale).
    FlatMap<bool> live_uuids_;
    bool live_stale = false;
    bool uuid_is_live(uint64_t uuid) {
        if (live_stale) {
            live_uuids_.clear();
            frame_uuids.for_each([&](uint64_t, const FrameId &id) { live_uuids_.put(id.uuid, true); });
            live_stale = false;
        }
        return live_uuids_.contains(uuid);
    }

    ManagerKernel();
    ~ManagerKernel() override;

    int traverse(visitproc v, void *a) override;
    void clear() override;

    long long now() { return native_clock ? qn::compat::cycle_clock::now_ns() : now_called(); }
    long long now_called();
    uint64_t next_frame_uuid(const void *frame);
    // The frame is gone (returned, or a new frame at its address).
    void forget_frame(const void *frame);
    // The record of `frame` on `entry`, made with its uuid when missing.
    FrameRecord *record_for(ThreadEntry *entry, const void *frame, PyCodeObject *code, bool fresh);
    // Whether the code's file is open in the IDE, for the hot path.
    bool code_is_open(PyCodeObject *code);
    // Before an entry goes: its frames' uuids go with it.
    void drop_entry(ThreadEntry &entry);
    // The hot path: one sample of `frame` on the calling (traced) thread.
    // One sample: a line of the frame this thread sampled last, under its
    // own claim, taken here; anything else in on_line_slow.
    void on_line(nb::handle self, nb::handle thread, PyFrameObject *frame, bool is_return, bool is_call);
    // The short path of on_line: true when it took the sample.
    bool on_line_fast(nb::handle thread, PyFrameObject *frame);
    void on_line_slow(nb::handle self, nb::handle thread, PyFrameObject *frame, bool is_return, bool is_call);
    // After `frame` returned: its caller, a frame this thread samples under
    // its own claim, takes the short path at its next line.
    void resume_caller(ThreadEntry *entry, PyFrameObject *frame, FrameRecord *ended);
    PyObject *active_files_now() const; // the runtime's client's set, borrowed, or nullptr
    long long traced_memory();
    // The buffer passed its bound: flushed and sent on this thread.
    void flush_full(nb::handle self);
    ThreadEntry *entry_for(nb::handle self, nb::handle thread, unsigned long ident);
    void flush_samples();
    void sample_partials();
    void send_all();
    void tick(nb::handle self);
    void flush_now(nb::handle self);
    void apply_memory_tracing();
    template <class Step>
    void meter_step(nb::handle thread, Step step);
    void on_suspend(nb::handle thread);
    void on_resume(nb::handle thread);
    void on_quick_config(nb::handle config);
    void launch(nb::handle self);
    void run_loop(nb::handle self);
    // At the end of the process: flush and send what was taken.
    void final_flush();
};

// FileProfiler operations.
void file_profiler_on_line(FileProfilerKernel &fp, nb::handle file, uint64_t uuid, int line, long long time_value,
                           long long memory_value, int first_line, bool reseed = false);
void file_profiler_record_sample(FileProfilerKernel &fp, uint64_t uuid, long long time_value, long long memory_value,
                                 PyFrameObject *frame);
// Sends what changed; false when the thread has ended (its last data sent).
bool file_profiler_collect_and_send(FileProfilerKernel &fp, bool thread_alive_check = true);

// The classes, set by the face.
struct Classes {
    nb::object file_profiler, meter, line_stats, manager;
};
Classes &classes();
Classes &install_classes(nb::handle module);

// The tick interval and the claim window, fixed when the module loads.
void set_timing(double interval);
double interval();
long long window_ns();

// A trace function (PyEval_SetTrace) that feeds the calling thread's call,
// line and return events to a manager, as the debugger's hooks do: its
// object is a tuple (manager, thread, capsule of the manager's kernel), the
// capsule made with forget_fed_capsule as its destructor.
int feed_trace(PyObject *obj, PyFrameObject *frame, int what, PyObject *arg);
void forget_fed_capsule(PyObject *capsule);

// The manager of a LineProfilerManager object, or nullptr.
ManagerKernel *manager_of(nb::handle obj);

} // namespace quillon::tarvine::line_profiling
