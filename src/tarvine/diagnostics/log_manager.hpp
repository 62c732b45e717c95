// quillon.tarvine.log_manager: the runtime's one log manager, its module
// loggers, handlers, formatters and logger class.
//
// C++ code of the runtime logs through a ModuleLogger exactly as Python code
// does: `static auto &logger = log_manager::module_logger("quillon.tarvine.x")`
// and then `logger.info(msg)` or `logger.warning(msg, {.fields = d, .exc_info = true})`.
#pragma once

#include <nanobind/nanobind.h>
#include <atomic>
#include <string>

namespace quillon::diagnostics {

namespace nb = nanobind;

// Runtime settings as the diagnostics read them: through get_config() at the
// moment of use (the settings module makes the hot flags a plain read).
namespace settings {
nb::object value(const char *group, const char *field); // group nullptr: top level
bool truthy(const char *group, const char *field);
// test_type equals the given TestType value ("unit", "integr", "e2e", "cluster").
bool test_type_is(const char *value);
bool test_mode();    // test_type is set
bool log_debug();    // log_settings.debug
bool log_verbose();  // log_settings.log_verbose
bool debug();        // debug
bool sanitize();     // sanitize
} // namespace settings

// Writes one line (and the traceback of the exception being handled, if any)
// on the standard error the interpreter started with, the first time `key` is
// reported in this process. For failures that must not reach the caller.
void report_once(const std::string &key, const std::string &what, bool with_traceback = true);

} // namespace quillon::diagnostics

namespace quillon::diagnostics::log_manager {

inline constexpr int DEBUG = 10;
inline constexpr int INFO = 20;
inline constexpr int MSG = 25;
inline constexpr int WARNING = 30;
inline constexpr int ERROR = 40;
inline constexpr int USER_DEBUG = ERROR + 5;
inline constexpr int CRITICAL = 50;
inline constexpr int SILENT = CRITICAL + 10;

// Optional parts of a record; all default to "not given".
struct LogArgs {
    nb::handle fields;
    nb::handle markdown;
    bool exc_info = false;
    nb::handle frame;
    nb::handle tags;
};

class LogManager {
public:
    LogManager();

    void log(nb::handle name, int level_param, nb::handle log_message, const LogArgs &args);
    void set_level(int level);
    void flush();
    void flush_later();
    bool enabled(int level_param) const { return level_param >= level_; }

    nb::object buffer_handler, stream_handler, file_handler, py_logger;
    int level_ = DEBUG;

    nb::object flush_thread() const { return flush_thread_; }
    void set_flush_thread(nb::handle t);

private:
    void emit(nb::handle name, int level_param, nb::handle log_message, const LogArgs &args,
              PyFrameObject *caller);
    void start_flush_thread();

    nb::object flush_thread_;
    std::atomic<bool> flush_pending_{false};
    nb::object srcfile_;
};

class ModuleLogger {
public:
    ModuleLogger(nb::object name, nb::object manager) : name(std::move(name)), manager(std::move(manager)) {}

    void log(int level, nb::handle log_message, const LogArgs &args = {}, bool pass_flags = false) const;
    void debug(nb::handle msg, const LogArgs &args = {}) const;
    void user_debug(nb::handle msg, const LogArgs &args = {}) const { log(USER_DEBUG, msg, args); }
    void info(nb::handle msg, const LogArgs &args = {}) const { log(INFO, msg, args); }
    void user_msg(nb::handle msg, const LogArgs &args = {}, bool print_message = false) const;
    void warning(nb::handle msg, const LogArgs &args = {}) const { log(WARNING, msg, args, true); }
    void error(nb::handle msg, const LogArgs &args = {}) const { log(ERROR, msg, args, true); }
    void critical(nb::handle msg, const LogArgs &args = {}) const { log(CRITICAL, msg, args, true); }
    void flush() const;

    nb::object name;
    nb::object manager;
};

// The process-wide log manager (imports the module on first use).
LogManager &instance();
// The Python object of `log_manager`.
nb::object instance_object();
// log_manager.create(name) as a C++ value.
nb::object create(const char *name);
// A module logger kept for the life of the process, for C++ modules.
const ModuleLogger &module_logger(const char *module_name);

// The record's source: the first frame from `start` outward that is not the
// logging package's own code. A 4-tuple as Logger.findCaller returns.
nb::tuple find_caller(PyFrameObject *start, bool stack_info, nb::handle srcfile);

// The JSON round trip of the log manager, done directly: what encoding
// `value` as JSON (non-ASCII characters dropped) and decoding again gives.
// A value JSON cannot encode is replaced by its repr and reported once.
nb::object json_round_trip(nb::handle value);
// `text` with every non-ASCII character dropped.
nb::object ascii_only(nb::handle text);

} // namespace quillon::diagnostics::log_manager
