/*
 * Walks, measures and shifts Python syntax trees, and compiles and runs single nodes in namespaces
 * given by the caller. init has to run before the type tests, because they read the ast classes it
 * stores in T. The recursive walks share for_each_child, which decides what counts as a child.
 * Source becomes a tree in parse_source, a tree becomes code through compile_alone, and exec_node
 * or eval_node runs that code with tracing suspended. apply_decorator chains these steps, feeding
 * the result of one evaluation into the next.
 */
#include "tarvine/utils/ast_utils.hpp"

#include "qn/pylib.hpp"
#include "qn/exceptions.hpp"
#include "qn/module.hpp"
#include "seams.hpp"
#include "tarvine/utils/tracing.hpp"

namespace quillon::tarvine::utils::ast_utils {

namespace {

// Classes of the interpreter's `ast` module, kept for the process.
struct AstTypes {
    // init fills these by position, so this order must match its list. A swapped pair would still
    // compile and make the type tests answer for the wrong class.
    nb::handle AST, Module, Expression, Attribute, Name, Constant, Num, Str, NameConstant, Bytes,
        ImportFrom, Expr, Return, Yield, Call;
};
AstTypes T;
nb::handle g_dotted_name_error;

// release() gives up ownership without dropping the reference, so the bare handle stays valid
// after the temporary object is gone.
nb::handle keep(nb::handle mod, const char *name) { return nb::object(mod.attr(name)).release(); }

} // namespace

// A name missing from the ast module throws while the list is being built, before T is assigned,
// so T is never half filled.
void init(nb::handle ast, nb::handle dotted_name_error) {
    T = {keep(ast, "AST"), keep(ast, "Module"), keep(ast, "Expression"), keep(ast, "Attribute"),
         keep(ast, "Name"), keep(ast, "Constant"), keep(ast, "Num"), keep(ast, "Str"),
         keep(ast, "NameConstant"), keep(ast, "Bytes"), keep(ast, "ImportFrom"), keep(ast, "Expr"),
         keep(ast, "Return"), keep(ast, "Yield"), keep(ast, "Call")};
    g_dotted_name_error = nb::borrow(dotted_name_error).release();
}

// Follows Python's isinstance, so subclasses match too; a negative result means a Python exception
// is already set and has to be passed on.
bool is_a(nb::handle obj, nb::handle type) {
    int r = PyObject_IsInstance(obj.ptr(), type.ptr());
    if (r < 0) throw nb::python_error();
    return r == 1;
}

// Compares the type pointer itself, so neither a subclass nor a custom __instancecheck__ can make
// it true.
bool exact(nb::handle obj, nb::handle type) {
    return reinterpret_cast<PyObject *>(Py_TYPE(obj.ptr())) == type.ptr();
}

namespace {

// The children of `node` in the order ast.NodeVisitor.generic_visit takes
// them: fields in `_fields` order, list items in order.
template <typename F>
void for_each_child(nb::handle node, F &&visit) {
    // Read from the type with an empty tuple as fallback, so an object without _fields simply has
    // no children.
    nb::object fields = nb::getattr(nb::handle(reinterpret_cast<PyObject *>(Py_TYPE(node.ptr()))),
                                    "_fields", nb::tuple());
    for (nb::handle field : fields) {
        PyObject *value = PyObject_GetAttr(node.ptr(), field.ptr());
        if (!value) {
            // A field the node never had set is skipped like an absent child; an error of another
            // kind is passed on.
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

} // namespace

void find_return_or_yield(nb::handle node, nb::object &found) {
    // A match ends the descent at this node, so a Yield inside a Return's value is not looked at:
    // the Return is what gets stored.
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
    // for_each_child cannot be stopped early, so after a hit the remaining siblings are still
    // visited, but they return here without descending.
    if (found) return;
    for_each_child(node, [&](nb::handle child) { find_call(child, found); });
}

namespace {

// A position attribute that is set (nodes built by hand have None).
nb::object position(nb::handle node, const char *name) {
    // Missing and None both come back as an empty object, which tests false. The test is on the
    // pointer, so a line number of 0 still counts as set.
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

// Only ever raises `line`. The start line is a fallback for when the end is unset or no larger:
// from 1, a node ending at 3 gives 3, and a child with just lineno 7 then gives 7.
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

} // namespace

void shift_lines(nb::handle node, nb::handle offset) {
    for (const char *name : {"lineno", "end_lineno"}) {
        nb::object v = position(node, name);
        if (v) nb::setattr(node, name, v + offset);
    }
    for_each_child(node, [&](nb::handle child) { shift_lines(child, offset); });
}

// The node must be an Attribute. For a.b.c the outer node holds "c" and the chain a.b, so the
// recursion yields "a.b" first and "c" is appended. A chain resting on something else, as in
// f().x, raises the error.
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

namespace {

nb::object source_encoding() { return seams::consts_value("source_encoding"); }

} // namespace

nb::str constant_source(nb::handle node) {
    if (!is_constant_node(node)) qn::raise<qn::RuntimeError>("Not a Constant");
    nb::object value = node.attr("value");
    if (PyUnicode_Check(value.ptr())) return nb::str("\"{}\"").format(value);
    // Bytes are decoded strictly with the configured source encoding, so bytes that are invalid in
    // it raise instead of being replaced.
    if (PyBytes_Check(value.ptr()))
        return nb::str("b\"{}\"").format(
            qn::checked_new(PyUnicode_FromEncodedObject(value.ptr(), nb::str(source_encoding()).c_str(), "strict")));
    return nb::str(value);
}

namespace {

nb::object call_builtin(const char *name, nb::handle a, nb::handle b, nb::handle c) {
    return seams::builtin(name)(a, b, c);
}

// compile() called from C++ would take the future flags of whatever Python
// frame is current; the runtime's compiles never inherit them.
nb::object compile_alone(nb::handle source, nb::handle filename, const char *mode, int flags = 0) {
    // The final true is dont_inherit; without it the flags of the current frame would be added to
    // `flags`.
    return seams::builtin("compile")(source, filename, nb::str(mode), flags, true);
}

void require_namespace(nb::handle global_ns, const char *who) {
    // Without one, user code would run in the runtime's own module namespace.
    if (global_ns.is_none()) {
        nb::str msg = nb::str("{}() needs a global namespace").format(nb::str(who));
        qn::raise<qn::TypeError>(msg.c_str());
    }
}

} // namespace

// Starts at the children, so a Call passed in as `node` does not count itself, whereas visit()
// would count it.
void CallFinder::generic_visit(nb::handle node) {
    if (found) return;
    for_each_child(node, [&](nb::handle child) { find_call(child, found); });
}

nb::object parse_source(nb::handle source, nb::handle filename, nb::handle mode) {
    nb::object name = nb::borrow(filename);
    // compile() gets a str or bytes name; another object, such as a Path, is turned into its text
    // first.
    if (!PyUnicode_Check(name.ptr()) && !PyBytes_Check(name.ptr())) name = nb::str(name);
    nb::object flag = nb::int_(PyCF_ONLY_AST); // _ast.PyCF_ONLY_AST
    return seams::builtin("compile")(source, name, mode, flag, true);
}

nb::object module_body(nb::handle source) {
    return parse_source(source, nb::str("<unknown>"), nb::str("exec")).attr("body");
}

nb::object compile_statement(nb::handle node, nb::handle filename, bool postpone_annotations, bool instrumented) {
    // What ast.parse("") gives, with the node as its body.
    nb::list body;
    // The list is copied because the insert below would otherwise add the import to the caller's
    // own tree.
    if (PyList_Check(node.ptr())) body = nb::borrow<nb::list>(nb::steal(PySequence_List(node.ptr())));
    else body.append(node);
    // Python accepts a __future__ import only at the start of a module, hence index 0.
    if (postpone_annotations)
        body.insert(0, module_body(nb::str("from __future__ import annotations"))[0]);
    nb::object module = T.Module(nb::arg("body") = body, nb::arg("type_ignores") = nb::list());
    // Missing positions are not filled in here, so the nodes must already carry them; eval_node
    // does fill them in.
    nb::object code = compile_alone(module, nb::str(filename), "exec");
    if (instrumented) code = seams::settle_instrumented_lines(code);
    return code;
}

nb::object exec_node(nb::handle node, nb::handle filename, nb::handle global_ns, nb::handle local_ns,
                     bool postpone_annotations, bool instrumented) {
    nb::object code = compile_statement(node, filename, postpone_annotations, instrumented);
    // Checked after compiling, so a node that does not compile reports that error even when the
    // namespace is None too.
    require_namespace(global_ns, "exec_node");
    {
        // The inner block bounds the lifetime of the suspension to the exec call, also when the
        // executed code throws.
        tracing::Suspended untraced;
        call_builtin("exec", code, global_ns, local_ns);
    }
    return code;
}

nb::object eval_node(nb::handle node, nb::handle filename, nb::handle global_ns, nb::handle local_ns) {
    nb::str name = nb::str(filename);
    // This writes the missing positions into the caller's node, which matters for trees assembled
    // by hand, as in apply_decorator.
    qn::kept_module("ast").attr("fix_missing_locations")(node);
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

nb::object node_type_name(nb::handle node) {
    if (is_constant_node(node)) return nb::str("Constant");
    return qn::checked_new(PyType_GetName(Py_TYPE(node.ptr())));
}

bool is_star_import(nb::handle node) {
    if (!is_a(node, T.ImportFrom)) return false;
    // Looking at the first name is enough, since Python's grammar does not let * share an import
    // with other names.
    return nb::borrow(node.attr("names")[0]).attr("name").equal(nb::str("*"));
}

// Tests only the form, a statement that is a bare string; whether it stands first in a body is for
// the caller to know. A bytes literal does not pass.
bool is_docstring(nb::handle node) {
    if (!is_a(node, T.Expr)) return false;
    nb::object value = node.attr("value");
    return is_a(value, T.Constant) && PyUnicode_Check(value.attr("value").ptr());
}

// A docstring counts as the first statement. With an empty body the line after the function's own
// is taken, so lineno 10 gives 11.
nb::object body_start_line(nb::handle function) {
    nb::object body = function.attr("body");
    if (PyObject_IsTrue(body.ptr())) return nb::borrow(body[0]).attr("lineno");
    return function.attr("lineno") + nb::int_(1);
}

nb::object apply_decorator(nb::handle decorators_source, nb::handle obj, nb::handle global_ns,
                           nb::handle local_ns) {
    // Decorators copied from a method are indented, and would not parse at top level without this.
    nb::object text = qn::kept_module("textwrap").attr("dedent")(decorators_source);
    // Decorators cannot stand alone in Python, so an empty class gives them something to attach to
    // and the parser collects them in its decorator_list. The leading newline is needed when the
    // text does not end with one.
    text = text + nb::str("\nclass klass:\n   pass");
    nb::object decorators = nb::borrow(module_body(text)[0]).attr("decorator_list");
    nb::object result = nb::borrow(obj);
    Py_ssize_t n = PySequence_Size(decorators.ptr());
    // Runs from last to first: for @a above @b, b receives obj and a receives b's result.
    for (Py_ssize_t i = n - 1; i >= 0; --i) {
        // decor is a placeholder that is never looked up, because the next line puts the real
        // decorator expression in its place.
        nb::object call = nb::borrow(module_body(nb::str("decor(__obj__)"))[0]).attr("value");
        nb::setattr(call, "func", decorators[i]);
        // A fresh dict per call keeps __obj__ out of local_ns. It is set after the merge, so it
        // wins over a local of the same name.
        nb::dict merged;
        if (PyDict_Merge(merged.ptr(), local_ns.ptr(), 1) < 0) throw nb::python_error();
        merged["__obj__"] = result;
        result = eval_node(call, nb::str("<string>"), global_ns, merged);
    }
    return result;
}

nb::object deepcopy_transform(nb::handle node, nb::handle line_offset) {
    // None counts as no offset too. The result is then shared with the caller's tree, so later
    // changes to it would show there.
    if (!PyObject_IsTrue(line_offset.ptr())) return nb::borrow(node);
    nb::object copy = qn::kept_module("copy").attr("deepcopy")(node);
    shift_lines(copy, line_offset);
    return copy;
}

bool node_contains_line(nb::handle line, nb::handle node) {
    nb::object start = position(node, "lineno");
    if (!start) return false;
    if (!(start <= line)) return false;
    return line <= last_line_of(node);
}

nb::object last_line_of(nb::handle node) {
    nb::object end = position(node, "end_lineno");
    if (end) return end;
    // The walk is needed only when the node has no end line of its own; a tree without positions
    // gives 1.
    nb::object line = nb::int_(1);
    max_line(node, line);
    return line;
}

} // namespace quillon::tarvine::utils::ast_utils
