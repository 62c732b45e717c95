// quillon.tarvine.web_services.usage_api.api: the endpoints of the usage
// service, a tree of objects that each know their URL:
// B/public/user/<user>/run/<run>/<report>/, every id percent-encoded.
#pragma once

#include <nanobind/nanobind.h>

namespace quillon::tarvine::web_services::usage_api::api {

namespace nb = nanobind;

// The usage service's address: the test settings' own service when they
// name one, else consts.usage_service_url.
nb::object service_url();

// Whether `root` is a usage root that can reach a service: a stand-in root
// (not of our classes) counts as one, so its own posts run; ours needs an
// https address that is not the placeholder.
bool reaches_service(nb::handle root);

// The members of the endpoint classes.
nb::object child_url_for(nb::handle self, nb::handle path_part);
nb::object public_user(nb::handle self, nb::handle uuid);
nb::object user_run(nb::handle self, nb::handle uuid);
nb::object user_post_run(nb::handle self, nb::handle payload);
nb::object run_post(nb::handle self, const char *kind, nb::handle payload);
nb::object run_post_extension_use(nb::handle self, nb::handle payload);

// What the runs call: in C++ for our own endpoint kinds, through the
// object's attribute for a stand-in (a test's or the harness's).
nb::object user_endpoint_of(nb::handle root, nb::handle uuid);
nb::object run_endpoint_of(nb::handle user, nb::handle uuid);
nb::object post_run(nb::handle user, nb::handle payload);
// kind: "reload", "log", "user_error", "frame_error" or "extension_use".
void post_report(nb::handle run, const char *kind, nb::handle payload);

struct Classes {
    nb::handle public_endpoint, user_endpoint, run_endpoint; // kept by the module
};
void set_classes(Classes classes);

} // namespace quillon::tarvine::web_services::usage_api::api
