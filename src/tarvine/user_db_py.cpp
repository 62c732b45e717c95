#include "tarvine/user_db.hpp"

#include "tarvine/log_manager.hpp"

#include "qn/module.hpp"

namespace nb = nanobind;

QUILLON_MODULE_INIT(tarvine, user_db) {
    using namespace quillon::tarvine;
    qn::set_all(m, {"UserDb"});
    qn::mark_runtime(m);
    m.attr("logger") = quillon::tarvine::log_manager::create("quillon.tarvine.user_db");
    services::bind<user_db::UserDb>(m, "UserDb");
}
