// Python face of quillon.tarvine.code_model.change_detection.
#include "tarvine/code_model/change_detection.hpp"

#include "qn/module.hpp"
#include "qn/record.hpp"
#include "tarvine/code_model/syntax_nodes.hpp"

#include <stdexcept>
#include <string_view>

namespace {

namespace nb = nanobind;
namespace rec = qn::record;
namespace cd = quillon::tarvine::code_model::change_detection;
using cd::ChangeKind;

// K is fixed when the class row is made, so a Python subclass of a kind inherits that kind's
// wording. The kernel's `kind` is not looked at here.
template <ChangeKind K>
nb::object describe(nb::handle self, bool sanitized) {
    return cd::describe(K, self, sanitized);
}
// Serves as both `__repr__` and `__str__`. It takes no flag and passes false, so str(change) reads
// like describe() with its default and shows the names as they are.
template <ChangeKind K>
nb::object text(nb::handle self) {
    return cd::describe(K, self, false);
}

// Bound as a method, but the first argument (the change) is ignored: the answer depends on the
// symbol passed in and the flag, not on the change's own `symbol`.
nb::object describe_symbol(nb::handle, nb::handle symbol, bool sanitized) {
    return cd::describe_symbol(symbol, sanitized);
}

// K and Kernel must name the same kind: K gives the class its name, `kind` attribute and texts,
// while the kernel's constructor sets the `kind` held in the state. The class name comes from
// kind_text(K), and the lookups in `built` at the end of the init depend on that text.
template <ChangeKind K, class Kernel>
rec::ClassDef kind_row(const char *base, std::vector<rec::FieldDef> fields) {
    return {.name = cd::kind_text(K),
            .bases = {base},
            .fields = std::move(fields),
            .members = {rec::attribute("kind", nb::str(cd::kind_text(K))),
                        rec::method("describe", &describe<K>, nb::arg("sanitized") = false),
                        rec::method("__repr__", &text<K>), rec::method("__str__", &text<K>)},
            .repr = false,
            .kernel = rec::kernel_def<Kernel>(cd::kind_text(K))};
}

// The fields, each in its kernel member.
rec::FieldDef f(const char *name) {
    using K = cd::ChangeKernel;
    // The member pointers are those of ChangeKernel, the base of each kind's kernel, so one table
    // serves the rows of all kinds.
    const std::pair<const char *, const rec::Slot *> slots[] = {
        {"symbol", rec::slot<&K::symbol>()}, {"new_symbol", rec::slot<&K::new_symbol>()},
        {"node", rec::slot<&K::node>()},     {"symbols", rec::slot<&K::symbols>()},
        {"parent", rec::slot<&K::parent>()}, {"reason", rec::slot<&K::reason>()}};
    for (auto [n, slot] : slots)
        if (std::string_view(n) == name) return {.name = name, .slot = slot};
    // A field name without a kernel member stops the module's import here, instead of giving a
    // class whose field has no slot.
    throw std::logic_error(name);
}
rec::FieldDef symbols_field() {
    rec::FieldDef d = f("symbols");
    d.type = rec::list_type;
    // The factory gives each Add a list of its own when the caller passes no `symbols`.
    d.default_factory = rec::list_type();
    return d;
}

// With `init` false the field is no constructor argument: a detector starts with a fresh dict
// here, and callers pass just the two trees.
template <auto M>
rec::FieldDef made(const char *name) {
    return {.name = name, .type = rec::dict_type, .default_factory = rec::dict_type(), .init = false,
            .slot = rec::slot<M>()};
}

// ---- the detector ---------------------------------------------------------------

void map_node_symbols(nb::handle self, nb::handle symbol) { cd::Detector(self).map_node_symbols(symbol); }
// Each of these wrappers builds a temporary Detector over the record. What has to last from one
// Python call to the next must therefore sit in the record's kernel; plain C++ members such as
// `others_` end with the call.
void map_node_parents(nb::handle self) { cd::Detector(self).map_node_parents(); }
nb::object node_symbols(nb::handle self) { return cd::Detector(self).node_symbols(); }
nb::object node_parents(nb::handle self) { return cd::Detector(self).node_parents(); }
void compare(nb::handle self, nb::handle symbol, nb::handle new_symbol) { cd::Detector(self).compare(symbol, new_symbol); }
nb::object collect(nb::handle self) { return cd::Detector(self).collect(); }
nb::object collect_for_nodes(nb::handle self, nb::handle names) { return cd::Detector(self).collect_for_nodes(names); }
void node_change(nb::handle self, nb::handle node) { cd::Detector(self).node_change(node); }
void postprocess(nb::handle self) { cd::Detector(self).postprocess(); }
nb::object changes_summary(nb::handle self, nb::handle changes) { return cd::Detector(self).changes_summary(changes); }

} // namespace

