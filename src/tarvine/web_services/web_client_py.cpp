// quillon.tarvine.web_services.web_client: the reply, the client interface
// and its HTTPS implementation, the endpoint bases, and the retry decorator.
#include "tarvine/web_services/web_client.hpp"

#include "module_names.hpp"
#include "qn/exceptions.hpp"
#include "qn/module.hpp"
#include "qn/ownership.hpp"

namespace nb = nanobind;

namespace {

using namespace quillon::tarvine::web_services::web_client;

// Stands behind all four methods of ApiClientBase. It takes any positional arguments, because
// lookup has one fewer than the others.
nb::object client_not_implemented(nb::handle, nb::args) { qn::raise<qn::NotImplementedError>("ApiClientBase"); }

// The temporary string behind c_str() lives until the full expression ends, so the pointer stays
// valid for the whole request, retries included.
nb::object client_request(nb::handle self, nb::handle url, nb::handle method, nb::handle payload) {
    return request(self, url, nb::cast<std::string>(nb::str(method)).c_str(), payload);
}

nb::object root_url_for(nb::handle self, nb::handle path_part) {
    ClientKernel &k = rec::kernel_of<ClientKernel>(self, "RootEndpoint");
    // A root whose base_url was never set fails as a missing Python attribute would.
    if (!k.base_url.is_valid()) qn::raise<qn::AttributeError>("base_url");
    // Only the path part is quoted; the base and the name go in as they are. The part "a/b" gives
    // the base, the name and "a%2Fb", joined by slashes and closed by one.
    std::string url = nb::cast<std::string>(nb::str(k.base_url)) + "/" +
                      nb::cast<std::string>(nb::str(nb::getattr(self, "name"))) + "/" +
                      quote_segment(nb::cast<std::string>(nb::str(path_part))) + "/";
    return nb::str(url.c_str(), url.size());
}

// retry_with_backoff(tries, delay, backoff)(func): func, repeated as the
// client repeats its requests.
nb::object retrying(nb::handle policy, nb::args args, nb::kwargs kwargs) {
    // `policy` is the first argument bound by functools.partial, so calling the decorated function
    // with x arrives here as (policy, x).
    nb::object func = policy.attr("func");
    return call_with_retry(nb::cast<int>(policy.attr("tries")), nb::cast<double>(policy.attr("delay")),
                           nb::cast<double>(policy.attr("backoff")), func, args, kwargs);
}

} // namespace

