// quillon.tarvine.utils.ast_utils: the Python face of the syntax-tree helpers.
#include "tarvine/utils/ast_utils.hpp"

#include "qn/module.hpp"
#include "qn/pyclass.hpp"

QUILLON_MODULE_INIT(tarvine, utils_ast_utils) {
    using namespace quillon::tarvine::utils::ast_utils;
    qn::mark_runtime(m);
    nb::module_ ast = qn::import("ast");
    nb::module_ typing = qn::import("typing");
    m.attr("FUNCTION_DEF_TYPES") = nb::make_tuple(ast.attr("FunctionDef"), ast.attr("AsyncFunctionDef"));
    m.attr("FunctionDefType") =
        typing.attr("Union")[nb::make_tuple(ast.attr("FunctionDef"), ast.attr("AsyncFunctionDef"))];
    // A node or a list of nodes, for annotations.
    m.attr("NodeOrListType") = typing.attr("Union")[nb::make_tuple(
        ast.attr("AST"), ast.attr("expr"), ast.attr("stmt"), typing.attr("List")[ast.attr("AST")],
        typing.attr("List")[ast.attr("expr")], typing.attr("List")[ast.attr("stmt")])];
    m.attr("ReturnOrYield") = typing.attr("Union")[nb::make_tuple(ast.attr("Return"), ast.attr("Yield"))];
    init(ast, qn::make_exception(m, "DottedNameError", nb::handle(PyExc_Exception)));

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
    m.def("contains_return_or_yield", [](nb::handle function) {
        nb::object found = nb::none();
        find_return_or_yield(function, found);
        return found;
    }, nb::arg("function").none());
    m.def("contains_call", [](nb::handle tree) {
        bool found = false;
        find_call(tree, found);
        return found;
    }, nb::arg("tree").none());

    // Reload callers spell the future-annotations keyword either way.
    m.def("exec_node", [](nb::handle node, nb::handle filename, nb::handle global_ns, nb::handle local_ns,
                          nb::handle postpone, nb::handle with_future) {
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
    m.def("node_contains_line", &node_contains_line, nb::arg("line").none(), nb::arg("node").none());
}
