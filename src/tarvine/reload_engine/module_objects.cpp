#include "tarvine/reload_engine/module_objects.hpp"
#include "tarvine/reload_engine/engine_ast.hpp"
#include "tarvine/code_model/symbol_model.hpp"
#include "tarvine/reload_engine/code_functions.hpp"

#include "module_names.hpp"
#include "seams.hpp"
#include "tarvine/cache.hpp"
#include "tarvine/errors.hpp"
#include "tarvine/sanitizing.hpp"
#include "tarvine/utils/ast_utils.hpp"

#include "qn/compat/frame_access.hpp"
#include "qn/exceptions.hpp"
#include "qn/module.hpp"
#include "qn/names.hpp"
#include "qn/scope.hpp"
#include "qn/values.hpp"
#include "tarvine/public.hpp"

#include <cstdlib>
#include <filesystem>
#include <string_view>

#include <stdlib.h>

namespace quillon::tarvine::reload_engine::module_objects {

namespace sm = code_model::symbol_model;

namespace ro = reload_objects;
namespace rec = qn::record;
namespace fs = std::filesystem;

ModuleKernel &module_kernel(nb::handle module) { return rec::kernel_of<ModuleKernel>(module, "engine Module"); }

bool has_future_annotations(nb::handle module_symbol) {
    nb::object tree = sm::symbol_node(module_symbol);
    nb::handle import_from = engine_ast::classes().ImportFrom;
    for (nb::handle stmt : nb::borrow<nb::list>(engine_ast::body(tree))) {
        int is_from = PyObject_IsInstance(stmt.ptr(), import_from.ptr());
        if (is_from < 0) throw nb::python_error();
        if (!is_from) continue;
        nb::object module = engine_ast::module(stmt);
        if (module.is_none() || !module.equal(nb::str("__future__"))) return false;
        for (nb::handle alias : nb::borrow<nb::list>(engine_ast::names(stmt)))
            if (engine_ast::name(alias).equal(nb::str("annotations"))) return true;
    }
    return false;
}

// ---- ModuleRegistry

namespace {

// The registry's form of a name: quote characters stripped, ' then ".
std::string key_name(nb::handle name) {
    std::string text = nb::str(name).c_str();
    for (char q : {'\'', '"'}) {
        size_t b = text.find_first_not_of(q), e = text.find_last_not_of(q);
        text = b == std::string::npos ? std::string() : text.substr(b, e - b + 1);
    }
    return text;
}

std::string path_text(nb::handle path) {
    nb::object text = nb::steal(PyOS_FSPath(path.ptr()));
    if (!text.is_valid()) throw nb::python_error();
    if (PyBytes_Check(text.ptr())) text = nb::steal(PyUnicode_DecodeFSDefaultAndSize(
                                           PyBytes_AS_STRING(text.ptr()), PyBytes_GET_SIZE(text.ptr())));
    return nb::str(text).c_str();
}

// Whether `text` is an absolute path already in normal form: no empty, "."
// or ".." part and no "/" at the end (the import system's paths mostly are).
bool is_plain_absolute(const std::string &text) {
    if (text.size() < 2 || text[0] != '/' || text.back() == '/') return false;
    for (size_t start = 1; start <= text.size();) {
        size_t end = text.find('/', start);
        if (end == std::string::npos) end = text.size();
        std::string_view part(text.data() + start, end - start);
        if (part.empty() || part == "." || part == "..") return false;
        start = end + 1;
    }
    return true;
}

// Absolute against the current folder and normalised (no "." or ".."
// parts), as os.path.abspath gives it: one form for every caller's path.
std::string absolute(nb::handle path) {
    std::string given = path_text(path);
    if (is_plain_absolute(given)) return given;
    fs::path p(given);
    std::error_code error;
    if (p.is_relative()) p = fs::current_path(error) / p;
    std::string text = p.lexically_normal().string();
    while (text.size() > 1 && text.back() == '/') text.pop_back();
    return text;
}

// The same file with links resolved, as far as it exists.
std::string resolved(const std::string &absolute_path) {
    // An existing file's canonical path is realpath's answer, found with
    // fewer calls; weakly_canonical for the rest (a missing tail is kept).
    if (char *real = ::realpath(absolute_path.c_str(), nullptr)) {
        std::string out(real);
        std::free(real);
        return out;
    }
    std::error_code error;
    fs::path r = fs::weakly_canonical(absolute_path, error);
    return error ? absolute_path : r.string();
}

nb::object new_module(nb::handle code, nb::handle py_obj, nb::handle symbol) {
    nb::object ref = nb::steal(PyWeakref_NewRef(code.ptr(), nullptr));
    if (!ref.is_valid()) throw nb::python_error();
    return ro::classes().Module(nb::arg("py_obj") = py_obj, nb::arg("symbol") = symbol, nb::arg("code") = ref);
}

} // namespace

void ModuleRegistry::push(nb::handle code, nb::handle py_obj, nb::handle symbol) {
    std::string name = key_name(py_obj.attr(qn::name<"__name__">()));
    // The file: __file__, else the loader's path, else the file the loader
    // read (a failure here would fail the program's import).
    nb::object file = nb::getattr(py_obj, qn::name<"__file__">().ptr(), nb::none());
    if (!qn::truthy(file)) {
        nb::object loader = nb::getattr(py_obj, qn::name<"__loader__">().ptr(), nb::none());
        file = loader.is_none() ? nb::none() : nb::getattr(loader, qn::name<"path">().ptr(), nb::none());
    }
    if (!qn::truthy(file)) file = sm::path_of_module_or_none(symbol);
    if (!qn::truthy(file)) qn::raise<qn::RuntimeError>("Could not extract filename from module");
    std::string key = absolute(file);
    nb::object module = new_module(code, py_obj, symbol);
    // The main program is one engine module, filed and kept as the main one:
    // reloads update the filed one, and get_main must see them.
    if (main_module.is_none() && name == "__main__") main_module = module;
    auto [it, fresh] = files_.try_emplace(key);
    File &f = it->second;
    if (fresh) {
        f.resolved = resolved(key);
        order_.push_back(key);
    }
    for (auto &[have, engine] : f.modules)
        if (have == name) {
            engine = module;
            return;
        }
    f.modules.emplace_back(name, module);
}

const ModuleRegistry::File *ModuleRegistry::find(nb::handle path) const {
    std::string key = absolute(path);
    if (auto it = files_.find(key); it != files_.end()) return &it->second;
    // A watcher names the resolved file; the program may have imported it
    // through a link.
    std::string real = resolved(key);
    for (const std::string &p : order_)
        if (const File &f = files_.at(p); f.resolved == real) return &f;
    return nullptr;
}

nb::object ModuleRegistry::lookup(nb::handle path, nb::handle full_name) const {
    if (const File *f = find(path)) {
        std::string name = key_name(full_name);
        for (auto &[have, module] : f->modules)
            if (have == name) return module;
    }
    qn::raise<qn::RuntimeError>("Could not get module info for \"{}\" and fullname \"{}\"",
                                sanitizing::path_of(path), sanitizing::full_name_of(full_name));
}

nb::list ModuleRegistry::get_by_path(nb::handle path) const {
    nb::list out;
    if (const File *f = find(path))
        for (auto &[name, module] : f->modules) out.append(module);
    return out;
}

nb::object ModuleRegistry::get_main() const {
    if (main_module.is_none()) qn::raise<qn::RuntimeError>("Could not retrieve main module");
    return main_module;
}

void ModuleRegistry::reset() {
    auto gone = std::move(files_);
    files_.clear();
    order_.clear();
    main_module = nb::none();
}

nb::dict ModuleRegistry::entries() const {
    nb::dict out;
    nb::handle path_cls = qn::kept_module("pathlib").attr("Path");
    for (const std::string &p : order_) {
        nb::dict names;
        for (auto &[name, module] : files_.at(p).modules) names[nb::str(name.c_str())] = module;
        out[path_cls(nb::str(p.c_str()))] = names;
    }
    return out;
}

// ---- Module

namespace {

// The class of a module's code-function map: its bound type, its module
// made first when it has not loaded yet (every import makes one; importing
// by name is a look-up through the import system each time).
nb::object code_function_map_type() {
    nb::handle bound = nb::type<code_functions::CodeFunctionMap>();
    if (bound.is_valid()) return nb::borrow(bound);
    seams::own_module(modules::tarvine_reload_engine_code_functions);
    return nb::borrow(nb::type<code_functions::CodeFunctionMap>());
}

// A tree from the cache whose body is still in its file runs the code
// compiled from the same text: the compiler's flag for the future import
// says what the tree's statements would, without reading the body (which
// a run that changes nothing never needs).
bool future_annotations_of(const ModuleKernel &k) {
    if (cache::tree_waiting(k.symbol)) {
        PyObject *code = PyWeakref_Check(k.code.ptr()) ? PyWeakref_GetObject(k.code.ptr()) : k.code.ptr(); // borrowed
        if (code && PyCode_Check(code)) return (qn::compat::code_flags(code) & CO_FUTURE_ANNOTATIONS) != 0;
    }
    return has_future_annotations(k.symbol);
}

} // namespace

nb::object module_path(nb::handle module) { return sm::path_of_module(module_kernel(module).symbol); }

namespace members {

using module_objects::module_path;

void module_post_init(nb::handle self) {
    ModuleKernel &k = module_kernel(self);
    if (!PyWeakref_CheckRef(k.code.ptr())) {
        nb::object ref = nb::steal(PyWeakref_NewRef(k.code.ptr(), nullptr));
        if (!ref.is_valid()) throw nb::python_error();
        k.code = ref;
    }
    k.module_name = nb::str(k.py_obj.attr(qn::name<"__name__">()));
    k.key = k.module_name;
    k.module = nb::borrow(self);
    k.parent = nb::none();
    k.future_annotations = future_annotations_of(k);
    k.code_functions = code_function_map_type()(self);
}

nb::object module_full_name(nb::handle self) { return module_kernel(self).module_name; }


bool module_matches(nb::handle, nb::handle, nb::handle, nb::handle) { return false; }

nb::object module_get_parent_types(nb::handle) { return nb::list(); }

void module_has_future_annotations(nb::handle self) {
    ModuleKernel &k = module_kernel(self);
    k.future_annotations = has_future_annotations(k.symbol);
}

Py_hash_t module_hash(nb::handle self) {
    Py_hash_t h = PyObject_Hash(module_kernel(self).module_name.ptr());
    if (h == -1) throw nb::python_error();
    return h;
}

bool module_eq(nb::handle self, nb::handle other) {
    ModuleKernel *o = rec::kernel<ModuleKernel>(other);
    if (!o || !o->module_name.is_valid()) return false;
    return module_kernel(self).module_name.equal(o->module_name);
}

nb::object module_titled(nb::handle self, nb::handle full_name) {
    return nb::str((ro::full_type_name(self) + ": " + nb::str(full_name).c_str()).c_str());
}

nb::object module_to_public(nb::handle self) {
    ModuleKernel &k = module_kernel(self);
    return public_kinds::public_class("Module")(
        nb::arg("py_obj") = k.py_obj, nb::arg("name") = sm::name_of(k.symbol),
        nb::arg("fullname") = nb::str(sm::tracing_of(k.symbol)), nb::arg("path") = module_path(self),
        nb::arg("namespace") = self.attr(qn::name<"namespace">()));
}

nb::object module_exec_node(nb::handle self, nb::handle node, nb::handle module_symbol, bool push) {
    reload_objects::require_node(node, engine_ast::classes().stmt);
    nb::object run = ro::instrument_node(self, node, module_symbol);
    ModuleKernel &k = module_kernel(self);
    nb::object live = ro::get_namespace(self);
    nb::object path = module_path(self);
    // The statement runs as module code runs: in the module's own dict, so
    // that what it binds is seen by the comprehensions and functions it
    // runs, as on a fresh import. Afterwards each name it bound goes back to
    // what it held, while it still holds the statement's value: the caller
    // installs what it chooses from `variables`.
    nb::object before = qn::dict_copy(live);
    bool future = module_symbol.is_none() ? k.future_annotations : has_future_annotations(module_symbol);
    nb::object code;
    nb::object after;
    {
        auto restore = qn::on_scope_exit([&] {
            after = qn::dict_copy(live);
            for (auto [key, value] : nb::borrow<nb::dict>(after)) {
                PyObject *was = PyDict_GetItemWithError(before.ptr(), key.ptr()); // borrowed
                if (!was && PyErr_Occurred()) throw nb::python_error();
                if (was == value.ptr()) continue;
                if (PyDict_GetItemWithError(live.ptr(), key.ptr()) != value.ptr()) {
                    if (PyErr_Occurred()) throw nb::python_error();
                    continue;
                }
                int r = was ? PyDict_SetItem(live.ptr(), key.ptr(), was) : PyDict_DelItem(live.ptr(), key.ptr());
                if (r < 0) throw nb::python_error();
            }
            for (auto [key, value] : nb::borrow<nb::dict>(before)) {
                if (PyDict_Contains(after.ptr(), key.ptr()) == 1 || PyDict_Contains(live.ptr(), key.ptr()) == 1) continue;
                if (PyDict_SetItem(live.ptr(), key.ptr(), value.ptr()) < 0) throw nb::python_error();
            }
        });
        errors::run_user_code([&] { code = utils::ast_utils::exec_node(run, path, live, live, future, !run.is(node)); }, path);
    }
    if (push) qn::call_method(k.code_functions, qn::name<"scan_code">(), code);
    nb::object result = ro::action_classes().ExecResult(code, after);
    rec::kernel_of<ro::ExecResultKernel>(result).before = before;
    return result;
}

nb::object module_eval_node(nb::handle self, nb::handle node, nb::handle module_symbol) {
    reload_objects::require_node(node, engine_ast::classes().expr);
    nb::object run = ro::instrument_node(self, node, module_symbol);
    nb::object live = ro::get_namespace(self);
    nb::object path = module_path(self);
    nb::object value;
    errors::run_user_code([&] { value = utils::ast_utils::eval_node(run, path, live, qn::dict_copy(live)); }, path);
    return value;
}

} // namespace members

} // namespace quillon::tarvine::reload_engine::module_objects
