#include "tarvine/telemetry.hpp"

#include "module_names.hpp"
#include "tarvine/log_manager.hpp"

#include "qn/module.hpp"

namespace nb = nanobind;

QUILLON_MODULE_INIT(tarvine, telemetry) {
    using namespace quillon::tarvine;
    using namespace quillon::tarvine::telemetry;
    qn::set_all(m, {"Run", "User", "ReloadEvent", "UserError", "LogEvent"});
    qn::mark_runtime(m);
    m.attr("logger") = quillon::tarvine::log_manager::create(quillon::modules::tarvine_telemetry);

    services::bind<Run>(m, "Run")
        .def("__bool__", [](const Run &r) { return r.registered; })
        .def("send_event", &Run::send_event, nb::arg("event").none());
    services::bind<User>(m, "User", [](nb::handle, User &u) { u.run = nb::type<Run>()(); });
    auto stamp = [](nb::handle, auto &event) { event.created = utc_now(); };
    services::bind<ReloadEvent>(m, "ReloadEvent", stamp);
    services::bind<UserError>(m, "UserError", stamp);
    services::bind<LogEvent>(m, "LogEvent", stamp);
}
