/*
 * Fills the module `quillon.tarvine.consts` and gives C++ code access to it. The init function
 * builds the enum and classes first, then the values that need them, then the message catalogue,
 * whose one instance becomes `user_msg`. The module's attributes are the shared state:
 * `cache_root`, `user_msg` and the watched-files text read them back through `attr` at each call,
 * so they work once init has set the names and they follow a replaced value. Messages with
 * arguments are put together by `join`, the others are stored as class attributes of `Messages`.
 */
#include "tarvine/settings/consts.hpp"
#include "tarvine/runtime_config.hpp"

#include "qn/module.hpp"
#include "qn/pyattr.hpp"
#include "qn/pyclass.hpp"

#include <string>
#include <vector>

namespace quillon::settings::consts {

namespace {

const char *const kModule = "quillon.tarvine.consts";

// Joins Python texts; str() of each piece that is not a text already. Works on
// Python strings throughout, so paths with undecodable bytes (surrogates)
// pass unchanged.
nb::str join(std::initializer_list<nb::handle> pieces) {
    // The list owns a reference to each piece. The handles passed in own nothing, but temporaries
    // such as `text(...)` live until the caller's full expression ends, which is after this call
    // returns.
    nb::list parts;
    for (nb::handle p : pieces) parts.append(PyUnicode_Check(p.ptr()) ? nb::borrow(p) : nb::object(nb::str(p)));
    return nb::steal<nb::str>(PyUnicode_Join(nb::str("").ptr(), parts.ptr()));
}

nb::str text(const char *s) { return nb::str(s); }

// Accepts a Path as well as a str, since it goes through str() first: `C:\a\b.py` becomes
// `C:/a/b.py`. The result is for display; on a system where a backslash may be part of a file name
// it is replaced too.
nb::str forward_slashes(nb::handle path) {
    nb::str s = nb::str(path);
    return nb::borrow<nb::str>(s.attr("replace")("\\", "/"));
}

// Compares as Python does, so a count of any size works and nothing is narrowed to a C integer. A
// count that cannot be compared with 1 raises its Python error, which the -1 result signals.
bool greater_than_one(nb::handle count) {
    nb::object one = nb::int_(1);
    int r = PyObject_RichCompareBool(count.ptr(), one.ptr(), Py_GT);
    if (r < 0) throw nb::python_error();
    return r != 0;
}

// A text of the program's own character table: the characters are kept as
// code points and composed into a str each time the text is read.
struct String {
    std::vector<Py_UCS4> chars;
    explicit String(const char *utf8) {
        nb::str s(utf8);
        Py_ssize_t n = PyUnicode_GetLength(s.ptr());
        chars.reserve(n);
        for (Py_ssize_t i = 0; i < n; ++i) chars.push_back(PyUnicode_ReadChar(s.ptr(), i));
    }
    // Builds a new str on each call. The characters are copied out of `chars`, so the result does
    // not depend on this object staying alive.
    nb::str as_str() const {
        PyObject *s = PyUnicode_FromKindAndData(PyUnicode_4BYTE_KIND, chars.data(),
                                                static_cast<Py_ssize_t>(chars.size()));
        if (!s) throw nb::python_error();
        return nb::steal<nb::str>(s);
    }
};

// Both types are empty: they exist to carry the bound methods and class attributes set in the init
// function, and the methods ignore their self argument.
struct Messages {};
struct ChangeMessages {};

nb::object path_type() { return qn::attr_at_use("pathlib", "Path"); }

} // namespace

nb::object attr(const char *name) { return qn::attr_at_use(kModule, name); }

nb::object user_msg() { return attr("user_msg"); }

// The override takes the place of the user's home, not of the `.quillon` folder: an override of
// `/tmp/x` gives `/tmp/x/.quillon`. A false value such as None falls back to `Path.home()`.
// Nothing is created here.
nb::object home_dir() {
    nb::object override_dir = quillon::tarvine::runtime_config::value("", "home_override");
    int set = PyObject_IsTrue(override_dir.ptr());
    if (set < 0) throw nb::python_error();
    nb::object base = set ? path_type()(override_dir) : path_type().attr("home")();
    return base.attr("joinpath")(".quillon");
}

// Each stage other than PROD gets a folder of its own, so their caches stay apart: PROD gives
// `cache`, CI gives `cache_ci`. The C++ `home_dir` is called directly, so replacing the module's
// `home_dir` from Python does not move this path.
nb::object cache_root() {
    nb::object stage = attr("stage");
    nb::object prod = attr("Stage").attr("PROD");
    nb::object name = stage.equal(prod) ? nb::object(nb::str("cache"))
                                        : nb::object(join({text("cache_"), nb::str(stage.attr("value"))}));
    return home_dir().attr("joinpath")(name);
}

nb::object config_json_path() { return home_dir().attr("joinpath")("config.json"); }

nb::object make_private_dir(nb::handle path) {
    nb::object target = path_type()(path);
    // `parents` runs from the nearest folder up to the root, and a folder can be made only once
    // its parent exists, hence the reversal. For `/a/b/c` the chain is `/`, `/a`, `/a/b`,
    // `/a/b/c`. Making each one separately gives the new parents mode 0700 too; pathlib's
    // `mkdir(parents=True)` would apply the mode to the last folder alone.
    nb::list chain;
    for (nb::handle parent : target.attr("parents")) chain.append(parent);
    chain.reverse();
    chain.append(target);
    nb::object mkdir = qn::attr_at_use("os", "mkdir");
    nb::object exists_error = qn::attr_at_use("builtins", "FileExistsError");
    for (nb::handle dir : chain) {
        // Skipping a folder that exists leaves its mode alone. A plain file in the way is not
        // skipped: mkdir raises FileExistsError, the second `is_dir` is false, and the error
        // reaches the caller.
        if (nb::cast<bool>(dir.attr("is_dir")())) continue;
        try {
            mkdir(dir, 0700);
        } catch (nb::python_error &e) {
            // Made meanwhile by someone else: fine, as long as it is a folder.
            if (!e.matches(exists_error) || !nb::cast<bool>(dir.attr("is_dir")())) throw;
        }
    }
    return target;
}

} // namespace quillon::settings::consts

