// Objects the cyclic collector need not walk. A finished syntax tree (its
// nodes, their attribute dicts, the lists and tuples between them) and the
// values made only of such objects hold no reference cycle: reference
// counting alone frees them. Left tracked they are walked by every later
// collection (the young ones while a program goes on importing, the three
// full ones as the interpreter ends) for nothing.
//
// Untracking is sound while no cycle runs through the object: a dict
// re-tracks itself when it is given such a value, a node, list or tuple does
// not. So only finished objects that nothing changes later are untracked,
// and empty lists and sets, the ones that get filled, only inside a node or
// a value of a walked type.
// What a cycle through an untracked object would cost is memory, never a
// freed object still in use: the collector counts an untracked referrer as a
// reference from outside.
#pragma once

#include <Python.h>

namespace qn::untracked {

// Untracks `obj` and what it holds when none of it can be part of a cycle:
// values the collector does not track, syntax nodes, exact tuples, dicts and
// non-empty lists and sets of those, and instances of the types given to
// `walk_type` whose every referent is such. Whether `obj` is untracked now.
bool untrack_acyclic(PyObject *obj);

// untrack_acyclic of an instance whose attribute dict is read later (which
// makes the dict, tracked, from values kept inline): when the walk untracks
// `obj`, its dict is made now and left untracked with it, as it holds just
// the values the walk found acyclic.
bool untrack_acyclic_with_dict(PyObject *obj);

// Lets `untrack_acyclic` look inside instances of `type` and its subclasses,
// through the type's tp_traverse (the reference to the class itself is not
// counted). For types whose instances are values nothing changes later, or
// that call `retrack` when they are changed. The type must outlive the
// process's use of this (a class kept by its module).
void walk_type(PyObject *type);

// Tracks `obj` again if it was untracked: for a changed value of a walked type.
void retrack(PyObject *obj);

} // namespace qn::untracked