QUILLON_MODULE_INIT(tarvine, code_model_change_detection) {
    // Both set-ups come before the classes exist, so the syntax and symbol types are looked up
    // before a detector can be made.
    quillon::tarvine::code_model::syntax_nodes::init();
    cd::init();
    std::vector<rec::ClassDef> rows;
    // The row uses the plain ChangeKernel, whose `kind` stays unset, although the Python attribute
    // reads "Change". `describe` is abstract, so a direct subclass has to supply it.
    rows.push_back({.name = "Change",
                    .fields = {f("symbol")},
                    .members = {rec::attribute("kind", nb::str("Change")),
                                rec::method("describe_symbol", &describe_symbol, nb::arg("symbol"),
                                            nb::arg("sanitized") = false),
                                rec::staticmethod("node_range", &cd::node_range, nb::arg("node")),
                                rec::staticmethod("node_label", &cd::node_label, nb::arg("node"))},
                    .abstract = {"describe"},
                    .repr = false,
                    .kernel = rec::kernel_def<cd::ChangeKernel>("ChangeKernel")});
    // The order of the fields is the order of the positional arguments: the block comparison calls
    // this class with {sa, sb, db}, which become `symbol`, `new_symbol` and `node`. Reordering a
    // row means changing such calls too.
    rows.push_back(kind_row<ChangeKind::Update, cd::UpdateKernel>("Change", {f("symbol"), f("new_symbol"), f("node")}));
    // Deriving from Update matters to compare_statements: its isinstance test for `X += 1` accepts
    // a HardUpdate as well, while its exact type test for names bound again by a block leaves it
    // out.
    rows.push_back(
        kind_row<ChangeKind::HardUpdate, cd::HardUpdateKernel>("Update", {f("symbol"), f("new_symbol"), f("node")}));
    rows.push_back(kind_row<ChangeKind::Exec, cd::ExecKernel>("Change", {f("symbol"), f("node")}));
    // Here `node` comes before `new_symbol`, the reverse of Update, so positional arguments cannot
    // be carried over from one to the other.
    rows.push_back(kind_row<ChangeKind::Add, cd::AddKernel>("Change",
                                                            {f("symbol"), f("node"), f("new_symbol"), symbols_field()}));
    rows.push_back(kind_row<ChangeKind::Move, cd::MoveKernel>("Change", {f("symbol"), f("new_symbol")}));
    rows.push_back(kind_row<ChangeKind::Delete, cd::DeleteKernel>("Change", {f("symbol"), f("parent")}));
    // `symbol` is usually the container, but for a value that a later block binds again it is the
    // old symbol of that value.
    rows.push_back(
        kind_row<ChangeKind::NotReloaded, cd::NotReloadedKernel>("Change", {f("symbol"), f("node"), f("reason")}));
    using DK = cd::DetectorKernel;
    // Equality and hashing are left to identity, as a detector's dicts change while it works.
    // `instance_logger` is not given by the caller; set_up fills it once the other fields are in
    // place.
    rows.push_back({.name = "ChangeDetector",
                    .fields = {rec::given<&DK::symbol>("symbol"), rec::given<&DK::new_symbol>("new_symbol"),
                               made<&DK::changes>("changes"),
                               // The node maps, made when first needed
                               // (an edit's comparison needs neither).
                               made<&DK::mapped_symbols>("mapped_symbols"),
                               made<&DK::mapped_parents>("mapped_parents"),
                               rec::set_later<&DK::instance_logger>("instance_logger")},
                    .members = {rec::method("map_node_symbols", &map_node_symbols, nb::arg("symbol")),
                                rec::method("map_node_parents", &map_node_parents),
                                rec::property("node_symbols", &node_symbols),
                                rec::property("node_parents", &node_parents),
                                rec::method("compare", &compare, nb::arg("symbol"), nb::arg("new_symbol")),
                                rec::method("collect", &collect),
                                rec::method("collect_for_nodes", &collect_for_nodes, nb::arg("names")),
                                rec::method("node_change", &node_change, nb::arg("node")),
                                rec::method("postprocess", &postprocess),
                                rec::method("changes_summary", &changes_summary, nb::arg("changes"))},
                    .post_init = &cd::set_up,
                    .repr = false,
                    .eq = false,
                    .hash = rec::Hash::Inherit,
                    .kernel = rec::kernel_def<DK>("DetectorKernel")});
    auto built = rec::build(m, rows);
    // These pointers are null until this point, and the comparison calls classes through them, so
    // this module must be imported before a detector is used. `built` is local; the references
    // that keep the classes alive are the module's.
    auto &c = cd::classes();
    c.change = built["Change"].ptr();
    c.update = built["Update"].ptr();
    c.hard_update = built["HardUpdate"].ptr();
    c.exec = built["Exec"].ptr();
    c.add = built["Add"].ptr();
    c.move = built["Move"].ptr();
    c.del = built["Delete"].ptr();
    c.not_reloaded = built["NotReloaded"].ptr();
    c.detector = built["ChangeDetector"].ptr();
    m.def("normalize_key", &cd::normalize_key, nb::arg("key"));
    // A new change kind needs an entry here as well as its row, its pointer in Classes and its
    // text in kind_text.
    qn::set_all(m, {"Change", "Update", "HardUpdate", "Exec", "Add", "Move", "Delete", "NotReloaded", "ChangeDetector",
                    "normalize_key"});
    qn::mark_runtime(m);
}
