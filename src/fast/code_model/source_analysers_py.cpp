// Python face of the source analysers: SourceAnalyser and its three
// analysers as FastNodeVisitor subclasses, and SourceAnalysisError.
//
// Each visit_<kind> method is the C++ walk of that construct; inside it the
// walk goes on in C++ (a Python subclass's own handlers are called for the
// nodes it is given, not for those the C++ handlers reach below them).
#include "fast/code_model/source_analysers.hpp"

#include "module_names.hpp"
#include "qn/exceptions.hpp"
#include "qn/gc_pause.hpp"
#include "qn/module.hpp"
#include "qn/names.hpp"
#include "qn/ownership.hpp"
#include "qn/pyclass.hpp"
#include "qn/record.hpp"
#include "qn/scope.hpp"
#include "seams.hpp"
#include "fast/utils/visitors.hpp"

#include <vector>

namespace rec = qn::record;

namespace quillon::fast::code_model::source {

namespace {

using qn::name;

constexpr const char *kModule = modules::fast_code_model_source;

nb::handle g_source_module; // the module itself, borrowed

// The analyser's own deque of open symbols.
class DequeStack final : public SymbolStack {
public:
    explicit DequeStack(nb::handle deque) : deque_(nb::borrow(deque)) {}
    void push(nb::handle symbol) override {
        PyObject *r = PyObject_CallMethodOneArg(deque_.ptr(), name<"append">().ptr(), symbol.ptr());
        if (!r) throw nb::python_error();
        Py_DECREF(r);
    }
    void pop() override {
        PyObject *r = PyObject_CallMethodNoArgs(deque_.ptr(), name<"pop">().ptr());
        if (!r) throw nb::python_error();
        Py_DECREF(r);
    }
    nb::object top() override {
        PyObject *r = PySequence_GetItem(deque_.ptr(), -1); // new reference
        if (!r) throw nb::python_error();
        return nb::steal(r);
    }

private:
    nb::object deque_;
};

// One call of a handler on the analyser `self`.
struct Call {
    DequeStack stack;
    Analysis analysis;
    explicit Call(nb::handle self)
        : stack(nb::getattr(self, "stack")), analysis(nb::getattr(self, "target_module"), stack) {}
};

template <void (Analysis::*Handler)(nb::handle)>
void handler(nb::handle self, nb::handle node) {
    Call call(self);
    (call.analysis.*Handler)(node);
}

template <void (Analysis::*Handler)(nb::handle, ImportSources &)>
void import_handler(nb::handle self, nb::handle node) {
    Call call(self);
    RegistryAttributes sources(nb::getattr(self, "object_kinds"));
    (call.analysis.*Handler)(node, sources);
}

void nothing(nb::handle, nb::handle) {}

// entered(symbol): pushes on entry; pops on a normal exit only.
struct Entered {
    nb::object stack, symbol;
    void enter() {
        PyObject *r = PyObject_CallMethodOneArg(stack.ptr(), name<"append">().ptr(), symbol.ptr());
        if (!r) throw nb::python_error();
        Py_DECREF(r);
    }
    bool exit(nb::handle type) {
        if (type.is_none()) {
            PyObject *r = PyObject_CallMethodNoArgs(stack.ptr(), name<"pop">().ptr());
            if (!r) throw nb::python_error();
            Py_DECREF(r);
        }
        return false;
    }
};

void init_analyser(nb::handle self, nb::handle target_module, nb::handle object_kinds) {
    // The registry class is read at each construction: the module's own
    // registry is the only kind of registry an analyser takes.
    nb::object registry = nb::getattr(g_source_module, "SourceModuleRegistry", nb::none());
    if (registry.is_none() || !PyType_Check(registry.ptr()) ||
        PyObject_IsInstance(object_kinds.ptr(), registry.ptr()) != 1) {
        if (PyErr_Occurred()) throw nb::python_error();
        qn::raise<qn::TypeError>("object_kinds must be a SourceModuleRegistry, not {}",
                                 Py_TYPE(object_kinds.ptr())->tp_name);
    }
    nb::setattr(self, "target_module", target_module);
    nb::setattr(self, "object_kinds", object_kinds);
    nb::list bottom;
    bottom.append(target_module);
    nb::setattr(self, "stack", qn::kept_module("collections").attr("deque")(bottom));
}

nb::object add_symbol(nb::handle self, nb::handle kind, nb::handle node, nb::handle parent, nb::kwargs fields) {
    Call call(self);
    std::vector<Analysis::Field> given;
    for (auto [key, value] : fields) given.push_back({key, nb::borrow(value)});
    return call.analysis.add_symbol(kind, node, parent, given.data(), given.size());
}

using Members = std::vector<rec::Member>;

nb::object build_class(nb::handle into, const char *cls_name, nb::handle base, void (*fill)(Members &)) {
    Members members;
    fill(members);
    return rec::build(into, kModule, {rec::plain(cls_name, {rec::Base(base)}, std::move(members))})
        .at(cls_name);
}

void no_descent(Members &cls) {
    for (const char *method : {"visit_FunctionDef", "visit_AsyncFunctionDef", "visit_ClassDef"})
        cls.push_back(rec::method(method, &nothing, nb::arg("node").none()));
}

} // namespace

namespace {

// The analyser classes serve Python callers only (the runtime's walks are
// the C++ ones), so they are made on the first read of one of them: a start
// whose trees all come from the cache makes none, nor imports their base.
constexpr const char kAnalyser[] = "SourceAnalyser", kSymbolBuilder[] = "SymbolBuilder",
                     kImportCollector[] = "ImportCollector", kExportCollector[] = "ExportCollector";

bool g_analysers_made = false, g_making_analysers = false;

void make_analyser_classes() {
    if (g_analysers_made || g_making_analysers) return;
    // The base's import runs Python code, so another thread may make the
    // classes meanwhile; what follows runs none.
    nb::object visitor = nb::borrow(quillon::fast::utils::ast_utils::visitor_class());
    if (g_analysers_made || g_making_analysers) return;
    g_making_analysers = true;
    auto done = qn::on_scope_exit([] { g_making_analysers = false; });
    // No collection meanwhile, so no finalizer runs and no other thread
    // takes the GIL while the classes are half made.
    qn::GcPause paused;
    nb::handle m = g_source_module;
    nb::object analyser = build_class(m, kAnalyser, visitor, [](Members &cls) {
        cls.push_back(rec::method("__init__", &init_analyser, nb::arg("target_module").none(),
                                  nb::arg("object_kinds").none()));
        cls.push_back(rec::property("owner", [](nb::handle self) {
            PyObject *top = PySequence_GetItem(nb::getattr(self, "stack").ptr(), -1); // new reference
            if (!top) throw nb::python_error();
            return nb::steal(top);
        }));
        cls.push_back(rec::method("entered", [](nb::handle self, nb::handle symbol) {
            return Entered{nb::getattr(self, "stack"), nb::borrow(symbol)};
        }, nb::arg("symbol").none()));
        cls.push_back(rec::method("add_symbol", &add_symbol, nb::arg("kind"), nb::arg("node").none(),
                   nb::arg("parent").none() = nb::none(), nb::arg("fields")));
    });

    build_class(m, kSymbolBuilder, analyser, [](Members &cls) {
        cls.push_back(rec::method("launch", [](nb::handle self, nb::handle tree) {
            nb::object logger = nb::getattr(g_source_module, "logger", nb::none());
            if (!logger.is_none()) logger.attr("debug")("Building symbols");
            nb::object(nb::handle(self).attr("visit"))(tree);
        }, nb::arg("tree").none()));
        cls.push_back(rec::method("generic_visit", &nothing, nb::arg("node").none()));
        cls.push_back(rec::method("visit_Module", &handler<&Analysis::module>, nb::arg("node").none()));
        cls.push_back(rec::method("visit_ClassDef", &handler<&Analysis::class_def>, nb::arg("node").none()));
        cls.push_back(rec::method("visit_FunctionDef", &handler<&Analysis::function_def>, nb::arg("node").none()));
        cls.push_back(rec::method("visit_AsyncFunctionDef", &handler<&Analysis::function_def>, nb::arg("node").none()));
        cls.push_back(rec::method("visit_Assign", &handler<&Analysis::assign>, nb::arg("node").none()));
        cls.push_back(rec::method("visit_AnnAssign", &handler<&Analysis::ann_assign>, nb::arg("node").none()));
        cls.push_back(rec::method("visit_Dict", &handler<&Analysis::dict>, nb::arg("node").none()));
        cls.push_back(rec::method("add_nested_function", &handler<&Analysis::nested_function>, nb::arg("node").none()));
        cls.push_back(rec::method("make_value_symbol", [](nb::handle self, nb::handle target, nb::handle node, nb::handle value) {
            Call call(self);
            return call.analysis.make_value_symbol(target, node, value);
        }, nb::arg("name"), nb::arg("node").none(), nb::arg("value").none()));
    });

    // The collectors walk a module as the pipeline does (the statements
    // outside functions and classes, in the generic walk's order), in C++.
    build_class(m, kImportCollector, analyser, [](Members &cls) {
        no_descent(cls);
        cls.push_back(rec::method("visit_Module", [](nb::handle self, nb::handle node) {
            RegistryAttributes sources(nb::getattr(self, "object_kinds"));
            collect_imports(nb::getattr(self, "target_module"), node, sources);
        }, nb::arg("node").none()));
        cls.push_back(rec::method("visit_Import", &import_handler<&Analysis::import>, nb::arg("node").none()));
        cls.push_back(rec::method("visit_ImportFrom", &import_handler<&Analysis::import_from>, nb::arg("node").none()));
        cls.push_back(rec::method("single_name_import", [](nb::handle, nb::handle node, nb::handle alias) {
            return Analysis::single_name_import(node, alias);
        }, nb::arg("node").none(), nb::arg("alias").none()));
    });

    build_class(m, kExportCollector, analyser, [](Members &cls) {
        no_descent(cls);
        cls.push_back(rec::method("visit_Module", [](nb::handle self, nb::handle node) {
            collect_exports(nb::getattr(self, "target_module"), node);
        }, nb::arg("node").none()));
        cls.push_back(rec::method("visit_Assign", &handler<&Analysis::export_assign>, nb::arg("node").none()));
    });
    g_analysers_made = true;
}

template <const char *Name>
nb::object analyser_class() {
    make_analyser_classes();
    return qn::bound_global(g_source_module, Name);
}

} // namespace

void bind_analysers(nb::module_ &m) {
    g_source_module = m;
    nb::object error = qn::make_exception(m, "SourceAnalysisError", PyExc_Exception,
                                          "An import cycle stopped the import collection of a module.");
    set_analyser_module(m, error);
    // The module's logger, unless its init made one already.
    if (!nb::hasattr(m, "logger"))
        if (PyModule_AddObjectRef(m.ptr(), "logger", nb::object(seams::create_logger(kModule)).ptr()) < 0)
            throw nb::python_error();

    nb::class_<Entered>(m, "_Entered", qn::gc_slots<Entered, &Entered::stack, &Entered::symbol>())
        .def("__enter__", [](Entered &e) { e.enter(); })
        .def("__exit__", [](Entered &e, nb::handle type, nb::handle, nb::handle) { return e.exit(type); },
             nb::arg("type").none(), nb::arg("value").none(), nb::arg("traceback").none());
}

void bind_lazy_analysers(nb::module_ &m) {
    qn::lazy_globals(m, {{kAnalyser, &analyser_class<kAnalyser>},
                         {kSymbolBuilder, &analyser_class<kSymbolBuilder>},
                         {kImportCollector, &analyser_class<kImportCollector>},
                         {kExportCollector, &analyser_class<kExportCollector>}});
}

} // namespace quillon::fast::code_model::source
