// quillon.tarvine.utils.record_demo: a small family made by the record
// builder, for the runtime's own tests and benchmarks of the builder. A tree
// of named nodes: keys joined along the parents, a shape with an abstract
// area, and a nested change record.
#pragma once

#include "qn/record.hpp"

#include <string>
#include <vector>

namespace quillon::tarvine::utils::record_demo {

namespace nb = nanobind;

// The builder's Node.key: the parent's key (as its class computes it), a
// dot, and the node's name; the bare name at the root.
std::string node_key(nb::handle node);

// key() of any node: the C++ road while the node's class keeps the builder's
// key, the override otherwise.
std::string key_of(nb::handle node);

// Whether key_of(node) takes the C++ road.
bool key_is_direct(nb::handle node);

// Square.area over the typed side.
double square_area(double side);

// A family whose state is a C++ kernel: a tally of items seen, with a
// label and an owner (Python-visible fields) and the items themselves
// (C++ only, visited for the collector).
struct TallyKernel : qn::record::Kernel {
    nb::object label;
    nb::object owner;
    int64_t count = 0;
    std::vector<nb::object> seen;
    QN_KERNEL_MEMBERS(qn::record::Kernel, label, owner, seen)
};
struct TaggedTallyKernel : TallyKernel {
    nb::object tag;
    QN_KERNEL_MEMBERS(TallyKernel, tag)
};

// Tally.bump: the item joins the seen ones, read and written in the kernel.
void tally_bump(nb::handle self, nb::handle item);

// The same record written as a nanobind class, for the benchmarks.
struct Point {
    double x = 0, y = 0;
    double norm2() const { return x * x + y * y; }
};

} // namespace quillon::tarvine::utils::record_demo
