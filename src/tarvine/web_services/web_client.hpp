// quillon.tarvine.web_services.web_client: the JSON client of the runtime's
// web services, and the endpoint bases of an API tree.
//
// A request goes out over HTTPS only (plain HTTP only behind a test switch),
// with a time-out on connecting and on the reply, refuses redirects, and
// reads at most kMaxReply bytes of the reply. It is repeated only when it
// cannot have reached the service (no connection) or when the service says
// it failed (5xx, 429); the second TLS context is tried only when the first
// one's handshake failed, before anything was sent. So no request reaches
// the service twice except after an answer that it failed.
#pragma once

#include <nanobind/nanobind.h>

#include "qn/record.hpp"

#include <string>

namespace quillon::tarvine::web_services::web_client {

namespace nb = nanobind;
namespace rec = qn::record;

inline constexpr Py_ssize_t kMaxReply = 1 << 20;
inline constexpr double kDefaultTimeout = 10.0;

// Response, ApiClient and the endpoints keep their fields here.
struct ClientKernel : rec::Kernel {
    nb::object http_response, payload, status_code;
    // Endpoint, RootEndpoint and the usage service's kinds.
    nb::object owner, base_url, client, uuid, api, reported_extensions;
    QN_KERNEL_MEMBERS(rec::Kernel, http_response, payload, status_code, owner, base_url, client, uuid, api,
                      reported_extensions)
};

// A standard library module for usage reporting, which runs on background
// threads: one already loaded as it is; otherwise imported with the working
// folder hidden only on the main thread, since hiding it changes sys.path for
// every thread, and a program's import running at that moment would miss
// the program's own modules.
nb::object library(const char *name);

// The JSON body of a payload: json.dumps with the wire records as their
// maps and every other value without a JSON form as its text, ASCII, UTF-8.
nb::bytes encode(nb::handle payload);
// json.dumps' `default`: a wire record as its map (keys in field order),
// anything else as str().
nb::object wire_default(nb::handle value);

// One request with its retries: the Response of a 2xx reply; raises
// urllib.error.URLError (HTTPError for a status outside 2xx) or the error
// of a reply that could not be read.
nb::object request(nb::handle client, nb::handle url, const char *method, nb::handle payload);

// Whether an error of one attempt is worth another: a connection that was
// never made, a 5xx or a 429.
bool retryable(nb::handle error);

// `func(*args, **kwargs)` up to `tries` times, pausing `delay`, then
// `delay * backoff`... between attempts that end in a retryable error.
nb::object call_with_retry(int tries, double delay, double backoff, nb::handle func, nb::handle args,
                           nb::handle kwargs);

// A URL path segment, percent-encoded: nothing but unreserved characters
// stays as it is, so an id can never change the path.
std::string quote_segment(const std::string &text);

// Whether `base_url` names a service that can be reached: https (or http
// behind the test switch) with a host that is not a reserved placeholder.
bool usable_base_url(nb::handle base_url);

// The class objects the face made (for C++ that constructs them).
// Whether `client` is exactly our ApiClient (its post is then called in C++).
bool is_api_client(nb::handle client);

struct Classes {
    nb::handle response, api_client, endpoint, root_endpoint; // kept by the module
};
void set_classes(Classes classes);
// The classes, the module made first when it is not yet.
const Classes &loaded_classes();

} // namespace quillon::tarvine::web_services::web_client
