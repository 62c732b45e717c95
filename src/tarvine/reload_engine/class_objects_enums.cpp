// The enum kinds: members grafted into a live enum, a member's value or
// alias changed, a member removed, and what a Flag derives from its
// members made again (settle_flag).
#include "tarvine/reload_engine/class_objects.hpp"
#include "tarvine/code_model/symbol_model.hpp"
#include "tarvine/reload_engine/class_objects_shared.hpp"

#include "module_names.hpp"
#include "tarvine/errors.hpp"

#include "qn/compat/enum_internals.hpp"
#include "qn/exceptions.hpp"
#include "qn/module.hpp"
#include "qn/names.hpp"
#include "qn/scope.hpp"
#include "qn/values.hpp"

#include <string>
#include <unordered_set>
#include <vector>

namespace quillon::tarvine::reload_engine::class_objects {

namespace sm = code_model::symbol_model;

namespace en = qn::compat::enum_names;

using namespace detail;

namespace {

using qn::equal;
using qn::is_instance;

// A non-type gives false here, where PyObject_IsSubclass would raise TypeError. An error raised by
// a metaclass's own subclass check is passed on.
bool is_subclass(nb::handle cls, nb::handle base) {
    if (!PyType_Check(cls.ptr())) return false;
    int r = PyObject_IsSubclass(cls.ptr(), base.ptr());
    if (r < 0) throw nb::python_error();
    return r == 1;
}

nb::object enum_base(const char *name) { return qn::kept_module("enum").attr(name); }

} // namespace

// ---- enums

namespace {

bool is_flag(nb::handle cls) { return is_subclass(cls, enum_base("Flag")); }

// Member names are a list, the two maps are dicts. The copy is shallow: it holds the same member
// objects, so it can undo a table's entries but not a change made to a member itself.
nb::object copy_of(nb::handle value) {
    if (PyList_Check(value.ptr())) return nb::steal(PySequence_List(value.ptr()));
    return qn::dict_copy(value);
}

// Keyed by attribute name, so that restore_member_maps can assign each copy back without knowing
// which table it is.
nb::object member_maps_backup(nb::handle cls) {
    nb::dict out;
    for (const char *name : {en::kMemberNames, en::kMemberMap, en::kValueMap}) {
        nb::object copy = copy_of(nb::getattr(cls, name));
        if (!copy.is_valid()) throw nb::python_error();
        out[name] = copy;
    }
    return out;
}

// Replaces the table objects themselves instead of refilling them, so a reference to a table
// fetched before this call no longer points at the live one. An unset or None backup changes
// nothing.
void restore_member_maps(nb::handle cls, nb::handle backup) {
    if (!backup.is_valid() || backup.is_none()) return;
    for (auto [name, value] : nb::borrow<nb::dict>(backup))
        if (PyObject_SetAttr(cls.ptr(), name.ptr(), value.ptr()) < 0) throw nb::python_error();
}

// None for an enum that is not a Flag, which restore_flag_masks takes as nothing to do.
nb::object flag_masks_backup(nb::handle cls) {
    if (!is_flag(cls)) return nb::none();
    nb::dict out;
    for (const char *name : {en::kFlagMask, en::kSinglesMask, en::kAllBits}) out[name] = nb::getattr(cls, name);
    return out;
}

bool is_live_member(nb::handle cls, nb::handle member);

// What a Flag's class creation derives from its members besides the masks,
// made again from the members it holds now: the order composites list their
// members in (by value, unless the definition order is another), and the
// names of the composites made so far, which the program may hold (the
// same objects keep their values and take the names a fresh lookup gives).
void settle_flag(nb::handle cls) {
    // Needs the member tables and the members' values to be in their final state, since order and
    // names are both read from them. Callers run it last.
    nb::object map = nb::getattr(cls, en::kMemberMap);
    std::vector<nb::object> values;
    bool ints = true;
    for (nb::handle name : nb::getattr(cls, en::kMemberNames)) {
        nb::object v = nb::getattr(qn::item_or_missing(map, name), en::kValue);
        ints = ints && PyLong_Check(v.ptr());
        values.push_back(v);
    }
    bool sorted = true;
    // One descent is enough to leave value order: 1, 2, 4 stays sorted, while 1, 4, 2 does not,
    // because 4 > 2. Values that are not all ints are not compared and count as sorted.
    for (size_t i = 1; ints && i < values.size(); ++i)
        if (PyObject_RichCompareBool(values[i - 1].ptr(), values[i].ptr(), Py_GT) == 1) sorted = false;
    nb::handle iter_name = qn::name<"_iter_member_">();
    bool own = qn::item_or_missing(qn::own_dict(cls), iter_name).is_valid();
    // Definition order is set on the class itself. Once the values are in order again, that own
    // entry is removed, so the inherited default applies.
    if (!sorted) qn::compat::type_setattr(cls, iter_name, nb::getattr(cls, "_iter_member_by_def_"));
    else if (own) qn::compat::type_setattr(cls, iter_name, nb::handle());

    nb::object table = nb::getattr(cls, en::kValueMap);
    std::vector<std::pair<nb::object, nb::object>> composites;
    // Collected from a copy before anything is renamed, because the loop below deletes and adds
    // entries in the live table. With members A=1 and B=2, an entry 3 that was made by A|B is a
    // composite, while 1 and 2 are skipped as live members.
    for (auto [value, member] : nb::borrow<nb::dict>(qn::dict_copy(table)))
        if (PyLong_Check(value.ptr()) && is_instance(member, cls) && !is_live_member(cls, member))
            composites.emplace_back(nb::borrow(value), nb::borrow(member));
    std::unordered_set<PyObject *> renamed;
    for (auto &[value, old] : composites) {
        // One composite can stand under several keys; it is renamed once.
        if (renamed.count(old.ptr())) continue;
        renamed.insert(old.ptr());
        nb::object before = qn::dict_copy(table);
        // With the entry gone, calling the class on the value cannot return the cached object and
        // has to work the composite out from the present members.
        dict_del(table, value);
        nb::object fresh = nb::steal(PyObject_CallOneArg(cls.ptr(), value.ptr()));
        if (!fresh.is_valid()) {
            // No longer a value of the flag (a strict boundary): it keeps its name.
            PyErr_Clear();
            dict_set(table, value, old);
            continue;
        }
        if (fresh.is(old)) continue;
        // The fresh object only lends its name. The old one may be held by the program and
        // compared by identity, so it stays the composite for this value, and its cached
        // inversion, which depends on the members, is dropped.
        nb::setattr(old, en::kName, nb::getattr(fresh, en::kName));
        nb::setattr(old, en::kInverted, nb::none());
        // The lookup has stored the fresh object in the table; each key that leads to it is turned
        // back to the old one, so later lookups give the object the program already has.
        for (auto [key, held] : nb::borrow<nb::dict>(qn::dict_copy(table)))
            if (held.is(fresh)) dict_set(table, key, old);
        if (!qn::item_or_missing(table, value).is_valid()) dict_set(table, value, old);
    }
}

// The member map must be restored before this runs: the members whose cached inversions are
// dropped, and the names settle_flag gives to composites, come from it.
void restore_flag_masks(nb::handle cls, nb::handle backup) {
    if (!backup.is_valid() || backup.is_none()) return;
    for (auto [name, value] : nb::borrow<nb::dict>(backup))
        if (PyObject_SetAttr(cls.ptr(), name.ptr(), value.ptr()) < 0) throw nb::python_error();
    nb::object members = nb::getattr(cls, en::kMemberMap);
    for (auto [name, member] : nb::borrow<nb::dict>(members)) nb::setattr(member, en::kInverted, nb::none());
    settle_flag(cls);
}

// A Flag's masks, as its class creation computes them, from the members it
// holds now; each member's cached inversion is dropped with them.
void refresh_flag_masks(nb::handle cls) {
    if (!is_flag(cls)) return;
    // For members 1, 4 and 5: 1 and 4 are single bits, so singles is 5; 5 goes to multi; the mask
    // is 5. Its bit length is 3, so the all-bits value is (1 << 3) - 1 = 7, which also covers the
    // unused bit 2.
    nb::object singles = nb::int_(0), multi = nb::int_(0);
    nb::object members = nb::getattr(cls, en::kMemberMap);
    for (auto [name, member] : nb::borrow<nb::dict>(members)) {
        nb::object v = nb::getattr(member, en::kValue);
        if (!PyLong_Check(v.ptr())) continue;
        // A power of two shares no bit with the number below it: 4 & 3 is 0, but 6 & 5 is 4. Zero
        // is ruled out first and falls to multi, where it adds nothing.
        bool single = qn::truthy(v) && !qn::truthy(v & (v - nb::int_(1)));
        if (single) singles = singles | v;
        else multi = multi | v;
        nb::setattr(member, en::kInverted, nb::none());
    }
    nb::object mask = singles | multi;
    nb::setattr(cls, en::kFlagMask, mask);
    nb::setattr(cls, en::kSinglesMask, singles);
    nb::object bits = mask.attr("bit_length")();
    nb::setattr(cls, en::kAllBits, (nb::int_(1) << bits) - nb::int_(1));
    settle_flag(cls);
}

// The value table's entry for `value`, or an invalid object (also for a
// value that cannot be hashed).
nb::object value_entry(nb::handle table, nb::handle value) {
    PyObject *v = PyDict_GetItemWithError(table.ptr(), value.ptr()); // borrowed
    // The borrowed reference is made an owned one, so the result outlives a later removal of the
    // entry from the table.
    if (v) return nb::borrow(v);
    if (PyErr_Occurred()) {
        if (!PyErr_ExceptionMatches(PyExc_TypeError)) throw nb::python_error();
        PyErr_Clear();
    }
    return nb::object();
}

bool hashable(nb::handle value) {
    // -1 is the C API's error result and not a possible hash. Only the TypeError of an unhashable
    // value, such as a list, means false; other errors are passed on.
    if (PyObject_Hash(value.ptr()) != -1) return true;
    if (!PyErr_ExceptionMatches(PyExc_TypeError)) throw nb::python_error();
    PyErr_Clear();
    return false;
}

// Whether `member` is one of `cls`'s own members (not a flag's composite).
bool is_live_member(nb::handle cls, nb::handle member) {
    // The name leads to the map entry and identity decides. A composite named "A|B" finds no
    // entry, and an object that merely shares a member's name is not taken for it.
    nb::object name = nb::getattr(member, en::kName, nb::none());
    if (name.is_none()) return false;
    nb::object held = qn::item_or_missing(nb::getattr(cls, en::kMemberMap), name);
    return held.is_valid() && held.is(member);
}

nb::object full_name_of(nb::handle obj) { return sm::full_name(ro::object_kernel(obj).symbol); }

// Leaves by exception, so a failure guard set by the caller, as in enum_add_execute, still runs.
[[noreturn]] void refuse(const std::string &text) { errors::raise_message_error(nb::str(text.c_str())); }

} // namespace

namespace members {

bool enum_matches(nb::handle cls, nb::handle symbol, nb::handle py_obj, nb::handle container) {
    // An enum class bound under another name (an alias) is not this statement.
    if (!class_matches(cls, symbol, py_obj, container)) return false;
    return is_subclass(py_obj, enum_base("Enum"));
}

// Above the 30 of the Class kind, whose test an enum class passes as well.
long long enum_get_priority(nb::handle) { return 40; }

nb::object enum_get_parent_types(nb::handle) {
    nb::list out;
    out.append(reload_objects::classes().Module);
    out.append(classes().Class);
    return out;
}

nb::object enum_to_public(nb::handle self) {
    return ro::members::object_to_public_as(self, public_kind("Enum"), nb::kwargs());
}

// The backups must be taken before execute, which changes the live tables in place. The empty list
// lets undo_graft run even when nothing was grafted.
void enum_add_post_init(nb::handle self) {
    ClassActionKernel &k = class_action_kernel(self);
    nb::object cls = live_of(k.obj);
    k.member_maps_backup = member_maps_backup(cls);
    k.flag_masks_backup = flag_masks_backup(cls);
    k.grafted = nb::list();
}

namespace {

// Shared by the failure guard of enum_add_execute and by the rollback. Tables come first and masks
// second, since the masks' restore walks the member map. The grafted names then leave the class in
// reverse order, and the list is emptied so that a second call has no names left to remove.
void undo_graft(ClassActionKernel &k) {
    nb::object cls = live_of(k.obj);
    restore_member_maps(cls, k.member_maps_backup);
    restore_flag_masks(cls, k.flag_masks_backup);
    nb::list grafted = nb::borrow<nb::list>(k.grafted);
    for (Py_ssize_t i = nb::len(grafted) - 1; i >= 0; --i) {
        nb::object name = grafted[i];
        // A name may already be gone from the class, or be recorded twice; only one still in the
        // class's own namespace is deleted.
        if (qn::item_or_missing(qn::own_dict(cls), name).is_valid()) qn::compat::type_setattr(cls, name, nb::handle());
    }
    k.grafted = nb::list();
}

} // namespace

// The whole new class statement is run aside, so that the enum machinery itself works out values
// and aliases. The wanted members are then moved from that temporary class into the live one.
void enum_add_execute(nb::handle self) {
    ClassActionKernel &k = class_action_kernel(self);
    nb::list symbols = nb::borrow<nb::list>(nb::steal(PySequence_List(k.symbols.ptr())));
    // A lone function involves no member tables and takes the general add path, which
    // enum_add_rollback recognises later by the empty graft list.
    if (nb::len(symbols) == 1 && sm::is_function(symbols[0])) return ro::members::add_execute(self);
    nb::object cls = live_of(k.obj);
    nb::object made = temporary_class(k.obj, node_of(k.new_symbol), sm::module_of(k.new_symbol));
    // These are the live tables, not copies: each member grafted is seen at once by the checks for
    // the next symbol.
    nb::object names = nb::getattr(cls, en::kMemberNames), map = nb::getattr(cls, en::kMemberMap), values = nb::getattr(cls, en::kValueMap);
    // The same list object as k.grafted, so undo_graft sees each name as soon as it is appended.
    nb::list grafted = nb::borrow<nb::list>(k.grafted);
    // A refused or failing member leaves the enum as it was.
    auto undo = qn::on_failure([&] { undo_graft(k); });
    for (nb::handle symbol : symbols) {
        if (!sm::is_variable(symbol)) continue;
        nb::object name = class_key(k.obj, sm::name_of(symbol));
        nb::object member = nb::steal(PyObject_GetAttr(made.ptr(), name.ptr()));
        if (!member.is_valid()) throw nb::python_error();
        if (!is_instance(member, made)) {
            // Not a member (an ignored name, a descriptor): a plain attribute.
            if (PyObject_SetAttr(cls.ptr(), name.ptr(), member.ptr()) < 0) throw nb::python_error();
            grafted.append(name);
            continue;
        }
        nb::object member_name = nb::getattr(member, en::kName);
        // With A = 1 and B = 1 in the new text, the temporary class's B is its member A, whose
        // name differs from "B". The live A is then bound to B, never the temporary one.
        if (!equal(member_name, name)) {
            // The new text makes this name an alias: of the live member of
            // the name it names.
            nb::object target = qn::item_or_missing(map, member_name);
            if (!target.is_valid())
                refuse("Cannot add \"" + qn::str_utf8(name) + "\" to enum \"" + qn::str_utf8(full_name_of(k.obj)) +
                       "\": it is an alias of \"" + qn::str_utf8(member_name) + "\", which is not a member");
            // Assigned before the name enters the member map: an enum's metaclass refuses
            // assignment to a name its map already holds. The same order is kept for a new member
            // below.
            if (PyObject_SetAttr(cls.ptr(), name.ptr(), target.ptr()) < 0) throw nb::python_error();
            dict_set(map, name, target);
            grafted.append(name);
            continue;
        }
        nb::object value = nb::getattr(member, en::kValue);
        // Two members must not share a value. This happens when the new text gives A's old value
        // to B while the live A still has it. A flag's composite is no obstacle: if 3 was only
        // made by A|B, a new member C = 3 takes over its entry.
        nb::object holder = value_entry(values, value);
        if (holder.is_valid() && is_live_member(cls, holder))
            refuse("Cannot add member \"" + qn::str_utf8(name) + "\" to enum \"" + qn::str_utf8(full_name_of(k.obj)) +
                   "\": its value " + nb::repr(value).c_str() + " is the value of member \"" +
                   qn::str_utf8(nb::getattr(holder, en::kName)) + "\"");
        if (PyObject_SetAttr(cls.ptr(), name.ptr(), member.ptr()) < 0) throw nb::python_error();
        grafted.append(name);
        // The member was made by the temporary class. From here on it is an instance of the live
        // one, so isinstance checks and the tables agree on it.
        nb::setattr(member, "__class__", cls);
        nb::setattr(member, en::kObjClass, cls);
        // The position is the count of names before this one is appended: in an enum of two
        // members the new one gets 2. Appending first would shift it by one.
        nb::setattr(member, en::kSortOrder, nb::int_(nb::len(names)));
        if (PyList_Append(names.ptr(), name.ptr()) < 0) throw nb::python_error();
        dict_set(map, name, member);
        if (hashable(value)) dict_set(values, value, member);
        else qn::call_method(nb::getattr(cls, en::kUnhashableValues), qn::name<"append">(), value);
    }
    // Done once, after the last member is in. The guard is dismissed only afterwards, so a failure
    // while the masks are computed also undoes the grafts.
    refresh_flag_masks(cls);
    undo.dismiss();
}

void enum_add_rollback(nb::handle self) {
    ClassActionKernel &k = class_action_kernel(self);
    // Nothing grafted but an installed result recorded means that execute took the general path
    // for a lone function, so its general rollback applies.
    if (nb::len(k.grafted) == 0 && k.installed.recorded) return ro::members::namespace_action_rollback(self);
    undo_graft(k);
    // The enum under its name in its container, as before the action.
    ro::ObjectKernel &o = ro::object_kernel(k.obj);
    if (!o.parent.is_none()) {
        nb::object holder = live_of(o.parent);
        nb::object name = o.key.is_valid() && PyUnicode_Check(o.key.ptr()) ? o.key : nb::object(sm::name_of(o.symbol));
        // Written only when the container holds something else under the name, so an unchanged
        // binding causes no assignment.
        nb::object now = nb::getattr(holder, name, nb::none());
        if (!now.is(o.py_obj) && PyObject_SetAttr(holder.ptr(), name.ptr(), o.py_obj.ptr()) < 0)
            throw nb::python_error();
    }
}

// EnumAttr

bool enum_attr_matches(nb::handle, nb::handle, nb::handle py_obj, nb::handle) {
    // Goes by the value alone, so a module variable that holds a member passes too; the kind is
    // tied to enum bodies by enum_attr_get_parent_types, which names Enum as the sole parent.
    return is_instance(py_obj, enum_base("Enum"));
}

// Too large for 32 bits, so the long long return type is needed.
long long enum_attr_get_priority(nb::handle) { return 10000000000LL; }

nb::object enum_attr_get_parent_types(nb::handle) {
    nb::list out;
    out.append(classes().Enum);
    return out;
}

nb::object enum_attr_to_public(nb::handle self) {
    return ro::members::object_to_public_as(self, public_kind("EnumAttr"), nb::kwargs());
}

// The value is read now because execute overwrites it on the member itself.
void enum_attr_update_post_init(nb::handle self) {
    ClassActionKernel &k = class_action_kernel(self);
    nb::object member = live_of(k.obj);
    k.old_enum_value = nb::getattr(member, en::kValue);
    k.flag_masks_backup = flag_masks_backup(live_of(ro::object_kernel(k.obj).parent));
}

// A member keeps its identity and gets its new value in place, so references held by the program
// see it. An alias has no value of its own and is bound to another member instead. The refusals
// come before the first write in either branch.
void enum_attr_update_execute(nb::handle self) {
    ClassActionKernel &k = class_action_kernel(self);
    nb::object new_parent = sm::parent_of(k.new_symbol);
    if (new_parent.is_none()) qn::raise_object(qn::AssertionError::type());
    nb::object enum_obj = ro::object_kernel(k.obj).parent;
    nb::object cls = live_of(enum_obj);
    nb::object member = live_of(k.obj);
    nb::object made = temporary_class(enum_obj, node_of(new_parent), sm::module_of(k.new_symbol));
    nb::object name = class_key(enum_obj, sm::name_of(ro::object_kernel(k.obj).symbol));
    nb::object fresh = nb::steal(PyObject_GetAttr(made.ptr(), name.ptr()));
    if (!fresh.is_valid()) throw nb::python_error();
    nb::object map = nb::getattr(cls, en::kMemberMap);
    // For an alias the live object is the member it names, so the two names differ. If B was an
    // alias of A and the new text makes it equal to an earlier C, the fresh object's name is "C"
    // and B moves to the live C. If B gets a value no other member has, the fresh name is "B"
    // itself and the change is refused.
    if (!equal(nb::getattr(member, en::kName), name)) {
        // An alias: it names another member now, or stays.
        nb::object target_name = is_instance(fresh, made) ? nb::getattr(fresh, en::kName) : nb::object(name);
        nb::object target = equal(target_name, name) ? nb::object() : qn::item_or_missing(map, target_name);
        if (!target.is_valid())
            refuse("Cannot change alias \"" + qn::str_utf8(name) + "\" of enum \"" + qn::str_utf8(full_name_of(enum_obj)) +
                   "\" into a member of its own");
        if (target.is(member)) return;
        // Set before the writes, since it tells the rollback that the alias branch ran and what to
        // bind again.
        k.old_value = member;
        dict_set(map, name, target);
        // The name is in the member map, so an ordinary assignment would be refused by the enum's
        // metaclass.
        qn::compat::type_setattr(cls, name, target);
        return;
    }
    nb::object new_value = nb::getattr(fresh, en::kValue);
    nb::object old_value = nb::getattr(member, en::kValue);
    nb::object member_type = nb::getattr(cls, en::kMemberType);
    // In an IntEnum the member is itself an int: setting its value attribute to 2 would leave the
    // object equal to 1. Only a plain object-based enum can take a new value; an equal value
    // passes for either.
    if (!member_type.is(nb::handle(reinterpret_cast<PyObject *>(&PyBaseObject_Type))) && !equal(new_value, old_value))
        refuse("Cannot change the value of member \"" + qn::str_utf8(name) + "\" of enum \"" +
               qn::str_utf8(full_name_of(enum_obj)) + "\": its members are " + qn::str_utf8(nb::getattr(member_type, "__name__")) +
               " values themselves");
    nb::setattr(member, en::kValue, new_value);
    // Lookup by value follows the member.
    nb::object values = nb::getattr(cls, en::kValueMap);
    nb::object at_old = value_entry(values, old_value);
    // The entry is dropped only if it leads to this member and the value really changed. The flag
    // makes the rollback put back just what was taken.
    if (at_old.is_valid() && at_old.is(member) && !equal(old_value, new_value)) {
        dict_del(values, old_value);
        k.dropped_old_entry = true;
    }
    // A value already in the table keeps its holder; then nothing is recorded as added, and the
    // rollback will not remove that entry.
    if (hashable(new_value) && !value_entry(values, new_value).is_valid()) {
        dict_set(values, new_value, member);
        k.added_new_entry = true;
        k.new_value_key = new_value;
    }
    // Comes after the value is written, because the masks are computed from the members' present
    // values.
    refresh_flag_masks(cls);
}

void enum_attr_update_rollback(nb::handle self) {
    ClassActionKernel &k = class_action_kernel(self);
    nb::object enum_obj = ro::object_kernel(k.obj).parent;
    nb::object cls = live_of(enum_obj);
    nb::object member = live_of(k.obj);
    // A saved member means the alias branch ran: only the name's binding is undone. Clearing it
    // keeps a repeated call from binding the name again.
    if (k.old_value.is_valid() && !k.old_value.is_none()) {
        nb::object name = class_key(enum_obj, sm::name_of(ro::object_kernel(k.obj).symbol));
        dict_set(nb::getattr(cls, en::kMemberMap), name, k.old_value);
        qn::compat::type_setattr(cls, name, k.old_value);
        k.old_value = nb::none();
        return;
    }
    nb::object values = nb::getattr(cls, en::kValueMap);
    // For a change from 1 to 5, the entry for 5 is removed if it still leads to this member, the
    // value goes back to 1, and the entry for 1 returns. The masks come last, as settle_flag reads
    // the restored values.
    if (k.added_new_entry) {
        nb::object held = value_entry(values, k.new_value_key);
        if (held.is_valid() && held.is(member)) dict_del(values, k.new_value_key);
        k.added_new_entry = false;
    }
    nb::setattr(member, en::kValue, k.old_enum_value);
    if (k.dropped_old_entry) {
        dict_set(values, k.old_enum_value, member);
        k.dropped_old_entry = false;
    }
    restore_flag_masks(cls, k.flag_masks_backup);
}

void enum_attr_delete_post_init(nb::handle self) {
    ClassActionKernel &k = class_action_kernel(self);
    nb::object cls = live_of(ro::object_kernel(k.obj).parent);
    k.member_maps_backup = member_maps_backup(cls);
    k.flag_masks_backup = flag_masks_backup(cls);
}

void enum_attr_delete_execute(nb::handle self) {
    ClassActionKernel &k = class_action_kernel(self);
    nb::object enum_obj = ro::object_kernel(k.obj).parent;
    nb::object cls = live_of(enum_obj);
    nb::object member = live_of(k.obj);
    nb::object name = class_key(enum_obj, sm::name_of(ro::object_kernel(k.obj).symbol));
    nb::object names = nb::getattr(cls, en::kMemberNames), map = nb::getattr(cls, en::kMemberMap), values = nb::getattr(cls, en::kValueMap);
    // Everything is checked before anything changes.
    bool canonical = PySequence_Contains(names.ptr(), name.ptr()) == 1;
    nb::object value = nb::getattr(member, en::kValue);
    // Only a name in the member list owns its value entry. If B is an alias of A = 1, deleting B
    // removes its map entry and class attribute, while the entry for 1 still leads to A.
    nb::object at_value = canonical ? value_entry(values, value) : nb::object();
    if (canonical) qn::call_method(names, qn::name<"remove">(), name);
    if (qn::item_or_missing(map, name).is_valid()) dict_del(map, name);
    // The entry goes only if it leads to this member. The member object itself is left alone, so
    // the rollback can put the same one back.
    if (at_value.is_valid() && at_value.is(member)) dict_del(values, value);
    if (qn::item_or_missing(qn::own_dict(cls), name).is_valid()) qn::compat::type_setattr(cls, name, nb::handle());
    refresh_flag_masks(cls);
}

void enum_attr_delete_rollback(nb::handle self) {
    ClassActionKernel &k = class_action_kernel(self);
    nb::object enum_obj = ro::object_kernel(k.obj).parent;
    nb::object cls = live_of(enum_obj);
    nb::object name = class_key(enum_obj, sm::name_of(ro::object_kernel(k.obj).symbol));
    // Past the enum's refusal, which the tables restored by another rollback
    // of this reload would already raise.
    qn::compat::type_setattr(cls, name, live_of(k.obj));
    // The map has to be back before the masks, whose restore walks it to drop cached inversions
    // and to name the composites again.
    restore_member_maps(cls, k.member_maps_backup);
    restore_flag_masks(cls, k.flag_masks_backup);
}

} // namespace members

} // namespace quillon::tarvine::reload_engine::class_objects
