// The private names of the standard library's enum classes (CPython 3.11),
// and the writes to a class that go past its metaclass's __setattr__ and
// __delattr__ while still telling the type machinery (PyType_Modified runs
// inside type's own setattro).
#pragma once

#include <nanobind/nanobind.h>

namespace qn::compat::enum_names {

// An enum class's member tables: names in definition order (aliases left
// out), name -> member (aliases too), value -> member.
inline constexpr const char *kMemberNames = "_member_names_";
inline constexpr const char *kMemberMap = "_member_map_";
inline constexpr const char *kValueMap = "_value2member_map_";
// Values that cannot be hashed, kept in a list beside the value map.
inline constexpr const char *kUnhashableValues = "_unhashable_values_";
// The type members are made of (`object` for a plain Enum; int for IntEnum).
inline constexpr const char *kMemberType = "_member_type_";
// A Flag's masks: every member bit, the single-bit members, all bits up to
// the highest; and each member's cached inversion.
inline constexpr const char *kFlagMask = "_flag_mask_";
inline constexpr const char *kSinglesMask = "_singles_mask_";
inline constexpr const char *kAllBits = "_all_bits_";
inline constexpr const char *kInverted = "_inverted_";
// A member's value, name, order of definition and owning class.
inline constexpr const char *kValue = "_value_";
inline constexpr const char *kName = "_name_";
inline constexpr const char *kSortOrder = "_sort_order_";
inline constexpr const char *kObjClass = "__objclass__";

} // namespace qn::compat::enum_names

namespace qn::compat {

// type.__setattr__(cls, name, value) (value nullptr: type.__delattr__): an
// enum class refuses to rebind or delete a member name through its own
// __setattr__; type's own still updates the method cache.
inline void type_setattr(nanobind::handle cls, nanobind::handle name, nanobind::handle value) {
    if (PyType_Type.tp_setattro(cls.ptr(), name.ptr(), value.ptr()) < 0) throw nanobind::python_error();
}

} // namespace qn::compat
