/*
 * Builds a node's dotted key by mutual recursion, and counts items in a tally's kernel. node_key
 * puts its own name after what key_of gives for the parent; key_of chooses the C++ or the Python
 * road afresh at each level, so an overridden key also shapes the keys of its descendants.
 */
#include "tarvine/utils/record_demo.hpp"

namespace quillon::tarvine::utils::record_demo {

namespace {

qn::record::Override<std::string(nb::handle)> g_key("key");

} // namespace

std::string key_of(nb::handle node) {
    if (auto *direct = g_key.direct(node)) return direct(node);
    nb::object r = nb::steal(PyObject_CallMethodNoArgs(node.ptr(), g_key.name())); // new reference
    if (!r.is_valid()) throw nb::python_error();
    return nb::cast<std::string>(r);
}

bool key_is_direct(nb::handle node) { return g_key.direct(node) != nullptr; }

std::string node_key(nb::handle node) {
    nb::object parent = qn::record::get(node, qn::name<"parent">());
    std::string name = qn::record::get<std::string>(node, qn::name<"name">());
    if (parent.is_none()) return name;
    // For a chain a, b, c from the root, key_of(b) gives "a.b" and c gets "a.b.c".
    return key_of(parent) + "." + name;
}

double square_area(double side) { return side * side; }

void tally_bump(nb::handle self, nb::handle item) {
    TallyKernel &k = qn::record::kernel_of<TallyKernel>(self, "Tally");
    k.seen.push_back(nb::borrow(item));
    ++k.count;
}

} // namespace quillon::tarvine::utils::record_demo
