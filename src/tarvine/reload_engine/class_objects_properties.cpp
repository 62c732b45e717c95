// The property kinds: a property's getter, setter and deleter in a class
// body, each a kind of its own, their removals and their rebuilds when
// their decorators change.
#include "tarvine/reload_engine/class_objects.hpp"
#include "tarvine/code_model/symbol_model.hpp"
#include "tarvine/reload_engine/class_objects_shared.hpp"

#include "tarvine/reload_engine/member_objects.hpp"

#include "qn/exceptions.hpp"
#include "qn/names.hpp"
#include "qn/values.hpp"


namespace quillon::tarvine::reload_engine::class_objects {

namespace sm = code_model::symbol_model;

namespace mo = member_objects;

using namespace detail;

namespace {

using qn::equal;
using qn::is_instance;

} // namespace

namespace members {

// ---- PropertyMethod and its three kinds

bool property_matches(nb::handle cls, nb::handle symbol, nb::handle, nb::handle) {
    if (!sm::is_property_method(symbol)) return false;
    return equal(sm::accessor_type_of(symbol), nb::getattr(cls, "accessor_kind"));
}

long long property_get_priority(nb::handle) { return ro::kind_priority(classes().Method) + 10; }

nb::object property_get_property(nb::handle self) {
    return nb::getattr(owner_class(self), class_key(ro::object_kernel(self).parent, name_of(ro::object_kernel(self).symbol)));
}

nb::object property_to_public(nb::handle self) {
    nb::object kind = nb::getattr(nb::handle(reinterpret_cast<PyObject *>(Py_TYPE(self.ptr()))), "type_name");
    return ro::members::object_to_public_as(self, public_kind(nb::str(kind).c_str()), nb::kwargs());
}

namespace {
nb::object property_name(ro::ActionKernel &k) {
    ro::ObjectKernel &o = ro::object_kernel(k.obj);
    return class_key(o.parent, name_of(o.symbol));
}
} // namespace

void property_delete_post_init(nb::handle self) {
    ClassActionKernel &k = class_action_kernel(self);
    k.old_value = property_get_property(k.obj);
    k.old_value_own = qn::item_or_missing(qn::own_dict(live_of(k.parent)), property_name(k)).is_valid();
}

nb::object property_delete_build_property(nb::handle) { qn::raise<qn::NotImplementedError>(""); }

namespace {
rec::Override<nb::object(nb::handle)> g_build_property("build_property");

nb::object build_property_of(nb::handle self) {
    if (auto *d = g_build_property.direct(self)) return d(self);
    return qn::call_method(self, g_build_property.name());
}

// A removal of the getter took the whole property already (its own Delete
// ran first in this update): the setter's and the deleter's have nothing
// left to take.
bool taken_with_getter(ClassActionKernel &k) {
    return k.old_value_own && !qn::item_or_missing(qn::own_dict(live_of(k.parent)), property_name(k)).is_valid();
}
} // namespace

void property_delete_execute(nb::handle self) {
    ClassActionKernel &k = class_action_kernel(self);
    if (taken_with_getter(k)) {
        k.skipped = true;
        return;
    }
    nb::object made = build_property_of(self);
    nb::object cls = live_of(k.parent), name = property_name(k);
    // A property made outside a class body learns its name only when told:
    // its errors name it ("property 'v' of 'K' object has no setter").
    if (PyObject_TypeCheck(made.ptr(), &PyProperty_Type)) {
        PyObject *args[] = {made.ptr(), cls.ptr(), name.ptr()};
        nb::object done = nb::steal(PyObject_VectorcallMethod(qn::name<"__set_name__">().ptr(), args,
                                                              3, nullptr));
        if (!done.is_valid()) throw nb::python_error();
    }
    if (PyObject_SetAttr(cls.ptr(), name.ptr(), made.ptr()) < 0) throw nb::python_error();
}

void property_delete_rollback(nb::handle self) {
    ClassActionKernel &k = class_action_kernel(self);
    if (k.skipped) {
        k.skipped = false;
        return;
    }
    if (PyObject_SetAttr(live_of(k.parent).ptr(), property_name(k).ptr(), k.old_value.ptr()) < 0)
        throw nb::python_error();
}

void property_get_delete_execute(nb::handle self) {
    ClassActionKernel &k = class_action_kernel(self);
    if (PyObject_DelAttr(live_of(k.parent).ptr(), property_name(k).ptr()) < 0) throw nb::python_error();
}

nb::object property_set_delete_build_property(nb::handle self) {
    nb::object p = property_get_property(ro::action_kernel(self).obj);
    return nb::borrow(reinterpret_cast<PyObject *>(&PyProperty_Type))(nb::getattr(p, "fget"), nb::none(), nb::getattr(p, "fdel"));
}

nb::object property_del_delete_build_property(nb::handle self) {
    nb::object p = property_get_property(ro::action_kernel(self).obj);
    return nb::borrow(reinterpret_cast<PyObject *>(&PyProperty_Type))(nb::getattr(p, "fget"), nb::getattr(p, "fset"), nb::none());
}

// An accessor whose decorators changed: its definition runs again in the
// class, where the property's name holds the live property (so `@p.setter`
// builds on it), and the property it makes is set on the class. A getter
// rebuilt alone keeps the live property's setter and deleter.
void property_deep_update_execute(nb::handle self) {
    ro::ActionKernel &k = ro::action_kernel(self);
    mo::FunctionKernel &o = mo::function_kernel(k.obj);
    nb::object owner = o.parent;
    nb::object result = exec_in_class(owner, node_of(k.new_symbol), sm::module_of(k.new_symbol), true);
    nb::object key = class_key(owner, name_of(o.symbol));
    nb::object fresh = qn::item_or_missing(result.attr(qn::name<"variables">()), key);
    if (!fresh.is_valid()) qn::raise<qn::KeyError>("{}", key);
    nb::object live = qn::item_or_missing(qn::own_dict(live_of(owner)), key);
    bool getter = equal(nb::getattr(nb::handle(reinterpret_cast<PyObject *>(Py_TYPE(k.obj.ptr()))), "accessor_kind"),
                        nb::str("get"));
    if (getter && live.is_valid() && PyObject_TypeCheck(live.ptr(), &PyProperty_Type) &&
        PyObject_TypeCheck(fresh.ptr(), &PyProperty_Type)) {
        for (const char *a : {"fset", "fdel"}) {
            nb::object kept = nb::getattr(live, a);
            if (kept.is_none() || !nb::getattr(fresh, a).is_none()) continue;
            fresh = qn::call_method(fresh, nb::str(a[1] == 's' ? "setter" : "deleter"), kept);
        }
    }
    mo::rebind_name(k, fresh);
}

void property_deep_update_rollback(nb::handle self) { mo::unbind_name(ro::action_kernel(self)); }
} // namespace members

} // namespace quillon::tarvine::reload_engine::class_objects
