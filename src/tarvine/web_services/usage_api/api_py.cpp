// quillon.tarvine.web_services.usage_api.api: the usage service's endpoint
// kinds. The Core constructs the root through the class object, so a test's
// replacement of the class applies.
#include "tarvine/web_services/usage_api/api.hpp"
#include "tarvine/web_services/web_client.hpp"

#include "module_names.hpp"
#include "qn/module.hpp"
#include "qn/ownership.hpp"

namespace nb = nanobind;

namespace {

using namespace quillon::tarvine::web_services;
using namespace quillon::tarvine::web_services::usage_api::api;
using K = web_client::ClientKernel;
namespace rec = qn::record;

// Fixes the report kind at compile time, so each instantiation is a plain function taking only
// self and payload, the shape the method table binds.
template <const char *Kind>
nb::object post_kind(nb::handle self, nb::handle payload) {
    return run_post(self, Kind, payload);
}
// Named arrays because a string literal cannot be a template argument. The texts become the last
// URL segment, so changing one changes the address posted to.
constexpr char kReload[] = "reload", kLog[] = "log", kUserError[] = "user_error", kFrameError[] = "frame_error";

} // namespace

QUILLON_MODULE_INIT(tarvine, web_services_usage_api_api) {
    qn::set_all(m, {"PublicEndpoint", "UserEndpoint", "RunEndpoint"});
    qn::mark_runtime(m);
    // The base classes come from the web client, so its classes must exist before the rows below
    // can name them.
    const auto &client = quillon::tarvine::web_services::web_client::loaded_classes();
    nb::object endpoint = nb::borrow(client.endpoint), root = nb::borrow(client.root_endpoint);
    // The user and run rows bind their fields to slots of the shared ClientKernel, which is where
    // the C++ members read uuid, api and reported_extensions. The set comes from a default
    // factory, so every run endpoint starts with an empty one of its own and names reported by one
    // run do not silence another. Both rows replace url_for with child_url_for, while the public
    // root keeps the one it inherits and ends the walk up the owners.
    std::vector<rec::ClassDef> rows = {
        {.name = "PublicEndpoint",
         .bases = {rec::Base(root)},
         .members = {rec::attribute("name", nb::str("public")),
                     rec::method("user", &public_user, nb::arg("uuid"))},
         .repr = false, .eq = false, .hash = rec::Hash::Inherit},
        {.name = "UserEndpoint",
         .bases = {rec::Base(endpoint)},
         .fields = {rec::given<&K::uuid>("uuid"), rec::given<&K::api>("api")},
         .members = {rec::attribute("name", nb::str("user")),
                     rec::method("url_for", &child_url_for, nb::arg("path_part")),
                     rec::method("post_run", &user_post_run, nb::arg("payload")),
                     rec::method("run", &user_run, nb::arg("uuid"))},
         .repr = false, .eq = false, .hash = rec::Hash::Inherit},
        {.name = "RunEndpoint",
         .bases = {rec::Base(endpoint)},
         .fields = {rec::given<&K::uuid>("uuid"), rec::given<&K::api>("api"),
                    {.name = "reported_extensions", .default_factory = rec::set_type(),
                     .slot = rec::slot<&K::reported_extensions>()}},
         .members = {rec::attribute("name", nb::str("run")),
                     rec::method("url_for", &child_url_for, nb::arg("path_part")),
                     rec::method("post_reload", &post_kind<kReload>, nb::arg("payload")),
                     rec::method("post_logs", &post_kind<kLog>, nb::arg("payload")),
                     rec::method("post_user_error", &post_kind<kUserError>, nb::arg("payload")),
                     rec::method("post_frame_error", &post_kind<kFrameError>, nb::arg("payload")),
                     rec::method("post_extension_use", &run_post_extension_use, nb::arg("payload"))},
         .repr = false, .eq = false, .hash = rec::Hash::Inherit},
    };
    rec::Built built = rec::build(m, rows);
    // These must be the class objects just built, since api.cpp matches by identity. keep holds
    // them for the module, as Classes stores bare handles. Replacing a class attribute on the
    // module later does not alter these handles, so instances of the replacement are reached
    // through their Python methods.
    set_classes({.public_endpoint = qn::keep(m, built["PublicEndpoint"]),
                 .user_endpoint = qn::keep(m, built["UserEndpoint"]),
                 .run_endpoint = qn::keep(m, built["RunEndpoint"])});
}
