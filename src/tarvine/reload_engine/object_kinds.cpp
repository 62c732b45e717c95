/*
 * Finds the classes that can stand for a live object and works out, for each one that can hold
 * others, which kinds its children may be. refresh() empties the registry, scans the engine
 * package and builds the index, and add_kinds() takes kinds as given and builds it again.
 * scan_module() on its own leaves the index stale until rebuild_index() runs. The Python set
 * decides which kinds count, while discovered_ beside it supplies their order.
 */
#include "tarvine/reload_engine/object_kinds.hpp"

#include "module_names.hpp"
#include "tarvine/reload_engine/reload_objects.hpp"

#include "qn/module.hpp"
#include "qn/names.hpp"
#include "seams.hpp"

#include <algorithm>

namespace quillon::tarvine::reload_engine::object_kinds {

namespace ro = reload_objects;

namespace {

// Reads the direct bases only. A class that lists abc.ABC itself is passed over as abstract, while
// a subclass that inherits ABC through it still registers.
bool direct_abc(nb::handle cls) {
    nb::handle abc = qn::kept_module("abc").attr("ABC");
    nb::tuple bases = nb::borrow<nb::tuple>(reinterpret_cast<PyTypeObject *>(cls.ptr())->tp_bases);
    for (nb::handle b : bases)
        if (b.is(abc)) return true;
    return false;
}

std::string qualname(nb::handle cls) {
    nb::object m = nb::getattr(cls, "__module__", nb::str(""));
    return std::string(nb::str(m).c_str()) + "." + nb::str(nb::getattr(cls, "__qualname__")).c_str();
}

} // namespace

void ObjectKindRegistry::discover(nb::handle kind) {
    // Compared by identity, so a class bound to two names in a namespace keeps the place where it
    // was first met.
    for (const nb::object &k : discovered_)
        if (k.is(kind)) return;
    discovered_.push_back(nb::borrow(kind));
}

void ObjectKindRegistry::refresh() {
    // The set is emptied in place, so code that already holds it sees the new content too.
    if (PySet_Clear(kinds.ptr()) < 0) throw nb::python_error();
    discovered_.clear();
    // The engine package's namespace itself is what is scanned.
    nb::module_ engine = seams::own_module(modules::tarvine_reload_engine);
    // The package binds its exports lazily. Without this step its namespace would lack the kinds
    // and the scan would miss them.
    qn::complete_star_imports(engine);
    scan_module(engine);
    rebuild_index();
}

void ObjectKindRegistry::scan_module(nb::handle target_module) {
    nb::dict ns = nb::borrow<nb::dict>(target_module.attr("__dict__"));
    nb::handle object_cls = ro::classes().Object;
    PyObject *space = PyDict_GetItemWithError(ns.ptr(), qn::name<"namespace">().ptr()); // borrowed
    if (!space && PyErr_Occurred()) throw nb::python_error();
    nb::object ns_value = space ? nb::borrow(space) : nb::object();
    // The values are copied to a list first, because the subclass check and the attribute write
    // below can run Python code that changes the namespace.
    nb::object items = nb::steal(PyDict_Values(ns.ptr()));
    if (!items.is_valid()) throw nb::python_error();
    for (nb::handle value : nb::borrow<nb::list>(items)) {
        if (!PyType_Check(value.ptr())) continue;
        int sub = PyObject_IsSubclass(value.ptr(), object_cls.ptr());
        if (sub < 0) throw nb::python_error();
        if (!sub || direct_abc(value)) continue;
        // The module's "namespace" names its own kinds only: a kind it merely
        // imported keeps the namespace of the module that defines it.
        if (ns_value.is_valid()) {
            nb::object defined_in = nb::getattr(value, "__module__", nb::none());
            if (defined_in.equal(target_module.attr("__name__")))
                nb::setattr(value, qn::name<"namespace">(), ns_value);
        }
        if (PySet_Add(kinds.ptr(), value.ptr()) < 0) throw nb::python_error();
        discover(value);
    }
}

void ObjectKindRegistry::add_kinds(nb::handle new_kinds) {
    for (nb::handle kind : new_kinds) {
        if (PySet_Add(kinds.ptr(), kind.ptr()) < 0) throw nb::python_error();
        discover(kind);
    }
    rebuild_index();
}

void ObjectKindRegistry::rebuild_index() {
    // One defaultdict is made and from then on cleared in place. Its list factory lets
    // container_child_types() look up a kind with no children and get an empty list.
    if (!kinds_by_parent.is_valid() || kinds_by_parent.is_none())
        kinds_by_parent = qn::kept_module("collections").attr("defaultdict")(nb::handle(reinterpret_cast<PyObject *>(&PyList_Type)));
    kinds_by_parent.attr("clear")();
    // The set in discovery order; kinds added to the set by hand come last,
    // by qualified name.
    std::vector<nb::object> order;
    // A kind taken out of the set by hand is still in discovered_, so membership is checked again
    // here.
    for (const nb::object &k : discovered_)
        if (PySet_Contains(kinds.ptr(), k.ptr()) == 1) order.push_back(k);
    std::vector<nb::object> extra;
    for (nb::handle k : kinds)
        if (std::none_of(order.begin(), order.end(), [&](const nb::object &o) { return o.is(k); }))
            extra.push_back(nb::borrow(k));
    std::sort(extra.begin(), extra.end(), [](const nb::object &a, const nb::object &b) { return qualname(a) < qualname(b); });
    order.insert(order.end(), extra.begin(), extra.end());

    std::vector<std::pair<nb::object, long long>> priority;
    std::vector<nb::object> parents;
    for (const nb::object &k : order) {
        // Priority and parent types can be Python overrides, so each kind is asked once. order,
        // priority and parents share one index.
        priority.emplace_back(k, ro::kind_priority(k));
        parents.push_back(ro::kind_parent_types(k));
    }
    for (const nb::object &p : order) {
        std::vector<std::pair<nb::object, long long>> children;
        for (size_t i = 0; i < order.size(); ++i) {
            bool child = false;
            for (nb::handle t : parents[i]) {
                int r = PyObject_IsSubclass(p.ptr(), t.ptr());
                if (r < 0) throw nb::python_error();
                if (r) {
                    child = true;
                    break;
                }
            }
            if (child) children.push_back(priority[i]);
        }
        if (children.empty()) continue;
        // With A, B and C found in that order at priorities 1, 50 and 1, the list becomes B, A, C.
        std::stable_sort(children.begin(), children.end(), [](auto &a, auto &b) { return a.second > b.second; });
        nb::list list;
        for (auto &[k, _] : children) list.append(k);
        kinds_by_parent[p] = list;
    }
}

} // namespace quillon::tarvine::reload_engine::object_kinds
