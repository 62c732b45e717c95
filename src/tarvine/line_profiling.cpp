/*
 * Turns trace events of a Python program into time and memory figures per source line and sends
 * them to the IDE as LineProfile events. The trace function runs on the traced thread and puts a
 * sample in that thread's buffer, by a short path while one frame keeps running. A tick thread
 * swaps the buffers out, credits the samples to frame records, merges these into the thread's
 * stats and sends them under the manager's mutex. Generation counters tell when remembered
 * pointers have gone stale. Samples point at frame records, so a record may go only after the
 * buffers naming it are flushed.
 */
#include "tarvine/line_profiling.hpp"

#include "module_names.hpp"
#include "seams.hpp"
#include "tarvine/core.hpp"
#include "tarvine/ide/main_module.hpp"
#include "tarvine/log_manager.hpp"
#include "tarvine/utils/debugger.hpp"
#include "tarvine/utils/frame.hpp"
#include "tarvine/utils/thread.hpp"

#include "qn/compat/cycle_clock.hpp"
#include "qn/compat/frame_access.hpp"
#include "qn/exceptions.hpp"
#include "qn/gil.hpp"
#include "qn/module.hpp"
#include "qn/names.hpp"
#include "qn/ownership.hpp"
#include "qn/scope.hpp"
#include "qn/threads.hpp"

#include <pythread.h>

#include <algorithm>

