#include "tarvine/reload_engine/dataclass_kind.hpp"
#include "tarvine/reload_engine/engine_ast.hpp"
#include "tarvine/code_model/symbol_model.hpp"
#include "tarvine/code_model/change_detection.hpp"

#include "module_names.hpp"
#include "seams.hpp"
#include "tarvine/errors.hpp"
#include "tarvine/utils/ast_utils.hpp"
#include "tarvine/utils/code.hpp"
#include "tarvine/reload_engine/module_objects.hpp"

#include "qn/ast_tree.hpp"
#include "qn/compat/type_version.hpp"
#include "qn/exceptions.hpp"
#include "qn/module.hpp"
#include "qn/names.hpp"
#include "qn/values.hpp"
#include "tarvine/public.hpp"

#include <algorithm>
#include <string>
#include <vector>

namespace quillon::tarvine::reload_engine::dataclass_support {

namespace sm = code_model::symbol_model;

namespace cd = code_model::change_detection;

namespace ro = reload_objects;
namespace co = class_objects;
namespace rec = qn::record;

namespace {

using qn::is_instance;

nb::object node_of(nb::handle symbol) { return sm::symbol_node(symbol); }

nb::object live_of(nb::handle obj) { return ro::object_kernel(obj).py_obj; }

// What inspect.getattr_static finds on a class: its MRO, then its metaclass's.
bool has_static(nb::handle cls, nb::handle name) {
    if (!PyType_Check(cls.ptr())) return false;
    return qn::compat::type_lookup(reinterpret_cast<PyTypeObject *>(cls.ptr()), name.ptr()) ||
           qn::compat::type_lookup(Py_TYPE(cls.ptr()), name.ptr());
}

// The keys every plain dataclass carries (what type() and the decorator put
// into a class with an empty body).
nb::handle g_template; // EmptyClassTemplate once made (its module keeps it)

// The module's EmptyClassTemplate: a plain dataclass with an empty body,
// made on first use.
nb::handle empty_class_template() {
    if (g_template.is_valid()) return g_template;
    nb::module_ module = seams::own_module(modules::tarvine_reload_engine_dataclass_support);
    nb::dict ns;
    ns["__module__"] = nb::str(modules::tarvine_reload_engine_dataclass_support);
    ns["__qualname__"] = nb::str("EmptyClassTemplate");
    nb::object cls = nb::handle(reinterpret_cast<PyObject *>(&PyType_Type))(nb::str("EmptyClassTemplate"), nb::tuple(), ns);
    cls = qn::import("dataclasses").attr("dataclass")(cls);
    nb::setattr(module, "EmptyClassTemplate", cls);
    g_template = cls;
    return g_template;
}

nb::object template_keys() { return nb::steal(PyFrozenSet_New(qn::own_dict(empty_class_template()).ptr())); }

bool in_set(nb::handle set, nb::handle key) {
    int r = PySet_Contains(set.ptr(), key.ptr());
    if (r < 0) throw nb::python_error();
    return r == 1;
}

// The names the statements of a class body bind directly.
nb::object body_names(nb::handle class_node) {
    nb::object names = nb::steal(PySet_New(nullptr));
    nb::handle name_cls = engine_ast::classes().Name, tuple_cls = engine_ast::classes().Tuple;
    auto add_target = [&](auto &&self, nb::handle target) -> void {
        if (is_instance(target, name_cls)) PySet_Add(names.ptr(), engine_ast::id(target).ptr());
        else if (is_instance(target, tuple_cls))
            for (nb::handle t : nb::borrow<nb::list>(engine_ast::elts(target))) self(self, t);
    };
    for (nb::handle stmt : nb::borrow<nb::list>(engine_ast::body(class_node))) {
        if (is_instance(stmt, engine_ast::classes().FunctionDef) || is_instance(stmt, engine_ast::classes().AsyncFunctionDef) ||
            is_instance(stmt, engine_ast::classes().ClassDef))
            PySet_Add(names.ptr(), engine_ast::name(stmt).ptr());
        else if (is_instance(stmt, engine_ast::classes().Assign))
            for (nb::handle t : nb::borrow<nb::list>(engine_ast::targets(stmt))) add_target(add_target, t);
        else if (is_instance(stmt, engine_ast::classes().AnnAssign) || is_instance(stmt, engine_ast::classes().AugAssign))
            add_target(add_target, engine_ast::target(stmt));
    }
    return names;
}

// A `pass` on the lines of `node`.
nb::object pass_for(nb::handle node) {
    return engine_ast::classes().Pass(nb::arg("lineno") = engine_ast::lineno(node), nb::arg("col_offset") = engine_ast::col_offset(node),
                             nb::arg("end_lineno") = nb::getattr(node, "end_lineno", engine_ast::lineno(node)),
                             nb::arg("end_col_offset") = nb::getattr(node, "end_col_offset", engine_ast::col_offset(node)));
}

// The class body's statements with every class statement in them (also
// inside compound statements, not inside functions) replaced by a `pass`;
// the names of those classes go to `stripped`. The given nodes are not
// changed: a compound statement that holds one is copied.
nb::object strip_classes(nb::handle statements, std::vector<nb::object> &stripped);

nb::object strip_node(nb::handle node, std::vector<nb::object> &stripped) {
    if (is_instance(node, engine_ast::classes().ClassDef)) {
        stripped.push_back(engine_ast::name(node));
        return pass_for(node);
    }
    if (is_instance(node, engine_ast::classes().FunctionDef) || is_instance(node, engine_ast::classes().AsyncFunctionDef))
        return nb::borrow(node);
    bool statement_like = is_instance(node, engine_ast::classes().stmt) || is_instance(node, engine_ast::classes().excepthandler) ||
                          is_instance(node, engine_ast::classes().match_case);
    if (!statement_like) return nb::borrow(node);
    nb::object copy;
    for (nb::handle field : qn::ast_tree::node_fields(node)) {
        nb::object value = qn::ast_tree::field_or_empty(node, field);
        if (!value.is_valid() || !PyList_Check(value.ptr())) continue;
        bool has_nodes = false;
        for (nb::handle item : nb::borrow<nb::list>(value))
            if (qn::ast_tree::is_node(item.ptr())) has_nodes = true;
        if (!has_nodes) continue;
        size_t before = stripped.size();
        nb::object stripped_list = strip_classes(value, stripped);
        if (stripped.size() == before && stripped_list.equal(value)) continue;
        if (!copy.is_valid()) copy = engine_ast::copy_of(node);
        nb::setattr(copy, field, stripped_list);
    }
    return copy.is_valid() ? copy : nb::borrow(node);
}

nb::object strip_classes(nb::handle statements, std::vector<nb::object> &stripped) {
    nb::list out;
    for (nb::handle stmt : nb::borrow<nb::list>(statements)) out.append(strip_node(stmt, stripped));
    return out;
}

// Positions for a node made here: the lines of `like`.
void place(nb::handle node, nb::handle like) {
    nb::setattr(node, "lineno", engine_ast::lineno(like));
    nb::setattr(node, "col_offset", nb::int_(0));
    nb::setattr(node, "end_lineno", nb::getattr(like, "end_lineno", engine_ast::lineno(like)));
    nb::setattr(node, "end_col_offset", nb::int_(0));
}

// Builds the class `node` describes at module level, binding nothing in the
// module: the names of `nested` (the live class's nested classes, which the
// statement no longer defines) are seen by its body as they are on the
// live class.
nb::object rebuild(nb::handle obj, nb::handle node, nb::handle module_symbol, const std::vector<nb::object> &nested) {
    ro::ObjectKernel &k = ro::object_kernel(obj);
    nb::object module = k.module;
    nb::object path = module_objects::module_path(module);
    nb::object live = k.py_obj;
    nb::object class_name = engine_ast::name(node);
    nb::list params;
    nb::list values;
    for (const nb::object &name : nested) {
        nb::object value = qn::item_or_missing(qn::own_dict(live), name);
        if (!value.is_valid() || PySequence_Contains(params.ptr(), name.ptr()) == 1) continue;
        params.append(name);
        values.append(value);
    }
    nb::dict locals;
    nb::object statements;
    nb::object result_name = class_name;
    // Instrumented as the loader instruments, when it does; the builder
    // around it is the runtime's own.
    nb::object class_run = ro::instrument_node(obj, node, module_symbol);
    bool instrumented = !class_run.is(node);
    if (nb::len(params) == 0) {
        statements = class_run;
    } else {
        // def <builder>(<nested names>): <statement>; return <name>
        // <result> = <builder>(*<values>)
        nb::list args;
        for (nb::handle p : params) {
            nb::object a = engine_ast::classes().arg(nb::arg("arg") = p);
            place(a, node);
            args.append(a);
        }
        nb::object arguments = engine_ast::classes().arguments(nb::arg("posonlyargs") = nb::list(), nb::arg("args") = args,
                                                      nb::arg("kwonlyargs") = nb::list(),
                                                      nb::arg("kw_defaults") = nb::list(), nb::arg("defaults") = nb::list());
        nb::object load = engine_ast::classes().Load();
        nb::object ret_name = engine_ast::classes().Name(nb::arg("id") = class_name, nb::arg("ctx") = load);
        place(ret_name, node);
        nb::object ret = engine_ast::classes().Return(nb::arg("value") = ret_name);
        place(ret, node);
        nb::list body;
        body.append(class_run);
        body.append(ret);
        nb::object builder = engine_ast::classes().FunctionDef(nb::arg("name") = "__vd_dataclass__", nb::arg("args") = arguments,
                                                      nb::arg("body") = body, nb::arg("decorator_list") = nb::list());
        place(builder, node);
        nb::object fn = engine_ast::classes().Name(nb::arg("id") = "__vd_dataclass__", nb::arg("ctx") = load);
        nb::object given = engine_ast::classes().Name(nb::arg("id") = "__vd_nested__", nb::arg("ctx") = load);
        place(fn, node);
        place(given, node);
        nb::object starred = engine_ast::classes().Starred(nb::arg("value") = given, nb::arg("ctx") = load);
        place(starred, node);
        nb::list call_args;
        call_args.append(starred);
        nb::object call = engine_ast::classes().Call(nb::arg("func") = fn, nb::arg("args") = call_args, nb::arg("keywords") = nb::list());
        place(call, node);
        nb::object target = engine_ast::classes().Name(nb::arg("id") = "__vd_made__", nb::arg("ctx") = engine_ast::classes().Store());
        place(target, node);
        nb::list targets;
        targets.append(target);
        nb::object assign = engine_ast::classes().Assign(nb::arg("targets") = targets, nb::arg("value") = call);
        place(assign, node);
        nb::list module_body;
        module_body.append(builder);
        module_body.append(assign);
        statements = module_body;
        locals["__vd_nested__"] = nb::tuple(values);
        result_name = nb::str("__vd_made__");
    }
    bool postpone = module_symbol.is_none() ? module_objects::module_kernel(module).future_annotations
                                            : module_objects::has_future_annotations(module_symbol);
    errors::run_user_code(
        [&] {
            nb::object code = utils::ast_utils::compile_statement(statements, path, postpone, instrumented);
            utils::code::exec_code(code, ro::get_namespace(module), locals);
        },
        path);
    nb::object made = qn::item_or_missing(locals, result_name);
    if (!made.is_valid()) qn::raise<qn::KeyError>("{}", class_name);
    return made;
}

// A value of the rebuilt class made fit for the live class: the cells that
// held the rebuilt class hold the live one, and its functions are named
// after the live class.
void adopt(nb::handle value, nb::handle made, nb::handle live, nb::handle module) {
    co::retarget_cells(value, made, live);
    std::string made_prefix = std::string(nb::str(nb::getattr(made, "__qualname__")).c_str()) + ".";
    std::string live_prefix = std::string(nb::str(nb::getattr(live, "__qualname__")).c_str()) + ".";
    nb::object path = nb::str(module_objects::module_path(module));
    for (const nb::object &f : co::functions_in(value)) {
        std::string q = nb::str(nb::getattr(f, "__qualname__")).c_str();
        if (q.rfind(made_prefix, 0) == 0) nb::setattr(f, "__qualname__", nb::str((live_prefix + q.substr(made_prefix.size())).c_str()));
        // The user's own functions (an __init__ of the class body) can be
        // edited later: the code map must know them.
        nb::object code = nb::getattr(f, "__code__");
        if (nb::str(nb::getattr(code, "co_filename")).equal(path))
            qn::call_method(module_objects::module_kernel(module).code_functions, qn::name<"register">(), f);
    }
}

// The members the dataclass machinery may generate besides the tracked
// ones (comparisons, hashing, frozen attribute guards, match arguments).
constexpr const char *kGenerated[] = {"__eq__", "__lt__", "__le__", "__gt__", "__ge__", "__hash__",
                                      "__setattr__", "__delattr__", "__match_args__"};

} // namespace

void install(nb::handle module) {
    nb::module_ m = nb::borrow<nb::module_>(module);
    qn::lazy_globals(m, {{"EmptyClassTemplate", []() -> nb::object { return nb::borrow(empty_class_template()); }}});
}

namespace members {

bool dataclass_matches(nb::handle cls, nb::handle symbol, nb::handle py_obj, nb::handle container) {
    if (!co::members::class_matches(cls, symbol, py_obj, container)) return false;
    // An enum that is also a dataclass is the enum kind's, whatever order
    // the kinds of equal priority come in: its member tables must be kept.
    int is_enum = PyObject_IsSubclass(py_obj.ptr(), qn::kept_module("enum").attr("Enum").ptr());
    if (is_enum < 0) throw nb::python_error();
    if (is_enum) return false;
    return has_static(py_obj, qn::name<"__dataclass_fields__">());
}

long long dataclass_get_priority(nb::handle) { return co::members::class_get_priority(co::classes().Class) + 10; }

nb::object dataclass_on_update(nb::handle self, nb::handle change) {
    // A change of bases is refused as for any class: the live class cannot
    // take new bases, and fields built from them would not fit it.
    co::refuse_untakeable_changes(self, change);
    nb::object old_node = node_of(ro::object_kernel(self).symbol);
    nb::object new_symbol = cd::change_kernel(change).new_symbol;
    nb::object new_node = node_of(new_symbol);
    if (qn::ast_tree::ast_equal_without(old_node, new_node,
                                        {engine_ast::classes().FunctionDef, engine_ast::classes().AsyncFunctionDef}))
        return nb::list();
    nb::object node = cd::change_kernel(change).node;
    if (!sm::is_class(new_symbol) || !is_instance(node, engine_ast::classes().ClassDef))
        qn::raise_object(qn::AssertionError::type());
    nb::list out;
    out.append(self.attr("Update")(self, nb::arg("new_symbol") = new_symbol, nb::arg("node") = node));
    return out;
}

nb::object dataclass_on_add(nb::handle self, nb::handle change) {
    bool all_variables = true;
    for (nb::handle symbol : cd::change_kernel(change).symbols)
        if (!sm::is_variable(symbol)) all_variables = false;
    if (all_variables) return nb::list();
    return ro::members::container_on_add(self, change);
}

nb::object dataclass_create_child(nb::handle self, nb::handle symbol) {
    if (sm::is_variable(symbol)) return nb::none();
    return ro::members::container_create_child(self, symbol);
}

nb::object dataclass_to_public(nb::handle self) {
    return ro::members::object_to_public_as(self, public_kinds::public_class("DataClass"),
                                            nb::kwargs());
}

void dataclass_update_post_init(nb::handle self) {
    co::ClassActionKernel &k = co::class_action_kernel(self);
    nb::object live = live_of(k.obj);
    if (!PyObject_HasAttrString(live.ptr(), "__annotations__")) nb::setattr(live, "__annotations__", nb::dict());
    nb::dict saved = nb::borrow<nb::dict>(k.saved_attrs);
    nb::object inherited = nb::steal(PySet_New(nullptr));
    for (const char *name : kTrackedAttrs) {
        saved[name] = nb::getattr(live, name);
        if (!qn::item_or_missing(qn::own_dict(live), nb::str(name)).is_valid()) PySet_Add(inherited.ptr(), nb::str(name).ptr());
    }
    k.inherited_attrs = inherited;
}

void dataclass_update_execute(nb::handle self) {
    co::ClassActionKernel &k = co::class_action_kernel(self);
    nb::object obj = k.obj;
    nb::object live = live_of(obj);
    nb::object module = ro::object_kernel(obj).module;
    nb::object node = k.node;
    // The statement without its nested classes, which stay the live ones.
    std::vector<nb::object> nested;
    nb::object prepared = engine_ast::copy_of(node);
    nb::setattr(prepared, "body", strip_classes(engine_ast::body(node), nested));
    nb::object made = rebuild(obj, prepared, sm::module_of(k.new_symbol), nested);
    if (!PyObject_HasAttrString(made.ptr(), "__annotations__")) nb::setattr(made, "__annotations__", nb::dict());

    nb::dict saved = nb::borrow<nb::dict>(k.saved_attrs);
    nb::list added = nb::borrow<nb::list>(k.added_attrs);
    nb::object inherited = k.inherited_attrs;
    // Saves what `name` holds on the live class, once: the first value saved
    // is the one from before the update.
    auto save = [&](nb::handle name) {
        if (saved.contains(name)) return;
        PyObject *current = PyObject_GetAttr(live.ptr(), name.ptr()); // new reference
        if (!current) {
            if (!PyErr_ExceptionMatches(PyExc_AttributeError)) throw nb::python_error();
            PyErr_Clear();
            if (PySequence_Contains(added.ptr(), name.ptr()) != 1) added.append(name);
            return;
        }
        saved[name] = nb::steal(current);
        if (!qn::item_or_missing(qn::own_dict(live), name).is_valid()) PySet_Add(inherited.ptr(), name.ptr());
    };
    auto put = [&](nb::handle name, nb::handle value) {
        adopt(value, made, live, module);
        if (PyObject_SetAttr(live.ptr(), name.ptr(), value.ptr()) < 0) throw nb::python_error();
    };

    // First pass: the tracked attributes.
    for (const char *name : kTrackedAttrs) put(nb::str(name), nb::getattr(made, name));

    // Second pass: the rebuilt class's other entries.
    nb::object keys = template_keys();
    nb::object made_dict = nb::steal(PyDict_Copy(qn::own_dict(made).ptr()));
    if (!made_dict.is_valid()) throw nb::python_error();
    for (auto [name, value] : nb::borrow<nb::dict>(made_dict)) {
        if (PyFunction_Check(value.ptr()) || in_set(keys, name)) continue;
        // A slotted dataclass's member descriptors belong to its own layout.
        if (name.equal(qn::name<"__slots__">()) || Py_IS_TYPE(value.ptr(), &PyMemberDescr_Type)) continue;
        save(name);
        put(name, value);
    }

    // The members generated under the old or the new arguments: those the
    // new class has replace the live class's, those it no longer has go.
    nb::object defined_now = body_names(node);
    nb::object defined_before = body_names(node_of(ro::object_kernel(obj).symbol));
    for (const char *text : kGenerated) {
        nb::str name(text);
        if (in_set(defined_now, name)) continue;
        nb::object value = qn::item_or_missing(qn::own_dict(made), name);
        if (value.is_valid()) {
            nb::object now = qn::item_or_missing(qn::own_dict(live), name);
            if (now.is_valid() && now.is(value)) continue;
            save(name);
            put(name, value);
        } else if (qn::item_or_missing(qn::own_dict(live), name).is_valid() && !in_set(defined_before, name)) {
            save(name);
            if (PyObject_DelAttr(live.ptr(), name.ptr()) < 0) throw nb::python_error();
        }
    }
}

void dataclass_update_rollback(nb::handle self) {
    co::ClassActionKernel &k = co::class_action_kernel(self);
    nb::object live = live_of(k.obj);
    for (auto [name, value] : nb::borrow<nb::dict>(k.saved_attrs)) {
        if (k.inherited_attrs.is_valid() && in_set(k.inherited_attrs, name)) {
            // The class only inherited it: its own entry goes, the base's shows.
            if (qn::item_or_missing(qn::own_dict(live), name).is_valid() && PyObject_DelAttr(live.ptr(), name.ptr()) < 0)
                throw nb::python_error();
            continue;
        }
        if (PyObject_SetAttr(live.ptr(), name.ptr(), value.ptr()) < 0) throw nb::python_error();
    }
    for (nb::handle name : nb::borrow<nb::list>(k.added_attrs))
        if (qn::item_or_missing(qn::own_dict(live), name).is_valid() && PyObject_DelAttr(live.ptr(), name.ptr()) < 0)
            throw nb::python_error();
}

} // namespace members

} // namespace quillon::tarvine::reload_engine::dataclass_support
