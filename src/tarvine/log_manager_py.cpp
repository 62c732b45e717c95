/*
 * Sets up the Python side of the logging when the module is imported. It builds handler, formatter
 * and logger classes on the standard logging ones, hands them to set_classes together with some of
 * logging's own objects, binds ModuleLogger and LogManager, and last creates the shared manager.
 * The order matters, since a C++ class must be bound before nb::type can find it and the classes
 * must be in place before a record travels through them. A call on a ModuleLogger packs its Python
 * arguments into a LogArgs and passes it to the C++ logger.
 */
#include "tarvine/log_manager.hpp"

#include "module_names.hpp"
#include "qn/pylib.hpp"
#include "qn/module.hpp"
#include "qn/ownership.hpp"
#include "qn/pyclass.hpp"
#include "qn/record.hpp"
#include "qn/values.hpp"
#include "seams.hpp"
#include "tarvine/stdlib/package.hpp"
#include "tarvine/services.hpp"

namespace {

using namespace quillon::tarvine::log_manager;
namespace seams = quillon::seams;

// Maps None to a null handle, so the C++ side sees an omitted argument and an explicit None as the
// same thing.
nb::handle opt(nb::handle h) { return h.is_none() ? nb::handle() : h; }

// One binding per kind of logging method; each level's method is one row.
void def_plain(nb::class_<ModuleLogger> &cls, const char *name, int level) {
    // level is captured by value because the lambda lives on in the class long after def_plain has
    // returned. These methods take no exc_info or frame from Python, so LogArgs gets false and an
    // empty handle in their places.
    cls.def(name, [level](const ModuleLogger &l, nb::handle msg, nb::handle fields, nb::handle markdown,
                          nb::handle tags) {
        LogArgs args{opt(fields), opt(markdown), false, {}, opt(tags)};
        if (level == DEBUG) l.debug(msg, args);
        else l.log(level, msg, args);
    }, nb::arg("log_message").none(), nb::arg("fields").none() = nb::none(), nb::arg("markdown").none() = nb::none(),
       nb::arg("tags").none() = nb::none());
}

// Binds the methods that also accept exc_info and frame, and marks their calls with
// Method::WithFlags. exc_info counts only by its truth: passing an exception object has the same
// effect as passing True.
void def_with_flags(nb::class_<ModuleLogger> &cls, const char *name, int level) {
    cls.def(name, [level](const ModuleLogger &l, nb::handle msg, nb::handle fields, nb::handle markdown,
                          nb::handle exc_info, nb::handle frame, nb::handle tags) {
        l.log(level, msg, {opt(fields), opt(markdown), qn::truthy(exc_info), opt(frame), opt(tags)}, Method::WithFlags);
    }, nb::arg("log_message").none(), nb::arg("fields").none() = nb::none(), nb::arg("markdown").none() = nb::none(),
       nb::arg("exc_info").none() = false, nb::arg("frame").none() = nb::none(), nb::arg("tags").none() = nb::none());
}

// Holds no state; an instance is just a callable that forwards its records to the sink handler.
struct RemoteLogSink {};

} // namespace

