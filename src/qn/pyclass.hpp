// Real Python classes built from C++, for the few places where an outside
// party needs a Python base (threading.Thread, importlib loaders, Exception,
// int, str, enums, watchdog handlers, user subclasses).
//
// The class is made by calling type(name, bases, namespace); its methods are
// nanobind functions flagged is_method, which bind `self` like Python
// functions do. Everything else in the runtime stays a nanobind C++ type.
#pragma once

#include <nanobind/nanobind.h>

#include "qn/module.hpp"

#include <initializer_list>
#include <string>
#include <utility>

namespace qn {

namespace nb = nanobind;

class ClassBuilder {
public:
    // `module` is the dotted name shown as the class's __module__.
    ClassBuilder(const char *name, nb::tuple bases, const char *module);

    // An instance method: `f` takes `self` (nb::handle or nb::object) first.
    template <typename F, typename... Extra>
    ClassBuilder &method(const char *name, F &&f, const Extra &...extra) {
        ns_[name] = nb::cpp_function(std::forward<F>(f), nb::is_method(), nb::name(name), extra...);
        return *this;
    }
    // A class method: `f` takes the class first.
    template <typename F, typename... Extra>
    ClassBuilder &classmethod(const char *name, F &&f, const Extra &...extra) {
        nb::object fn = nb::cpp_function(std::forward<F>(f), nb::name(name), extra...);
        ns_[name] = nb::steal(PyClassMethod_New(fn.ptr()));
        return *this;
    }
    template <typename F, typename... Extra>
    ClassBuilder &staticmethod(const char *name, F &&f, const Extra &...extra) {
        nb::object fn = nb::cpp_function(std::forward<F>(f), nb::name(name), extra...);
        ns_[name] = nb::steal(PyStaticMethod_New(fn.ptr()));
        return *this;
    }
    // A read-only (or, with a setter, read-write) property.
    template <typename G>
    ClassBuilder &property(const char *name, G &&getter) {
        nb::object g = nb::cpp_function(std::forward<G>(getter), nb::is_method(), nb::name(name));
        ns_[name] = builtin("property")(g);
        return *this;
    }
    template <typename G, typename S>
    ClassBuilder &property(const char *name, G &&getter, S &&setter) {
        nb::object g = nb::cpp_function(std::forward<G>(getter), nb::is_method(), nb::name(name));
        nb::object s = nb::cpp_function(std::forward<S>(setter), nb::is_method(), nb::name(name));
        ns_[name] = builtin("property")(g, s);
        return *this;
    }
    // A plain class attribute.
    ClassBuilder &attr(const char *name, nb::handle value) {
        ns_[name] = value;
        return *this;
    }
    ClassBuilder &doc(const char *text) { return attr("__doc__", nb::str(text)); }

    nb::dict &ns() { return ns_; }

    // Creates the class. With `into`, also binds it there under its name.
    nb::object build(nb::handle into = nb::handle());

private:
    std::string name_;
    nb::tuple bases_;
    nb::dict ns_;
};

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