// Builds the classes in two steps, hands them to the C++ side, and adds the decorator last.
QUILLON_MODULE_INIT(tarvine, web_services_web_client) {
    qn::set_all(m, {"ApiClientBase", "ApiClient", "Response", "Endpoint"});
    qn::mark_runtime(m);
    // Response and RootEndpoint share this one kernel type, which is why kernel_of<ClientKernel>
    // can open either.
    const rec::KernelDef kernel = rec::kernel_def<ClientKernel>("ClientKernel");
    // With ABC as its base and url_for abstract, Endpoint cannot be instantiated until a subclass
    // supplies url_for.
    nb::object abc = qn::kept_module("abc").attr("ABC");

    // In Response only http_response is given to the constructor; attempt() fills the two
    // set_later fields.
    std::vector<rec::ClassDef> rows = {
        {.name = "Response",
         .fields = {rec::given<&ClientKernel::http_response>("http_response"),
                    rec::set_later<&ClientKernel::payload>("payload"),
                    rec::set_later<&ClientKernel::status_code>("status_code")},
         .kernel = kernel},
        {.name = "ApiClientBase",
         .members = {rec::method("post", &client_not_implemented), rec::method("patch", &client_not_implemented),
                     rec::method("put", &client_not_implemented), rec::method("lookup", &client_not_implemented)},
         .kernel = kernel},
        {.name = "ApiClient",
         .bases = {"ApiClientBase"},
         .members = {rec::property("headers",
                                   [](nb::handle) {
                                       // A new dict at each read, so a caller who changes it does
                                       // not affect the next request. attempt() reads the
                                       // attribute through Python, so a subclass can override it.
                                       nb::dict h;
                                       h["content-type"] = "application/json";
                                       return h;
                                   }),
                     rec::method("request", &client_request, nb::arg("url"), nb::arg("method"),
                                 nb::arg("payload") = nb::none()),
                     rec::method("post", [](nb::handle self, nb::handle url, nb::handle payload) {
                         // Goes straight to the C++ request(), as patch, put and lookup do;
                         // overriding the Python method `request` in a subclass therefore leaves
                         // these four unchanged.
                         return request(self, url, "POST", payload);
                     }, nb::arg("url"), nb::arg("payload")),
                     rec::method("patch", [](nb::handle self, nb::handle url, nb::handle payload) {
                         return request(self, url, "PATCH", payload);
                     }, nb::arg("url"), nb::arg("payload")),
                     rec::method("put", [](nb::handle self, nb::handle url, nb::handle payload) {
                         return request(self, url, "PUT", payload);
                     }, nb::arg("url"), nb::arg("payload")),
                     rec::method("lookup", [](nb::handle self, nb::handle url) {
                         return request(self, url, "GET", nb::none());
                     }, nb::arg("url"))},
         .kernel = kernel},
        {.name = "Endpoint",
         .bases = {rec::Base(abc)},
         .fields = {rec::given<&ClientKernel::owner>("owner")},
         .members = {rec::attribute("name", nb::none())},
         .abstract = {"url_for"},
         .repr = false, .eq = false, .hash = rec::Hash::Inherit,
         .kernel = kernel},
    };
    rec::Built built = rec::build(m, rows);
    // The reason for two builds: ApiClient must exist as an object before RootEndpoint can name it
    // as a default factory.
    nb::object api_client = built["ApiClient"];
    // Owner is declared again as set_later, because Endpoint takes it in its constructor and a
    // root takes base_url instead. A root made without a client gets an ApiClient of its own.
    rec::Built root = rec::build(m, {{.name = "RootEndpoint",
                    .bases = {rec::Base(built["Endpoint"])},
                    .fields = {rec::set_later<&ClientKernel::owner>("owner"),
                               rec::given<&ClientKernel::base_url>("base_url"),
                               {.name = "client", .default_factory = api_client,
                                .slot = rec::slot<&ClientKernel::client>()}},
                    .members = {rec::method("url_for", &root_url_for, nb::arg("path_part"))},
                    .repr = false, .eq = false, .hash = rec::Hash::Inherit}});
    // Comes after both builds, since loaded_classes() takes a valid root_endpoint to mean that all
    // four are set. qn::keep ties each class to the module, as the struct stores bare handles.
    set_classes({.response = qn::keep(m, built["Response"]), .api_client = qn::keep(m, api_client),
                 .endpoint = qn::keep(m, built["Endpoint"]), .root_endpoint = qn::keep(m, root["RootEndpoint"])});

    nb::object partial = qn::kept_module("functools").attr("partial");
    nb::object retrying_fn = nb::cpp_function(&retrying);
    m.def("retry_with_backoff", [partial, retrying_fn](int tries, double delay, double backoff) {
        nb::object functools = qn::kept_module("functools");
        // Captures by value, because the decorator outlives the call that made it. It can be
        // applied to several functions, and each gets a policy of its own.
        return nb::cpp_function([=](nb::handle func) {
            nb::object policy = qn::import("types").attr("SimpleNamespace")(
                nb::arg("tries") = tries, nb::arg("delay") = delay, nb::arg("backoff") = backoff,
                nb::arg("func") = func);
            nb::object wrapper = partial(retrying_fn, policy);
            // Copies the name and docstring of the function onto the partial, sets __wrapped__ and
            // returns the partial itself.
            return functools.attr("update_wrapper")(wrapper, func);
        });
    }, nb::arg("tries"), nb::arg("delay"), nb::arg("backoff"));
}
