// quillon.tarvine.utils.ast_utils: the Python face of the syntax-tree helpers.
#include "tarvine/utils/ast_utils.hpp"

#include "qn/module.hpp"
#include "qn/pyclass.hpp"

namespace {

namespace nb = nanobind;

// Subscripting typing.Union with a tuple spreads it into members, so the pair (FunctionDef,
// AsyncFunctionDef) gives Union[FunctionDef, AsyncFunctionDef]. Callers must therefore pass one
// tuple, not separate arguments.
nb::object union_of(nb::handle types) { return qn::import("typing").attr("Union")[types]; }
nb::object ast_type(const char *name) { return qn::import("ast").attr(name); }

nb::object function_def_type() { return union_of(nb::make_tuple(ast_type("FunctionDef"), ast_type("AsyncFunctionDef"))); }

// A node or a list of nodes, for annotations.
nb::object node_or_list_type() {
    // The three list forms are spelled out because typing treats List as invariant: a List[expr]
    // is not accepted where List[AST] is declared, although expr is a subclass of AST.
    nb::object list = qn::import("typing").attr("List");
    return union_of(nb::make_tuple(ast_type("AST"), ast_type("expr"), ast_type("stmt"), list[ast_type("AST")],
                                   list[ast_type("expr")], list[ast_type("stmt")]));
}

nb::object return_or_yield() { return union_of(nb::make_tuple(ast_type("Return"), ast_type("Yield"))); }

} // namespace

QUILLON_MODULE_INIT(tarvine, utils_ast_utils) {
    using namespace quillon::tarvine::utils::ast_utils;
    qn::mark_runtime(m);
    nb::module_ ast = qn::import("ast");
    // A plain tuple, unlike the typing Union behind FunctionDefType, so it can go straight into
    // isinstance as its second argument.
    m.attr("FUNCTION_DEF_TYPES") = nb::make_tuple(ast.attr("FunctionDef"), ast.attr("AsyncFunctionDef"));
    // The helpers get the ast module and the new exception class here, before any function below
    // can be called from Python. DottedNameError derives from Exception, so a general "except
    // Exception" catches it.
    init(ast, qn::make_exception(m, "DottedNameError", nb::handle(PyExc_Exception)));

    // The visit methods of both finders take their node without .none(), so passing None raises
    // TypeError before any C++ runs. The field found is writable, so Python code can reset it
    // before using a finder again.
    nb::class_<ReturnYieldFinder>(m, "ReturnYieldFinder")
        .def(nb::init<>())
        .def_rw("found", &ReturnYieldFinder::found)
        .def("visit", &ReturnYieldFinder::visit, nb::arg("target"))
        .def("generic_visit", &ReturnYieldFinder::generic_visit, nb::arg("node"));
    nb::class_<CallFinder>(m, "CallFinder")
        .def(nb::init<>())
        .def_rw("found", &CallFinder::found)
        .def("visit", &CallFinder::visit, nb::arg("node"))
        .def("generic_visit", &CallFinder::generic_visit, nb::arg("node"))
        .def("visit_Call", &CallFinder::visit_Call, nb::arg("node"));

    // With .none() on an argument, None is handed on to the C++ function instead of being refused
    // by the binding, so each helper decides for itself what None means.
    m.def("parse_source", &parse_source, nb::arg("source").none(), nb::arg("filename").none() = "<unknown>",
          nb::arg("mode").none() = "exec");
    m.def("module_body", &module_body, nb::arg("source").none());
    m.def("dotted_name", &dotted_name, nb::arg("node").none());
    m.def("is_constant_node", &is_constant_node, nb::arg("node").none());
    m.def("constant_source", &constant_source, nb::arg("node").none());
    m.def("node_type_name", &node_type_name, nb::arg("node").none());
    m.def("is_star_import", &is_star_import, nb::arg("node").none());
    m.def("is_docstring", &is_docstring, nb::arg("node").none());
    m.def("body_start_line", &body_start_line, nb::arg("function").none());
    // The result comes back through a reference: found starts as None, and Python receives None
    // unless find_return_or_yield stores something else.
    m.def("contains_return_or_yield", [](nb::handle function) {
        nb::object found = nb::none();
        find_return_or_yield(function, found);
        return found;
    }, nb::arg("function").none());
    // Same shape as contains_return_or_yield, but the answer is a plain bool that stays False
    // unless find_call sets it.
    m.def("contains_call", [](nb::handle tree) {
        bool found = false;
        find_call(tree, found);
        return found;
    }, nb::arg("tree").none());

    // Reload callers spell the future-annotations keyword either way.
    m.def("exec_node", [](nb::handle node, nb::handle filename, nb::handle global_ns, nb::handle local_ns,
                          nb::handle postpone, nb::handle with_future) {
        // postpone_annotations wins whenever it is not None, even when it is False: False together
        // with with_future_annotations=True gives False. With both left at None, exec_node gets
        // false.
        nb::handle flag = postpone.is_none() ? with_future : postpone;
        return exec_node(node, filename, global_ns, local_ns,
                         !flag.is_none() && PyObject_IsTrue(flag.ptr()) == 1);
    }, nb::arg("node").none(), nb::arg("filename").none(), nb::arg("global_ns").none() = nb::none(),
       nb::arg("local_ns").none() = nb::none(), nb::arg("postpone_annotations").none() = nb::none(), nb::kw_only(),
       nb::arg("with_future_annotations").none() = nb::none());
    m.def("eval_node", &eval_node, nb::arg("node").none(), nb::arg("filename").none(), nb::arg("global_ns").none() = nb::none(),
          nb::arg("local_ns").none() = nb::none());
    m.def("apply_decorator", &apply_decorator, nb::arg("decorators_source").none(), nb::arg("obj").none(),
          nb::arg("global_ns").none(), nb::arg("local_ns").none());
    m.def("deepcopy_transform", &deepcopy_transform, nb::arg("node").none(), nb::arg("line_offset").none());
    m.def("last_line_of", &last_line_of, nb::arg("node").none());
    // The line comes first and the node second, unlike the other helpers here, which start with
    // the node; positional callers depend on this order.
    m.def("node_contains_line", &node_contains_line, nb::arg("line").none(), nb::arg("node").none());
    // The annotation aliases, which nothing in the runtime reads, are made
    // on first read: typing's subscriptions were a good part of this import.
    qn::lazy_globals(m, {{"FunctionDefType", &function_def_type}, {"NodeOrListType", &node_or_list_type},
                         {"ReturnOrYield", &return_or_yield}});
}
