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
nb::str deleted(nb::handle path);
nb::str moved(nb::handle old_path, nb::handle new_path);
nb::str function_text(nb::handle full_name);
nb::str class_text(nb::handle full_name);
nb::str base_changed(nb::handle full_name);
nb::str watching_path(nb::handle path);
nb::str found_option_errors(nb::handle file);
nb::str watching_files(nb::handle count);
nb::str many_watched_files();
nb::str loaded_modules(nb::handle paths, nb::handle module_count);
nb::str functions_on_stack(nb::handle function_names);
nb::str not_loaded_yet(nb::handle file);
nb::str outdated_plugin(nb::handle version);
} // namespace messages

// Set by the module's init: the Stage member a cache root is "cache" for.
void set_prod_stage(nb::handle prod);

} // namespace quillon::tarvine::consts
