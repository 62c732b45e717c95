#include "tarvine/words.hpp"

#include "qn/module.hpp"

QUILLON_MODULE_INIT(tarvine, words) {
    using namespace quillon::tarvine::words;
    namespace nb = nanobind;
    qn::mark_runtime(m);
    nb::list short_words, all;
    for (size_t i = 0; i < kShortCount; ++i) short_words.append(nb::str(kShortWords[i]));
    for (size_t i = 0; i < kCount; ++i) all.append(nb::str(word(i)));
    m.attr("SHORT_WORDS") = short_words;
    m.attr("words") = all;
}
