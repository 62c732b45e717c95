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

struct Classes {
    nb::handle user_endpoint, run_endpoint; // kept by the module
};
void set_classes(Classes classes);

} // namespace quillon::tarvine::web_services::usage_api::api
