// What the Core's services need of each other, as small C++ interfaces: the
// file events the watcher hands the Core, quillon.fast's source modules, and
// the outside package's extension object. A service holds a typed peer of
// one (set when the Core wires it) instead of reaching the Core or another
// service by attribute name. The sanitizer's interface is its own class,
// sanitizing::Sanitizer, reached through sanitizing::shared().
#pragma once

#include <nanobind/nanobind.h>

#include "source_modules_api.hpp"

namespace quillon::tarvine::peers {

namespace nb = nanobind;

// The Core's four file hooks, called once the watcher has classified an event.
struct FileEvents {
    virtual void on_python_modified(nb::handle path) = 0;
    virtual void on_other_modified(nb::handle path) = 0;
    virtual void on_not_loaded_modified(nb::handle path) = 0;
    virtual void on_deleted(nb::handle path) = 0;

protected:
    ~FileEvents() = default;
};

// What the Core and its services ask of quillon.fast's source-module registry.
struct SourceModules {
    virtual nb::object source_module(nb::handle path) const = 0;   // get_source_module
    virtual nb::object module_symbol(nb::handle path) const = 0;   // get_module_symbol
    virtual nb::object main_module() const = 0;                    // get_main_module
    virtual nb::object published_symbol(nb::handle path) const = 0; // module_objects.get, None when absent
    virtual bool loaded(nb::handle source) const = 0;              // source.loaded
    virtual void process(nb::handle source) const = 0;             // source.process()

protected:
    ~SourceModules() = default;
};

// What the Core and the patcher tell the extension object.
struct Extensions {
    virtual nb::object update_context() const = 0;
    virtual void on_before_reload(nb::handle path) const = 0;
    virtual void on_after_reload(nb::handle path, nb::handle actions) const = 0;
    virtual void on_error(nb::handle error) const = 0;
    virtual void other_file_modified(nb::handle path) const = 0;

protected:
    ~Extensions() = default;
};

// quillon.fast's table, read and checked once (raises ImportError when the
// installed quillon.fast publishes none, or one of another version).
const seams::SourceApi &source_api();

// The registry the Core holds: quillon.fast's own through its table, a
// stand-in (a test's) through its attributes. Python reads and swaps it as
// `core.source_modules`.
class SourceModulesPeer final : public SourceModules {
public:
    SourceModulesPeer() = default;
    explicit SourceModulesPeer(nb::object registry) { set(std::move(registry)); }
    void set(nb::object registry);
    void reset() {
        api_ = nullptr;
        nb::object gone = std::move(obj);
    }
    bool is_set() const { return obj.is_valid(); }
    // The Python object, where C++ still hands it on.
    operator const nb::object &() const { return obj; }

    nb::object source_module(nb::handle path) const override;
    nb::object module_symbol(nb::handle path) const override;
    nb::object main_module() const override;
    nb::object published_symbol(nb::handle path) const override;
    bool loaded(nb::handle source) const override;
    void process(nb::handle source) const override;

    nb::object obj;

private:
    const seams::SourceApi *api_ = nullptr; // set when obj is exactly quillon.fast's registry
};

// The outside package's extension object: Python, whose methods are read at
// each call (extensions and tests replace them).
class ExtensionsPeer final : public Extensions {
public:
    ExtensionsPeer() = default;
    explicit ExtensionsPeer(nb::object extensions) : obj(std::move(extensions)) {}
    void set(nb::object extensions) { obj = std::move(extensions); }
    bool is_set() const { return obj.is_valid(); }
    operator const nb::object &() const { return obj; }

    nb::object update_context() const override;
    void on_before_reload(nb::handle path) const override;
    void on_after_reload(nb::handle path, nb::handle actions) const override;
    void on_error(nb::handle error) const override;
    void other_file_modified(nb::handle path) const override;

    nb::object obj;
};

} // namespace quillon::tarvine::peers
