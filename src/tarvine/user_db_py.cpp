#include "tarvine/user_db.hpp"

#include "tarvine/log_manager.hpp"

#include "qn/module.hpp"

namespace nb = nanobind;

QUILLON_MODULE_INIT(tarvine, user_db) {
    using namespace quillon::tarvine;
    services::bind_module<user_db::UserDb>(m, "UserDb");
}
