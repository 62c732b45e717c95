// Who owns a Python reference, and the helpers that say it in code.
//
// Rules, followed everywhere:
//  1. Parameters are borrowed (nb::handle). Members, locals that escape and
//     return values are owned (nb::object and its typed kinds).
//  2. A raw PyObject * appears only in the compat folder or a measured hot
//     loop, with `// borrowed` or `// new reference` on its line, and is
//     wrapped by nb::steal / nb::borrow at once.
//  3. A value that lives as long as the process is either deliberately
//     immortal (qn::immortal: plain Python values such as interned names,
//     never nanobind objects) or owned by its module (qn::keep, or a
//     qn::ModuleState): the module's dict holds it, so it goes when the
//     interpreter clears the modules, before nanobind counts what is left.
//     No other Python globals.
//  4. A C++ type that holds Python objects which can point back to it (a
//     service that holds the Core, a manager whose listeners are bound
//     methods of services) declares tp_traverse/tp_clear through qn::gc_slots,
//     listing its object members. Record classes of the builder keep their
//     fields in the instance __dict__, which the collector already sees.
//  5. Leak warnings stay on; the extensions have their own nanobind domain.
#pragma once

#include "qn/compat/instance_dict.hpp"

#include <nanobind/nanobind.h>

#include <deque>
#include <memory>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <vector>

namespace qn {

namespace nb = nanobind;

// Keeps `value` for the rest of the process and hands back a borrowed handle.
// Only for plain Python values (texts, tuples, modules of the standard
// library): a nanobind instance or function kept this way is reported as a
// leak when the interpreter ends.
inline nb::handle immortal(nb::object value) { return value.release(); }

// Makes `module` own `value` (a list in its dict) and hands back a borrowed
// handle, valid while the module lives: for the module's process-lifetime
// objects that C++ reaches through a pointer.
nb::handle keep(nb::handle module, nb::handle value);

// `obj.name`, as a bound method the collector can see. nanobind makes its
// bound methods untracked (compat/bound_methods.hpp tracks them from the
// extension's boot on), so a callback that stores one of its owner's methods
// would make a cycle that is never freed; a Python method over the same
// function is tracked. Anything else comes back as it is.
nb::object method_of(nb::handle obj, const char *name);

// A callable of no arguments that calls `fn(args)`, where `args` is a tuple,
// made as a Python method of `fn` over `args` so that the collector sees what
// it holds: for a callback kept by an object it holds (the captures of a C++
// lambda are hidden from the collector, and such a cycle is never freed).
nb::object bind_args(nb::handle fn, nb::tuple args);

// A C++ state struct owned by its module (a capsule in the module's dict),
// reached from C++ through a pointer that the capsule clears when the module
// goes. Declare one at namespace scope (the constructor runs no Python):
//
//   qn::ModuleState<State> g_state("quillon.tarvine.runtime_config");
//   ... in the module's init:  g_state.install(m, std::make_unique<State>());
//   ... anywhere:              State &s = g_state.get();  // imports the module on first need
template <typename T>
class ModuleState {
public:
    constexpr explicit ModuleState(const char *module) : module_(module) {}

    T &install(nb::handle module, std::unique_ptr<T> state) {
        auto *holder = new Holder{std::move(state), this};
        ptr_ = holder->state.get();
        nb::capsule owner(holder, "qn.module_state", [](void *p) noexcept {
            auto *h = static_cast<Holder *>(p);
            if (h->owner->ptr_ == h->state.get()) h->owner->ptr_ = nullptr;
            delete h;
        });
        nb::setattr(module, "__qn_state__", owner);
        return *ptr_;
    }

    T &get() {
        if (!ptr_) nb::module_::import_(module_);
        if (!ptr_) throw std::runtime_error(std::string(module_) + " has no state");
        return *ptr_;
    }

