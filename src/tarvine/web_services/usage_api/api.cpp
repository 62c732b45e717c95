/*
 * Builds the usage service's URLs and posts reports to them. Each endpoint asks its owner for the
 * parent URL and adds its own id, so an address is put together by walking up to the root. The
 * functions at the end are the entry points for C++ callers: they compare the object's exact class
 * with the ones stored by set_classes, then either call the C++ member directly or go through the
 * Python attribute. Payloads go out through the client of the root that each endpoint carries as
 * its api.
 */
#include "tarvine/web_services/usage_api/api.hpp"

#include "seams.hpp"
#include "tarvine/runtime_config.hpp"
#include "tarvine/web_services/web_client.hpp"

#include "qn/exceptions.hpp"
#include "qn/values.hpp"

namespace quillon::tarvine::web_services::usage_api::api {

namespace {

namespace wc = web_client;
namespace rec = qn::record;
// Borrowed handles, invalid until set_classes runs; is_exactly answers false for an invalid class,
// so calls before that go through Python attributes.
Classes g_classes;

wc::ClientKernel &kernel(nb::handle self, const char *what) { return rec::kernel_of<wc::ClientKernel>(self, what); }

// A subclass does not match, so methods it overrides in Python are still the ones called.
bool is_exactly(nb::handle obj, nb::handle cls) {
    return cls.is_valid() && reinterpret_cast<PyObject *>(Py_TYPE(obj.ptr())) == cls.ptr();
}

// The root's client sends; our own ApiClient is called in C++.
nb::object post(nb::handle self, nb::handle url, nb::handle payload) {
    nb::object client = nb::getattr(kernel(self, "Endpoint").api, "client");
    if (wc::is_api_client(client)) return wc::request(client, url, "POST", payload);
    return client.attr("post")(url, payload);
}

} // namespace

void set_classes(Classes classes) { g_classes = classes; }

nb::object service_url() {
    nb::object url = runtime_config::value("test_settings", "usage_service_url");
    return url.is_none() ? seams::consts_value("usage_service_url") : url;
}

bool reaches_service(nb::handle root) {
    if (!root.is_valid() || root.is_none()) return false;
    wc::ClientKernel *k = rec::kernel<wc::ClientKernel>(root);
    // No kernel means the object is not one of our classes, and it counts as reachable.
    if (!k) return true;
    return k->base_url.is_valid() && wc::usable_base_url(k->base_url);
}

// For run r1 of user u1, the owner's url_for("run") gives ".../user/u1/run/", and path part "log"
// extends it to ".../user/u1/run/r1/log/". The parent is joined without a separator, so it must
// end in a slash, as every result here does.
nb::object child_url_for(nb::handle self, nb::handle path_part) {
    wc::ClientKernel &k = kernel(self, "Endpoint");
    if (!k.owner.is_valid() || k.owner.is_none()) qn::raise<qn::AssertionError>("endpoint without an owner");
    nb::object parent = k.owner.attr("url_for")(nb::getattr(self, "name"));
    std::string url = nb::cast<std::string>(nb::str(parent)) + wc::quote_segment(nb::cast<std::string>(nb::str(k.uuid))) +
                      "/" + wc::quote_segment(nb::cast<std::string>(nb::str(path_part))) + "/";
    return nb::str(url.c_str(), url.size());
}

// The root passes itself as both owner and api; user_run then hands that same api on, so users and
// runs post through the root's client.
nb::object public_user(nb::handle self, nb::handle uuid) {
    return nb::handle(g_classes.user_endpoint)(nb::arg("owner") = self, nb::arg("uuid") = uuid,
                                               nb::arg("api") = self);
}

nb::object user_run(nb::handle self, nb::handle uuid) {
    return nb::handle(g_classes.run_endpoint)(nb::arg("owner") = self, nb::arg("uuid") = uuid,
                                              nb::arg("api") = kernel(self, "UserEndpoint").api);
}

nb::object user_post_run(nb::handle self, nb::handle payload) {
    nb::object response = post(self, nb::getattr(self, "url_for")("run"), payload);
    return response.attr("payload");
}

nb::object run_post(nb::handle self, const char *kind, nb::handle payload) {
    post(self, nb::getattr(self, "url_for")(kind), payload);
    return nb::none();
}

// Posts a given extension name at most once per run endpoint. The payload may be a dict or an
// object with a name attribute, and the name must be hashable.
nb::object run_post_extension_use(nb::handle self, nb::handle payload) {
    wc::ClientKernel &k = kernel(self, "RunEndpoint");
    nb::object name = PyDict_Check(payload.ptr()) ? nb::object(nb::borrow<nb::dict>(payload)["name"])
                                                  : nb::object(payload.attr("name"));
    // Test and insertion are one step under the GIL: two uses of one name
    // at once make one post.
    int seen = PySet_Contains(k.reported_extensions.ptr(), name.ptr());
    if (seen < 0) throw nb::python_error();
    if (seen) return nb::none();
    // The name is recorded before the post, so a name whose post raises is not sent again by this
    // endpoint.
    if (PySet_Add(k.reported_extensions.ptr(), name.ptr()) < 0) throw nb::python_error();
    return run_post(self, "extension_use", payload);
}

nb::object user_endpoint_of(nb::handle root, nb::handle uuid) {
    if (is_exactly(root, g_classes.public_endpoint)) return public_user(root, uuid);
    return root.attr("user")(uuid);
}

nb::object run_endpoint_of(nb::handle user, nb::handle uuid) {
    if (is_exactly(user, g_classes.user_endpoint)) return user_run(user, uuid);
    return user.attr("run")(uuid);
}

nb::object post_run(nb::handle user, nb::handle payload) {
    if (is_exactly(user, g_classes.user_endpoint)) return user_post_run(user, payload);
    return user.attr("post_run")(payload);
}

void post_report(nb::handle run, const char *kind, nb::handle payload) {
    std::string name = kind;
    if (is_exactly(run, g_classes.run_endpoint)) {
        // This kind needs its own branch because run_post alone would skip the check for names
        // already reported.
        if (name == "extension_use") run_post_extension_use(run, payload);
        else run_post(run, kind, payload);
        return;
    }
    // The Python method for "log" is plural, post_logs, while the URL segment stays "log"; the
    // other kinds map directly, "reload" to post_reload.
    std::string method = name == "log" ? "post_logs" : "post_" + name;
    run.attr(method.c_str())(payload);
}

} // namespace quillon::tarvine::web_services::usage_api::api
