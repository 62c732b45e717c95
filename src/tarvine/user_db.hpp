// quillon.tarvine.user_db: the local user record. It keeps no file yet.
#pragma once

#include "tarvine/services.hpp"

namespace quillon::tarvine::user_db {

namespace nb = nanobind;

struct UserDb {
    nb::object data = nb::none();
};

} // namespace quillon::tarvine::user_db

QUILLON_SERVICE_MEMBERS(quillon::tarvine::user_db::UserDb) = {
    {"data", &user_db::UserDb::data},
};