    bool ready() const { return ptr_ != nullptr; }

private:
    struct Holder {
        std::unique_ptr<T> state;
        ModuleState *owner;
    };
    const char *module_;
    T *ptr_ = nullptr;
};

namespace detail {

inline int visit_member(const nb::handle &h, visitproc visit, void *arg) {
    Py_VISIT(h.ptr());
    return 0;
}
template <typename Items>
int visit_items(const Items &items, visitproc visit, void *arg) {
    for (const auto &item : items)
        if (int r = visit_member(item, visit, arg)) return r;
    return 0;
}
template <typename T>
int visit_member(const std::vector<T> &items, visitproc visit, void *arg) {
    return visit_items(items, visit, arg);
}
template <typename T>
int visit_member(const std::deque<T> &items, visitproc visit, void *arg) {
    return visit_items(items, visit, arg);
}

template <typename M>
void clear_member(M &member) {
    if constexpr (std::is_same_v<M, nb::list>) member = nb::list();
    else if constexpr (std::is_same_v<M, nb::dict>) member = nb::dict();
    else member = M();
}

// The members a type lists in its gc_slots<T, &T::a, ...>.
template <typename T, auto... Members>
struct ListedMembers {
    static int visit(const T &p, visitproc visit, void *arg) {
        int r = 0;
        ((r = r ? r : visit_member(p.*Members, visit, arg)), ...);
        return r;
    }
    static void clear(T &p) { (clear_member(p.*Members), ...); }
};

// The members a type walks itself: `void visit(F) const` calls F on each
// object member, `void clear()` lets them go.
template <typename T>
struct VisitedMembers {
    static int visit(const T &p, visitproc visit, void *arg) {
        int r = 0;
        p.visit([&](const nb::object &o) {
            if (!r && o.is_valid()) r = visit(o.ptr(), arg);
        });
        return r;
    }
    static void clear(T &p) { p.clear(); }
};

template <typename T, typename Members>
struct GcSlotsOf {
    // The instance dict too (a dynamic_attr type), as nanobind's own would.
    static int traverse(PyObject *self, visitproc visit, void *arg) {
        Py_VISIT(Py_TYPE(self));
        if (PyObject **dict = compat::instance_dict_slot(self)) Py_VISIT(*dict);
        if (!nb::inst_ready(self)) return 0;
        return Members::visit(*nb::inst_ptr<T>(self), visit, arg);
    }
    static int clear(PyObject *self) {
        if (PyObject **dict = compat::instance_dict_slot(self)) Py_CLEAR(*dict);
        if (!nb::inst_ready(self)) return 0;
        Members::clear(*nb::inst_ptr<T>(self));
        return 0;
    }
    static inline PyType_Slot slots[] = {
        {Py_tp_traverse, reinterpret_cast<void *>(&traverse)},
        {Py_tp_clear, reinterpret_cast<void *>(&clear)},
        {0, nullptr},
    };
};

template <typename T, auto... Members>
using GcSlots = GcSlotsOf<T, ListedMembers<T, Members...>>;

} // namespace detail

// tp_traverse/tp_clear for a nanobind type, from the list of its members
// that hold Python objects (nb::object kinds, or vectors or deques of them):
//
//   nb::class_<Manager>(m, "Manager", qn::gc_slots<Manager, &Manager::listeners>())
template <typename T, auto... Members>
nb::type_slots gc_slots() {
    return nb::type_slots(detail::GcSlots<T, Members...>::slots);
}

// The same, for a type that walks its object members itself through
// `visit(F) const` and `clear()`.
template <typename T>
nb::type_slots gc_slots_visited() {
    return nb::type_slots(detail::GcSlotsOf<T, detail::VisitedMembers<T>>::slots);
}

// The same, for a type whose object members `Walk` finds, through static
// `visit(const T &, visitproc, void *)` and `clear(T &)`: for a family whose
// member lists live in a table of its own (the Core's services).
template <typename T, typename Walk>
nb::type_slots gc_slots_walked() {
    return nb::type_slots(detail::GcSlotsOf<T, Walk>::slots);
}

// The same two functions, for a type that lists other slots beside them.
template <typename T, auto... Members>
inline constexpr auto gc_traverse = &detail::GcSlots<T, Members...>::traverse;
template <typename T, auto... Members>
inline constexpr auto gc_clear = &detail::GcSlots<T, Members...>::clear;

} // namespace qn
