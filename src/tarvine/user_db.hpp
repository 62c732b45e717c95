// quillon.tarvine.user_db: the local user record, "config.json" in the home
// folder, which keeps the user's id from one run to the next.
//
// Whatever the file holds and whatever the folder allows, construction
// never fails: a file that does not parse or is not of the record's shape
// is replaced, and a home that cannot be written keeps the record in memory
// for this run. Every write goes through a temporary file in the same
// folder and a rename, so another process never reads half a record; the
// first record is linked into place only if no other process made one first.
#pragma once

#include "qn/record.hpp"

#include <string>

namespace quillon::tarvine::user_db {

namespace nb = nanobind;
namespace rec = qn::record;

struct UserDbKernel : rec::Kernel {
    nb::object uuid;             // User
    nb::object user;             // UserDbContent
    nb::object file, mutex, data; // UserDb
    bool in_memory = false;      // the home folder could not keep the record
    QN_KERNEL_MEMBERS(rec::Kernel, uuid, user, file, mutex, data)
};

// Whether `value` is a str holding a UUID in canonical text form (36
// characters, lower-case hexadecimal, hyphens after 8, 12, 16 and 20).
bool is_canonical_uuid(nb::handle value);
// A new random version-4 UUID in canonical text form.
std::string new_uuid4();

// The members of the three classes.
nb::object user_from_dict(nb::handle cls, nb::handle data);
nb::object user_to_dict(nb::handle self);
nb::object content_from_dict(nb::handle cls, nb::handle data);
nb::object content_to_dict(nb::handle self);
void db_post_init(nb::handle self);
nb::object db_new_user_id(nb::handle self);
void db_refresh(nb::handle self);
void db_update(nb::handle self);
void db_store(nb::handle self);
void db_drop_if_corrupted(nb::handle self);

// The record's id in `db` (a UserDb, or a stand-in read by attribute), and
// the change of it followed by store().
nb::object stored_uuid(nb::handle db);
void store_uuid(nb::handle db, nb::handle uuid);

struct Classes {
    nb::handle user, content, db; // kept by the module
};
void set_classes(Classes classes);
// The classes, the module made first when it is not yet.
const Classes &loaded_classes();

} // namespace quillon::tarvine::user_db
