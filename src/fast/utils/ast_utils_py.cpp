// Python face of quillon.fast.utils.ast_utils.
#include "fast/utils/visitors.hpp"

#include "module_names.hpp"
#include "qn/ast_tree.hpp"
#include "qn/module.hpp"
#include "qn/ownership.hpp"
#include "qn/pyclass.hpp"
#include "qn/record.hpp"
#include "qn/values.hpp"

namespace rec = qn::record;

namespace {

namespace nb = nanobind;
using namespace quillon::fast::utils::ast_utils;
namespace tree = qn::ast_tree;

constexpr const char *kModule = quillon::modules::fast_utils_ast_utils;

// The per-class methods of both bases, in slot order.
constexpr const char *kVisitMethods[] = {
    "visit_Module", "visit_Interactive", "visit_Expression",
    // statements
    "visit_FunctionDef", "visit_AsyncFunctionDef", "visit_ClassDef", "visit_Return", "visit_Delete",
    "visit_Assign", "visit_AugAssign", "visit_AnnAssign", "visit_For", "visit_AsyncFor", "visit_While",
    "visit_If", "visit_With", "visit_AsyncWith", "visit_Raise", "visit_Try", "visit_Assert", "visit_Import",
    "visit_ImportFrom", "visit_Global", "visit_Nonlocal", "visit_Expr", "visit_Pass", "visit_Break",
    "visit_Continue",
    // slices
    "visit_Slice",
    // expressions
    "visit_BoolOp", "visit_BinOp", "visit_UnaryOp", "visit_Lambda", "visit_IfExp", "visit_Dict", "visit_Set",
    "visit_ListComp", "visit_SetComp", "visit_DictComp", "visit_GeneratorExp", "visit_Await", "visit_Yield",
    "visit_YieldFrom", "visit_Compare", "visit_Call", "visit_FormattedValue", "visit_JoinedStr",
    "visit_Constant", "visit_Attribute", "visit_Subscript", "visit_Starred", "visit_Name", "visit_List",
    "visit_Tuple",
    // expression contexts, boolean and binary operators
    "visit_Del", "visit_Load", "visit_Store", "visit_And", "visit_Or", "visit_Add", "visit_BitAnd",
    "visit_BitOr", "visit_BitXor", "visit_Div", "visit_FloorDiv", "visit_LShift", "visit_Mod", "visit_Mult",
    "visit_MatMult", "visit_Pow", "visit_RShift", "visit_Sub",
    // unary operators
    "visit_Invert", "visit_Not", "visit_UAdd", "visit_USub",
    // comparison operators
    "visit_Eq", "visit_Gt", "visit_GtE", "visit_In", "visit_Is", "visit_IsNot", "visit_Lt", "visit_LtE",
    "visit_NotEq", "visit_NotIn",
    // comprehensions, handlers, arguments and the rest
    "visit_comprehension", "visit_ExceptHandler", "visit_arguments", "visit_arg", "visit_keyword",
    "visit_alias", "visit_withitem",
    // legacy classes
    "visit_ExtSlice", "visit_Index", "visit_Suite", "visit_AugLoad", "visit_AugStore", "visit_Param",
    "visit_Num", "visit_Str", "visit_Bytes", "visit_NameConstant", "visit_Ellipsis",
};

// The lazy field iterator of iter_fields: `_fields` is read at the first
// request, each field when its turn comes.
struct FieldIterator {
    // A strong reference, so the node outlives the caller's own hold on it while the iteration is
    // under way.
    nb::object node;
    nb::object fields; // empty until the first request
    Py_ssize_t index = 0;

