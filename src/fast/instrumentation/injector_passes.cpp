#include "fast/instrumentation/injector_passes.hpp"

#include "fast/instrumentation/injector.hpp"
#include "fast/utils/ast_utils_rewrite.hpp"
#include "qn/ast_tree.hpp"
#include "qn/exceptions.hpp"
#include "qn/module.hpp"
#include "qn/values.hpp"
#include "tarvine/builtin_hooks.hpp"

#include <cstring>

namespace quillon::fast::instrumentation::injector {

namespace {

using namespace quillon::fast::utils::ast_utils;
namespace tree = qn::ast_tree;

// "__vd__." + the hook's name, as the injected-name table's lookup gives it.
std::string hook_text(const char *constant) {
    for (auto &[key, text] : tarvine::builtin_hooks::kNames)
        if (std::strcmp(key, constant) == 0) return std::string("__vd__.") + text;
    qn::raise<qn::LookupError>("no injected name {}", constant);
}

long lineno_of(nb::handle node) { return nb::cast<long>(field(node, "lineno")); }

void set_field(nb::handle node, const char *name, nb::handle value) {
    if (PyObject_SetAttrString(node.ptr(), name, value.ptr()) < 0) throw nb::python_error();
}

nb::list one(nb::handle statement) {
    nb::list out;
    out.append(statement);
    return out;
}

// Replaces each node of each list field and each node field of `node` by
// what `visit` returns for it (a None result drops a list item).
template <typename Visit>
void replace_children(nb::handle node, Visit &&visit) {
    for (nb::handle name : tree::node_fields(node)) {
        nb::object value = tree::field_or_empty(node, name);
        if (!value.is_valid()) continue;
        if (PyList_Check(value.ptr())) {
            nb::list rebuilt;
            for (nb::handle item : nb::borrow<nb::list>(value)) {
                if (!tree::is_node(item.ptr())) {
                    rebuilt.append(item);
                    continue;
                }
                nb::object result = visit(item);
                if (!result.is_none()) rebuilt.append(result);
            }
            if (PyList_SetSlice(value.ptr(), 0, PY_SSIZE_T_MAX, rebuilt.ptr()) < 0) throw nb::python_error();
        } else if (tree::is_node(value.ptr())) {
            nb::object result = visit(value);
            if (PyObject_SetAttr(node.ptr(), name.ptr(), result.ptr()) < 0) throw nb::python_error();
        }
    }
}

bool is_comprehension(nb::handle node) {
    const Kinds &k = kinds();
    return is_a(node, k.ListComp) || is_a(node, k.SetComp) || is_a(node, k.DictComp) || is_a(node, k.GeneratorExp);
}

// An asynchronous comprehension cannot run under eval() outside its
// coroutine: it stays as written.
bool is_async_comprehension(nb::handle node) {
    for (nb::handle gen : field_list(node, "generators"))
        if (qn::truthy(field(gen, "is_async"))) return true;
    return any_node(node, [](nb::handle n) { return is_a(n, kinds().Await); });
}

} // namespace

// ---- frame-scope pass ----------------------------------------------------------

const std::string &FrameScope::current_scope() const {
    // A root below the module (one statement the reload engine instruments)
    // pushes no scope; what stands outside every class and function there is
    // module level.
    static const std::string module_scope = "<module>";
    return scope_names.empty() ? module_scope : scope_names.back();
}

nb::object FrameScope::walk_children(nb::handle node) {
    replace_children(node, [this](nb::handle child) { return visit(child); });
    return nb::borrow(node);
}

nb::object FrameScope::visit(nb::handle node) {
    const Kinds &k = kinds();
    // Scopes are popped on normal exit only: a failure leaves the stack as
    // it stood, for whoever looks at the dropped transformer.
    if (is_a(node, k.Module) || is_a(node, k.ClassDef)) {
        scope_names.push_back(is_a(node, k.Module) ? "<module>" : qn::str_utf8(field(node, "name")));
        walk_children(node);
        scope_names.pop_back();
        return nb::borrow(node);
    }
    if (is_function_def(node)) {
        if (in_function_scope) return nb::borrow(node);
        in_function_scope = true;
        std::string name = qn::str_utf8(field(node, "name"));
        nb::list body = field_list(node, "body");
        for (size_t i = 0; i < body.size(); ++i) {
            nb::object statement = body[i];
            if (is_function_def(statement)) continue;
            scope_names.push_back(name);
            body[i] = walk_children(statement);
            scope_names.pop_back();
        }
        in_function_scope = false;
        return nb::borrow(node);
    }
    if (is_comprehension(node)) {
        if (is_async_comprehension(node)) return nb::borrow(node);
        return wrap_in_scope_eval(node, current_scope());
    }
    return walk_children(node);
}

nb::object FrameScope::wrap_in_scope_eval(nb::handle node, const std::string &scope) {
    std::string source = qn::str_utf8(qn::import("ast").attr("unparse")(node));
    std::string escaped;
    for (char c : source) {
        if (c == '\\' || c == '"') escaped += '\\';
        escaped += c;
    }
    std::string text = "eval(\"" + escaped + "\", " + hook_text("GET_FRAME_SCOPE") + "(\"" + scope + "\"))\n";
    nb::object call = parse_expression(text);
    stamp_lines(call, lineno_of(node));
    return call;
}

nb::object frame_scope_pass(nb::handle tree_) {
    FrameScope pass;
    return pass.visit(tree_);
}

// ---- for-loop pass ---------------------------------------------------------------

namespace {

nb::object wrap_loop(nb::handle loop) {
    if (!any_node(loop, [](nb::handle n) { return is_a(n, kinds().Break); })) return nb::borrow(loop);
    // The handler re-raises: an IndentationError from code the loop compiles
    // or imports is the program's own, and must reach it as without the pass.
    nb::object wrapper = parse_statement("try:\n    pass\nexcept IndentationError:\n    raise\n");
    stamp_lines(wrapper, lineno_of(loop));
    set_field(wrapper, "body", one(loop));
    return wrapper;
}

void wrap_loops_in(nb::handle node) {
    rewrite_statements(node, [](nb::handle statement) -> nb::object {
        if (is_a(statement, kinds().For)) return wrap_loop(statement);
        wrap_loops_in(statement);
        return nb::borrow(statement);
    });
}

} // namespace

nb::object for_loop_pass(nb::handle tree_) {
    if (is_a(tree_, kinds().For)) return wrap_loop(tree_);
    wrap_loops_in(tree_);
    return nb::borrow(tree_);
}

// ---- statement-guard pass ----------------------------------------------------------

namespace {

// FNV-1a over the text of the node key: the same statement gives the same
// key in every process, whatever the interpreter's hash seed.
std::int64_t stable_hash(const std::string &text) {
    std::uint64_t h = 1469598103934665603ull;
    for (unsigned char c : text) {
        h ^= c;
        h *= 1099511628211ull;
    }
    return static_cast<std::int64_t>(h >> 1);
}

bool is_guard(nb::handle statement, const std::string &hook) {
    if (!is_a(statement, kinds().If)) return false;
    nb::object test = field(statement, "test");
    if (!is_a(test, kinds().Call)) return false;
    nb::object fn = field(test, "func");
    return is_a(fn, kinds().Attribute) && "__vd__." + qn::str_utf8(field(fn, "attr")) == hook;
}

// The names a function declares global or nonlocal in its own scope.
std::unordered_set<std::string> declared_names(nb::handle function) {
    std::unordered_set<std::string> out;
    std::function<void(nb::handle)> scan = [&](nb::handle node) {
        for_each_body(node, [&](nb::handle list) {
            for (nb::handle statement : nb::borrow<nb::list>(list)) {
                if (is_a(statement, kinds().Global) || is_a(statement, kinds().Nonlocal)) {
                    for (nb::handle n : field_list(statement, "names")) out.insert(qn::str_utf8(n));
                } else if (!is_function_def(statement) && !is_a(statement, kinds().ClassDef)) {
                    scan(statement);
                }
            }
        });
    };
    scan(function);
    return out;
}

// The names an assignment target binds, in source order.
void bound_names(nb::handle target, std::vector<std::string> &out) {
    const Kinds &k = kinds();
    if (is_a(target, k.Name)) {
        out.push_back(qn::str_utf8(field(target, "id")));
    } else if (is_a(target, k.Tuple) || is_a(target, k.List)) {
        for (nb::handle element : field_list(target, "elts")) bound_names(element, out);
    } else if (is_a(target, k.Starred)) {
        bound_names(field(target, "value"), out);
    }
}

bool has_body(nb::handle node) {
    const Kinds &k = kinds();
    for (PyObject *kind : {k.Module, k.ClassDef, k.If, k.For, k.AsyncFor, k.While, k.With, k.AsyncWith, k.Try,
                           k.TryStar, k.ExceptHandler})
        if (is_a(node, kind)) return true;
    return false;
}

} // namespace

std::int64_t statement_key(nb::handle node) { return stable_hash(qn::str_utf8(nb::repr(tree::node_key(node)))); }

StatementGuard::StatementGuard(nb::object module_symbol, bool enter)
    : module(std::move(module_symbol)), enter_functions(enter),
      is_marked_(nb::getattr(module, "is_no_reload_node", nb::none())),
      should_execute_(hook_text("SHOULD_EXECUTE_NO_RELOAD")), root_target_(hook_text("GET_ROOT_ASSIGN_TARGET")) {}

bool StatementGuard::marked(nb::handle node) { return !is_marked_.is_none() && qn::truthy(is_marked_(node)); }

std::string StatementGuard::key_text(nb::handle node) {
    std::int64_t key = statement_key(node);
    // Identical statements of one walk get keys of their own: the first
    // keeps the plain key, each further one its occurrence mixed in.
    int seen = occurrences_[key]++;
    if (seen > 0) key = stable_hash(std::to_string(key) + "#" + std::to_string(seen));
    return std::to_string(key);
}

void StatementGuard::walk_bodies(nb::handle node) {
    rewrite_statements(node, [this](nb::handle statement) { return visit(statement); });
}

nb::object StatementGuard::visit(nb::handle node) {
    const Kinds &k = kinds();
    if (is_function_def(node)) {
        if (!enter_functions) return nb::borrow(node);
        declared_.push_back(declared_names(node));
        walk_bodies(node);
        declared_.pop_back();
        return nb::borrow(node);
    }
    // A guard made by an earlier walk (a nested function is instrumented, and
    // guarded, before the function holding it): one guard per statement.
    if (is_guard(node, should_execute_)) return nb::borrow(node);
    if (has_body(node)) {
        walk_bodies(node);
        return nb::borrow(node);
    }
    if (!is_a(node, k.stmt)) return nb::borrow(node);
    if (is_a(node, k.Assign)) return guard_assign(node);
    return guard_statement(node);
}

nb::object StatementGuard::guard_statement(nb::handle node) {
    if (!marked(node)) return nb::borrow(node);
    long line = lineno_of(node);
    nb::object guard = parse_statement("if " + should_execute_ + "(" + key_text(node) +
                                       "): pass\n");
    stamp_lines(field(guard, "test"), line);
    set_field(guard, "lineno", nb::int_(line));
    set_field(guard, "end_lineno", nb::int_(line));
    set_field(guard, "body", one(node));
    return guard;
}

nb::object StatementGuard::guard_assign(nb::handle node) {
    if (!marked(node)) return nb::borrow(node);
    long line = lineno_of(node);
    // Only the names the assignment binds: a name it only reads (obj of
    // obj.x = ..., d and k of d[k] = ...) must not become a local here.
    std::vector<std::string> names;
    for (nb::handle target : field_list(node, "targets")) bound_names(target, names);
    std::string rebind;
    for (const std::string &name : names) {
        if (!declared_.empty() && declared_.back().count(name)) continue;
        if (!rebind.empty()) rebind += ";";
        rebind += name + " = " + root_target_ + "('" + name + "')";
    }
    if (rebind.empty()) rebind = "pass";
    nb::object guard = parse_statement("if " + should_execute_ + "(" + key_text(node) +
                                       "):\n    pass\nelse:\n    " + rebind + " \n");
    stamp_lines(guard, line);
    // The marked assignment keeps its own positions, so that a traceback
    // from its later lines points where the user wrote them.
    set_field(guard, "body", one(node));
    return guard;
}

nb::object statement_guard_pass(nb::handle module_symbol, nb::handle node, bool enter_functions) {
    StatementGuard pass(nb::borrow(module_symbol), enter_functions);
    return pass.visit(node);
}

} // namespace quillon::fast::instrumentation::injector