QUILLON_MODULE_INIT(tarvine, log_manager) {
    namespace lh = quillon::tarvine::log_manager::handlers;
    qn::mark_runtime(m);
    nb::object logging = quillon::tarvine::stdlib::logging();
    nb::object handlers = quillon::tarvine::stdlib::logging_handlers();
    const char *mod = quillon::modules::tarvine_log_manager;
    qn::add_constant(m, "USER_DEBUG", nb::int_(USER_DEBUG));

    // Has to be bound before set_classes below, which looks up its Python type with nb::type.
    nb::class_<RemoteLogSink>(m, "RemoteLogSink")
        .def(nb::init<>())
        .def("__call__", [](RemoteLogSink &, nb::handle records) { lh::sink(records); }, nb::arg("log_records"));

    namespace rec = qn::record;
    // Each formatter's clock starts when its class is made, at this import.
    nb::object formatter = logging.attr("Formatter");
    nb::object std_logger = logging.attr("Logger");
    // Builds Python classes whose bases come from the standard logging package, so that package
    // can use them as its own handlers, formatters and loggers. Their methods are the C++
    // functions of the handlers namespace, each taking self as a plain handle.
    rec::Built made = rec::build(m, mod, {
        rec::plain("BufferingLogHandler", {rec::Base(handlers.attr("BufferingHandler"))},
                   {rec::method("__init__", [](nb::handle self) { lh::buffer_init(self); }),
                    rec::method("shouldFlush", &lh::should_flush, nb::arg("record")),
                    rec::method("emit", &lh::buffer_emit, nb::arg("record")),
                    rec::method("handle", &lh::buffer_handle, nb::arg("record")),
                    rec::method("flush", [](nb::handle self) { lh::buffer_flush(self); })}),
        rec::plain("ConsoleFormatter", {rec::Base(formatter)},
                   {rec::attribute("start_time", seams::time_now()),
                    rec::method("formatMessage", &lh::console_format_message, nb::arg("record")),
                    rec::method("format", &lh::console_format, nb::arg("record"))}),
        rec::plain("UserDebugFormatter", {rec::Base(formatter)},
                   {rec::attribute("start_time", seams::time_now()),
                    rec::method("formatMessage", &lh::user_debug_format_message, nb::arg("record")),
                    rec::method("format", &lh::user_debug_format, nb::arg("record"))}),
        rec::plain("RuntimeLogger", {rec::Base(std_logger)},
                   {rec::method("__init__", [](nb::handle self) { lh::logger_init(self); }),
                    rec::method("findCaller", [](nb::handle, nb::handle stack_info, nb::args, nb::kwargs) {
                        // Only stack_info is used. The args and kwargs take up whatever else the
                        // standard Logger passes, such as stacklevel, so those calls are accepted
                        // but the extra values have no effect.
                        return lh::logger_find_caller(qn::truthy(stack_info));
                    }, nb::arg("stack_info") = false, nb::arg("args"), nb::arg("kwargs")),
                    rec::method("handle", &lh::logger_handle, nb::arg("record")),
                    rec::method("callHandlers", &lh::call_handlers, nb::arg("record"))}),
    });
    nb::object buffering_cls = made.at("BufferingLogHandler"), console_cls = made.at("ConsoleFormatter"),
               user_debug_cls = made.at("UserDebugFormatter"), logger_cls = made.at("RuntimeLogger");

    // The initializers are positional and must keep the order of the fields in Classes.
    // Logger.makeRecord is kept so that make_record can tell by identity whether a logger's class
    // has replaced it. _levelToName is logging's own dict and not a copy, so level names added
    // later are found too.
    set_classes({logger_cls, buffering_cls, console_cls, user_debug_cls, logging.attr("StreamHandler"),
                 logging.attr("LogRecord"), std_logger.attr("makeRecord"), logging.attr("_levelToName"),
                 logging.attr("_startTime"), logging, nb::borrow(nb::type<RemoteLogSink>())});

    // dynamic_attr gives each instance a __dict__, so Python code can set attributes on it beyond
    // the ones bound here.
    auto logger = quillon::tarvine::services::bind_own<ModuleLogger>(m, "ModuleLogger", nb::dynamic_attr());
    logger.def("__init__", [](ModuleLogger *l, std::string name, nb::object manager) {
        // nanobind passes __init__ memory that is allocated but not yet constructed, so the object
        // is built in place; assigning to *l would use an object that does not exist yet.
        new (l) ModuleLogger(std::move(name), std::move(manager));
    }, nb::arg("name"), nb::arg("manager"))
        .def_prop_rw("name", [](const ModuleLogger &l) { return nb::borrow(l.name_text()); },
                     [](ModuleLogger &l, std::string name) { l.set_name(std::move(name)); })
        .def_prop_rw("manager", [](const ModuleLogger &l) { return nb::borrow(l.manager()); },
                     [](ModuleLogger &l, nb::object manager) { l.set_manager(std::move(manager)); });
    def_plain(logger, "debug", DEBUG);
    def_plain(logger, "user_debug", USER_DEBUG);
    def_plain(logger, "info", INFO);
    // Bound by itself because of print_message, which is passed beside the LogArgs and not inside
    // it. Like the plain methods, it has no exc_info or frame.
    logger.def("user_msg", [](const ModuleLogger &l, nb::handle msg, nb::handle fields, nb::handle markdown,
                              nb::handle print_message, nb::handle tags) {
        l.user_msg(msg, {opt(fields), opt(markdown), false, {}, opt(tags)}, qn::truthy(print_message));
    }, nb::arg("log_message").none(), nb::arg("fields").none() = nb::none(), nb::arg("markdown").none() = nb::none(),
       nb::arg("print_message").none() = false, nb::arg("tags").none() = nb::none());
    def_with_flags(logger, "warning", WARNING);
    def_with_flags(logger, "error", ERROR);
    def_with_flags(logger, "critical", CRITICAL);
    logger.def("flush", &ModuleLogger::flush)
        .def("__eq__", [](const ModuleLogger &a, nb::handle b) -> nb::object {
            // NotImplemented lets Python try the other operand's __eq__ and then fall back to
            // identity, so comparing with an unrelated object gives False and does not raise.
            if (!nb::isinstance<ModuleLogger>(b)) return nb::borrow(Py_NotImplemented);
            const ModuleLogger &o = nb::cast<const ModuleLogger &>(b);
            // Names are compared as C++ strings, managers with Python's ==, which may run a
            // manager's own __eq__ and raise.
            return nb::bool_(a.name() == o.name() && a.manager().equal(o.manager()));
        })
        .def("__repr__", [](const ModuleLogger &l) {
            return nb::str("ModuleLogger(name={!r}, manager={!r})").format(l.name_text(), l.manager());
        });
    // Python clears __hash__ by itself only when __eq__ is present as the class is created, and
    // here it is added afterwards. name and manager can be reassigned, so a hash based on them
    // could change while the object sits in a dict or set.
    nb::setattr(logger, "__hash__", nb::none());

    quillon::tarvine::services::bind_own<LogManager>(m, "LogManager")
        .def(nb::init<>())
        .def_rw("buffer_handler", &LogManager::buffer_handler)
        .def_rw("stream_handler", &LogManager::stream_handler)
        .def_rw("file_handler", &LogManager::file_handler)
        .def_prop_rw("flush_thread", &LogManager::flush_thread,
                     [](LogManager &l, nb::handle t) { l.set_flush_thread(t); })
        .def_rw("level", &LogManager::level)
        .def_rw("py_logger", &LogManager::py_logger)
        .def("create", [](nb::handle self, std::string name) {
            // self is taken as a Python handle so that the new logger can be given a reference to
            // the manager object itself, not to a C++ copy. The name first goes through
            // logger_name.
            return ModuleLogger(logger_name(name), nb::borrow(self));
        }, nb::arg("name"))
        .def("log", [](LogManager &l, nb::handle name, int level_param, nb::handle log_message, nb::handle fields,
                       nb::handle markdown, nb::handle exc_info, nb::handle frame, nb::handle tags) {
            l.log(name, level_param, log_message,
                  {opt(fields), opt(markdown), qn::truthy(exc_info), opt(frame), opt(tags)});
        }, nb::arg("name"), nb::arg("level_param"), nb::arg("log_message").none(),
           nb::arg("fields").none() = nb::none(), nb::arg("markdown").none() = nb::none(),
           nb::arg("exc_info").none() = false, nb::arg("frame").none() = nb::none(), nb::arg("tags").none() = nb::none())
        .def("set_level", &LogManager::set_level, nb::arg("level"))
        .def("flush", &LogManager::flush)
        .def("flush_later", &LogManager::flush_later);

    // Created by calling the Python type, so the manager is an ordinary Python object. The module
    // constant and set_manager receive this same object, which keeps Python callers and C++ code
    // on one set of handlers and one level.
    nb::object manager = nb::borrow(nb::type<LogManager>())();
    qn::add_constant(m, "log_manager", manager);
    set_manager(manager);
}
