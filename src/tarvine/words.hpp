// quillon.tarvine.words: the fixed word lists the sanitizer takes aliases from.
#pragma once

#include <cstddef>

namespace quillon::tarvine::words {

inline constexpr size_t kShortCount = 20;
inline constexpr size_t kCount = 2020;

extern const char *const kShortWords[kShortCount];
// Entry `index` (< kCount) of `words`: the short words, then the further ones.
const char *word(size_t index);

} // namespace quillon::tarvine::words
