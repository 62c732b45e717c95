// quillon.tarvine.web_services.usage_api.api: the endpoints of the usage
// service. Real Python classes: test runs patch PublicEndpoint.__new__, and
// the Core constructs it through the class object so the patch applies.
// Nothing is sent from here yet.
#include "module_names.hpp"
#include "qn/module.hpp"
#include "qn/pyclass.hpp"

namespace nb = nanobind;

QUILLON_MODULE_INIT(tarvine, web_services_usage_api_api) {
    qn::set_all(m, {"PublicEndpoint", "UserEndpoint", "RunEndpoint"});
    qn::mark_runtime(m);
    const char *mod = quillon::modules::tarvine_web_services_usage_api_api;

    qn::ClassBuilder run("RunEndpoint", nb::make_tuple(), mod);
    run.method("__init__", [](nb::handle self, nb::handle parent, nb::handle uuid) {
        self.attr("parent") = parent;
        self.attr("uuid") = uuid;
    }, nb::arg("parent").none(), nb::arg("uuid").none());
    nb::object run_cls = run.build(m);

    qn::ClassBuilder user("UserEndpoint", nb::make_tuple(), mod);
    user.method("__init__", [](nb::handle self, nb::handle parent, nb::handle uuid) {
        self.attr("parent") = parent;
        self.attr("uuid") = uuid;
    }, nb::arg("parent").none(), nb::arg("uuid").none());
    user.method("run", [run_cls](nb::handle self, nb::handle uuid) { return run_cls(self, uuid); },
                nb::arg("uuid").none());
    nb::object user_cls = user.build(m);

    qn::ClassBuilder pub("PublicEndpoint", nb::make_tuple(), mod);
    pub.method("__init__", [](nb::handle self, nb::handle base_url) { self.attr("base_url") = base_url; },
               nb::arg("base_url").none());
    pub.method("user", [user_cls](nb::handle self, nb::handle uuid) { return user_cls(self, uuid); },
               nb::arg("uuid").none());
    pub.build(m);
}
