// Entry of both extension modules (compiled once per deliverable, with
// QUILLON_DELIVERABLE_TARVINE or QUILLON_DELIVERABLE_FAST defined): builds the
// table of the deliverable's submodules from the module map and boots it.
#include "qn/module.hpp"

#if defined(QUILLON_DELIVERABLE_TARVINE)
// Becomes both the extension's module name and the suffix of its PyInit function, so it has to be
// a bare identifier.
#define QN_EXT tarvine
// The argument is variadic because a table row holds commas inside braces, which the preprocessor
// doesn't shield as it does those in parentheses.
#define QN_ONLY_tarvine(...) __VA_ARGS__
#define QN_ONLY_fast(...)
#elif defined(QUILLON_DELIVERABLE_FAST)
// Mirror image of the branch above: here the rows marked fast survive and those marked tarvine
// expand to nothing.
#define QN_EXT fast
#define QN_ONLY_tarvine(...)
#define QN_ONLY_fast(...) __VA_ARGS__
#else
#error "define the deliverable being built"
#endif

// Maps the kind column of modules.def to an enumerator by token pasting: ROOT gives QN_KIND_ROOT,
// hence qn::ModuleKind::Root. A new kind needs a line here.
#define QN_KIND_ROOT Root
#define QN_KIND_PACKAGE Package
#define QN_KIND_MODULE Module

// First reading of modules.def: declares the init function of each kept row, since the table below
// takes their addresses. With a body instead of the semicolon, the same QUILLON_MODULE_INIT
// defines one.
#define QUILLON_MODULE(deliverable, ident, name, source, kind) \
    QN_ONLY_##deliverable(QUILLON_MODULE_INIT(deliverable, ident);)
#include "modules.def"
#undef QUILLON_MODULE

namespace {

// Second reading: each kept row becomes an initialiser with its own trailing comma. A dropped row
// leaves no reference to its init function, so this binary needn't link it.
#define QUILLON_MODULE(deliverable, ident, name, source, kind) \
    QN_ONLY_##deliverable({name, source, qn::ModuleKind::QN_KIND_##kind, \
                           &QUILLON_INIT_NAME(deliverable, ident)},)
// Rows keep the order of modules.def, and the length is deduced from them.
const qn::SubmoduleDef kModules[] = {
#include "modules.def"
};
#undef QUILLON_MODULE

} // namespace

// NB_MODULE, except that an interrupt (or an exit) during the init reaches
// the importer as itself; nanobind's own turns it into an ImportError.
#define QN_NB_MODULE_IMPL(name)                                                                     \
    static int qn_exec_##name(PyObject *m) {                                                        \
        nanobind::detail::init(NB_DOMAIN_STR);                                                      \
        try {                                                                                       \
            nanobind::module_ module = nanobind::borrow<nanobind::module_>(m);                      \
            qn::boot_extension(module, kModules, sizeof(kModules) / sizeof(kModules[0]));           \
            return 0;                                                                               \
        } catch (nanobind::python_error &e) {                                                       \
            bool plain = e.matches(PyExc_Exception);                                                \
            e.restore();                                                                            \
            if (plain)                                                                              \
                nanobind::chain_error(PyExc_ImportError,                                            \
                                      "Encountered an error while initializing the extension.");    \
        } catch (const std::exception &e) {                                                         \
            PyErr_SetString(PyExc_ImportError, e.what());                                           \
        }                                                                                           \
        return -1;                                                                                  \
    }                                                                                               \
    static PyModuleDef_Slot qn_slots_##name[] = {{Py_mod_exec, (void *)qn_exec_##name}, {0, nullptr}}; \
    static struct PyModuleDef qn_module_##name = {                                                  \
        PyModuleDef_HEAD_INIT, #name, nullptr, 0, nullptr, qn_slots_##name, nullptr, nullptr, nullptr}; \
    extern "C" [[maybe_unused]] NB_EXPORT PyObject *PyInit_##name(void);                            \
    extern "C" PyObject *PyInit_##name(void) { return PyModuleDef_Init(&qn_module_##name); }
// The extra step lets QN_EXT expand first: # and ## take their operands unexpanded, so calling the
// IMPL macro directly would produce PyInit_QN_EXT.
#define QN_NB_MODULE(name) QN_NB_MODULE_IMPL(name)
// For fast this defines PyInit_fast, which only returns the module definition; the import system
// then creates the module and runs qn_exec_fast, where the table is booted.
QN_NB_MODULE(QN_EXT)
