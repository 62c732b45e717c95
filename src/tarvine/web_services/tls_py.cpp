// quillon.tarvine.web_services.tls: made once, when the web client is first
// imported (that is, by the first request), and shared by every request.
#include "tarvine/web_services/tls.hpp"

#include "qn/module.hpp"
#include "tarvine/web_services/web_client.hpp"

namespace nb = nanobind;

QUILLON_MODULE_INIT(tarvine, web_services_tls) {
    using namespace quillon::tarvine::web_services::tls;
    qn::set_all(m, {"ssl_contexts"});
    nb::object ssl = quillon::tarvine::web_services::web_client::library("ssl");
    m.attr("root_cert_pem") = nb::str(kRootCertPem);
    nb::object pinned = ssl.attr("create_default_context")(nb::arg("cadata") = m.attr("root_cert_pem"));
    nb::object system = ssl.attr("create_default_context")();
    m.attr("pinned_context") = pinned;
    m.attr("default_context") = system;
    nb::list contexts;
    contexts.append(pinned);
    contexts.append(system);
    nb::dict test_contexts;
    m.attr("ssl_contexts") = contexts;
    m.attr("_test_contexts") = test_contexts;
    set_tables(contexts, test_contexts);
}
