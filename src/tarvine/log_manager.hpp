// quillon.tarvine.log_manager: the runtime's one log manager, its module
// loggers, handlers, formatters and logger class.
//
// C++ code of the runtime logs through a module logger of its own:
//
//   const auto &logger = log_manager::module_logger("quillon.tarvine.x");
//   logger.info("Created Core");
//   logger.warning("Could not sanitize", {.fields = d, .exc_info = true});
//
// module_logger keeps one logger per module for the process (a map look-up
// after the first call), so callers need no static of their own.
#pragma once

#include <nanobind/nanobind.h>
#include <atomic>
#include <string>

namespace quillon::tarvine::log_manager {

namespace nb = nanobind;

inline constexpr int DEBUG = 10;
inline constexpr int INFO = 20;
inline constexpr int MSG = 25;
inline constexpr int WARNING = 30;
inline constexpr int ERROR = 40;
inline constexpr int USER_DEBUG = ERROR + 5;
inline constexpr int CRITICAL = 50;
inline constexpr int SILENT = CRITICAL + 10; // the console's level when it shows nothing

// Optional parts of a record; all default to "not given".
struct LogArgs {
    nb::handle fields;   // dict, stored as the record's "data"
    nb::handle markdown; // list of texts; a frame's call stack is appended
    bool exc_info = false;
    nb::handle frame;
    nb::handle tags;     // list of texts
};

// A message text: a Python object (str() is taken) or a C++ text.
struct Message {
    nb::object text;
    Message(nb::handle h) : text(nb::borrow(h)) {}
    Message(const char *s) : text(nb::str(s)) {}
    Message(const std::string &s) : text(nb::str(s.c_str(), s.size())) {}
};

class LogManager {
public:
    LogManager();

    void log(nb::handle name, int level_param, nb::handle log_message, const LogArgs &args);
    void set_level(int level);
    void flush();
    void flush_later();
    bool enabled(int level_param) const { return level_param >= level; }

    // The private logging's handler and logger objects, as the constructor made them.
    nb::object buffer_handler, stream_handler, file_handler, py_logger;
    int level = DEBUG;

    nb::object flush_thread() const { return flush_thread_; }
    void set_flush_thread(nb::handle t);

    // For the collector: the objects that can point back to this manager
    // (the flush thread's target is its own flush_later).
    template <typename Visit>
    void visit(Visit &&v) const {
        for (const nb::object *o : {&buffer_handler, &stream_handler, &file_handler, &py_logger, &flush_thread_}) v(*o);
    }
    void clear();

private:
    void emit(nb::handle name, int level_param, nb::handle log_message, const LogArgs &args,
              PyFrameObject *caller);
    void start_flush_thread();

    nb::object flush_thread_;
    std::atomic<bool> flush_pending_{false};
    nb::object srcfile_;
};

// Which optional arguments a logging method hands on (its Python signature).
enum class Method { Plain, WithFlags, UserMessage };

class ModuleLogger {
public:
    ModuleLogger(std::string name, nb::object manager);

    // The hand-over of every method: the level gate and record of `manager`.
    void log(int level, const Message &msg, const LogArgs &args = {}, Method method = Method::Plain) const;

    void debug(const Message &msg, const LogArgs &args = {}) const;
    // Whether debug() records anything: a caller with a costly message
    // (one per moved definition) builds it only then.
    bool debug_on() const;
    void user_debug(const Message &msg, const LogArgs &args = {}) const { log(USER_DEBUG, msg, args); }
    void info(const Message &msg, const LogArgs &args = {}) const { log(INFO, msg, args); }
    // Shows the message (red on the interpreter's own stderr with
    // print_message, else printed on stdout), then logs it at MSG.
    void user_msg(const Message &msg, const LogArgs &args = {}, bool print_message = false) const;
    void warning(const Message &msg, const LogArgs &args = {}) const { log(WARNING, msg, args, Method::WithFlags); }
    void error(const Message &msg, const LogArgs &args = {}) const { log(ERROR, msg, args, Method::WithFlags); }
    void critical(const Message &msg, const LogArgs &args = {}) const { log(CRITICAL, msg, args, Method::WithFlags); }
    void flush() const;

    const std::string &name() const { return name_; }
    nb::handle name_text() const { return name_text_; }
    nb::handle manager() const { return manager_; }
    void set_name(std::string name);
    void set_manager(nb::object manager);

    template <typename Visit>
    void visit(Visit &&v) const { v(manager_); }
    void clear() { manager_ = nb::none(); typed_ = nullptr; }

private:
    std::string name_;
    nb::object name_text_; // name_ as a str, made once: every record carries it
    nb::object manager_;   // the Python object handed in
    LogManager *typed_ = nullptr; // manager_ when it is exactly our LogManager
};

// The process-wide log manager (imports the module on first use).
LogManager &instance();
// The Python object of `log_manager`.
nb::object instance_object();
// log_manager.create(name): a new module logger object.
nb::object create(const char *name);
// A module logger kept for the life of the process, for C++ modules.
const ModuleLogger &module_logger(const char *module_name);
// The logger name `create` gives a module: without the runtime package's prefix.
std::string logger_name(const std::string &module_name);

// The record's source: the first frame from `start` outward that is not the
// logging package's own code. A 4-tuple as Logger.findCaller returns.
nb::tuple find_caller(PyFrameObject *start, bool stack_info, nb::handle srcfile);

// The JSON round trip of the log manager, done directly: what encoding
// `value` as JSON (non-ASCII characters dropped) and decoding again gives.
// A value JSON cannot encode is replaced by its repr and reported once.
nb::object json_round_trip(nb::handle value);
// `text` with every non-ASCII character dropped.
nb::object ascii_only(nb::handle text);

// Writes one line (and the traceback of the exception being handled, if any)
// on the standard error the interpreter started with, the first time `key` is
// reported in this process. For failures that must not reach the caller.
void report_once(const std::string &key, const std::string &what, bool with_traceback = true);

// The classes the module's init makes from the private logging (the face
// builds them; the record's road takes the direct way for exactly these).
struct Classes {
    nb::handle runtime_logger, buffering, console_formatter, user_debug_formatter, stream_handler;
    nb::handle record_type, std_make_record, level_names, start_time, logging, remote_log_sink;
};
void set_classes(const Classes &classes);
// The module's `log_manager`.
void set_manager(nb::handle manager);

// The methods of those classes, for the face to bind.
namespace handlers {
void buffer_init(nb::handle self);
bool should_flush(nb::handle self, nb::handle record);
void buffer_emit(nb::handle self, nb::handle record);
nb::object buffer_handle(nb::handle self, nb::handle record);
void buffer_flush(nb::handle self);
void sink(nb::handle log_records);
nb::object console_format_message(nb::handle self, nb::handle record);
nb::object user_debug_format_message(nb::handle self, nb::handle record);
nb::object console_format(nb::handle self, nb::handle record);
nb::object user_debug_format(nb::handle self, nb::handle record);
void logger_init(nb::handle self);
nb::tuple logger_find_caller(bool stack_info);
void logger_handle(nb::handle self, nb::handle record);
void call_handlers(nb::handle self, nb::handle record);
} // namespace handlers

} // namespace quillon::tarvine::log_manager
