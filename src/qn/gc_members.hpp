// Visiting and clearing the Python objects that C++ members hold, for the
// collector's traverse and clear: an nb::object, a container of them (a
// vector, a map, pairs), or a struct of one's own that lists its members
// with `int visit(visitproc, void *)`. Plain values hold nothing.
//
//   int traverse(visitproc v, void *a) { return qn::gc::visit_members(v, a, core, by_code, entries); }
//   void clear() { qn::gc::clear_members(core, by_code, entries); }
#pragma once

#include <nanobind/nanobind.h>

#include <string>
#include <type_traits>
#include <utility>

namespace qn::gc {

namespace nb = nanobind;

// Declared together first: each overload reaches the others (a pair inside a
// container, a container inside a struct) whatever their order below.
inline int visit_member(visitproc visit, void *arg, nb::object &o);
template <class T>
int visit_member(visitproc visit, void *arg, T &container)
    requires(requires { container.begin(); } && !std::is_same_v<T, std::string>);
template <class A, class B>
int visit_member(visitproc visit, void *arg, std::pair<A, B> &p);
template <class T>
int visit_member(visitproc, void *, T &)
    requires(std::is_arithmetic_v<T> || std::is_enum_v<T> || std::is_same_v<T, std::string>);
template <class T>
int visit_member(visitproc visit, void *arg, T &s)
    requires requires { s.visit(visit, arg); };

inline int visit_member(visitproc visit, void *arg, nb::object &o) { return o.is_valid() ? visit(o.ptr(), arg) : 0; }
template <class T>
int visit_member(visitproc visit, void *arg, T &container)
    requires(requires { container.begin(); } && !std::is_same_v<T, std::string>)
{
    for (auto &item : container)
        if (int r = visit_member(visit, arg, item)) return r;
    return 0;
}
template <class A, class B>
int visit_member(visitproc visit, void *arg, std::pair<A, B> &p) {
    if (int r = visit_member(visit, arg, const_cast<std::remove_const_t<A> &>(p.first))) return r;
    return visit_member(visit, arg, p.second);
}
// A plain value (an int, a string) holds nothing to visit.
template <class T>
int visit_member(visitproc, void *, T &)
    requires(std::is_arithmetic_v<T> || std::is_enum_v<T> || std::is_same_v<T, std::string>)
{
    return 0;
}
// A struct of the family's own lists its members with `visit(f)`.
template <class T>
int visit_member(visitproc visit, void *arg, T &s)
    requires requires { s.visit(visit, arg); }
{
    return s.visit(visit, arg);
}
template <class... M>
int visit_members(visitproc visit, void *arg, M &...members) {
    int r = 0;
    ((r = r ? r : visit_member(visit, arg, members)), ...);
    return r;
}
// Clearing moves each member out first, so that what its release runs sees
// the member already empty.
inline void clear_member(nb::object &o) { nb::object gone = std::move(o); }
template <class T>
void clear_member(T &m) {
    T gone = std::move(m);
    m = T{};
}
template <class... M>
void clear_members(M &...members) {
    (clear_member(members), ...);
}

} // namespace qn::gc
