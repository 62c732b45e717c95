// quillon.tarvine.user_db: the local user record. It keeps no file yet.
#include "tarvine/core/links.hpp"

#include "qn/module.hpp"

namespace nb = nanobind;

namespace quillon::usage::user_db {
struct UserDb {
    nb::object data = nb::none();
};
} // namespace quillon::usage::user_db

using namespace quillon::usage::user_db;

QUILLON_MODULE_INIT(tarvine, user_db) {
    qn::set_all(m, {"UserDb"});
    qn::mark_runtime(m);
    m.attr("logger") = quillon::core::links::module_logger(m);
    nb::class_<UserDb>(m, "UserDb", nb::dynamic_attr())
        .def(nb::init<>())
        .def_rw("data", &UserDb::data);
}