QUILLON_MODULE_INIT(tarvine, consts) {
    using namespace quillon::settings::consts;
    namespace nb = nanobind;
    const char *mod = "quillon.tarvine.consts";

    // 1. Imports.
    m.attr("Enum") = qn::attr_at_use("enum", "Enum");
    m.attr("Path") = qn::attr_at_use("pathlib", "Path");
    for (const char *name : {"List", "Optional", "Union"}) m.attr(name) = qn::attr_at_use("typing", name);
    nb::object env = qn::attr_at_use("quillon.lib.environ", "env");
    m.attr("env") = env;

    // 2-3.
    qn::set_all(m, {"supported_python_versions", "usage_service_url", "user_msg", "user_config_path",
                    "config_json_path", "CacheName", "IdeType", "home_dir", "cache_root", "stage", "Stage"});
    qn::mark_runtime(m);

    // 4. Types.
    nb::object stage_cls = qn::make_enum(m, "Stage", {{"LOCAL", nb::str("local")},
                                                      {"CI", nb::str("ci")},
                                                      {"STAGE", nb::str("stage")},
                                                      {"PROD", nb::str("prod")}});
    // The members are plain strings, so `env.ide.type` can be compared with them directly when the
    // no-watched-files text is chosen below.
    nb::object ide_type = qn::ClassBuilder("IdeType", nb::make_tuple(), mod)
                              .attr("PYCHARM", nb::str("PyCharm"))
                              .attr("VSCODE", nb::str("VsCode"))
                              .build(m);
    qn::ClassBuilder("MinPluginVersion", nb::make_tuple(), mod).attr("PYCHARM", nb::str("1.5.1")).build(m);

    // 5. Values.
    nb::list versions;
    // Kept as texts: as a number, 3.10 would equal 3.1.
    for (const char *v : {"3.8", "3.9", "3.10", "3.11"}) versions.append(nb::str(v));
    m.attr("supported_python_versions") = versions;
    // Our own placeholder: no usage data goes anywhere unless a deployment
    // (or a test) sets a real address.
    m.attr("usage_service_url") = nb::str("https://usage.quillon.invalid/api");
    m.attr("product_name") = nb::str(kProductName);
    // The default, which makes `cache_root` end in `cache`. A replacement must be a `Stage` member
    // or at least have a `value`.
    m.attr("stage") = stage_cls.attr("PROD");

    // 6. The message catalogue.
    nb::class_<String>(m, "String")
        .def("as_str", &String::as_str)
        .def("__str__", &String::as_str);

    // Texts are set on the class, so they are readable from the class and from the `user_msg`
    // instance alike.
    auto messages = nb::class_<Messages>(m, "Messages").def(nb::init<>());
    auto text_attr = [&](const char *name, const char *value) { messages.attr(name) = nb::str(value); };
    // Stores a `String` object, not a str: Python code gets the text with `str()` or `as_str()`,
    // while `join` converts it by itself.
    auto built_attr = [&](const char *name, const char *value) {
        messages.attr(name) = nb::cast(String(value));
    };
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
        // Chosen once, at import; a later change of `env.ide.type` has no effect. Both candidate
        // texts must already be set. Every type other than PYCHARM, VSCODE included, gets the
        // command-line text.
        nb::object ide = env.attr("ide").attr("type");
        bool pycharm = ide.equal(ide_type.attr("PYCHARM"));
        messages.attr("no_watched_files") =
            messages.attr(pycharm ? "no_watched_files_ide" : "no_watched_files_cli");
    }
    text_attr("frame_reload_exception",
              "An exception occurred during reloading current frame.\n"
              "Fix your changes and save to reload or accept exception by resuming the debugger");
    text_attr("user_mistake", "Oops, it seems like you made a mistake.\nFix your changes and save to reload.");

    auto change = nb::class_<ChangeMessages>(messages, "ChangeMessages").def(nb::init<>());
    change.def("deleted", [](ChangeMessages &, nb::handle path) {
        return join({text("File \""), forward_slashes(path), text("\" deleted")});
    }, nb::arg("path"));
    change.def("moved", [](ChangeMessages &, nb::handle old_path, nb::handle new_path) {
        return join({text("File \""), forward_slashes(old_path), text("\" Moved to "), forward_slashes(new_path)});
    }, nb::arg("old_path"), nb::arg("new_path"));
    // Like `class_text` below, this gives the text for a deletion, though the name does not say
    // so.
    change.def("function_text", [](ChangeMessages &, nb::handle full_name) {
        return join({text("Function \""), full_name, text("\" deleted")});
    }, nb::arg("full_name"));
    change.def("class_text", [](ChangeMessages &, nb::handle full_name) {
        return join({text("Class \""), full_name, text("\" deleted")});
    }, nb::arg("full_name"));
    change.def("base_changed", [](ChangeMessages &, nb::handle full_name) {
        return join({text("Changed base class for class \""), full_name, text("\"")});
    }, nb::arg("full_name"));

    messages.def("watching_path", [](Messages &, nb::handle path) {
        return join({text("Path \""), path, text("\" was selected to be watched but does not exist and will be ignored.")});
    }, nb::arg("path"));
    messages.def("found_option_errors", [](Messages &, nb::handle file) {
        return join({text("Found option errors in file: "), file});
    }, nb::arg("file"));
    messages.def("watching_files", [](Messages &, nb::handle count) {
        // 0 and 1 both take the singular: "Watching 0 file.", "Watching 1 file.", "Watching 2
        // files."
        return join({text("Watching "), count, text(greater_than_one(count) ? " files.\n" : " file.\n")});
    }, nb::arg("count"));
    // The threshold is read when the text is asked for, so it may be set later in this function
    // and a replaced value shows up in the text.
    messages.def("many_watched_files", [](Messages &) {
        return join({text("Already watching "), attr("many_watched_threshold"),
                     text(" files.\nIf you are experiencing slow startups consider limiting number of watched "
                          "files by changing current work directory or ignoring directories.\n")});
    });
    messages.def("loaded_modules", [](Messages &, nb::handle paths, nb::handle module_count) {
        nb::str out = join({text("\nLoaded "), module_count, text(" watched modules so far from paths:\n")});
        // `module_count` is printed as given and not checked against `paths`. With no paths the
        // text is just the heading line.
        for (nb::handle p : paths) out = join({out, text(" - "), p, text("\n")});
        return out;
    }, nb::arg("paths"), nb::arg("module_count"));
    messages.def("functions_on_stack", [](Messages &, nb::handle function_names) {
        // Needs a sized collection: a generator has no length and raises TypeError here. An empty
        // one takes the plural wording.
        Py_ssize_t n = PyObject_Length(function_names.ptr());
        if (n < 0) throw nb::python_error();
        const char *suffix = n == 1 ? "" : "s";
        nb::str out = join({text("Following function"), text(suffix), text(n == 1 ? " is" : " are"),
                            text(" currently being executed on call stack:\n")});
        for (nb::handle name : function_names) out = join({out, text("- "), name, text("\n")});
        return join({out, text("Changes might not be visible until the function"), text(suffix),
                     text(" are executed again.\nModifying functions executing on call stack is currently only "
                          "possible in suspended frames during debugging.")});
    }, nb::arg("function_names"));
    messages.def("not_loaded_yet", [](Messages &, nb::handle file) {
        return join({text("File \""), file, text("\" has been modified but is not loaded yet.\nHot reloading not needed.")});
    }, nb::arg("file"));
    // `version` is the version required, not the one installed.
    messages.def("outdated_plugin", [](Messages &, nb::handle version) {
        return join({text("Your plugin version is not compatible. "), version, text(" version is needed.")});
    }, nb::arg("version"));
    messages.attr("change_msgs") = change();
    // The command line's name for the same text.
    messages.attr("exe_script_msg") = messages.attr("exe_script");
    m.attr("user_msg") = messages();

    // 7. Path functions.
    m.def("home_dir", []() { return home_dir(); });
    m.def("cache_root", []() { return cache_root(); });
    m.def("config_json_path", []() { return config_json_path(); });
    m.def("make_private_dir", [](nb::handle path) { return make_private_dir(path); }, nb::arg("path"),
          "Creates the folder and its missing parents private to the user (0700).");

    // 8. Values.
    m.attr("user_config_path") = qn::attr_at_use("pathlib", "Path")("quillon_config.py").attr("absolute")();
    m.attr("many_watched_threshold") = nb::int_(500);
    // A copy of the header's constant: replacing this attribute does not affect C++ code that uses
    // `kHandlerLineOffset`. The same holds for `source_encoding` and `product_name`.
    m.attr("HANDLER_LINE_OFFSET") = nb::int_(kHandlerLineOffset);

    // 9. A member formats as its value, as the reload-failure text needs.
    nb::object reason = qn::make_enum(m, "ReloadReason", {{"DESYNC", nb::str("Desync")}},
                                      qn::attr_at_use("builtins", "str"));
    qn::format_as_value(reason);
    m.attr("source_encoding") = nb::str(kSourceEncoding);
    qn::ClassBuilder("CacheName", nb::make_tuple(), mod)
        .attr("sources", nb::str("sources"))
        .attr("debug", nb::str("debug"))
        .attr("run", nb::str("run"))
        .build(m);
}
