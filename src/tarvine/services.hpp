// The one shape of the Core's services: a C++ struct whose Python-visible
// members are listed once, in a table. From that table come the generated
// `__init__` (positional and keyword-only arguments), the read-write
// attributes, and the collector's traverse/clear, so a service that holds
// the Core (which holds the service) is a cycle the collector can free.
//
//   struct Patcher { nb::object core, executed_actions = nb::list(); };
//   template <> inline const services::Table<Patcher> services::members<Patcher> = {
//       {"core", &Patcher::core, Init::positional}, {"executed_actions", &Patcher::executed_actions}};
//   auto cls = services::bind<Patcher>(m, "Patcher");
//
// And `Peer<T>`: a service the Core holds that tests or extensions may swap
// on a live Core. When the object is exactly our type the Core calls the C++
// member through `typed`; otherwise it goes through the object's attributes.
#pragma once

#include <nanobind/nanobind.h>

#include "qn/gc_members.hpp"
#include "qn/module.hpp"
#include "qn/ownership.hpp"
#include "tarvine/log_manager.hpp"

#include <initializer_list>
#include <string>
#include <vector>

namespace quillon::tarvine::services {

namespace nb = nanobind;

enum class Init {
    no,           // not an argument: keeps its default
    positional,   // required, positional or keyword
    keyword,      // required, keyword only
    keyword_none, // keyword only, None when not given
};

template <class T>
struct Member {
    const char *name;
    nb::object T::*ptr;
    Init init = Init::no;
};

template <class T>
using Table = std::vector<Member<T>>;

// Each service specialises this with its members, at global scope:
//   QUILLON_SERVICE_MEMBERS(quillon::tarvine::frames::FrameManager) = {{"core", &frames::FrameManager::core}};
// (the table's names are looked up in this namespace).
#define QUILLON_SERVICE_MEMBERS(...) \
    template <> inline const quillon::tarvine::services::Table<__VA_ARGS__> quillon::tarvine::services::members<__VA_ARGS__>

template <class T>
extern const Table<T> members;

// In a service struct whose typed members hold Python objects (maps,
// vectors, sub-structs), beside its table: lists them once for the
// collector.   QN_SERVICE_TYPED_MEMBERS(by_code, by_line)
#define QN_SERVICE_TYPED_MEMBERS(...)                                                                     \
    int visit_typed(visitproc visit_, void *arg_) { return ::qn::gc::visit_members(visit_, arg_, __VA_ARGS__); } \
    void clear_typed() { ::qn::gc::clear_members(__VA_ARGS__); }

namespace detail {

// The collector's walk of a service: the members of its table, then its
// typed members. A cleared table member holds None, so reading its
// attribute still works.
template <class T>
struct TableWalk {
    static int visit(const T &t, visitproc visit, void *arg) {
        for (const Member<T> &m : members<T>) Py_VISIT((t.*m.ptr).ptr());
        if constexpr (requires(T &x) { x.visit_typed(visit, arg); }) return const_cast<T &>(t).visit_typed(visit, arg);
        return 0;
    }
    static void clear(T &t) {
        for (const Member<T> &m : members<T>) {
            nb::object gone = std::move(t.*m.ptr); // released after the field is empty
            t.*m.ptr = nb::none();
        }
        if constexpr (requires(T &x) { x.clear_typed(); }) t.clear_typed();
    }
};

[[noreturn]] inline void type_error(const char *cls, const std::string &what) {
    PyErr_Format(PyExc_TypeError, "%s.__init__() %s", cls, what.c_str());
    throw nb::python_error();
}

} // namespace detail

// Fills the members of a fresh `T` from the call's arguments, by the table.
template <class T>
void assign(T &t, const char *cls, nb::args args, nb::kwargs kwargs) {
    size_t next_positional = 0, used_keywords = 0;
    for (const Member<T> &m : members<T>) {
        if (m.init == Init::no) continue;
        PyObject *given = PyDict_GetItemString(kwargs.ptr(), m.name); // borrowed
        if (m.init == Init::positional && next_positional < nb::len(args)) {
            if (given) detail::type_error(cls, std::string("got multiple values for argument '") + m.name + "'");
            t.*m.ptr = nb::borrow(args[next_positional++]);
        } else if (given) {
            t.*m.ptr = nb::borrow(given);
            ++used_keywords;
        } else if (m.init == Init::keyword_none) {
            t.*m.ptr = nb::none();
        } else {
            detail::type_error(cls, std::string("missing required argument '") + m.name + "'");
        }
    }
    if (next_positional < nb::len(args))
        detail::type_error(cls, "takes " + std::to_string(next_positional) + " positional arguments but " +
                                    std::to_string(nb::len(args)) + " were given");
    if (used_keywords < nb::len(kwargs)) detail::type_error(cls, "got an unexpected keyword argument");
}

// The class of a service that builds itself: its own `__init__` (nb::init
// or a hand-written one) and its own attributes, `Bases` its service bases.
// A service whose struct walks its objects (`visit(F) const`, `clear()`) is
// seen by the collector through them; one that lists them instead passes
// `qn::gc_slots<T, &T::a, ...>()` among `extra`, as it passes
// `nb::dynamic_attr()` when its instances take attributes.
//   services::bind_own<Sanitizer>(m, "Sanitizer").def(nb::init<>())
template <class T, class... Bases, class... Extra>
nb::class_<T, Bases...> bind_own(nb::handle scope, const char *name, const Extra &...extra) {
    if constexpr (requires(const T &c, T &t) {
                      c.visit([](const nb::object &) {});
                      t.clear();
                  })
        return nb::class_<T, Bases...>(scope, name, extra..., qn::gc_slots_visited<T>());
    else
        return nb::class_<T, Bases...>(scope, name, extra...);
}

// The class of service `T`, with its generated `__init__` and attributes.
// `after_init(self)` runs once the instance is ready (registrations, logs).
template <class T, class After>
nb::class_<T> bind(nb::handle scope, const char *name, After &&after_init) {
    nb::class_<T> cls(scope, name, nb::dynamic_attr(), qn::gc_slots_walked<T, detail::TableWalk<T>>());
    cls.def("__init__", [name, after = std::forward<After>(after_init)](nb::pointer_and_handle<T> self,
                                                                         nb::args args, nb::kwargs kwargs) {
        T *t = new (self.p) T();
        nb::inst_mark_ready(self.h);
        assign(*t, name, args, kwargs);
        after(self.h, *t);
    });
    for (const Member<T> &m : members<T>) cls.def_rw(m.name, m.ptr);
    return cls;
}

template <class T>
nb::class_<T> bind(nb::handle scope, const char *name) {
    return bind<T>(scope, name, [](nb::handle, T &) {});
}

// A service's own module: `__all__` names the class, the runtime marker, the
// module's `logger`, then the class as bind makes it.
template <class T, class... After>
nb::class_<T> bind_module(nb::module_ &m, const char *name, After &&...after_init) {
    qn::set_all(m, {name});
    qn::mark_runtime(m);
    m.attr("logger") = log_manager::create(nb::str(nb::getattr(m, "__name__")).c_str());
    return bind<T>(m, name, std::forward<After>(after_init)...);
}

// A new instance of service `T`, built as calling its class would build it.
template <class... Args>
nb::object create(nb::handle type, Args &&...args) {
    return type(std::forward<Args>(args)...);
}

// A service held by another object, swappable from Python.
template <class T>
struct Peer {
    nb::object obj;
    T *typed = nullptr;

    void set(nb::object o) {
        nb::handle tp = nb::type<T>();
        typed = (o.is_valid() && tp.is_valid() && reinterpret_cast<PyObject *>(Py_TYPE(o.ptr())) == tp.ptr())
                    ? nb::inst_ptr<T>(o)
                    : nullptr;
        obj = std::move(o);
    }
    void reset() {
        typed = nullptr;
        nb::object gone = std::move(obj);
    }
    bool is_set() const { return obj.is_valid(); }
    nb::handle py() const { return obj; }
};

} // namespace quillon::tarvine::services