    nb::object next() {
        // The tuple of names is fixed from here on, while values are read one by one: a field
        // changed between two requests shows its new value.
        if (!fields.is_valid()) fields = tree::node_fields(node);
        while (index < PyTuple_GET_SIZE(fields.ptr())) {
            // The index moves on before the field is read, so an absent field is passed over and
            // never retried. With fields a, b, c and no b on the node, the requests give a, then
            // c, then the end.
            nb::handle name(PyTuple_GET_ITEM(fields.ptr(), index++));
            nb::object value = tree::field_or_empty(node, name);
            if (value.is_valid()) return nb::make_tuple(name, value);
        }
        // The index stays at the end, so further requests stop again.
        throw nb::stop_iteration();
    }
};

nb::handle g_line_setter; // the class, borrowed from the module that holds it

// Builds one of the two base classes inside `into` and returns it. Both get visit, generic_visit
// and one method per name in kVisitMethods. They differ in what comes back: the visitor's methods
// give None, the transformer's give the result of the call, which a transformer needs to replace
// nodes.
nb::object build_base(nb::handle into, const char *name, nb::tuple bases, Base base) {
    std::vector<rec::Base> base_list;
    for (nb::handle b : bases) base_list.emplace_back(b);
    std::vector<rec::Member> cls_members;
    cls_members.push_back(rec::method("visit", [](nb::handle self, nb::handle node) { return visit(self, node); },
               nb::arg("node").none()));
    if (base == Base::Visitor) {
        cls_members.push_back(rec::method("generic_visit", [](nb::handle self, nb::handle node) -> nb::object {
                       visitor_generic_visit(self, node);
                       return nb::none();
                   },
                   nb::arg("node").none()));
        // The lambda captures nothing, so the same body serves under each name; it drops the
        // result of call_generic_visit.
        for (const char *method : kVisitMethods)
            cls_members.push_back(rec::method(method, [](nb::handle self, nb::handle node) { call_generic_visit(self, node); },
                       nb::arg("node").none()));
    } else {
        cls_members.push_back(rec::method("generic_visit",
                   [](nb::handle self, nb::handle node) { return transformer_generic_visit(self, node); },
                   nb::arg("node").none()));
        for (const char *method : kVisitMethods)
            cls_members.push_back(rec::method(method, [](nb::handle self, nb::handle node) { return call_generic_visit(self, node); },
                       nb::arg("node").none()));
    }
    nb::object type =
        rec::build(into, kModule, {rec::plain(name, std::move(base_list), std::move(cls_members))}).at(name);
    // The methods exist only once rec::build has made the class. They are taken from the class's
    // own dict, so what is registered is the stored object itself and not something an attribute
    // look-up would bind or inherit.
    nb::handle ns = qn::own_dict(type);
    for (const char *method : kVisitMethods) register_default_visit(ns[method], base);
    return type;
}

// Builds LineNumberSetter on top of the transformer class, which must therefore exist already. It
// replaces generic_visit and adds a checked start_line, while visit and the per-class methods are
// inherited.
nb::object build_line_setter(nb::handle into, nb::handle transformer) {
    std::vector<rec::Member> setter_members;
    setter_members.push_back(rec::method("__init__", [](nb::handle self, nb::handle start_line) {
        require_int(start_line, "start_line");
        // This assignment goes through the property below, so the value is checked there again and
        // ends up in the instance's dictionary. Later assignments from Python take the same path.
        nb::setattr(self, "start_line", start_line);
    }, nb::arg("start_line").none()));
    // Kept in the instance's dictionary under its own name; the property
    // refuses what is not an int and has no deleter.
    setter_members.push_back(rec::property("start_line",
                 [](nb::handle self) -> nb::object {
                     // PyObject_GenericGetDict returns a new reference, hence steal.
                     nb::object d = nb::steal(PyObject_GenericGetDict(self.ptr(), nullptr));
                     if (!d.is_valid()) throw nb::python_error();
                     PyObject *v = PyDict_GetItemString(d.ptr(), "start_line"); // borrowed
                     // A missing key leaves no Python error set, so one is raised by hand. This
                     // happens when a subclass's __init__ does not call this one; an
                     // AttributeError keeps hasattr and getattr with a default working.
                     if (!v) {
                         PyErr_SetString(PyExc_AttributeError, "start_line");
                         throw nb::python_error();
                     }
                     return nb::borrow(v);
                 },
                 [](nb::handle self, nb::handle value) {
                     require_int(value, "start_line");
                     nb::object d = nb::steal(PyObject_GenericGetDict(self.ptr(), nullptr));
                     // The entry has the property's own name without hiding it, as a property with
                     // a setter takes precedence over the instance's dictionary.
                     if (!d.is_valid() || PyDict_SetItemString(d.ptr(), "start_line", value.ptr()) < 0)
                         throw nb::python_error();
                 }));
    setter_members.push_back(rec::method("generic_visit",
               [](nb::handle self, nb::handle node) { return line_setter_generic_visit(self, node); },
               nb::arg("node").none()));
    nb::object type =
        rec::build(into, kModule, {rec::plain("LineNumberSetter", {rec::Base(transformer)}, std::move(setter_members))})
            .at("LineNumberSetter");
    return type;
}

// A named array because a string literal cannot be a template argument, and attribute_of takes the
// name as one.
constexpr char kNodeOrListType[] = "NodeOrListType";

} // namespace

