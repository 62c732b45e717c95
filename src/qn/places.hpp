// Objects to their places in the order first met, for a walk over a graph
// of objects (open addressing: no allocation per entry).
#pragma once

#include <Python.h>

#include <cstddef>
#include <cstdint>
#include <vector>

namespace qn {

// Pointers to their places in one walk. The keys are borrowed: the walk's
// graph holds them.
class Places {
  public:
    explicit Places(size_t slots = 64) : slots_(slots) {}

    // The place of `key`; a new key takes the next place, and `fresh` says so.
    Py_ssize_t add(PyObject *key, bool &fresh) {
        if ((count_ + 1) * 2 > slots_.size()) grow();
        Slot &slot = probe(key);
        fresh = slot.key == nullptr;
        if (fresh) slot = {key, static_cast<Py_ssize_t>(count_++)};
        return slot.place;
    }
    // The place of `key`, or -1.
    Py_ssize_t find(PyObject *key) const {
        const Slot &slot = const_cast<Places *>(this)->probe(key);
        return slot.key ? slot.place : -1;
    }
    size_t size() const { return count_; }

  private:
    struct Slot {
        PyObject *key = nullptr; // borrowed
        Py_ssize_t place = 0;
    };
    Slot &probe(PyObject *key) {
        size_t mask = slots_.size() - 1;
        size_t i = ((reinterpret_cast<uintptr_t>(key) >> 4) * 0x9E3779B97F4A7C15ull >> 20) & mask;
        while (slots_[i].key && slots_[i].key != key) i = (i + 1) & mask;
        return slots_[i];
    }
    void grow() {
        std::vector<Slot> old(slots_.size() * 2);
        old.swap(slots_);
        for (const Slot &slot : old)
            if (slot.key) probe(slot.key) = slot;
    }
    std::vector<Slot> slots_;
    size_t count_ = 0;
};

} // namespace qn
