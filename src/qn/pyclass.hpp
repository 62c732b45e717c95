// Exceptions and enums made from C++, the small types of C slots, and
// class-level patches. Every other Python class is a row of the record
// builder (qn/record.hpp: rec::plain for one that derives from an outside
// library's class); services and C++-owned values are nanobind types
// (tarvine/services.hpp).
#pragma once

#include <nanobind/nanobind.h>

#include "qn/module.hpp"

#include <initializer_list>
#include <string>
#include <utility>

namespace qn {

namespace nb = nanobind;

// A subclass of `base` (an exception type) with the given docstring,
// bound into `into` under `name`.
nb::object make_exception(nb::handle into, const char *name, nb::handle base,
                          const char *doc = nullptr);

// enum.Enum(name, members, type=mixin, module=module): a str-valued enum when
// `mixin` is str. Members are (NAME, value) pairs in order. Bound into `into`.
nb::object make_enum(nb::handle into, const char *name,
                     std::initializer_list<std::pair<const char *, nb::object>> members,
                     nb::handle mixin = nb::handle(), const char *enum_kind = "Enum");

// Makes members of a str-valued enum format as their value (f"{member}"),
// as they did before 3.11 changed Enum.__format__; str() stays the member's
// name. (str.__format__ alone would not do: it formats str(member).)
void format_as_value(nb::handle enum_cls);

// A small type of C slots (a direct callable, a marker, a wrapper around a
// function) from `spec`, whose slot, method and member tables stay static
// beside it; `bases` a tuple, or none. A new reference; raises as the
// interpreter does. The caller keeps it (qn::keep, a module attribute).
nb::object c_type(PyType_Spec &spec, nb::handle bases = nb::handle());

// Installs `fn` as attribute `name` of a Python class (a class-level patch);
// with `as_method`, it binds `self` like a function defined in the class.
template <typename F>
nb::object patch_class(nb::handle cls, const char *name, F &&f, bool as_method = true) {
    nb::object fn = as_method
                        ? nb::cpp_function(std::forward<F>(f), nb::is_method(), nb::name(name))
                        : nb::cpp_function(std::forward<F>(f), nb::name(name));
    nb::setattr(cls, name, fn);
    return fn;
}

} // namespace qn
