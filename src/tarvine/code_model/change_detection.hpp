// quillon.tarvine.code_model.change_detection: what changed in a saved file.
//
// A ChangeDetector compares the old and the new symbol tree of one module and
// answers an ordered list of changes (Add, Update, HardUpdate, Exec, Move,
// Delete), at most one per syntax node; the reload engine turns each into
// actions. For a module that imported changed names it finds, from given
// nodes, the statements or definitions to run again.
//
// The changes and the detector keep their state in typed kernels
// (ChangeKernel, DetectorKernel); the engine reads a change through
// change_kernel() and tests its kind with is_a(), never by name. The
// detector's three dicts are keyed by nodes, which hash by identity and
// keep the place of a reassigned key; the two node maps are filled when
// first read.
#pragma once

#include "qn/record.hpp"

#include <nanobind/nanobind.h>

#include <optional>
#include <vector>

namespace quillon::tarvine::code_model::change_detection {

namespace nb = nanobind;

// NotReloaded: an edit of the module's own code that a reload does not
// run (a block of its body: `if`, `try`, `with`, a loop); the engine tells
// the user so.
enum class ChangeKind { Update, HardUpdate, Exec, Add, Move, Delete, NotReloaded };
const char *kind_text(ChangeKind kind);

// ---- the change records' state

// What every change holds; a kind leaves the fields it has no use for
// unset. `kind` is the row's kind (none for a Python subclass of the
// abstract Change itself); a Python subclass of a kind shares its kernel.
struct ChangeKernel : qn::record::Kernel {
    std::optional<ChangeKind> kind;
    nb::object symbol;     // the old symbol (the container of an Add, Exec, NotReloaded)
    nb::object new_symbol; // Update, HardUpdate, Add, Move
    nb::object node;       // Update, HardUpdate, Exec, Add, NotReloaded
    nb::object symbols;    // Add: the new symbols a statement adds (a list)
    nb::object parent;     // Delete
    nb::object reason;     // NotReloaded
    QN_KERNEL_MEMBERS(qn::record::Kernel, symbol, new_symbol, node, symbols, parent, reason)
};
template <ChangeKind K, class Base = ChangeKernel>
struct ChangeKindKernel : Base {
    ChangeKindKernel() { this->kind = K; }
};
using UpdateKernel = ChangeKindKernel<ChangeKind::Update>;
// A HardUpdate is an Update (its class derives from Update's).
using HardUpdateKernel = ChangeKindKernel<ChangeKind::HardUpdate, UpdateKernel>;
using ExecKernel = ChangeKindKernel<ChangeKind::Exec>;
using AddKernel = ChangeKindKernel<ChangeKind::Add>;
using MoveKernel = ChangeKindKernel<ChangeKind::Move>;
using DeleteKernel = ChangeKindKernel<ChangeKind::Delete>;
using NotReloadedKernel = ChangeKindKernel<ChangeKind::NotReloaded>;

// The kernel of a change record; TypeError for anything else.
inline ChangeKernel &change_kernel(nb::handle change) {
    return qn::record::kernel_of<ChangeKernel>(change, "change");
}
// Whether `change` is a change of kind `kind` or of a kind derived from it
// (isinstance over the change classes: a HardUpdate is an Update).
bool is_a(nb::handle change, ChangeKind kind);
// The kind of a change record, none for anything else.
std::optional<ChangeKind> kind_of(nb::handle change);

// A ChangeDetector's state.
struct DetectorKernel : qn::record::Kernel {
    nb::object symbol, new_symbol;
    nb::object changes;                        // node -> change (a dict)
    nb::object mapped_symbols, mapped_parents; // the node maps (dicts)
    nb::object instance_logger;
    QN_KERNEL_MEMBERS(qn::record::Kernel, symbol, new_symbol, changes, mapped_symbols, mapped_parents,
                      instance_logger)
};
inline DetectorKernel &detector_kernel(nb::handle detector) {
    return qn::record::kernel_of<DetectorKernel>(detector, "change detector");
}
// A detector for the old and new tree of one module, as ChangeDetector(symbol, new_symbol).
nb::object make_detector(nb::handle symbol, nb::handle new_symbol);

// The change classes, made by the face at the module's init; the module
// keeps them, so they are held borrowed.
struct Classes {
    PyObject *change = nullptr;
    PyObject *update = nullptr;
    PyObject *hard_update = nullptr;
    PyObject *exec = nullptr;
    PyObject *add = nullptr;
    PyObject *move = nullptr;
    PyObject *del = nullptr;
    PyObject *not_reloaded = nullptr;
    PyObject *detector = nullptr;
};
Classes &classes();

// "[3]", "[3-5]" or "" by the node's lines; the label puts the class name first.
nb::str node_range(nb::handle node);
nb::str node_label(nb::handle node);

// The comparable form of a key of a container's children: texts and symbol
// keys as they are, a syntax node as its position-free structural key.
nb::object normalize_key(nb::handle key);

// The full name of `symbol`, pseudonymised when `sanitized` (and sanitising
// is on in the settings).
nb::object describe_symbol(nb::handle symbol, bool sanitized);
// The one-line description of a change of kind `kind`.
nb::str describe(ChangeKind kind, nb::handle change, bool sanitized);

// `describe` of any change record.
nb::object describe_change(nb::handle change, bool sanitized);

// The symbol model's classes that the comparison tells apart, looked up by
// init() when the module is first imported.
struct SymbolTypes {
    nb::object container;
    nb::object function;
    nb::object module;
    nb::object lambda;
};
void init();
const SymbolTypes &symbol_types();

// One detector's work, over the fields of its record.
class Detector {
public:
    // `self` is the ChangeDetector record.
    explicit Detector(nb::handle self);
    Detector(nb::handle self, DetectorKernel &kernel);

    void map_node_symbols(nb::handle symbol);
    void map_node_parents();
    // The maps from the new tree's nodes to their symbols and parents,
    // made on first use.
    nb::dict node_symbols();
    nb::dict node_parents();
    void compare(nb::handle symbol, nb::handle new_symbol);
    void node_change(nb::handle node);
    void postprocess();
    nb::dict changes_summary(nb::handle changes);
    nb::list collect();
    nb::list collect_for_nodes(nb::handle names);

    void log(const char *message, nb::handle fields = nb::handle());

private:
    void record(nb::handle node, nb::handle change);
    // Records the change of `old_child` under `node`, or, when `node` holds
    // the change of another name of the same statement, beside it.
    void record_for(nb::handle old_child, nb::handle node, nb::handle change);
    void drop_others(nb::handle node);
    bool unchanged(nb::handle old_child, nb::handle new_child);
    bool same_definition(nb::handle a, nb::handle b);
    bool later_definitions_run(nb::handle symbol, nb::handle old_child, nb::handle new_child);
    void ensure_maps();
    // The blocks of a module's body (change_detection_statements.cpp).
    void compare_blocks(nb::handle symbol, nb::handle new_symbol);
    // The statements of a module's or class's body that define no symbol
    // (change_detection_statements.cpp).
    void compare_statements(nb::handle symbol, nb::handle new_symbol);

    // The changes of a statement's further names, each under a key of its
    // own: (statement node, old symbol, key).
    struct Other {
        nb::object node, symbol, key;
    };
    std::vector<Other> others_;

    nb::handle self_;
    nb::object symbol_, new_symbol_;
    nb::dict changes_, node_symbols_, node_parents_;
    const SymbolTypes &types_;
};

// The set-up run when a detector is made: its logger and the "Creating"
// record.
void set_up(nb::handle self);

} // namespace quillon::tarvine::code_model::change_detection
