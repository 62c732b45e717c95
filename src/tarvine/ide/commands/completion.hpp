// quillon.tarvine.ide.commands.completion: completions for the IDE's console
// and editor, taken from the live program: a module's globals over the
// builtins, a running frame's locals over them, the attributes, indexes or
// keys of a parent expression evaluated there, importable modules and a
// module's names.
//
// Candidates are gathered as C++ values, de-duplicated by name (the first
// one stays), filtered and sorted; only the survivors become Suggestion
// records. Gathering runs the program's code (the parent expression,
// properties, __repr__, imports), so it runs on a thread of its own with
// tracing off, and the command answers with what was gathered when that
// takes longer than a bound. Evaluating text and importing modules the
// program has not loaded are for an authenticated plugin only.
#pragma once

#include "tarvine/ide/commands/command_bases.hpp"

#include <nanobind/nanobind.h>

#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace quillon::tarvine::ide::commands::completion {

namespace nb = nanobind;
namespace rec = qn::record;

// How long a completion may gather before it answers with what it has.
inline constexpr double kGatherSeconds = 2.0;
// Indexes offered for one list or tuple at most.
inline constexpr long kMaxIndexes = 10000;

struct CompletionKernel : CommandKernel {
    nb::object prompt = nb::str("");
    nb::object owner, mode, scope;                  // expression completions
    nb::object thread_id, prompt_line, frame_name;  // local completion
    nb::object from_module;                         // from-import completion
    QN_KERNEL_MEMBERS(CommandKernel, prompt, owner, mode, scope, thread_id, prompt_line, frame_name, from_module)
};
CompletionKernel &completion_kernel(nb::handle command);

// One offered name, before it becomes a Suggestion.
struct Candidate {
    nb::object name, py_type, type_text, tail_text;
    int visit(visitproc v, void *a) {
        for (nb::object *o : {&name, &py_type, &type_text, &tail_text})
            if (o->is_valid())
                if (int r = v(o->ptr(), a)) return r;
        return 0;
    }
};

// The reply: what perform() found stays C++ until Python asks for the
// Suggestion records; the wire form is built from it directly.
struct ReturnKernel : base::PayloadKernel {
    std::vector<Candidate> items;
    nb::object suggestions; // the list, once made or given
    QN_KERNEL_MEMBERS(base::PayloadKernel, items, suggestions)
};

// Candidates in the order first met, one per name. A gathering that runs
// past its bound stops adding (`closed`); what it had stays.
struct Gathered {
    std::vector<Candidate> items;
    nb::object seen = nb::steal(PySet_New(nullptr));
    bool closed = false;
    // Adds unless a candidate of that name is there; false once closed.
    bool add(nb::handle name, nb::handle py_type, nb::handle type_text, nb::handle tail_text);
    bool add(nb::handle name, nb::handle py_type, nb::handle tail_text = nb::none()) {
        return add(name, py_type, py_type, tail_text);
    }
};

// ---- value descriptions
// The attribute, or an invalid object when it cannot be read; the read is
// silent on this thread's stderr and warnings.
nb::object safe_getattr(nb::handle obj, nb::handle name);
nb::object safe_repr(nb::handle obj); // None on failure
nb::object display_type_name(nb::handle obj);
nb::object signature_text(nb::handle obj);
nb::object doc_summary(nb::handle obj);
nb::object doc_signature(nb::handle obj);
nb::object describe_value(nb::handle obj, nb::handle key = nb::handle());
// describe_value for one suggestion: a failure costs only its tail text.
nb::object guarded_description(nb::handle obj, nb::handle key = nb::handle());

// ---- the pipeline
bool is_hidden(nb::handle name, nb::handle prompt, bool show_dunder);
// Filtered and sorted: the reply's order.
std::vector<Candidate> filter_and_sort(const std::vector<Candidate> &items, nb::handle prompt);
nb::object make_suggestion(const Candidate &c);

// Gathering of each command kind into `out`.
void gather_expression(nb::handle self, Gathered &out);
void gather_import(nb::handle self, Gathered &out);
void gather_from_import(nb::handle self, Gathered &out);
void scope_suggestions(nb::handle scope, Gathered &out);
nb::object evaluate_parent(nb::handle self); // None when it cannot be evaluated

// Gathers (0: expression, 1: import, 2: from-import) on a thread of its
// own, for at most `seconds`; then the reply of the command.
std::vector<Candidate> gather_bounded(nb::handle self, long kind, double seconds);
nb::object perform(nb::handle self, long kind);

// The namespaces.
nb::object global_namespace(nb::handle self);
nb::object local_namespace(nb::handle self);
nb::object frame_namespace(nb::handle self);
nb::object find_local_frame(nb::handle self);
nb::object get_module(nb::handle self, nb::handle name);

// Whether the plugin presented its token: only then is text evaluated and
// an unloaded module imported.
bool trusted_peer(nb::handle self);

struct Classes {
    nb::object Suggestion, Return, NoValue, CompletionMode;
    nb::object method_wrapper; // type((1).__add__)
    nb::object slot_wrapper;   // type(object.__init__)
    // Descriptions of C functions and static types, whose names and
    // docstrings cannot change: object -> text, the object held.
    nb::object fixed_descriptions;
};
Classes &classes();
Classes &install_classes(nb::handle module);

} // namespace quillon::tarvine::ide::commands::completion
