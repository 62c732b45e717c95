/*
 * Fills the Python module of constants: plain values, two enums, the catalogue of user-facing
 * messages and a few path functions. The values and catalogue are set while the module loads, but
 * the enums and the default stage come from maker functions that run on first read and look the
 * module up again. Catalogue texts are attributes of the Messages class and its builders are
 * methods, so the single instance published as user_msg reaches both. Order matters inside the
 * init: String is bound before texts are wrapped in it, and a text is set before another name is
 * pointed at it.
 */
#include "tarvine/consts.hpp"

#include "module_names.hpp"
#include "qn/pylib.hpp"
#include "qn/module.hpp"
#include "qn/pyclass.hpp"
#include "qn/record.hpp"
#include "seams.hpp"
#include "tarvine/services.hpp"

namespace {
// The catalogue has no state: its class and nested class are plain holders.
struct Messages {};
struct ChangeMessages {};

// A message builder as a method of the catalogue object `Self`.
template <class Self, class... Args>
auto method_of(nanobind::str (*build)(Args...)) {
    // The function pointer is captured by value, so the method outlives this call. The Self
    // parameter only takes the place of Python's self and is dropped: a builder of two values
    // becomes a method called with two arguments.
    return [build](Self &, Args... args) { return build(args...); };
}

// A row of the one-value builders as a method of the catalogue object.
template <class Self>
void def_framed(nanobind::class_<Self> &cls, const quillon::tarvine::consts::messages::Framed &row) {
    // The row is captured by reference and read again at each call, so it must live as long as the
    // class. Rows of the namespace-level tables do; a local or temporary row would dangle.
    cls.def(row.method, [&row](Self &, nanobind::handle value) { return framed(row, value); }, nanobind::arg(row.arg));
}
namespace nb = nanobind;

// The makers below run after the init has returned and have no module argument, so they find the
// module by its name.
nb::object own_module() { return quillon::seams::own_module(quillon::modules::tarvine_consts); }

nb::object make_stage() {
    nb::object stage = qn::make_enum(own_module(), "Stage", {{"LOCAL", nb::str("local")},
                                                             {"CI", nb::str("ci")},
                                                             {"STAGE", nb::str("stage")},
                                                             {"PROD", nb::str("prod")}});
    // The C++ side gets the same PROD object that Python code sees. This happens only when Stage
    // is first read.
    quillon::tarvine::consts::set_prod_stage(stage.attr("PROD"));
    return stage;
}

// Goes through the module attribute instead of calling make_stage, so reading stage first also
// makes Stage. A second call of the maker would give another class, whose PROD is not equal to the
// first one's.
nb::object prod_stage() { return own_module().attr("Stage").attr("PROD"); }

nb::object make_reload_reason() {
    // A member formats as its value, as the reload-failure text needs.
    nb::object reason = qn::make_enum(own_module(), "ReloadReason", {{"DESYNC", nb::str("Desync")}},
                                      nb::handle(reinterpret_cast<PyObject *>(&PyUnicode_Type)));
    // Python versions differ on how format() shows a member of a str-based enum. This settles it
    // as "Desync", not "ReloadReason.DESYNC".
    qn::format_as_value(reason);
    return reason;
}

} // namespace

