// quillon.tarvine.sanitizing: pseudonyms for the user's names and paths, and
// placeholders for the machine's folders, before anything leaves the process.
//
// C++ code reaches the shared instance through sanitizing::shared(), which
// honours a sanitizer object that tests put in its place.
#pragma once

#include <nanobind/nanobind.h>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>

namespace quillon::tarvine::sanitizing {

namespace nb = nanobind;

inline constexpr const char *kFailText = "<sanitize_fail>";

class Sanitizer {
public:
    Sanitizer() = default;

    // Each returns the result text, or "<sanitize_fail>" when the work failed
    // (outside the runtime's own test runs, where the failure propagates).
    nb::object name(nb::handle name);
    nb::object full_name(nb::handle full_name);
    nb::object path(nb::handle path);
    nb::object subject(nb::handle obj);
    nb::object action(nb::handle action);
    nb::object actions(nb::handle actions);
    nb::object text(nb::handle text);
    void reset() { PyDict_Clear(mapping.ptr()); }

    // name -> alias; a Python dict, shared with whoever reads `mapping`.
    nb::dict mapping;

private:
    // The work of `name`, without the guard.
    nb::object alias(nb::handle name);
    // True when a kept pattern of this sanitizer's class matches all of `name`.
    bool kept(nb::handle name, std::string_view text);
};

// While one lives on a thread, the texts sanitised through `TextBatch::text`
// (a flush's log records) are sanitised against one look-up of the working
// folder and of the shared sanitizer, and a text object met twice (both
// summaries of a change detection hold the same texts) is sanitised once. A
// failed look-up of the folder is not kept: every text of the batch asks
// again and fails on its own. An inner batch is a part of the outer one.
class TextBatch {
public:
    TextBatch();
    ~TextBatch();
    TextBatch(const TextBatch &) = delete;
    TextBatch &operator=(const TextBatch &) = delete;

    // sanitizer.text(value) of the shared sanitizer: within the thread's
    // batch when there is one, as text_of otherwise.
    static nb::object text(nb::handle value);

    // The working folder as a text, asked for at the first call of the batch.
    const std::string &working_folder();

private:
    nb::object sanitize(nb::handle value);

    TextBatch *outer;
    nb::object sanitizer;
    Sanitizer *typed = nullptr;
    std::string cwd;
    bool known = false;
    // text object -> its result; the pair keeps the text alive, so its
    // address names it for the whole batch.
    std::unordered_map<PyObject *, std::pair<nb::object, nb::object>> done;
};

// Runs `work` under the sanitizer's failure guard: an ordinary error is
// logged once as "Could not sanitize" and gives false (re-raised in the
// runtime's own test runs); interrupts pass.
template <typename F>
bool run_guarded(F &&work);

// The sanitizer as the module holds it now, or null when it is not ours.
Sanitizer *shared_typed(nb::handle current);

// sanitizer.<op>(value) of the shared sanitizer as it is now: the C++ road
// when it is ours, its method otherwise.
nb::object name_of(nb::handle value);
nb::object full_name_of(nb::handle value);
nb::object path_of(nb::handle value);
nb::object text_of(nb::handle value);
nb::object actions_of(nb::handle actions);

// The class attribute's list of the six patterns every name is tried
// against, compiled on the first call and the same list after it; the fast
// road recognises it (or the attribute not read yet) and matches in C++.
nb::object default_patterns();

namespace detail {
// The guard's decision on a failure of the work; true: swallowed (and
// reported), false: the caller throws it on.
bool swallow(nb::python_error &e);
} // namespace detail

template <typename F>
bool run_guarded(F &&work) {
    try {
        work();
        return true;
    } catch (nb::python_error &e) {
        if (!detail::swallow(e)) throw;
        return false;
    }
}

} // namespace quillon::tarvine::sanitizing