namespace quillon::tarvine::line_profiling {

namespace {

namespace log_manager = quillon::tarvine::log_manager;

const log_manager::ModuleLogger &logger() { return log_manager::module_logger(modules::tarvine_line_profiling); }

// The managers alive in the process, for the flush at its end.
std::vector<ManagerKernel *> &live_managers() {
    // Filled by the ManagerKernel constructor and thinned by its destructor, so a pointer here is
    // that of a living kernel.
    static std::vector<ManagerKernel *> managers;
    return managers;
}

// The native clock: read on every sampled line.
inline long long monotonic_ns() { return qn::compat::cycle_clock::now_ns(); }

long long call_clock(nb::handle clock) {
    // The clock may be any Python callable. A result of -1 is both a possible reading and the
    // error mark, so PyErr_Occurred decides between them.
    PyObject *r = PyObject_CallNoArgs(clock.ptr()); // new reference
    if (!r) throw nb::python_error();
    long long v = PyLong_AsLongLong(r);
    Py_DECREF(r);
    if (v == -1 && PyErr_Occurred()) throw nb::python_error();
    return v;
}

// The set of files open in the IDE, read anew each time (the IDE replaces
// it); borrowed from the runtime's own client, else read by name; nullptr
// (no error) when the client has none.
inline PyObject *active_files_fast(void *typed_core) {
    // The cast trusts the caller: typed_core is followed only while the manager's core reference
    // is still held.
    auto *core = static_cast<quillon::tarvine::core::Core *>(typed_core);
    ide::main_module::IdeClient *ide = core->ide.typed;
    if (!ide) return nullptr;
    return ide->active_files.is_valid() ? ide->active_files.ptr() : nullptr; // borrowed
}

nb::object active_files(nb::handle core) {
    // An error on either lookup means there are no files to profile, so it is cleared and an
    // invalid object comes back.
    PyObject *ide = PyObject_GetAttr(core.ptr(), qn::name<"ide">().ptr()); // new reference
    if (!ide) {
        PyErr_Clear();
        return {};
    }
    PyObject *files = PyObject_GetAttr(ide, qn::name<"active_files">().ptr()); // new reference
    Py_DECREF(ide);
    if (!files) {
        PyErr_Clear();
        return {};
    }
    return nb::steal(files);
}

bool is_open(nb::handle files, PyObject *file) {
    if (!files.is_valid()) return false;
    // Sets and frozensets take the direct lookup, other containers the general one. A failing test
    // counts as not open, because a trace event must not raise over it.
    int r = PyAnySet_Check(files.ptr()) ? PySet_Contains(files.ptr(), file) : PySequence_Contains(files.ptr(), file);
    if (r < 0) {
        PyErr_Clear();
        return false;
    }
    return r == 1;
}

nb::object current_frames() {
    // The result maps each thread's ident to its innermost frame at this moment. A thread that has
    // ended is no longer in it, which collect_and_send_with relies on.
    PyObject *fn = PySys_GetObject("_current_frames"); // borrowed
    if (!fn) qn::raise<qn::RuntimeError>("sys._current_frames is missing");
    PyObject *r = PyObject_CallNoArgs(fn); // new reference
    if (!r) throw nb::python_error();
    return nb::steal(r);
}

nb::object frame_of_ident(nb::handle frames, unsigned long ident) {
    nb::object key = nb::steal(PyLong_FromUnsignedLong(ident));
    // A missing ident is no error and gives an invalid object; only a real lookup failure throws.
    PyObject *f = PyDict_GetItemWithError(frames.ptr(), key.ptr()); // borrowed
    if (!f) {
        if (PyErr_Occurred()) throw nb::python_error();
        return {};
    }
    return nb::borrow(f);
}

// The frame's "__vd_mode__" local is "Stale": its code was replaced.
bool is_stale(PyFrameObject *frame) {
    nb::object code = nb::borrow(reinterpret_cast<PyObject *>(qn::compat::frame_code_borrowed(frame)));
    // The variable names are asked first, so that the frame's locals are built only for code that
    // has such a local at all. Every failure on the way counts as not stale.
    nb::object varnames = nb::steal(PyObject_GetAttr(code.ptr(), qn::name<"co_varnames">().ptr()));
    if (!varnames.is_valid()) {
        PyErr_Clear();
        return false;
    }
    nb::str mode_name("__vd_mode__");
    int has = PySequence_Contains(varnames.ptr(), mode_name.ptr());
    if (has <= 0) {
        PyErr_Clear();
        return false;
    }
    nb::object locals = qn::compat::frame_locals(nb::handle(reinterpret_cast<PyObject *>(frame)));
    if (!locals.is_valid()) {
        PyErr_Clear();
        return false;
    }
    PyObject *mode = PyMapping_Check(locals.ptr()) ? PyObject_GetItem(locals.ptr(), mode_name.ptr()) : nullptr;
    if (!mode) {
        PyErr_Clear();
        return false;
    }
    // Takes over the new reference from PyObject_GetItem, so that the value lives through the
    // comparison and is released on leaving.
    nb::object held = nb::steal(mode);
    int stale = PyObject_RichCompareBool(mode, nb::str("Stale").ptr(), Py_EQ);
    if (stale < 0) PyErr_Clear();
    return stale == 1;
}

bool partials_on() {
    // Read from the environment object on each call, so a changed setting counts from the next
    // tick or flush.
    nb::object profiling = nb::getattr(seams::env(), "profiling");
    int on = PyObject_IsTrue(nb::getattr(profiling, "partials").ptr());
    if (on < 0) throw nb::python_error();
    return on == 1;
}

nb::object line_profile_class() { return seams::ide_event_class("LineProfile"); }

void send_results(FileProfilerKernel &fp, StatsTable &table, nb::handle current_frame, bool partial) {
    // With no manager there is no way to tell live frames from ended ones, so every entry then
    // goes out on its own and without a pointer.
    ManagerKernel *manager = manager_of(fp.profiler_manager);
    int pointer_line = -1;
    uint64_t current_uuid = 0;
    bool have_current = false;
    if (current_frame.is_valid() && !current_frame.is_none()) {
        PyFrameObject *f = qn::compat::as_frame(current_frame);
        int line = qn::compat::frame_lineno(f);
        // A frame still on its first line has not entered its body, so it gets no pointer. The
        // uuid is found by the frame's address, which holds only while the frame is in
        // frame_uuids.
        if (line != qn::compat::code_firstlineno(qn::compat::frame_code_borrowed(f)) && manager) {
            if (auto *id = manager->frame_uuids.find(address_key(f))) {
                have_current = true;
                current_uuid = id->uuid;
                pointer_line = line;
            }
        }
    }
    nb::object cls = line_profile_class();
    // Sends one entry as one event. The dicts are built anew from the stats, so clearing the entry
    // afterwards does not empty what was sent.
    auto send = [&](nb::handle file, uint64_t uuid, const LineStatsData &time, const LineStatsData &memory,
                    nb::object pointer) {
        nb::object event = cls(nb::arg("path") = file, nb::arg("frame_uuid") = nb::int_(uuid),
                               nb::arg("thread") = fp.thread, nb::arg("memory_values") = memory.data_dict(),
                               nb::arg("time_values") = time.data_dict(), nb::arg("pointer") = pointer,
                               nb::arg("partial") = nb::bool_(partial));
        ide::main_module::send_event(fp.ide, event);
    };
    // Frames that have returned go out together, one event per file under
    // the first one's uuid: a function called in a loop would otherwise
    // send one event per call.
    struct Ended {
        nb::object file;
        uint64_t uuid;
        LineStatsData time, memory;
    };
    std::vector<Ended> ended;
    if (!partial && manager) {
        for (StatsEntry &e : table.entries) {
            // Live frames are left for the second loop, which can give them a pointer. Entries
            // with no time have nothing to report.
            if (e.time.data.empty() || manager->uuid_is_live(e.uuid)) continue;
            Ended *into = nullptr;
            for (Ended &x : ended) {
                // Identity is tried before equality, since frames of one code share the same file
                // name object.
                int same = x.file.is(e.file) ? 1 : PyObject_RichCompareBool(x.file.ptr(), e.file.ptr(), Py_EQ);
                if (same < 0) throw nb::python_error();
                if (same) {
                    into = &x;
                    break;
                }
            }
            if (!into) {
                ended.push_back({e.file, e.uuid, {}, {}});
                // The pointer into the vector is used only in this round; the next push_back may
                // move the elements.
                into = &ended.back();
            }
            into->time.add_all(e.time);
            into->memory.add_all(e.memory);
            e.time.clear_stats();
            e.memory.clear_stats();
        }
    }
    for (Ended &x : ended) send(x.file, x.uuid, x.time, x.memory, nb::none());
    // Nothing changes the table while we send: it is fed under the mutex we hold.
    for (std::size_t i = 0; i < table.entries.size(); ++i) {
        StatsEntry &e = table.entries[i];
        if (e.time.data.empty()) continue;
        nb::object pointer = nb::none();
        if (have_current && current_uuid == e.uuid && (partial || e.time.find(pointer_line) < 0))
            pointer = nb::int_(pointer_line);
        send(e.file, e.uuid, e.time, e.memory, pointer);
        // Taken by index again, so that the clearing does not rest on a reference held while the
        // send ran Python code.
        StatsEntry &again = table.entries[i];
        again.time.clear_stats();
        again.memory.clear_stats();
    }
}

// The error of a failed tick or flush, logged; the loop and the traced
// thread go on.
void log_failure(const char *what, nb::python_error &e) {
    // exc_info makes the logger look up the exception being handled, so the one taken from e is
    // made current for the length of the call.
    nb::object exc = qn::take_exception(e);
    qn::HandlingScope scope(exc);
    logger().error(what, {.exc_info = true});
}

// Seconds the tick thread pauses between rounds.
double g_interval = 0.25;
// How long a thread's claim on a code lasts after its latest sample, in nanoseconds. At twice the
// interval, a claim outlives the gap between two ticks.
long long g_window_ns = 500000000LL;

} // namespace

void set_timing(double interval) {
    g_interval = interval;
    // For an interval of 0.25 this gives 0.25 * 2 * 1e9 = 500000000, the starting value above. The
    // two must change together, because sample_partials renews claims only once per tick.
    g_window_ns = static_cast<long long>(interval * 2 * 1000000000.0);
}
double interval() { return g_interval; }
long long window_ns() { return g_window_ns; }
long long native_now() { return monotonic_ns(); }

// ---- LineStats

void LineStatsData::accumulate(int line, long long val, int first_line) {
    if (!last_value) {
        last_value = val;
        return;
    }
    if (last_f_lineno != -1 && last_f_lineno != 1 && last_f_lineno != first_line) {
        auto &slot = recent[last_f_lineno & 3];
        if (slot.first == last_f_lineno) {
            data[slot.second].second += val - *last_value;
        } else {
            long at = find(last_f_lineno);
            std::size_t place;
            if (at < 0) {
                // The size before the append is the index the new row will get.
                place = data.size();
                append(last_f_lineno, val - *last_value);
            } else {
                place = static_cast<std::size_t>(at);
                data[place].second += val - *last_value;
            }
            slot = {last_f_lineno, place};
        }
    }
    last_value = val;
    last_f_lineno = line;
}

// Sums the other's figures line by line; lines not seen before are added in the other's order.
void LineStatsData::add_all(const LineStatsData &other) {
    for (auto &[line, v] : other.data) {
        long at = find(line);
        if (at < 0) append(line, v);
        else data[static_cast<std::size_t>(at)].second += v;
    }
}

nb::dict LineStatsData::data_dict() const {
    nb::dict d;
    for (auto &[line, v] : data) d[nb::int_(line)] = nb::int_(v);
    return d;
}

// The native clock avoids a Python call per sample. A clock given from Python is called each time
// and may throw.
long long MeterKernel::now() const { return native_clock ? monotonic_ns() : call_clock(clock); }

// ---- StatsTable

StatsEntry &StatsTable::at(nb::handle file, uint64_t uuid) {
    // Samples tend to come in runs from one frame, so the last place is tried before the map. The
    // bound is checked as well, because the table can shrink between calls.
    if (last < entries.size() && entries[last].uuid == uuid) return entries[last];
    auto it = index.find(uuid);
    if (it != index.end()) {
        last = it->second;
        return entries[it->second];
    }
    // Entries are keyed by uuid alone; the file is stored only when the entry is made. The
    // push_back may move all entries, so a reference returned earlier must not be kept across a
    // call for a new uuid.
    last = entries.size();
    index.emplace(uuid, entries.size());
    entries.push_back(StatsEntry{nb::borrow(file), uuid, {}, {}});
    return entries.back();
}

nb::dict StatsTable::as_dict() const {
    nb::dict d;
    // The keys are pairs of file and uuid, the values pairs of time and memory dicts, all of them
    // copies.
    for (auto &e : entries) d[nb::make_tuple(e.file, e.uuid)] = nb::make_tuple(e.time.data_dict(), e.memory.data_dict());
    return d;
}

// ---- FileProfiler

void file_profiler_on_line(FileProfilerKernel &fp, nb::handle file, uint64_t uuid, int line, long long time_value,
                           long long memory_value, int first_line, bool reseed) {
    StatsEntry &e = fp.stats.at(file, uuid);
    // The reseed has to come before accumulate, so that this sample opens a new span and does not
    // close one that covers a gap.
    if (reseed) {
        e.time.reseed();
        e.memory.reseed();
    }
    e.time.accumulate(line, time_value, first_line);
    e.memory.accumulate(line, memory_value, first_line);
}

void file_profiler_record_sample(FileProfilerKernel &fp, uint64_t uuid, long long time_value, long long memory_value,
                                 PyFrameObject *frame) {
    PyCodeObject *code = qn::compat::frame_code_borrowed(frame);
    int line = qn::compat::frame_lineno(frame);
    // Feeds partial_stats only, from the tick thread: the line is where the frame stands right
    // now, and the span since the previous tick goes to the line it stood on then.
    StatsEntry &e = fp.partial_stats.at(nb::handle(qn::compat::code_filename(code)), uuid);
    e.time.accumulate(line, time_value, qn::compat::code_firstlineno(code));
    e.memory.accumulate(line, memory_value, qn::compat::code_firstlineno(code));
}

namespace {

// The innermost frame of the thread that runs an open file and is not stale.
nb::object current_user_frame(FileProfilerKernel &fp, nb::handle frame) {
    ManagerKernel *manager = manager_of(fp.profiler_manager);
    nb::object files = manager ? active_files(manager->core) : nb::object();
    // The walk goes from the innermost frame outwards, so the first match is the one nearest to
    // the running code. The open test comes before the stale test, which may have to build the
    // frame's locals.
    for (nb::handle f : utils::frame::iter_frames(frame)) {
        PyFrameObject *pf = qn::compat::as_frame(f);
        PyObject *file = qn::compat::code_filename(qn::compat::frame_code_borrowed(pf));
        if (is_open(files, file) && !is_stale(pf)) return nb::borrow(f);
    }
    return nb::none();
}

// Returns false when the thread has ended, which tells send_all to take its entry off the tables.
bool collect_and_send_with(FileProfilerKernel &fp, nb::handle frames, bool alive) {
    unsigned long ident = 0;
    {
        nb::object id = nb::getattr(fp.thread, "ident", nb::none());
        if (!id.is_none()) ident = PyLong_AsUnsignedLong(id.ptr());
        // An ident that cannot be converted must not leave an error set for the calls below; the
        // thread then has no frame and counts as ended.
        if (PyErr_Occurred()) PyErr_Clear();
    }
    // For a retired entry alive is false and the ident is not looked up, because a newer thread
    // may already run under it and its frame would be taken for this one's.
    nb::object frame = alive && ident ? frame_of_ident(frames, ident) : nb::object();
    if (!frame.is_valid()) {
        // The thread has ended: what it took still goes out, once.
        fp.partial_stats.clear();
        send_results(fp, fp.stats, nb::none(), false);
        return false;
    }
    nb::object current = current_user_frame(fp, frame);
    if (partials_on()) {
        // A thread held by the debugger is not running its line, so what was sampled for it in
        // this round is thrown away instead of being sent.
        if (utils::debugger::is_suspended(fp.thread)) fp.partial_stats.clear();
        else send_results(fp, fp.partial_stats, current, true);
    }
    send_results(fp, fp.stats, current, false);
    return true;
}

} // namespace

// The bool argument is ignored, and the thread is passed as alive, so only the frames table
// decides whether it has ended.
bool file_profiler_collect_and_send(FileProfilerKernel &fp, bool) {
    return collect_and_send_with(fp, current_frames(), true);
}

// ---- ThreadEntry

void ThreadEntry::release_pending() { pending.clear(); }

void ThreadEntry::sweep_records() {
    // The raw pointers are dropped first, since the records they name may be destroyed or reused
    // below. With fast_frame empty, the next line goes through on_line_slow, which sets them
    // again.
    last_frame = nullptr;
    last_record = nullptr;
    fast_frame = nullptr;
    // The stack holds raw pointers too, so ended records must leave it before their owners in
    // records are moved or freed.
    stack.erase(std::remove_if(stack.begin(), stack.end(), [](FrameRecord *r) { return r->ended; }), stack.end());
    std::size_t ended = 0;
    for (auto &r : records) ended += r->ended;
    // As many kept as this round ended, for the next round's calls; a few
    // idle rounds (the program busy elsewhere) shed only some of them.
    std::size_t keep = std::min(std::max({kFreeRecords, ended, free_records.size() - free_records.size() / 8}),
                                kMaxFreeRecords);
    // With 800 free records and 40 ended in this round, keep is the larger of kFreeRecords, 40 and
    // 800 - 800 / 8 = 700, capped at kMaxFreeRecords. The surplus is freed here, before new ones
    // are put in.
    if (free_records.size() > keep) free_records.resize(keep);
    std::size_t kept = 0;
    // Live records are packed to the front in their old order. Until the first ended one is met,
    // each is moved onto itself, which unique_ptr's assignment allows because it releases before
    // it resets.
    for (auto &r : records) {
        if (!r->ended) {
            records[kept++] = std::move(r);
            continue;
        }
        // Emptied by its last merge: only its state is reset.
        if (free_records.size() < keep && r->order.empty()) {
            // A record that still lists credited lines is not reused, since its slots would carry
            // old figures into another frame. The slots keep their length, which spares the next
            // frame from growing them.
            r->ended = r->listed = r->seeded = false;
            r->last_line = -1;
            r->claim = nullptr;
            r->file = nb::object();
            free_records.push_back(std::move(r));
        }
    }
    // Cuts off the emptied pointers and destroys the ended records that were not kept for reuse.
    records.resize(kept);
}

// ---- FrameRecord

const PendingSample *FrameRecord::take_run(const PendingSample *s, const PendingSample *end) {
    // The frame's state in locals for the run: nothing written through the
    // slots can change them.
    bool is_seeded = seeded;
    // -1 stands for no line to credit, as after a seed or a reseed.
    int last = last_line;
    const int first = first_line;
    long long time = last_time, memory = last_memory;
    Slot *at = slots.data();
    std::size_t size = slots.size();
    // Takes consecutive samples of this frame and stops at the first one of another. The caller
    // goes on from the returned pointer, so a run of a thousand loop samples loads and stores the
    // frame's state once.
    for (; s != end && s->frame == this; ++s) {
        int line = s->line;
        // Such a sample is passed over entirely: time and line stay as they were, so the span goes
        // on and is credited to the line before it.
        if (line >= kHandlerLineOffset) continue;
        // The thread's samples for this frame were dropped for a while. The time since the last
        // one taken is unknown territory, so the open span is discarded and this sample only
        // seeds.
        if (s->reseed) {
            is_seeded = false;
            last = -1;
        }
        if (!is_seeded) {
            is_seeded = true;
            // The seeding sample sets the values but not the line, so the sample after it credits
            // nothing either. LineStatsData::accumulate starts the same way.
            time = s->time_value;
            memory = s->memory_value;
            continue;
        }
        if (last != -1 && last != 1 && last != first) {
            std::size_t off = static_cast<std::size_t>(static_cast<long>(last) - first);
            long long dt = s->time_value - time, dm = s->memory_value - memory;
            if (off < size) [[likely]] {
                Slot &slot = at[off];
                if (!slot.credited) {
                    // The line's first credit in this frame (a reused record
                    // has its slots already).
                    slot.credited = true;
                    // The order list names each credited line once, and merge_into visits only
                    // those, so a long function with few lines run stays cheap to merge.
                    order.push_back(last);
                }
                slot.time += dt;
                slot.memory += dm;
            } else {
                credit_slow(last, dt, dm);
                // credit_slow may have grown the vector and moved it, so the local pointer and
                // size are read again.
                at = slots.data();
                size = slots.size();
            }
        }
        time = s->time_value;
        memory = s->memory_value;
        last = line;
    }
    // The state is written back so that the frame's next run, perhaps in a later flush, carries on
    // with the open span.
    seeded = is_seeded;
    last_line = last;
    last_time = time;
    last_memory = memory;
    return s;
}

void FrameRecord::credit_slow(int line, long long dt, long long dm) {
    long off = static_cast<long>(line) - first_line;
    Slot *slot = nullptr;
    // Lines within kMaxSlots of the first get a slot by offset. Lines before it or farther away go
    // to the far list, which is searched one by one, so that one distant line does not allocate
    // slots for all those between.
    if (off >= 0 && off < kMaxSlots) {
        if (static_cast<std::size_t>(off) >= slots.size()) slots.resize(static_cast<std::size_t>(off) + 1);
        slot = &slots[static_cast<std::size_t>(off)];
    } else {
        for (auto &[l, sl] : far)
            if (l == line) slot = &sl;
        // The address is taken after the insertion, because adding to the list may move its
        // elements.
        if (!slot) slot = &far.emplace_back(line, Slot{}).second;
    }
    if (!slot->credited) {
        slot->credited = true;
        order.push_back(line);
    }
    slot->time += dt;
    slot->memory += dm;
}

void FrameRecord::merge_into(LineStatsData &time, LineStatsData &memory) {
    // Each line in order was credited by take_run or credit_slow, so its slot is found again by
    // the same offset rule. Every slot is zeroed after it is added: the figures are counted once
    // and a reused record starts empty.
    for (int line : order) {
        long off = static_cast<long>(line) - first_line;
        Slot *slot = nullptr;
        if (off >= 0 && off < kMaxSlots) slot = &slots[static_cast<std::size_t>(off)];
        else
            for (auto &[l, sl] : far)
                if (l == line) slot = &sl;
        time.add(line, slot->time);
        memory.add(line, slot->memory);
        *slot = Slot{};
    }
    // The two lists go together: a far line still named in order without its slot would leave the
    // pointer above null.
    order.clear();
    far.clear();
}

// ---- LineProfilerManager

ManagerKernel::ManagerKernel() { live_managers().push_back(this); }

ManagerKernel::~ManagerKernel() {
    auto &all = live_managers();
    // Without this, final_flush_all would follow a pointer to a destroyed manager.
    all.erase(std::remove(all.begin(), all.end(), this), all.end());
}

int ManagerKernel::traverse(visitproc v, void *a) {
    if (int r = qn::gc::visit_members(v, a, core, clock, mutex, profiler_thread, wake, get_traced_memory, files_seen))
        return r;
    // Thread entries hold a profiler that refers back to this manager. The collector can break
    // that cycle only if the references inside the entries are reported as well.
    for (auto &[id, e] : threads)
        if (int r = e->visit(v, a)) return r;
    for (auto &e : retired)
        if (int r = e->visit(v, a)) return r;
    return 0;
}


void ManagerKernel::clear() {
    frame_uuids.clear();
    live_uuids_.clear();
    live_stale = false;
    // The tables are moved to locals and die at the end of the function. Destroying an entry can
    // run Python code that comes back to this manager, and by then it must find the tables empty.
    auto gone_threads = std::move(threads);
    auto gone_retired = std::move(retired);
    threads.clear();
    retired.clear();
    // Entries and claims are gone, so pointers to them remembered under the old generation no
    // longer count.
    bump_generation();
    last_entry = nullptr;
    files_seen = nb::object();
    for (auto &o : open_seen) o.code = nb::object();
    auto gone_claims = std::move(code_owners);
    code_owners.clear();
    qn::gc::clear_members(core, clock, mutex, profiler_thread, wake, get_traced_memory);
}

long long ManagerKernel::now_called() { return call_clock(clock); }

uint64_t ManagerKernel::next_frame_uuid(const void *frame) {
    // One uuid per frame address for as long as the frame is known; after forget_frame the same
    // address gets a new number.
    if (auto *id = frame_uuids.find(address_key(frame))) return id->uuid;
    uint64_t uuid = static_cast<uint64_t>(frame_uuid_counter++);
    frame_uuids.put(address_key(frame), FrameId{uuid, nullptr});
    live_stale = true;
    return uuid;
}

void ManagerKernel::forget_frame(const void *frame) {
    if (frame_uuids.empty()) return;
    FrameId *id = frame_uuids.find(address_key(frame));
    if (!id) return;
    // The record is only marked, not freed: samples in the buffer still point at it. sweep_records
    // removes it after the flush that uses them.
    if (FrameRecord *r = id->record) r->ended = true;
    frame_uuids.erase(address_key(frame));
    live_stale = true;
    // The address may soon belong to another frame, so the threads must stop recognising a frame
    // by its last_frame pointer.
    bump_frame_generation();
}

FrameRecord *ManagerKernel::record_for(ThreadEntry *entry, const void *frame, PyCodeObject *code, bool fresh) {
    // fresh is set for call events, which begin a new frame even when the address is already
    // known.
    FrameId *id = frame_uuids.find(address_key(frame));
    if (fresh && id) {
        forget_frame(frame); // a frame at a dead frame's address is a new frame
        id = nullptr;
    }
    if (!id) {
        uint64_t uuid = static_cast<uint64_t>(frame_uuid_counter++);
        live_stale = true;
        id = &frame_uuids.put(address_key(frame), FrameId{uuid, nullptr});
    }
    // An id may exist without a record, when only its uuid was handed out so far; it then gets one
    // below under that same uuid.
    if (FrameRecord *r = id->record) {
        if (r->owner == entry) return r;
        // Another thread's frame that was never seen to return, at this
        // address: this is a new frame.
        forget_frame(frame);
        next_frame_uuid(frame);
        // Looked up again, since forgetting and adding changed the map and the old pointer may be
        // stale.
        id = frame_uuids.find(address_key(frame));
    }
    std::unique_ptr<FrameRecord> made;
    if (!entry->free_records.empty()) {
        made = std::move(entry->free_records.back());
        entry->free_records.pop_back();
    } else {
        made = std::make_unique<FrameRecord>();
    }
    made->frame = frame;
    made->owner = entry;
    // A reused record takes on the new frame's identity here. sweep_records has already reset its
    // seed, last line and claim.
    made->uuid = id->uuid;
    made->file = nb::borrow(qn::compat::code_filename(code));
    made->first_line = qn::compat::code_firstlineno(code);
    FrameRecord *r = made.get();
    entry->records.push_back(std::move(made));
    id->record = r;
    // Only frames seen from their call are stacked, so the stack follows the nesting of calls.
    // When it is full it is emptied whole; resume_caller then finds callers through frame_uuids
    // instead.
    if (fresh) {
        if (entry->stack.size() >= kMaxRecordStack) entry->stack.clear();
        entry->stack.push_back(r);
    }
    return r;
}

bool ManagerKernel::code_is_open(PyCodeObject *code) {
    PyObject *file = qn::compat::code_filename(code); // borrowed
    nb::object held;
    PyObject *files;
    // The typed path returns a borrowed pointer without a Python lookup. The other path needs held
    // to keep the set alive until the function returns.
    if (typed_core && core.is_valid()) {
        files = active_files_fast(typed_core);
    } else {
        held = active_files(core);
        files = held.ptr();
    }
    if (!files) return false;
    // The usual case: same set object and same code as last time, answered by two pointer
    // comparisons. It depends on the IDE replacing the set, because a set changed in place would
    // keep its old answers.
    if (files == files_seen.ptr() && open_seen[open_last].code.ptr() == reinterpret_cast<PyObject *>(code))
        return open_seen[open_last].open;
    // Answers are remembered for plain sets only; any other container is asked every time.
    if (!PySet_CheckExact(files)) return is_open(nb::handle(files), file);
    if (files != files_seen.ptr()) {
        // The short paths were taken under the old set.
        ++epoch;
        ++files_generation;
        // Holding the set keeps its address from being given to another one, so comparing pointers
        // is enough to tell that the files changed.
        files_seen = nb::borrow(files);
        for (auto &o : open_seen) o.code = nb::object();
    }
    for (unsigned i = 0; i < 4; ++i)
        if (open_seen[i].code.ptr() == reinterpret_cast<PyObject *>(code)) {
            open_last = i;
            return open_seen[i].open;
        }
    int r = PySet_Contains(files, file);
    if (r < 0) PyErr_Clear();
    // The four places are filled in turn: numbers 0, 1, 2, 3, then 0 again, which replaces the
    // oldest. The place holds a reference to the code, so no other code can appear at that address
    // while it is remembered.
    open_last = open_next++ % 4;
    OpenSeen &slot = open_seen[open_last];
    slot.code = nb::borrow(reinterpret_cast<PyObject *>(code));
    slot.open = r == 1;
    return slot.open;
}

void ManagerKernel::drop_entry(ThreadEntry &entry) {
    // The callers check that the buffer is empty before coming here, since the sweep below frees
    // records that samples would point at.
    for (auto &r : entry.records) {
        if (r->ended) continue;
        FrameId *id = frame_uuids.find(address_key(r->frame));
        // The address may have passed to another frame in the meantime, whose id must stay; only
        // an id that still names this record is erased.
        if (id && id->record == r.get()) {
            frame_uuids.erase(address_key(r->frame));
            live_stale = true;
            bump_frame_generation();
        }
        r->ended = true;
    }
    entry.sweep_records();
    // An ended thread samples no more: its claims would only hold their
    // codes (and hold off other threads) until they lapse. Not when its
    // ident already serves a new thread, whose claims they may be.
    auto it = threads.find(entry.ident);
    if (it != threads.end() && it->second.get() != &entry) return;
    bool dropped = false;
    for (auto c = code_owners.begin(); c != code_owners.end();) {
        if (c->second.ident == entry.ident) {
            c = code_owners.erase(c);
            dropped = true;
        } else {
            ++c;
        }
    }
    // Erased claims may still be remembered by pointer in other entries, which the new generation
    // makes them forget.
    if (dropped) bump_generation();
}

ThreadEntry *ManagerKernel::entry_for(nb::handle self, nb::handle thread, unsigned long ident) {
    auto it = threads.find(ident);
    if (it != threads.end()) {
        // Both ident and thread object have to match, since the system gives an ended thread's
        // ident to a later one.
        if (it->second->thread.is(thread)) return it->second.get();
        // A new thread at an ended thread's ident: the old one's data goes
        // out once, on its own profiler.
        retired.push_back(std::move(it->second));
        threads.erase(it);
        bump_generation();
    }
    auto entry = std::make_unique<ThreadEntry>();
    entry->ident = ident;
    entry->thread = nb::borrow(thread);
    // The core may have no user, or a user without a run; the profiler then gets None.
    nb::object user = nb::getattr(core, "user", nb::none());
    nb::object run = user.is_none() ? nb::none() : nb::getattr(user, "run", nb::none());
    entry->profiler = classes().file_profiler(thread, nb::arg("ide") = nb::getattr(core, "ide", nb::none()),
                                              nb::arg("frames") = nb::getattr(core, "frames", nb::none()),
                                              nb::arg("run") = run, nb::arg("profiler_manager") = self);
    entry->meter = classes().meter(clock);
    // The raw kernel pointers stay good because the entry owns the profiler and the meter they
    // belong to.
    entry->fp = rec::kernel<FileProfilerKernel>(entry->profiler);
    entry->mk = rec::kernel<MeterKernel>(entry->meter);
    if (!entry->fp || !entry->mk) qn::raise<qn::TypeError>("the profiler classes lost their kernels");
    // The calls above ran Python: another thread may have made an entry for
    // this ident meanwhile (it cannot: only this thread has it), so insert.
    ThreadEntry *raw = entry.get();
    threads[ident] = std::move(entry);
    return raw;
}

PyObject *ManagerKernel::active_files_now() const {
    if (typed_core && core.is_valid()) return active_files_fast(typed_core);
    // Read by name: only compared with files_seen, which holds the set it
    // names, so another set cannot be at its address.
    nb::object files = active_files(core);
    return files.ptr();
}

// A line of the frame this thread sampled last, under its own claim, while
// nothing else is asked of a sample (no memory, no dropped samples, room in
// the buffer) is taken here; anything else in on_line_slow, which takes it
// the same way.
[[gnu::always_inline]] inline bool ManagerKernel::on_line_fast(nb::handle thread, PyFrameObject *frame) {
    ThreadEntry *e = last_entry;
    // The frame and epoch are tested first, because the record and claim used below count only
    // while these still match. Memory sampling needs a Python call and is left to the slow path.
    if (!e || e->fast_frame != frame || e->fast_epoch != epoch || skip_main_thread || collect_memory) return false;
    if (e->thread.ptr() != thread.ptr() || e->last_claim->ident != e->ident || !e->dropped.empty()) return false;
    SampleBuffer &buffer = e->pending;
    // A full buffer has to grow or be flushed, both done in on_line_slow, so nothing is allocated
    // here.
    if (buffer.n >= buffer.cap || buffer.n >= kMaxPendingSamples) return false;
    if ((typed_core && core.is_valid() ? active_files_fast(typed_core) : active_files_now()) != files_seen.ptr())
        return false;
    // A line of the frame sampled last: a loop runs.
    long long t = monotonic_ns();
    // Every sample pushes the deadline out by a full window, so a running loop keeps its code
    // claimed.
    e->last_claim->deadline = t + g_window_ns;
    // Time spent suspended is taken off the clock: at t = 1000 with 300 already suspended the
    // sample says 700, so a stop in the debugger is not charged to the line.
    buffer.data[buffer.n++] =
        PendingSample{e->last_record, qn::compat::frame_lineno_inline(frame), false, t - e->mk->suspended_ns, 0};
    return true;
}

void ManagerKernel::on_line(nb::handle self, nb::handle thread, PyFrameObject *frame, bool is_return, bool is_call) {
    if (!profiling_enabled) return;
    // Calls and returns change the record stack, so they skip the short path even when the frame
    // is the same one.
    if (!(is_call | is_return) && on_line_fast(thread, frame)) return;
    on_line_slow(self, thread, frame, is_return, is_call);
}

namespace {
// The last trace object's kernel: the capsule forgets it when it goes, so
// no later capsule at its address finds it.
PyObject *g_fed_capsule = nullptr;
// Read only when g_fed_capsule matches the capsule at hand, so it may stay set after that one is
// forgotten.
ManagerKernel *g_fed_kernel = nullptr;

[[gnu::noinline]] int feed_trace_slow(PyObject *obj, PyFrameObject *frame, int what) {
    // Exception, opcode and C call events carry nothing to measure.
    if (what != PyTrace_LINE && what != PyTrace_CALL && what != PyTrace_RETURN) return 0;
    PyObject *mgr = PyTuple_GET_ITEM(obj, 0), *thread = PyTuple_GET_ITEM(obj, 1); // borrowed
    // The tuple holds the manager, so its kernel lives as long as the trace.
    PyObject *capsule = PyTuple_GET_ITEM(obj, 2);
    ManagerKernel *k = g_fed_kernel;
    if (capsule != g_fed_capsule) {
        k = static_cast<ManagerKernel *>(PyCapsule_GetPointer(capsule, nullptr));
        g_fed_capsule = capsule;
        g_fed_kernel = k;
    }
    try {
        k->on_line(mgr, thread, frame, what == PyTrace_RETURN, what == PyTrace_CALL);
    } catch (nb::python_error &e) {
        // A Python error is reported as unraisable and 0 is returned, because a failing trace
        // function would raise into the traced program.
        e.discard_as_unraisable(mgr);
    }
    return 0;
}
} // namespace

void forget_fed_capsule(PyObject *capsule) {
    // Must run when a capsule is destroyed: a new one at the same address would otherwise be
    // answered with the old kernel.
    if (capsule == g_fed_capsule) g_fed_capsule = nullptr;
}

int feed_trace(PyObject *obj, PyFrameObject *frame, int what, PyObject *) {
    // A line of a running loop takes only the short path.
    if (what == PyTrace_LINE && PyTuple_GET_ITEM(obj, 2) == g_fed_capsule) [[likely]] {
        ManagerKernel *k = g_fed_kernel;
        // When the short path declines, it has recorded nothing, so handing the same event to the
        // slow path does not count it twice.
        if (k->profiling_enabled && k->on_line_fast(nb::handle(PyTuple_GET_ITEM(obj, 1)), frame)) return 0;
    }
    return feed_trace_slow(obj, frame, what);
}

void SampleBuffer::grow() {
    // The capacity goes 256, 512, 1024 and so on. The samples are copied before the old array is
    // released by the assignment.
    std::size_t more = cap ? cap * 2 : 256;
    std::unique_ptr<PendingSample[]> bigger(new PendingSample[more]);
    std::copy(data.get(), data.get() + n, bigger.get());
    data = std::move(bigger);
    cap = more;
}

void ManagerKernel::on_line_slow(nb::handle self, nb::handle thread, PyFrameObject *frame, bool is_return,
                                 bool is_call) {
    PyCodeObject *code = qn::compat::frame_code_borrowed(frame);
    if (!code_is_open(code)) {
        // The return must still be noted though the file is not profiled: it may have been open
        // earlier, and the frame's address can be reused after this.
        if (is_return) forget_frame(frame);
        return;
    }
    if (skip_main_thread && qn::on_main_thread()) return;
    // The thread's entry: the last one while nothing was erased (it holds
    // its thread object, so another thread cannot come at that address).
    ThreadEntry *entry = last_entry;
    unsigned long ident = PyThread_get_thread_ident();
    // The generation is compared before the entry is read, because a changed generation can mean
    // that the entry no longer exists.
    if (entry && last_entry_generation == generation && entry->ident == ident && entry->thread.is(thread)) {
        // the entry stays
    } else {
        auto it = threads.find(ident);
        if (it != threads.end() && it->second->thread.is(thread)) entry = it->second.get();
        else entry = entry_for(self, thread, ident);
        last_entry = entry;
        last_entry_generation = generation;
    }
    if (entry->generation != generation) {
        // A claim may have been erased, so last_claim must not be followed. Clearing last_code
        // makes the claim test below fail before it gets that far.
        entry->last_frame = entry->last_code = nullptr;
        entry->last_record = nullptr;
        entry->last_claim = nullptr;
        entry->generation = generation;
    }
    if (entry->frame_generation != frame_generation) {
        // Some frame was forgotten, perhaps the one at this address, so the record is looked up
        // again.
        entry->last_frame = nullptr;
        entry->frame_generation = frame_generation;
    }

    long long t = now();
    if (code == entry->last_code && entry->last_claim->ident == ident) {
        entry->last_claim->deadline = t + g_window_ns; // our own claim, renewed
    } else {
        // The claim the code's answer in code_is_open remembers, while no
        // claim was erased (the map's nodes stay where they are until then).
        OpenSeen &seen = open_seen[open_last];
        bool cached = seen.code.ptr() == reinterpret_cast<PyObject *>(code) && seen.claim &&
                      seen.claim_generation == generation;
        CodeClaim *claim = cached ? seen.claim : nullptr;
        if (!cached) {
            auto found = code_owners.find(code);
            if (found != code_owners.end()) claim = &found->second;
        }
        // One thread at a time profiles a code. If another holds it until 900, this thread's
        // sample at 700 is dropped, while one at 900 or later takes the claim over. A dropped
        // frame is remembered so that its next accepted sample reseeds; on return there is nothing
        // left to remember.
        if (claim && claim->ident != ident && t < claim->deadline) {
            if (is_return) {
                entry->dropped.erase(frame);
                forget_frame(frame);
            } else {
                entry->dropped.insert(frame);
            }
            return;
        }
        if (claim) {
            // A lapsed claim is taken over in place, so pointers to it stay good and their holders
            // see the new ident.
            claim->ident = ident;
            claim->deadline = t + g_window_ns;
        } else {
            // The claim holds a reference to the code, so the address used as its key cannot pass
            // to another code.
            claim = &code_owners
                         .emplace(code, CodeClaim(ident, t + g_window_ns,
                                                  nb::borrow(reinterpret_cast<PyObject *>(code))))
                         .first->second;
        }
        if (seen.code.ptr() == reinterpret_cast<PyObject *>(code)) {
            seen.claim = claim;
            seen.claim_generation = generation;
        }
        entry->last_code = code;
        entry->last_claim = claim;
    }

    long long time_value = t - entry->mk->suspended_ns;
    long long memory_value = collect_memory ? traced_memory() : 0;
    FrameRecord *record;
    // The remembered record serves repeated events of one frame. A call event asks record_for even
    // at the same address, since it starts a new frame there.
    if (!is_call && frame == entry->last_frame) record = entry->last_record;
    else record = record_for(entry, frame, code, is_call);
    entry->last_frame = frame;
    entry->last_record = record;
    bool reseed = !entry->dropped.empty() && entry->dropped.erase(frame) > 0;
    int line = is_return ? record->first_line : qn::compat::frame_lineno(frame);
    entry->pending.push_back(PendingSample{record, line, reseed, time_value, memory_value});
    // What this sample proved is kept on the record, so that when a callee returns, resume_caller
    // can take this frame up again without lookups. A files_generation of 0 marks a sample not
    // taken under files_seen.
    record->claim = entry->last_claim;
    record->claim_generation = generation;
    bool under_seen = files_seen.is_valid() && active_files_now() == files_seen.ptr();
    record->files_generation = under_seen ? files_generation : 0;
    if (is_return) {
        // Only after the sample is buffered: this marks the record ended and drops the address,
        // while resume_caller still needs the record itself.
        forget_frame(frame);
        resume_caller(entry, frame, record);
    } else if (native_clock && !skip_main_thread && under_seen) {
        // Opens the short path for this frame's next lines, under the same conditions that
        // on_line_fast needs.
        entry->fast_frame = frame;
        entry->fast_epoch = epoch;
    }
    // Comes last, because the flush runs Python code and may sweep the records used above.
    if (entry->pending.size() > kMaxPendingSamples) flush_full(self);
}

void ManagerKernel::resume_caller(ThreadEntry *entry, PyFrameObject *frame, FrameRecord *ended) {
    // The returned frame leaves the stack of calls (and whatever it left
    // there unseen: frames whose return went unseen).
    auto &stack = entry->stack;
    if (!stack.empty() && stack.back() == ended) {
        stack.pop_back();
    } else {
        // If A called B, B called C and C's return went unseen, the return of B finds it below the
        // top and removes B and C, leaving A. A record that is not on the stack changes nothing.
        auto at = std::find(stack.begin(), stack.end(), ended);
        if (at != stack.end()) stack.erase(at, stack.end());
    }
    if (!native_clock || skip_main_thread || !files_seen.is_valid() || active_files_now() != files_seen.ptr()) return;
    nb::object back = qn::compat::frame_back(nb::handle(reinterpret_cast<PyObject *>(frame)));
    if (back.is_none()) return;
    PyFrameObject *caller = qn::compat::as_frame(back);
    FrameRecord *record = nullptr;
    CodeClaim *claim = nullptr;
    PyCodeObject *code = qn::compat::frame_code_borrowed(caller);
    // Each test guards one fact remembered by the caller's last sample: the same frame, not ended,
    // no claim erased since and the same set of files.
    if (!stack.empty() && stack.back()->frame == caller && !stack.back()->ended &&
        stack.back()->claim_generation == generation && stack.back()->claim &&
        stack.back()->files_generation == files_generation) {
        // The caller's record, its code open under this set of files and
        // its claim as its last sample left it.
        record = stack.back();
        claim = record->claim;
    } else {
        FrameId *id = frame_uuids.find(address_key(caller));
        // A caller never sampled, or whose record belongs to another thread, is left to
        // on_line_slow at its next line.
        if (!id || !id->record || id->record->owner != entry) return;
        if (!code_is_open(code)) return;
        auto found = code_owners.find(code);
        if (found == code_owners.end()) return;
        record = id->record;
        claim = &found->second;
    }
    // Another thread took the code while the callee ran, so the caller's next sample must go
    // through the claim check.
    if (claim->ident != entry->ident) return;
    // The caller runs (the thread holds it): its address is its own.
    entry->frame_generation = frame_generation;
    entry->last_frame = caller;
    entry->last_record = record;
    entry->last_code = code;
    entry->last_claim = claim;
    entry->fast_frame = caller;
    // The epoch is read only now, because code_is_open above may have advanced it. The caller's
    // next line can then take the short path at once.
    entry->fast_epoch = epoch;
}

long long ManagerKernel::traced_memory() {
    if (!get_traced_memory.is_valid()) return 0;
    PyObject *r = PyObject_CallNoArgs(get_traced_memory.ptr()); // new reference
    if (!r) throw nb::python_error();
    // tracemalloc gives a pair of current and peak size, and the current size is used. The item is
    // borrowed from the tuple, so it is read before the tuple is released.
    long long v = PyLong_AsLongLong(PyTuple_GET_ITEM(r, 0));
    Py_DECREF(r);
    return v;
}

void ManagerKernel::flush_full(nb::handle self) {
    // Runs inside the debugger's trace function: a failure is logged,
    // never raised into the program.
    try {
        flush_now(self);
    } catch (nb::python_error &e) {
        log_failure("Could not flush the line profiler's samples", e);
    }
}

void ManagerKernel::flush_samples() {
    // One step with no Python in it: every buffer taken, every buffer empty.
    std::vector<std::pair<ThreadEntry *, SampleBuffer>> taken;
    auto take = [&](ThreadEntry *e) {
        if (e->pending.empty()) return;
        taken.emplace_back(e, std::move(e->spare));
        // The thread gets its spare buffer in exchange, so it can go on sampling into storage that
        // is already allocated.
        taken.back().second.swap(e->pending);
        e->spare = {};
    };
    for (auto &[id, e] : threads) take(e.get());
    for (auto &e : retired) take(e.get());
    std::vector<FrameRecord *> touched;
    for (auto &[e, samples] : taken) {
        touched.clear();
        for (const PendingSample *s = samples.begin(), *end = samples.end(); s != end;) {
            FrameRecord *r = s->frame;
            // The listed flag puts a frame into touched once, however many separate runs it has:
            // samples of A, B, A give the list A, B.
            if (!r->listed) {
                r->listed = true;
                touched.push_back(r);
            }
            s = r->take_run(s, end);
        }
        // The frames' entries, in the order of their first sample.
        StatsTable &stats = e->fp->stats;
        for (FrameRecord *r : touched) {
            r->listed = false;
            // An ended frame goes on with the entry it had in earlier rounds, if any; otherwise
            // ended_of supplies one.
            StatsEntry *se = r->ended ? stats.find(r->uuid) : nullptr;
            if (!se) se = r->ended ? &stats.ended_of(r->file, r->uuid) : &stats.at(r->file, r->uuid);
            r->merge_into(se->time, se->memory);
        }
        samples.clear();
        // Nothing above ran Python code that could end the entry: keep the
        // buffer for the next round, so that sampling never regrows one.
        if (e->spare.capacity() < samples.capacity()) e->spare = std::move(samples);
    }
    // No buffer holds a sample now: the ended frames' records can go.
    for (auto &[id, e] : threads) e->sweep_records();
    for (auto &e : retired) e->sweep_records();
}

void ManagerKernel::sample_partials() {
    nb::object frames = current_frames();
    std::vector<ThreadEntry *> snapshot;
    // A copy of the pointers, since the loop runs Python code that may add a thread and change the
    // table being walked.
    for (auto &[id, e] : threads) snapshot.push_back(e.get());
    for (ThreadEntry *e : snapshot) {
        nb::object frame = frame_of_ident(frames, e->ident);
        if (!frame.is_valid()) continue;
        for (nb::handle f : utils::frame::iter_frames(frame)) {
            PyFrameObject *pf = qn::compat::as_frame(f);
            FrameId *id = frame_uuids.find(address_key(pf));
            // Frames without an id were never sampled, for example those of files that are not
            // open.
            if (!id) continue;
            long long t = now();
            long long memory_value = 0;
            if (collect_memory && get_traced_memory.is_valid()) {
                nb::object r = get_traced_memory();
                memory_value = nb::cast<long long>(r[0]);
            }
            file_profiler_record_sample(*e->fp, id->uuid, t - e->mk->suspended_ns, memory_value, pf);
            PyCodeObject *code = qn::compat::frame_code_borrowed(pf);
            auto claim = code_owners.find(code);
            if (claim != code_owners.end()) {
                // A frame waiting on one long line produces no line events, so its claim is
                // renewed from here; otherwise it would lapse after the window and another thread
                // could take the code.
                claim->second.ident = e->ident;
                claim->second.deadline = t + g_window_ns;
            } else {
                code_owners.emplace(code, CodeClaim(e->ident, t + g_window_ns,
                                                    nb::borrow(reinterpret_cast<PyObject *>(code))));
            }
        }
    }
}

void ManagerKernel::send_all() {
    // Sending may drop the last outside reference to the manager, which has to outlive this
    // function.
    nb::object keep = hold();
    nb::object frames = current_frames();
    // The entries stay at their addresses even if a new thread moves one from threads to retired
    // during a send, because only the owning pointer moves.
    std::vector<ThreadEntry *> alive, ended;
    for (auto &[id, e] : threads) alive.push_back(e.get());
    for (auto &e : retired) ended.push_back(e.get());
    std::vector<ThreadEntry *> gone;
    for (ThreadEntry *e : alive)
        if (!collect_and_send_with(*e->fp, frames, true)) gone.push_back(e);
    for (ThreadEntry *e : ended) {
        collect_and_send_with(*e->fp, frames, false);
        gone.push_back(e);
    }
    // Ended threads leave the tables once their last data is out.
    for (ThreadEntry *e : gone) {
        auto it = threads.find(e->ident);
        // Checked by identity, since the ident may by now belong to a newer entry.
        if (it != threads.end() && it->second.get() == e) {
            if (!e->pending.empty()) continue; // took samples while we sent: next tick
            drop_entry(*e);
            threads.erase(it);
            bump_generation();
            continue;
        }
        auto r = std::find_if(retired.begin(), retired.end(), [&](auto &p) { return p.get() == e; });
        if (r != retired.end() && (*r)->pending.empty()) {
            drop_entry(**r);
            retired.erase(r);
            bump_generation();
        }
    }
    // Stats of frames that have returned, once sent, and lapsed claims.
    for (auto &[id, e] : threads) {
        // A live frame keeps its entry even when it is empty, because the entry also holds the
        // last line and value from which its next span is counted.
        auto live = [&](const StatsEntry &s) { return !s.time.data.empty() || uuid_is_live(s.uuid); };
        e->fp->stats.retain(live);
        e->fp->partial_stats.retain(live);
    }
    long long t = now();
    for (auto it = code_owners.begin(); it != code_owners.end();) {
        // Uses the same limit as on_line_slow, where a claim holds only while t is below the
        // deadline. Each erasure starts a new generation, because entries remember claims by
        // pointer.
        if (it->second.deadline <= t) {
            it = code_owners.erase(it);
            bump_generation();
        } else {
            ++it;
        }
    }
}

void ManagerKernel::tick(nb::handle self) {
    nb::object keep = nb::borrow(self);
    qn::compat::cycle_clock::refine();
    qn::PyLockGuard held(mutex);
    // Partial samples are taken before the send, so they go out in the same tick. The buffers are
    // flushed in between, so that the full figures are up to date as well.
    if (partials_on()) sample_partials();
    flush_samples();
    send_all();
}

void ManagerKernel::flush_now(nb::handle self) {
    nb::object keep = nb::borrow(self);
    // The same mutex as in tick: a full buffer on a traced thread and the tick thread must not
    // merge or send at the same time.
    qn::PyLockGuard held(mutex);
    flush_samples();
    send_all();
}

void ManagerKernel::apply_memory_tracing() {
    nb::module_ tracemalloc = qn::import("tracemalloc");
    if (collect_memory) {
        bool tracing = nb::cast<bool>(tracemalloc.attr("is_tracing")());
        if (!tracing) {
            tracemalloc.attr("start")();
            // Remembers who started the tracing, so that switching memory collection off stops it
            // only if it was started here.
            tracing_ours = true;
        }
        if (!get_traced_memory.is_valid()) get_traced_memory = tracemalloc.attr("get_traced_memory");
    } else if (tracing_ours) {
        // Only what we started: the user's (or -X tracemalloc's) tracing stays.
        tracing_ours = false;
        tracemalloc.attr("stop")();
    }
}

namespace {
unsigned long ident_of(nb::handle thread) {
    nb::object id = nb::getattr(thread, "ident", nb::none());
    // A thread that has not started has no ident and gives 0, which meter_step takes as not
    // profiled.
    if (id.is_none()) return 0;
    unsigned long v = PyLong_AsUnsignedLong(id.ptr());
    if (PyErr_Occurred()) throw nb::python_error();
    return v;
}
} // namespace

// The meter of a profiled thread gets `step` (its suspend or resume), the
// memory tracing switched first as the settings now say.
template <class Step>
void ManagerKernel::meter_step(nb::handle thread, Step step) {
    unsigned long ident = ident_of(thread);
    auto it = threads.find(ident);
    if (!ident || it == threads.end()) return;
    MeterKernel *mk = it->second->mk;
    // Switching the tracing runs Python code that may let the entry go, so the meter is held until
    // its step is done.
    nb::object keep = it->second->meter;
    apply_memory_tracing();
    step(*mk);
}

void ManagerKernel::on_suspend(nb::handle thread) {
    meter_step(thread, [](MeterKernel &mk) { mk.on_suspend(); });
}

void ManagerKernel::on_resume(nb::handle thread) {
    meter_step(thread, [](MeterKernel &mk) { mk.on_resume(); });
}

void ManagerKernel::on_quick_config(nb::handle config) {
    // A configuration without a key keeps what was set (the IDE may send
    // only what changed).
    auto read = [&](const char *key) -> nb::object {
        PyObject *v = PyMapping_Check(config.ptr()) ? PyObject_GetItem(config.ptr(), nb::str(key).ptr()) : nullptr;
        if (!v) {
            PyErr_Clear();
            logger().warning(nb::str("Quick config has no \"{}\"").format(key));
            return {};
        }
        return nb::steal(v);
    };
    if (nb::object v = read("always_collect_memory"); v.is_valid()) {
        int t = PyObject_IsTrue(v.ptr());
        if (t < 0) throw nb::python_error();
        always_collect_memory = t == 1;
    }
    if (nb::object v = read("profiler"); v.is_valid()) profiler_kind = nb::cast<std::string>(nb::str(v));
    // Either setting is enough: always_collect_memory turns memory on with any profiler, and a
    // profiler named Memory turns it on by itself.
    collect_memory = always_collect_memory || profiler_kind == "Memory";
    apply_memory_tracing();
}

namespace {
void final_flush_all() {
    // Held first: a send may drop the last reference to a manager.
    std::vector<nb::object> held;
    // A manager without a self_obj has no Python object to hold, and is passed over.
    for (ManagerKernel *m : live_managers())
        if (m->self_obj) held.push_back(m->hold());
    for (nb::handle obj : held) {
        ManagerKernel *m = manager_of(obj);
        if (!m) continue;
        try {
            m->final_flush();
        } catch (nb::python_error &e) {
            // Caught for each manager on its own, so one failed send does not cost the others
            // their last data.
            log_failure("Could not send the last line profile", e);
        }
    }
}
} // namespace

void ManagerKernel::launch(nb::handle self) {
    logger().info("Starting LineProfilerManager");
    collect_memory = always_collect_memory || profiler_kind == "Memory";
    // Set before the thread starts, since run_loop ends as soon as it finds it false.
    running = true;
    if (!profiling_enabled) return;
    apply_memory_tracing();
    qn::after_runtime_threads(&final_flush_all);
    profiler_thread = utils::thread::runtime_thread_class()(nb::arg("target") = qn::method_of(self, "run_loop"),
                                                            nb::arg("name") = "thread-profiler");
    profiler_thread.attr("start")();
}

void ManagerKernel::run_loop(nb::handle self) {
    while (running) {
        seams::pause(nb::float_(g_interval));
        // Asked again after the pause, so a stop during the wait is not followed by one more tick.
        if (!running) break;
        try {
            tick(self);
        } catch (nb::python_error &e) {
            // One bad tick must not end profiling for the rest of the run.
            if (!qn::is_exception(e)) throw;
            log_failure("Line profiler tick failed", e);
        }
    }
    loop_finished = true;
}

void ManagerKernel::final_flush() {
    if (!profiling_enabled || !mutex.is_valid()) return;
    nb::object keep = hold();
    // Looks for anything unsent: retired threads, buffered samples or stats with time in them.
    // With none, the lock is not even tried.
    bool pending = !retired.empty();
    for (auto &[id, e] : threads) pending = pending || !e->pending.empty();
    for (auto &[id, e] : threads)
        for (auto &s : e->fp->stats.entries) pending = pending || !s.time.data.empty();
    if (!pending) return;
    // The tick thread has stopped; its lock is free unless it stopped
    // holding it, and then a last send would interleave with its own.
    nb::object got = mutex.attr("acquire")(nb::arg("timeout") = 1.0);
    // After a second without the lock the last data is given up, so that the end of the process
    // does not hang on it.
    if (!nb::cast<bool>(got)) return;
    auto release = qn::on_scope_exit([&] { mutex.attr("release")(); });
    flush_samples();
    send_all();
}

// The result can be null, and the callers here test it before use.
ManagerKernel *manager_of(nb::handle obj) { return rec::kernel<ManagerKernel>(obj); }

namespace {
qn::ModuleState<Classes> g_classes(modules::tarvine_line_profiling);
}

// Gives entry_for the Python classes from which it builds each thread's profiler and meter.
Classes &classes() { return g_classes.get(); }

Classes &install_classes(nb::handle module) { return g_classes.install(module, std::make_unique<Classes>()); }

} // namespace quillon::tarvine::line_profiling
