// quillon.tarvine.consts: the runtime's fixed values, home paths and the
// catalogue of user-facing texts (user_msg).
//
// Values that tests or the test harness replace (usage_service_url, stage,
// many_watched_threshold, user_msg) are read from the module at the moment of
// use, through seams::consts_value; the constants below never change.
#pragma once

#include <nanobind/nanobind.h>
#include <string>
#include <vector>

namespace quillon::tarvine::consts {

namespace nb = nanobind;

inline constexpr const char *kProductName = "quillon";
inline constexpr long kHandlerLineOffset = 10000;
inline constexpr long kManyWatchedThreshold = 500;
inline constexpr const char *kSourceEncoding = "iso-8859-1";

// A text of the program's own character table: the characters are kept as
// code points and composed into a str each time the text is read.
class String {
public:
    explicit String(const char *utf8);
    nb::str as_str() const;

private:
    std::vector<Py_UCS4> chars_;
};

// `consts.user_msg.<name>` of the catalogue as it is now, as a str (the texts
// built at run time read through as_str()).
nb::str user_text(const char *name);

// The home, cache-root and user-record paths (pathlib.Path), computed now.
nb::object home_dir();
nb::object cache_root();
nb::object config_json_path();

// Creates `path` and its missing parents, each new folder private to the
// user (0700); folders that exist are left as they are. Returns `path`.
nb::object make_private_dir(nb::handle path);

// The builders of the catalogue; each inserts str() of its arguments.
namespace messages {

// Most builders put one value between two fixed parts (File "<path>"
// deleted): those are rows, made by one function.
struct Framed {
    const char *method; // the builder's name on the catalogue
    const char *arg;    // its parameter
    const char *before;
    const char *after;
    bool path = false; // the value is a path, shown with forward slashes
};
inline constexpr Framed kDeleted{"deleted", "path", "File \"", "\" deleted", true};
inline constexpr Framed kNotLoadedYet{"not_loaded_yet", "file", "File \"",
                                      "\" has been modified but is not loaded yet.\nHot reloading not needed."};
// The rows of user_msg.change_msgs, then of user_msg.
inline constexpr Framed kChangeRows[] = {
    kDeleted,
    {"function_text", "full_name", "Function \"", "\" deleted"},
    {"class_text", "full_name", "Class \"", "\" deleted"},
    {"base_changed", "full_name", "Changed base class for class \"", "\""},
};
inline constexpr Framed kRows[] = {
    {"watching_path", "path", "Path \"", "\" was selected to be watched but does not exist and will be ignored."},
    {"found_option_errors", "file", "Found option errors in file: ", ""},
    kNotLoadedYet,
    {"outdated_plugin", "version", "Your plugin version is not compatible. ", " version is needed."},
};
nb::str framed(const Framed &row, nb::handle value);

// The builders of other shapes.
nb::str moved(nb::handle old_path, nb::handle new_path);
nb::str watching_files(nb::handle count);
nb::str many_watched_files();
nb::str loaded_modules(nb::handle paths, nb::handle module_count);
nb::str functions_on_stack(nb::handle function_names);
} // namespace messages

// Set by the module's init: the Stage member a cache root is "cache" for.
void set_prod_stage(nb::handle prod);

} // namespace quillon::tarvine::consts
