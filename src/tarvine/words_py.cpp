#include "tarvine/words.hpp"

#include "qn/module.hpp"

namespace {

namespace nb = nanobind;

nb::object word_list(size_t count) {
    nb::list out;
    for (size_t i = 0; i < count; ++i) out.append(nb::str(quillon::tarvine::words::word(i)));
    return out;
}

nb::object short_words() { return word_list(quillon::tarvine::words::kShortCount); }
nb::object all_words() { return word_list(quillon::tarvine::words::kCount); }

} // namespace

QUILLON_MODULE_INIT(tarvine, words) {
    qn::mark_runtime(m);
    // The lists are made on first read: the runtime's own aliases come from
    // the C++ tables, so a run that only starts needs neither.
    qn::lazy_globals(m, {{"SHORT_WORDS", &short_words}, {"words", &all_words}});
}