QUILLON_MODULE_INIT(tarvine, consts) {
    using namespace quillon::tarvine::consts;
    namespace seams = quillon::seams;
    const char *mod = quillon::modules::tarvine_consts;

    // Imports, as the module body makes them.
    nb::module_ pathlib = qn::kept_module("pathlib"), typing = qn::import("typing");
    qn::add_constant(m, "Enum", qn::import("enum").attr("Enum"));
    qn::add_constant(m, "Path", pathlib.attr("Path"));
    for (const char *name : {"List", "Optional", "Union"}) qn::add_constant(m, name, typing.attr(name));
    nb::object env = seams::env();
    qn::add_constant(m, "env", env);

    // Most of these names are bound further down. A new constant is not listed by being added to
    // the module: ReloadReason and product_name, for instance, are left out.
    qn::set_all(m, {"supported_python_versions", "usage_service_url", "user_msg", "user_config_path",
                    "config_json_path", "CacheName", "IdeType", "home_dir", "cache_root", "stage", "Stage"});
    qn::mark_runtime(m);

    // Types.
    // The enums are made on first read: a start reads neither (the cache
    // folder's name takes the default stage without making it).
    qn::lazy_globals(m, {{"Stage", &make_stage}, {"stage", &prod_stage}, {"ReloadReason", &make_reload_reason}});
    namespace rec = qn::record;
    // IdeType is a plain class with string attributes, not an enum, so its values compare with
    // ordinary text. The result is kept because the choice of the no_watched_files text needs
    // IdeType.
    rec::Built constants = rec::build(
        m, mod,
        {rec::plain("IdeType", {},
                    {rec::attribute("PYCHARM", nb::str("PyCharm")), rec::attribute("VSCODE", nb::str("VsCode"))}),
         rec::plain("MinPluginVersion", {}, {rec::attribute("PYCHARM", nb::str("1.5.1"))})});
    nb::object ide_type = constants.at("IdeType");

    // Values.
    nb::list versions;
    // Versions are text because a number would lose the zero: 3.10 as a float equals 3.1.
    for (const char *v : {"3.8", "3.9", "3.10", "3.11"}) versions.append(nb::str(v));
    qn::add_constant(m, "supported_python_versions", versions);
    // Our own placeholder: no usage data goes anywhere unless a deployment
    // (or a test) sets a real address.
    qn::add_constant(m, "usage_service_url", nb::str("https://usage.quillon.invalid/api"));
    qn::add_constant(m, "product_name", nb::str(kProductName));

    // The message catalogue.
    quillon::tarvine::services::bind_own<String>(m, "String")
        .def("as_str", &String::as_str)
        .def("__str__", &String::as_str);

    auto messages = quillon::tarvine::services::bind_own<Messages>(m, "Messages").def(nb::init<>());
    // Sets a plain str on the class itself, so instances see it without a copy of their own.
    auto text_attr = [&](const char *name, const char *value) { messages.attr(name) = nb::str(value); };
    // Wraps the text in a String object, which is not a Python str: code that needs real text
    // converts it with str() or as_str(). The cast works only once String is bound.
    auto built_attr = [&](const char *name, const char *value) { messages.attr(name) = nb::cast(String(value)); };
    built_attr("reloader_error",
               "Quillon ran into an internal error. Your program keeps running, "
               "but reloading may not work as expected.");
    built_attr("fatal_exit", "Quillon ran into a fatal internal error and has to end the program.");
    built_attr("reload_failed", "Reload failed. The changes of this reload have been rolled back.");
    built_attr("config_error", "An error occurred in the Quillon configuration file quillon_config.py.");
    built_attr("no_run_target", "Nothing to run: no such file, module or script was found.");
    built_attr("exe_script",
               "Scripts whose names end in \".exe\" cannot be run. Give the script's name without \".exe\".");
    text_attr("no_watched_files_ide",
              "No files are watched.\nEditing files will have no effect!\n"
              "Add watched paths in Quillon -> Project Settings");
    text_attr("no_watched_files_cli",
              "No files are watched.\nEditing files will have no effect!\n"
              "Only files inside current working directory or directories specified in QUILLONPATH "
              "environmental variable are watched.");
    text_attr("fast_debug_needs_breakpoint", "Fast debug mode needs at least one breakpoint present to work");
    text_attr("drop_frame_needs_py310", "Dropping frames is only supported for Python versions >= 3.10");
    text_attr("python_too_old", "Python version is too low");
    {
        // The choice is made once, at load: a later change of the IDE type leaves no_watched_files
        // as it is. "PyCharm" selects the IDE text; "VsCode" or an unset type selects the
        // command-line text.
        nb::object ide = env.attr("ide").attr("type");
        bool pycharm = ide.equal(ide_type.attr("PYCHARM"));
        messages.attr("no_watched_files") = messages.attr(pycharm ? "no_watched_files_ide" : "no_watched_files_cli");
    }
    text_attr("frame_reload_exception",
              "An exception occurred during reloading current frame.\n"
              "Fix your changes and save to reload or accept exception by resuming the debugger");
    text_attr("user_mistake", "Oops, it seems like you made a mistake.\nFix your changes and save to reload.");

    namespace msg = quillon::tarvine::consts::messages;
    // Bound with the Messages class as its scope. The constructor is needed for the instance
    // stored as change_msgs below.
    auto change = quillon::tarvine::services::bind_own<ChangeMessages>(messages, "ChangeMessages").def(nb::init<>());
    for (const msg::Framed &row : msg::kChangeRows) def_framed(change, row);
    change.def("moved", method_of<ChangeMessages>(&msg::moved), nb::arg("old_path"), nb::arg("new_path"));

    for (const msg::Framed &row : msg::kRows) def_framed(messages, row);
    // Argument names are given for all of a builder's parameters or for none; nanobind rejects a
    // partial list at compile time.
    messages.def("watching_files", method_of<Messages>(&msg::watching_files), nb::arg("count"))
        .def("many_watched_files", method_of<Messages>(&msg::many_watched_files))
        .def("loaded_modules", method_of<Messages>(&msg::loaded_modules), nb::arg("paths"), nb::arg("module_count"))
        .def("functions_on_stack", method_of<Messages>(&msg::functions_on_stack), nb::arg("function_names"));
    // One shared instance, held by the class, lets callers write user_msg.change_msgs.moved(old,
    // new) without making an object.
    messages.attr("change_msgs") = change();
    // The command line's name for the same text.
    messages.attr("exe_script_msg") = messages.attr("exe_script");
    qn::add_constant(m, "user_msg", messages());

    // Path functions.
    m.def("home_dir", []() { return home_dir(); });
    m.def("cache_root", []() { return cache_root(); });
    m.def("config_json_path", []() { return config_json_path(); });
    m.def("make_private_dir", [](nb::handle path) { return make_private_dir(path); }, nb::arg("path"),
          "Creates the folder and its missing parents private to the user (0700).");

    // Values.
    // Read from the working folder; without one (deleted under the program)
    // there is none to read.
    nb::object config_path = qn::make_path(nb::str("quillon_config.py"));
    // The assignment happens only on success, so after an OSError the path stays the relative
    // "quillon_config.py". Started in /srv/app, it becomes /srv/app/quillon_config.py, and a later
    // change of folder does not move it.
    try {
        config_path = config_path.attr("absolute")();
    } catch (nb::python_error &e) {
        // Only OSError means a missing folder here; another exception goes on and fails the
        // import.
        if (!e.matches(PyExc_OSError)) throw;
    }
    qn::add_constant(m, "user_config_path", config_path);
    qn::add_constant(m, "many_watched_threshold", nb::int_(kManyWatchedThreshold));
    qn::add_constant(m, "HANDLER_LINE_OFFSET", nb::int_(kHandlerLineOffset));

    qn::add_constant(m, "source_encoding", nb::str(kSourceEncoding));
    // The returned classes are not needed here, so the result is dropped.
    rec::build(m, mod,
               {rec::plain("CacheName", {},
                           {rec::attribute("sources", nb::str("sources")), rec::attribute("debug", nb::str("debug")),
                            rec::attribute("run", nb::str("run"))})});
}
