// quillon.tarvine.line_profiling: the face of the line profiler.
#include "tarvine/line_profiling.hpp"

#include "module_names.hpp"
#include "seams.hpp"
#include "tarvine/core.hpp"
#include "tarvine/log_manager.hpp"
#include "tarvine/runtime_config.hpp"
#include "tarvine/utils/thread.hpp"

#include "qn/compat/frame_access.hpp"
#include "qn/exceptions.hpp"
#include "qn/module.hpp"
#include "qn/names.hpp"
#include "qn/ownership.hpp"

#include <nanobind/stl/optional.h>
#include <nanobind/stl/string.h>

#include <frameobject.h>
#include <pythread.h>

namespace nb = nanobind;
namespace rec = qn::record;
using namespace quillon::tarvine::line_profiling;

namespace {

// These four helpers turn a Python object into the C++ state behind it. They return references,
// not copies, so a write through one changes the object itself, and the reference must not be kept
// longer than the Python object lives.
ManagerKernel &manager(nb::handle self) { return rec::kernel_of<ManagerKernel>(self, "LineProfilerManager"); }
FileProfilerKernel &profiler(nb::handle self) { return rec::kernel_of<FileProfilerKernel>(self, "FileProfiler"); }
MeterKernel &meter(nb::handle self) { return rec::kernel_of<MeterKernel>(self, "Meter"); }
// Goes one step further than its neighbours and returns the statistic inside the kernel, because
// the LineStats properties and methods below work on that data alone.
LineStatsData &stats(nb::handle self) { return rec::kernel_of<LineStatsKernel>(self, "LineStats").stats; }

// Checks a Python argument before the unchecked cast to a frame pointer. Without the check, any
// object passed to on_line or record_sample would be read as a frame. The pointer is borrowed, so
// the caller must keep the frame alive.
PyFrameObject *need_frame(nb::handle frame) {
    if (!qn::compat::is_frame(frame)) qn::raise<qn::TypeError>("expected a frame");
    return reinterpret_cast<PyFrameObject *>(frame.ptr());
}

// LineStats.data: the sums as a new dict (the C++ map keeps first-credit order).
const rec::Slot *line_stats_data_slot() {
    // Static because the field table receives only a pointer, which must stay valid after this
    // function returns. The three functions read the value, write it, and check that a kernel is
    // of the type the casts in the first two assume.
    static const rec::Slot s{
        [](rec::Kernel *k, PyObject *) -> PyObject * {
            // The caller receives ownership of the dict, so release() must give up the reference
            // without dropping it. Editing the returned dict leaves the sums untouched; to change
            // them from Python, assign a whole dict to data.
            return static_cast<LineStatsKernel *>(k)->stats.data_dict().release().ptr();
        },
        [](rec::Kernel *k, PyObject *, PyObject *value) -> int {
            auto &st = static_cast<LineStatsKernel *>(k)->stats;
            // The old sums go first, before the new value is looked at. Deleting the attribute (a
            // null value) or assigning None therefore just leaves the statistic cleared, and when
            // a conversion fails halfway, the pairs appended before it stay in place.
            st.clear_stats();
            if (!value || value == Py_None) return 0;
            // The slot reports failure through its return value and the Python error indicator, so
            // every C++ exception is caught here and turned into -1 with an error set.
            try {
                for (auto [key, v] : nb::borrow<nb::dict>(value)) st.append(nb::cast<int>(key), nb::cast<long long>(v));
            } catch (nb::python_error &e) {
                // The Python error was moved into the C++ exception when it was thrown; restoring
                // it makes the original error the one the caller sees.
                e.restore();
                return -1;
            } catch (...) {
                // A failed nb::cast throws a plain C++ exception and leaves no Python error set,
                // so one is made here. For example, the pair {"a": 1} ends up as this TypeError.
                PyErr_SetString(PyExc_TypeError, "LineStats.data takes a dict of int to int");
                return -1;
            }
            return 0;
        },
        [](const rec::Kernel *k) { return dynamic_cast<const LineStatsKernel *>(k) != nullptr; }};
    return &s;
}

// Compares by identity with the function the time module holds at the moment of the call. A
// wrapper or lambda that merely calls perf_counter_ns does not match, even though it returns the
// same readings.
bool is_perf_counter_ns(nb::handle clock) {
    return clock.is(qn::import("time").attr("perf_counter_ns"));
}

void meter_post_init(nb::handle self) {
    MeterKernel &m = meter(self);
    // Needs the clock field to be filled in already, which is why this is done in the post-init
    // step. A clock passed in by a caller, such as a fake one, turns the flag off.
    m.native_clock = is_perf_counter_ns(m.clock);
}

void file_profiler_post_init(nb::handle self) {
    FileProfilerKernel &fp = profiler(self);
    // A thread-like object without an ident falls back to None, as does a Thread that has not
    // started, so the logger is named "FP(None)" instead of the constructor failing. An ident of
    // 1234 gives "FP(1234)".
    nb::object ident = nb::getattr(fp.thread, "ident", nb::none());
    std::string name = "FP(" + nb::cast<std::string>(nb::str(ident)) + ")";
    fp.logger = quillon::tarvine::log_manager::create(name.c_str());
    fp.logger.attr("info")("Creating File Profiler");
}

// Finishes a new manager in a fixed order: the typed core, the clock and the lock come first, and
// launch comes last, so that nothing it starts can meet a half-filled kernel.
void manager_post_init(nb::handle self) {
    ManagerKernel &k = manager(self);
    // A plain pointer with no reference taken: the kernel belongs to this same object, and an
    // owning reference would form a cycle that keeps the manager alive.
    k.self_obj = self.ptr();
    {
        // The peer serves only to resolve the Python core to its C++ type. It ends with this
        // block, and just the typed pointer is carried over into the kernel.
        quillon::tarvine::services::Peer<quillon::tarvine::core::Core> peer;
        peer.set(nb::borrow(k.core));
        k.typed_core = peer.typed;
    }
    PyObject *modules = PySys_GetObject("modules"); // borrowed
    // Looks in sys.modules instead of importing, so a process that does not use freezegun never
    // loads it. Both pointers are borrowed and must not be released.
    PyObject *freezegun = modules ? PyDict_GetItemString(modules, "freezegun") : nullptr; // borrowed
    if (freezegun) {
        // freezegun replaces the functions of the time module, and under a frozen clock a line
        // would seem to take no time. Its saved real function is used instead, with native_clock
        // off because the clock is no longer the one time exposes.
        k.clock = qn::import("freezegun.api").attr("real_perf_counter_ns");
        k.native_clock = false;
    } else {
        k.clock = qn::import("time").attr("perf_counter_ns");
        k.native_clock = true;
    }
    k.mutex = qn::import("threading").attr("Lock")();
    nb::object type = quillon::tarvine::runtime_config::test_type();
    if (!type.is_none()) {
        // Accepts either an enum member or a bare string: a member yields its value, while a
        // string has no value attribute and is used as it is.
        nb::object value = nb::getattr(type, "value", type);
        std::string v = nb::cast<std::string>(nb::str(value));
        // Managers made under these two test types are left unlaunched, so a test can drive tick,
        // flush_now or run_loop itself, or call launch explicitly. With any other test type, or
        // none, the launch below goes ahead.
        if (v == "unit" || v == "integr") return;
    }
    k.launch(self);
}

// Builds a dict from thread id to one chosen member of each thread's entry; the member pointer
// lets file_profilers and meters share the loop. The dict is a fresh snapshot, but its values are
// the live objects.
nb::dict threads_dict(ManagerKernel &k, nb::object ThreadEntry::*member) {
    nb::dict d;
    for (auto &[id, e] : k.threads) d[nb::int_(id)] = (*e).*member;
    return d;
}

// ---- driving the manager from a trace function, as the debugger's hooks do
// (for tests and benches of the profiler on its own)

void trace_into(nb::handle mgr) {
    ManagerKernel *k = &manager(mgr);
    nb::object thread = qn::import("threading").attr("current_thread")();
    // The tuple carries everything the trace function needs. The capsule holds a bare kernel
    // pointer, so the manager travels beside it to keep that kernel alive. The capsule has no
    // name, so it must also be read with a null name.
    nb::tuple obj = nb::make_tuple(mgr, thread, nb::steal(PyCapsule_New(k, nullptr, &forget_fed_capsule)));
    // Applies to the calling thread only. The interpreter takes its own reference to the tuple, so
    // the local one may go when this function returns.
    PyEval_SetTrace(&feed_trace, obj.ptr());
}

// Must run on the thread that called trace_into, since the trace function is set per thread.
// Removing it also drops the interpreter's reference to the tuple, and with it the hold on the
// manager.
void stop_tracing() { PyEval_SetTrace(nullptr, nullptr); }

// Does what a class statement without bases does, by calling type(name, (), namespace). The
// attributes stay plain values: ProfilerKind.TIME is the string "Time" and StatIndex.MEMORY the
// integer 1, not enum members.
nb::object plain_class(const char *name, std::initializer_list<std::pair<const char *, nb::object>> attrs) {
    nb::dict ns;
    for (auto &[k, v] : attrs) ns[k] = v;
    // Set by hand because type() would otherwise take the module name from whichever Python frame
    // is running, here the one doing the import.
    ns["__module__"] = nb::str(quillon::modules::tarvine_line_profiling);
    ns["__qualname__"] = nb::str(name);
    return nb::handle(reinterpret_cast<PyObject *>(&PyType_Type))(nb::str(name), nb::tuple(), ns);
}

} // namespace

