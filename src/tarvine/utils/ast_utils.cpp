#include "tarvine/utils/ast_utils.hpp"

#include "qn/exceptions.hpp"
#include "qn/module.hpp"
#include "qn/pyattr.hpp"
#include "qn/pyclass.hpp"
#include "tarvine/utils/tracing.hpp"

namespace quillon::tarvine::utils::ast_utils {

namespace {

// Classes of the interpreter's `ast` module, kept for the process.
struct AstTypes {
    nb::handle AST, Module, Expression, Attribute, Name, Constant, Num, Str, NameConstant, Bytes,
        ImportFrom, Expr, Return, Yield, Call;
};
AstTypes T;
nb::handle g_dotted_name_error;

nb::handle keep(nb::handle mod, const char *name) { return nb::object(mod.attr(name)).release(); }

bool is_a(nb::handle obj, nb::handle type) {
    int r = PyObject_IsInstance(obj.ptr(), type.ptr());
    if (r < 0) throw nb::python_error();
    return r == 1;
}

bool exact(nb::handle obj, nb::handle type) {
    return reinterpret_cast<PyObject *>(Py_TYPE(obj.ptr())) == type.ptr();
}

// The children of `node` in the order ast.NodeVisitor.generic_visit takes
// them: fields in `_fields` order, list items in order.
template <typename F>
void for_each_child(nb::handle node, F &&visit) {
    nb::object fields = nb::getattr(nb::handle(reinterpret_cast<PyObject *>(Py_TYPE(node.ptr()))),
                                    "_fields", nb::tuple());
    for (nb::handle field : fields) {
        PyObject *value = PyObject_GetAttr(node.ptr(), field.ptr());
        if (!value) {
            if (!PyErr_ExceptionMatches(PyExc_AttributeError)) throw nb::python_error();
            PyErr_Clear();
            continue;
        }
        nb::object v = nb::steal(value);
        if (PyList_Check(value)) {
            nb::object items = nb::steal(PySequence_List(value)); // the visit may change the list
            for (nb::handle item : items)
                if (is_a(item, T.AST)) visit(item);
        } else if (is_a(v, T.AST)) {
            visit(v);
        }
    }
}

void find_return_or_yield(nb::handle node, nb::object &found) {
    if (is_a(node, T.Return) || is_a(node, T.Yield)) {
        found = nb::borrow(node);
        return;
    }
    for_each_child(node, [&](nb::handle child) { find_return_or_yield(child, found); });
}

void find_call(nb::handle node, bool &found) {
    if (is_a(node, T.Call)) {
        found = true;
        return;
    }
    if (found) return;
    for_each_child(node, [&](nb::handle child) { find_call(child, found); });
}

// A position attribute that is set (nodes built by hand have None).
nb::object position(nb::handle node, const char *name) {
    PyObject *v = PyObject_GetAttrString(node.ptr(), name);
    if (!v) {
        if (!PyErr_ExceptionMatches(PyExc_AttributeError)) throw nb::python_error();
        PyErr_Clear();
        return nb::object();
    }
    nb::object value = nb::steal(v);
    if (value.is_none()) return nb::object();
    return value;
}

void max_line(nb::handle node, nb::object &line) {
    nb::object end = position(node, "end_lineno");
    if (end && line < end) {
        line = end;
    } else {
        nb::object start = position(node, "lineno");
        if (start && line < start) line = start;
    }
    for_each_child(node, [&](nb::handle child) { max_line(child, line); });
}

void shift_lines(nb::handle node, nb::handle offset) {
    for (const char *name : {"lineno", "end_lineno"}) {
        nb::object v = position(node, name);
        if (v) nb::setattr(node, name, v + offset);
    }
    for_each_child(node, [&](nb::handle child) { shift_lines(child, offset); });
}

nb::str dotted_name(nb::handle node) {
    nb::object value = node.attr("value");
    nb::object attr = node.attr("attr");
    if (is_a(value, T.Attribute)) return nb::str("{}.{}").format(dotted_name(value), attr);
    if (is_a(value, T.Name)) return nb::str("{}.{}").format(value.attr("id"), attr);
    qn::raise_object(g_dotted_name_error);
}

bool is_constant_node(nb::handle node) {
    for (nb::handle t : {T.Constant, T.Num, T.Str, T.NameConstant, T.Bytes})
        if (exact(node, t)) return true;
    return false;
}

nb::object source_encoding() { return qn::attr_at_use("quillon.tarvine.consts", "source_encoding"); }

nb::str constant_source(nb::handle node) {
    if (!is_constant_node(node)) qn::raise<qn::RuntimeError>("Not a Constant");
    nb::object value = node.attr("value");
    if (PyUnicode_Check(value.ptr())) return nb::str("\"{}\"").format(value);
    if (PyBytes_Check(value.ptr()))
        return nb::str("b\"{}\"").format(value.attr("decode")(source_encoding()));
    return nb::str(value);
}

nb::object call_builtin(const char *name, nb::handle a, nb::handle b, nb::handle c) {
    return qn::call_at_use("builtins", name, a, b, c);
}

// compile() called from C++ would take the future flags of whatever Python
// frame is current; the runtime's compiles never inherit them.
nb::object compile_alone(nb::handle source, nb::handle filename, const char *mode, int flags = 0) {
    return qn::call_at_use("builtins", "compile", source, filename, nb::str(mode), flags, true);
}

void require_namespace(nb::handle global_ns, const char *who) {
    // Without one, user code would run in the runtime's own module namespace.
    if (global_ns.is_none()) {
        nb::str msg = nb::str("{}() needs a global namespace").format(nb::str(who));
        qn::raise<qn::TypeError>(msg.c_str());
    }
}

// The two searches as objects of their own, for callers that keep a finder.
struct ReturnYieldFinder {
    nb::object found = nb::none();
    void visit(nb::handle target) { generic_visit(target); }
    void generic_visit(nb::handle node) { find_return_or_yield(node, found); }
};

struct CallFinder {
    bool found = false;
    void visit(nb::handle node) { find_call(node, found); }
    void generic_visit(nb::handle node) {
        if (found) return;
        for_each_child(node, [&](nb::handle child) { find_call(child, found); });
    }
    void visit_Call(nb::handle) { found = true; }
};

} // namespace

nb::object parse_source(nb::handle source, nb::handle filename, nb::handle mode) {
    nb::object name = nb::borrow(filename);
    if (!PyUnicode_Check(name.ptr()) && !PyBytes_Check(name.ptr())) name = nb::str(name);
    nb::object flag = qn::import("_ast").attr("PyCF_ONLY_AST");
    return qn::call_at_use("builtins", "compile", source, name, mode, flag, true);
}

nb::object module_body(nb::handle source) {
    return parse_source(source, nb::str("<unknown>"), nb::str("exec")).attr("body");
}

nb::object exec_node(nb::handle node, nb::handle filename, nb::handle global_ns, nb::handle local_ns,
                     bool postpone_annotations) {
    nb::str name = nb::str(filename);
    // What ast.parse("") gives, with the node as its body.
    nb::list body;
    body.append(node);
    if (postpone_annotations)
        body.insert(0, module_body(nb::str("from __future__ import annotations"))[0]);
    nb::object module = T.Module(nb::arg("body") = body, nb::arg("type_ignores") = nb::list());
    nb::object code = compile_alone(module, name, "exec");
    require_namespace(global_ns, "exec_node");
    {
        tracing::Suspended untraced;
        call_builtin("exec", code, global_ns, local_ns);
    }
    return code;
}

nb::object eval_node(nb::handle node, nb::handle filename, nb::handle global_ns, nb::handle local_ns) {
    nb::str name = nb::str(filename);
    qn::call_at_use("ast", "fix_missing_locations", node);
    nb::object expression = T.Expression(nb::arg("body").none() = node);
    nb::object code = compile_alone(expression, name, "eval");
    require_namespace(global_ns, "eval_node");
    nb::object value;
    {
        tracing::Suspended untraced;
        value = call_builtin("eval", code, global_ns, local_ns);
    }
    return value;
}

nb::object last_line_of(nb::handle node) {
    nb::object end = position(node, "end_lineno");
    if (end) return end;
    nb::object line = nb::int_(1);
    max_line(node, line);
    return line;
}

} // namespace quillon::tarvine::utils::ast_utils