// The order matters in places: init() runs before any class is built, `ast` is imported before the
// TypeVar that is bound to its AST class, and the transformer is built before the line setter that
// derives from it.
QUILLON_MODULE_INIT(fast, utils_ast_utils) {
    init();
    nb::module_ ast = qn::import("ast");
    if (PyModule_AddObjectRef(m.ptr(), "ast", nb::object(ast).ptr()) < 0) throw nb::python_error();
    qn::mark_runtime(m);
    qn::set_all(m, {"FastNodeVisitor", "FastNodeTransformer", "LineNumberSetter", "set_line_numbers",
                    "ast_equal", "node_key"});
    if (PyModule_AddObjectRef(m.ptr(), "T", nb::object(qn::import("typing").attr("TypeVar")("T", nb::arg("bound") = ast.attr("AST"))).ptr()) < 0)
        throw nb::python_error();

    // An iterator can be part of a reference cycle, for instance when it is stored on the node it
    // walks. Both object members are listed so that the garbage collector can follow them; an
    // object member added later belongs in this list too.
    nb::class_<FieldIterator>(m, "FieldIterator", qn::gc_slots<FieldIterator, &FieldIterator::node, &FieldIterator::fields>())
        .def("__iter__", [](nb::handle self) { return nb::borrow(self); })
        .def("__next__", &FieldIterator::next);
    // Nothing of the node is read here, so an error from reading its fields shows up at the first
    // next() and not at this call.
    m.def("iter_fields", [](nb::handle node) { return FieldIterator{nb::borrow(node), nb::object(), 0}; },
          nb::arg("node").none());

    nb::object visitor = build_base(m, "FastNodeVisitor", nb::make_tuple(), Base::Visitor);
    set_visitor_class(visitor); // bound into m, which owns it
    nb::object transformer = build_base(m, "FastNodeTransformer", nb::make_tuple(), Base::Transformer);
    g_line_setter = build_line_setter(m, transformer); // bound into m, which owns it

    m.def("node_key", [](nb::handle node, nb::handle keep_lines) {
        // None and ints such as 1 pass the binding and are refused here, so a caller's slip is not
        // silently read as true or false.
        if (!PyBool_Check(keep_lines.ptr())) {
            PyErr_Format(PyExc_TypeError, "keep_lines must be a bool, not %s", Py_TYPE(keep_lines.ptr())->tp_name);
            throw nb::python_error();
        }
        return tree::node_key(node, keep_lines.ptr() == Py_True);
    }, nb::arg("node").none(), nb::arg("keep_lines").none() = false);
    m.def("ast_equal", [](nb::handle a, nb::handle b) { return tree::ast_equal(a, b); },
          nb::arg("node_a").none(), nb::arg("node_b").none());
    m.def("set_node_lines", [](nb::handle node, nb::handle start_line) { set_node_lines(node, start_line); },
          nb::arg("node").none(), nb::arg("start_line").none());
    m.def("set_line_numbers", [](nb::handle tree_, nb::handle start_line) {
        require_int(start_line, "start_line");
        // Each call makes a setter of its own, so the starting line of one call cannot leak into
        // another. The result is whatever visit returns for the root.
        nb::object setter = g_line_setter(start_line);
        return visit(setter, tree_);
    }, nb::arg("tree").none(), nb::arg("start_line").none());
    // Made on first read, as where it comes from makes it.
    qn::lazy_globals(m, {{"NodeOrListType", &qn::attribute_of<quillon::modules::tarvine_utils_ast_utils, kNodeOrListType>}});
}
