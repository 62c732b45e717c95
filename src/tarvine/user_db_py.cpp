// quillon.tarvine.user_db: the user record, the file's content and the store.
#include "tarvine/user_db.hpp"
#include "module_names.hpp"

#include "qn/module.hpp"
#include "qn/ownership.hpp"

namespace nb = nanobind;

// The rows describe the classes, build turns them into types, and set_classes then publishes them
// for code that runs once the module exists, such as the UserDbContent hook below.
QUILLON_MODULE_INIT(tarvine, user_db) {
    using namespace quillon::tarvine::user_db;
    qn::set_all(m, {"UserDb"});
    qn::mark_runtime(m);
    // One kernel type backs all three classes, so a User also has room for a UserDb's mutex. A row
    // names just the members its class exposes; in_memory is in no row and stays internal to C++.
    const rec::KernelDef kernel = rec::kernel_def<UserDbKernel>("UserDbKernel");
    std::vector<rec::ClassDef> rows = {
        {.name = "User",
         .fields = {{.name = "uuid", .type = rec::str_type, .default_value = nb::str(""),
                     .slot = rec::slot<&UserDbKernel::uuid>()}},
         .members = {rec::attribute("json_key", nb::str("user")),
                     rec::classmethod("from_dict", &user_from_dict, nb::arg("cls"), nb::arg("data")),
                     rec::method("to_dict", &user_to_dict)},
         .kernel = kernel},
        {.name = "UserDbContent",
         .fields = {rec::set_later<&UserDbKernel::user>("user")},
         .members = {rec::classmethod("from_dict", &content_from_dict, nb::arg("cls"), nb::arg("data")),
                     rec::method("to_dict", &content_to_dict)},
         .post_init = [](nb::handle self) {
             // A content made without a user, or with None, gets a fresh User whose uuid is the
             // default empty string. The class is looked up when the hook runs, because it does
             // not exist yet while the rows are being written.
             UserDbKernel &k = rec::kernel_of<UserDbKernel>(self);
             if (!k.user.is_valid() || k.user.is_none())
                 k.user = nb::handle(loaded_classes().user)();
         },
         .kernel = kernel},
        {.name = "UserDb",
         .fields = {{.name = "file", .default_value = nb::none(), .slot = rec::slot<&UserDbKernel::file>()},
                    rec::set_later<&UserDbKernel::mutex>("mutex"), rec::set_later<&UserDbKernel::data>("data")},
         .members = {rec::method("new_user_id", &db_new_user_id), rec::method("refresh", &db_refresh),
                     rec::method("update", &db_update), rec::method("store", &db_store),
                     rec::method("drop_if_corrupted", &db_drop_if_corrupted)},
         .post_init = &db_post_init,
         .repr = false, .eq = false,
         .kernel = kernel},
    };
    rec::Built built = rec::build(m, rows);
    // Classes holds bare handles, which own nothing, so each class passes through qn::keep with
    // the module first.
    set_classes({.user = qn::keep(m, built["User"]), .content = qn::keep(m, built["UserDbContent"]),
                 .db = qn::keep(m, built["UserDb"])});
}