QUILLON_MODULE_INIT(tarvine, utils_ast_utils) {
    using namespace quillon::tarvine::utils::ast_utils;
    qn::mark_runtime(m);
    nb::module_ ast = qn::import("ast");
    T = {keep(ast, "AST"), keep(ast, "Module"), keep(ast, "Expression"), keep(ast, "Attribute"),
         keep(ast, "Name"), keep(ast, "Constant"), keep(ast, "Num"), keep(ast, "Str"),
         keep(ast, "NameConstant"), keep(ast, "Bytes"), keep(ast, "ImportFrom"), keep(ast, "Expr"),
         keep(ast, "Return"), keep(ast, "Yield"), keep(ast, "Call")};
    nb::module_ typing = qn::import("typing");
    m.attr("FUNCTION_DEF_TYPES") = nb::make_tuple(ast.attr("FunctionDef"), ast.attr("AsyncFunctionDef"));
    m.attr("FunctionDefType") =
        typing.attr("Union")[nb::make_tuple(ast.attr("FunctionDef"), ast.attr("AsyncFunctionDef"))];
    // A node or a list of nodes, for annotations.
    m.attr("NodeOrListType") = typing.attr("Union")[nb::make_tuple(
        ast.attr("AST"), ast.attr("expr"), ast.attr("stmt"), typing.attr("List")[ast.attr("AST")],
        typing.attr("List")[ast.attr("expr")], typing.attr("List")[ast.attr("stmt")])];
    m.attr("ReturnOrYield") = typing.attr("Union")[nb::make_tuple(ast.attr("Return"), ast.attr("Yield"))];
    g_dotted_name_error =
        qn::make_exception(m, "DottedNameError", nb::handle(PyExc_Exception)).release();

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
    m.def("node_type_name", [](nb::handle node) -> nb::object {
        if (is_constant_node(node)) return nb::str("Constant");
        return nb::handle(reinterpret_cast<PyObject *>(Py_TYPE(node.ptr()))).attr("__name__");
    }, nb::arg("node").none());
    m.def("is_star_import", [](nb::handle node) -> bool {
        if (!is_a(node, T.ImportFrom)) return false;
        return nb::borrow(node.attr("names")[0]).attr("name").equal(nb::str("*"));
    }, nb::arg("node").none());
    m.def("is_docstring", [](nb::handle node) -> bool {
        if (!is_a(node, T.Expr)) return false;
        nb::object value = node.attr("value");
        return is_a(value, T.Constant) && PyUnicode_Check(value.attr("value").ptr());
    }, nb::arg("node").none());
    m.def("body_start_line", [](nb::handle function) -> nb::object {
        nb::object body = function.attr("body");
        if (PyObject_IsTrue(body.ptr())) return nb::borrow(body[0]).attr("lineno");
        return function.attr("lineno") + nb::int_(1);
    }, nb::arg("function").none());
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
    m.def("apply_decorator", [](nb::handle decorators_source, nb::handle obj, nb::handle global_ns,
                                nb::handle local_ns) {
        nb::object text = qn::call_at_use("textwrap", "dedent", decorators_source);
        text = text + nb::str("\nclass klass:\n   pass");
        nb::object decorators = nb::borrow(module_body(text)[0]).attr("decorator_list");
        nb::object result = nb::borrow(obj);
        Py_ssize_t n = PySequence_Size(decorators.ptr());
        for (Py_ssize_t i = n - 1; i >= 0; --i) {
            nb::object call = nb::borrow(module_body(nb::str("decor(__obj__)"))[0]).attr("value");
            nb::setattr(call, "func", decorators[i]);
            nb::dict merged;
            if (PyDict_Merge(merged.ptr(), local_ns.ptr(), 1) < 0) throw nb::python_error();
            merged["__obj__"] = result;
            result = eval_node(call, nb::str("<string>"), global_ns, merged);
        }
        return result;
    }, nb::arg("decorators_source").none(), nb::arg("obj").none(), nb::arg("global_ns").none(), nb::arg("local_ns").none());
    m.def("deepcopy_transform", [](nb::handle node, nb::handle line_offset) -> nb::object {
        if (!PyObject_IsTrue(line_offset.ptr())) return nb::borrow(node);
        nb::object copy = qn::call_at_use("copy", "deepcopy", node);
        shift_lines(copy, line_offset);
        return copy;
    }, nb::arg("node").none(), nb::arg("line_offset").none());
    m.def("last_line_of", &last_line_of, nb::arg("node").none());
    m.def("node_contains_line", [](nb::handle line, nb::handle node) -> bool {
        nb::object start = position(node, "lineno");
        if (!start) return false;
        if (!(start <= line)) return false;
        return line <= last_line_of(node);
    }, nb::arg("line").none(), nb::arg("node").none());
}
