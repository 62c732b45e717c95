/*
 * Describes a family of record classes to the builder and publishes them in a module, next to one
 * plain nanobind class. The small functions at the top are the hooks and methods that the
 * descriptions point to; the hooks fill in what depends on the parent or note that they ran. The
 * init gathers the descriptions in a vector, and rec::build then makes the classes from it in one
 * go.
 */
#include "tarvine/utils/record_demo.hpp"

#include "qn/module.hpp"

#include <nanobind/stl/string.h>
#include <nanobind/stl/vector.h>

namespace {

namespace nb = nanobind;
namespace rec = qn::record;
using namespace quillon::tarvine::utils::record_demo;


// The field has to hold a real list, since PyList_Append raises for anything else; the list takes
// its own reference to the item.
void append(nb::handle self, nb::handle list_field, nb::handle item) {
    if (PyList_Append(rec::get(self, list_field).ptr(), item.ptr()) < 0) throw nb::python_error();
}

// Node: a node joins its parent's children.
void node_post_init(nb::handle self) {
    nb::object parent = rec::get(self, qn::name<"parent">());
    if (!parent.is_none()) append(parent, qn::name<"children">(), self);
}

// Scope: one deeper than its parent (a parent without depth counts as -1).
void scope_post_init(nb::handle self) {
    nb::object parent = rec::get(self, qn::name<"parent">());
    long depth = 0;
    if (!parent.is_none()) {
        // A parent of depth 2 gives 3. A parent that is a plain Node has no depth, so the default
        // gives -1 + 1 = 0, the same as having no parent.
        nb::object d = nb::getattr(parent, qn::name<"depth">().ptr(), nb::int_(-1));
        depth = nb::cast<long>(d) + 1;
    }
    rec::set(self, qn::name<"depth">(), nb::int_(depth));
    // Each of the three hooks that write here leaves its class's name, so for a Container, which
    // has both Scope and Symbol as bases, the list tells which hooks ran and in what order.
    append(self, qn::name<"hooks_run">(), nb::str("Scope"));
}

void symbol_post_init(nb::handle self) { append(self, qn::name<"hooks_run">(), nb::str("Symbol")); }
void container_post_init(nb::handle self) { append(self, qn::name<"hooks_run">(), nb::str("Container")); }

// Adapts square_area, which knows only numbers, to a method that receives the instance; the typed
// get turns the field into a double first.
double square_area_of(nb::handle self) { return square_area(rec::get<double>(self, qn::name<"side">())); }

} // namespace

QUILLON_MODULE_INIT(tarvine, utils_record_demo) {
    qn::mark_runtime(m);
    nb::object list_type = rec::list_type();
    // Bases are given by name, or as a rec::Base for a class from elsewhere. Each entry stands
    // after the entries it names, so keep a new class below its bases. The tally entries also name
    // a kernel, whose C++ struct follows the same inheritance: TaggedTallyKernel extends
    // TallyKernel as TaggedTally extends Tally.
    std::vector<rec::ClassDef> family = {
        {.name = "Node",
         .fields = {{"name", rec::str_type},
                    {"parent", nullptr, nb::none()},
                    {"children", nullptr, {}, list_type, false, false, false},
                    {"hooks_run", nullptr, {}, list_type, false, false, false}},
         .members = {rec::method("key", &node_key)},
         .post_init = node_post_init,
         .hash = rec::Hash::Fields,
         .hash_fields = {"name"}},
        {.name = "Scope",
         .bases = {"Node"},
         .fields = {{"depth", nullptr, {}, {}, false, true, false}},
         .post_init = scope_post_init,
         .hash = rec::Hash::Inherit},
        {.name = "Symbol",
         .bases = {"Node"},
         .fields = {{"kind", rec::str_type, nb::str("symbol")}},
         .post_init = symbol_post_init},
        {.name = "Container", .bases = {"Scope", "Symbol"}, .post_init = container_post_init,
         .hash = rec::Hash::Inherit},
        {.name = "Change", .fields = {{"node"}}, .parent = "Node", .doc = "A change of one node."},
        {.name = "Shape", .abstract = {"area"}, .repr = false},
        {.name = "Square",
         .bases = {"Shape"},
         .fields = {{"side", rec::float_type}},
         .members = {rec::method("area", &square_area_of)},
         .repr = false},
        {.name = "Tally",
         .fields = {{.name = "label", .slot = rec::slot<&TallyKernel::label>()},
                    {.name = "owner", .default_value = nb::none(), .slot = rec::slot<&TallyKernel::owner>()},
                    {.name = "count", .default_value = nb::int_(0), .init = false,
                     .slot = rec::slot<&TallyKernel::count>()}},
         .members = {rec::method("bump", &tally_bump, nb::arg("item")),
                     rec::property("seen", [](nb::handle self) {
                         // A new list at each read: it shares the items with the kernel, but
                         // appending to it from Python does not change `seen` or `count`.
                         nb::list out;
                         for (nb::object &o : rec::kernel_of<TallyKernel>(self).seen) out.append(o);
                         return out;
                     })},
         .kernel = rec::kernel_def<TallyKernel>("TallyKernel")},
        {.name = "TaggedTally",
         .bases = {"Tally"},
         .fields = {{.name = "tag", .default_value = nb::none(), .slot = rec::slot<&TaggedTallyKernel::tag>()}},
         .kernel = rec::kernel_def<TaggedTallyKernel>("TaggedTallyKernel")},
        // A kernel family with another family in its bases, and the literal ABC.
        // It redeclares an inherited kernel field with a default of its own.
        {.name = "LabelledTally",
         .bases = {"TaggedTally", "Square", rec::Base(qn::kept_module("abc").attr("ABC"))},
         .fields = {{.name = "owner", .default_value = nb::str("nobody")}}},
    };
    rec::build(m, family);

    m.def("key_of", &key_of, nb::arg("node"), "key() of a node, from C++.");
    m.def("key_is_direct", &key_is_direct, nb::arg("node"));
    m.def("is_record_class", [](nb::handle cls) { return rec::is_record_class(cls); });

    // Bound directly and not listed in `family`, so the builder has no part in it. norm2 takes no
    // square root: Point(3, 4) gives 9 + 16 = 25.
    nb::class_<Point>(m, "Point")
        .def(nb::init<double, double>(), nb::arg("x"), nb::arg("y"))
        .def_rw("x", &Point::x)
        .def_rw("y", &Point::y)
        .def("norm2", &Point::norm2);
    // Change, the tally classes, Point and the helper functions are left out of this list, so they
    // have to be asked for by name.
    qn::set_all(m, {"Node", "Scope", "Symbol", "Container", "Shape", "Square"});
}
