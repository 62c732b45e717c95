// quillon.tarvine.web_services.tls: the TLS contexts of the web client, in
// the order it tries them: the pinned root first, then the system's
// certificate authorities.
#pragma once

#include <nanobind/nanobind.h>

namespace quillon::tarvine::web_services::tls {

namespace nb = nanobind;

// The PEM text of the pinned root certificate.
extern const char *const kRootCertPem;

// The contexts a request tries, in order: the module's `ssl_contexts`; in
// place of the system's authorities, a context that trusts only the test
// authority when the test settings name one.
nb::object contexts();

// The module's list of contexts and its table of test contexts (by
// authority file), handed over by its init.
void set_tables(nb::handle listed, nb::handle test_contexts);

} // namespace quillon::tarvine::web_services::tls