QUILLON_MODULE_INIT(tarvine, line_profiling) {
    qn::mark_runtime(m);
    quillon::tarvine::utils::thread::runtime_thread_class(); // made now: the profiler runs one
    qn::set_all(m, {"FileProfiler", "LineProfilerManager"});
    m.attr("logger") = quillon::tarvine::log_manager::create(quillon::modules::tarvine_line_profiling);

    // Fixed when the class is defined: a test type then means the test pace.
    set_timing(quillon::tarvine::runtime_config::test_type().is_none() ? 0.25 : 0.5);

    m.attr("ProfilerKind") = plain_class("ProfilerKind", {{"TIME", nb::str("Time")}, {"MEMORY", nb::str("Memory")}});
    m.attr("StatIndex") = plain_class("StatIndex", {{"TIME", nb::int_(0)}, {"MEMORY", nb::int_(1)}});

    std::vector<rec::ClassDef> rows = {
        {.name = "LineStats",
         .fields = {{.name = "data", .init = false, .slot = line_stats_data_slot()}},
         .kernel = rec::kernel_def<LineStatsKernel>("LineStatsKernel")},
    };
    // LineStats keeps its two sample fields in the kernel's statistic.
    rows[0].members = {
        rec::property("last_value",
                      [](nb::handle self) -> nb::object {
                          // The test asks whether a value is present, not whether it is nonzero,
                          // so a last sample of 0 is returned as 0 and None means there is no
                          // sample.
                          auto &s = stats(self);
                          return s.last_value ? nb::object(nb::int_(*s.last_value)) : nb::none();
                      }),
        rec::property("last_f_lineno", [](nb::handle self) { return stats(self).last_f_lineno; }),
        rec::method("accumulate",
                    [](nb::handle self, int line, long long val, int first_line) {
                        stats(self).accumulate(line, val, first_line);
                    },
                    nb::arg("line"), nb::arg("val"), nb::arg("first_line")),
        rec::method("clear_stats", [](nb::handle self) { stats(self).clear_stats(); }),
    };

    // The native_clock flag is not among these fields, so Python code cannot see it;
    // meter_post_init works it out from the clock given.
    rows.push_back(
        {.name = "Meter",
         .fields = {rec::given<&MeterKernel::clock>("clock"),
                    {.name = "suspended_ns", .default_value = nb::int_(0), .init = false,
                     .slot = rec::slot<&MeterKernel::suspended_ns>()},
                    {.name = "suspended_at", .default_value = nb::none(), .init = false,
                     .slot = rec::slot<&MeterKernel::suspended_at>()}},
         .members = {rec::method("on_suspend", [](nb::handle self) { meter(self).on_suspend(); }),
                     rec::method("on_resume", [](nb::handle self) { meter(self).on_resume(); })},
         .post_init = &meter_post_init,
         .kernel = rec::kernel_def<MeterKernel>("MeterKernel")});

    // The logger starts as None because its name depends on the thread, and
    // file_profiler_post_init replaces it once that field is set. Both statistics are converted to
    // dicts on each read, so hold on to the result when reading it repeatedly.
    rows.push_back(
        {.name = "FileProfiler",
         .fields = {rec::given<&FileProfilerKernel::thread>("thread"), rec::given<&FileProfilerKernel::ide>("ide"),
                    rec::given<&FileProfilerKernel::frames>("frames"), rec::given<&FileProfilerKernel::run>("run"),
                    rec::given<&FileProfilerKernel::profiler_manager>("profiler_manager"),
                    rec::set_later<&FileProfilerKernel::logger>("logger", nb::none())},
         .members =
             {rec::property("stats", [](nb::handle self) { return profiler(self).stats.as_dict(); }),
              rec::property("partial_stats", [](nb::handle self) { return profiler(self).partial_stats.as_dict(); }),
              rec::method("on_line",
                          [](nb::handle self, nb::handle file, unsigned long long uuid, int line,
                             long long time_value, long long memory_value, int first_line) {
                              file_profiler_on_line(profiler(self), file, uuid, line, time_value, memory_value,
                                                    first_line);
                          },
                          nb::arg("file"), nb::arg("frame_uuid"), nb::arg("line"), nb::arg("time_value"),
                          nb::arg("memory_value"), nb::arg("first_line")),
              rec::method("record_sample",
                          [](nb::handle self, unsigned long long uuid, long long time_value, long long memory_value,
                             nb::handle frame) {
                              file_profiler_record_sample(profiler(self), uuid, time_value, memory_value,
                                                          need_frame(frame));
                          },
                          nb::arg("frame_uuid"), nb::arg("time_value"), nb::arg("memory_value"), nb::arg("frame")),
              rec::method("collect_and_send",
                          [](nb::handle self) { file_profiler_collect_and_send(profiler(self)); })},
         .post_init = &file_profiler_post_init,
         .kernel = rec::kernel_def<FileProfilerKernel>("FileProfilerKernel")});

    // The interval and window_ns attributes below copy the timing as it stands now, so set_timing
    // has to run before this row is built. Its argument is 0.25 without a test type and 0.5 with
    // one.
    rows.push_back(
        {.name = "LineProfilerManager",
         .fields =
             {rec::given<&ManagerKernel::core>("core"),
              {.name = "profiling_enabled", .slot = rec::slot<&ManagerKernel::profiling_enabled>()},
              rec::set_later<&ManagerKernel::clock>("clock"),
              {.name = "always_collect_memory", .default_value = nb::bool_(false), .init = false,
               .slot = rec::slot<&ManagerKernel::always_collect_memory>()},
              {.name = "profiler_kind", .default_value = nb::str(""), .init = false,
               .slot = rec::slot<&ManagerKernel::profiler_kind>()},
              {.name = "collect_memory", .default_value = nb::bool_(false), .init = false,
               .slot = rec::slot<&ManagerKernel::collect_memory>()},
              {.name = "frame_uuid_counter", .default_value = nb::int_(0), .init = false,
               .slot = rec::slot<&ManagerKernel::frame_uuid_counter>()},
              rec::set_later<&ManagerKernel::mutex>("mutex"),
              {.name = "running", .default_value = nb::bool_(true), .init = false,
               .slot = rec::slot<&ManagerKernel::running>()},
              {.name = "loop_finished", .default_value = nb::bool_(false), .init = false,
               .slot = rec::slot<&ManagerKernel::loop_finished>()},
              {.name = "skip_main_thread", .default_value = nb::bool_(false), .init = false,
               .slot = rec::slot<&ManagerKernel::skip_main_thread>()}},
         .members =
             {rec::attribute("interval", nb::float_(interval())),
              rec::attribute("window_ns", nb::int_(window_ns())),
              rec::attribute("max_pending_samples", nb::int_(kMaxPendingSamples)),
              rec::property("profiler_thread",
                            [](nb::handle self) -> nb::object {
                                auto &k = manager(self);
                                // The thread handle is empty until one is stored. Raising
                                // AttributeError makes the property act like an attribute not yet
                                // assigned, so hasattr gives False and getattr can supply a
                                // default.
                                if (!k.profiler_thread.is_valid())
                                    qn::raise<qn::AttributeError>("profiler_thread");
                                return k.profiler_thread;
                            }),
              rec::property("file_profilers",
                            [](nb::handle self) { return threads_dict(manager(self), &ThreadEntry::profiler); }),
              rec::property("meters",
                            [](nb::handle self) { return threads_dict(manager(self), &ThreadEntry::meter); }),
              rec::property("pending_samples",
                            [](nb::handle self) {
                                // Copies the queues without emptying them; a thread with nothing
                                // waiting shows an empty list. In each tuple the line comes before
                                // the frame uuid, while FileProfiler.on_line takes the uuid first,
                                // so a tuple cannot be unpacked straight into that call.
                                nb::dict d;
                                for (auto &[id, e] : manager(self).threads) {
                                    nb::list l;
                                    for (auto &s : e->pending)
                                        l.append(nb::make_tuple(s.frame->file, s.line, s.frame->uuid,
                                                                s.time_value, s.memory_value,
                                                                s.frame->first_line));
                                    d[nb::int_(id)] = l;
                                }
                                return d;
                            }),
              rec::property("frame_uuids",
                            [](nb::handle self) {
                                // Keys are the table's raw 64-bit numbers, not frame objects, and
                                // each record is cut down to its uuid.
                                nb::dict d;
                                manager(self).frame_uuids.for_each([&](uint64_t f, const auto &u) {
                                    d[nb::int_(f)] = nb::int_(u.uuid);
                                });
                                return d;
                            }),
              rec::property("code_owners",
                            [](nb::handle self) {
                                // Pointers are shown as integers, so reading this property neither
                                // touches the objects they point to nor keeps them alive. Each
                                // value is a pair of thread ident and deadline.
                                nb::dict d;
                                for (auto &[c, claim] : manager(self).code_owners)
                                    d[nb::int_(reinterpret_cast<uintptr_t>(c))] =
                                        nb::make_tuple(claim.ident, claim.deadline);
                                return d;
                            }),
              rec::property("retired_threads", [](nb::handle self) { return manager(self).retired.size(); }),
              rec::method("launch", [](nb::handle self) { manager(self).launch(self); }),
              rec::method("on_line",
                          [](nb::handle self, nb::handle thread, nb::handle frame, bool is_return) {
                              // Three Python methods share the kernel's on_line and differ in its
                              // last two flags, return and call. A line event passes false and
                              // false, on_return true and false, on_call_event false and true.
                              manager(self).on_line(self, thread, need_frame(frame), is_return, false);
                          },
                          nb::arg("thread"), nb::arg("frame"), nb::arg("is_return") = false),
              rec::method("on_suspend", [](nb::handle self, nb::handle thread) { manager(self).on_suspend(thread); },
                          nb::arg("thread")),
              rec::method("on_return",
                          [](nb::handle self, nb::handle thread, nb::handle frame) {
                              // Has the same effect as calling on_line with is_return=True.
                              manager(self).on_line(self, thread, need_frame(frame), true, false);
                          },
                          nb::arg("thread"), nb::arg("frame")),
              rec::method("on_call_event",
                          [](nb::handle self, nb::handle thread, nb::handle frame) {
                              // Of these methods, this alone sets the call flag; on_line has no
                              // argument for it.
                              manager(self).on_line(self, thread, need_frame(frame), false, true);
                          },
                          nb::arg("thread"), nb::arg("frame")),
              rec::method("on_resume", [](nb::handle self, nb::handle thread) { manager(self).on_resume(thread); },
                          nb::arg("thread")),
              rec::method("apply_memory_tracing", [](nb::handle self) { manager(self).apply_memory_tracing(); }),
              rec::method("on_quick_config",
                          [](nb::handle self, nb::handle config) { manager(self).on_quick_config(config); },
                          nb::arg("config")),
              rec::method("next_frame_uuid",
                          [](nb::handle self, nb::handle frame) {
                              return manager(self).next_frame_uuid(need_frame(frame));
                          },
                          nb::arg("frame")),
              rec::method("flush_samples", [](nb::handle self) { manager(self).flush_samples(); }),
              rec::method("sample_partials", [](nb::handle self) { manager(self).sample_partials(); }),
              rec::method("send_all", [](nb::handle self) { manager(self).send_all(); }),
              rec::method("tick", [](nb::handle self) { manager(self).tick(self); }),
              rec::method("flush_now", [](nb::handle self) { manager(self).flush_now(self); }),
              rec::method("run_loop", [](nb::handle self) { manager(self).run_loop(self); })},
         .post_init = &manager_post_init,
         .kernel = rec::kernel_def<ManagerKernel>("ManagerKernel")});

    // Turns the rows into Python classes, so every row must be in the list by now.
    rec::Built built = rec::build(m, rows);
    Classes &c = install_classes(m);
    // Keeps the finished classes where the C++ side can reach them. They are looked up by name, so
    // renaming a class in its row means changing the string here too.
    c.line_stats = built.at("LineStats");
    c.meter = built.at("Meter");
    c.file_profiler = built.at("FileProfiler");
    c.manager = built.at("LineProfilerManager");

    m.def("_trace_into", &trace_into, nb::arg("manager"),
          "Feeds the calling thread's call, line and return events to `manager`, as the debugger's hooks do.");
    m.def("_stop_tracing", &stop_tracing);
    m.def("_clock_ns", &native_now, "A reading of the clock the manager reads in place of time.perf_counter_ns.");
}
