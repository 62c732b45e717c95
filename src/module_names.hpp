// The dotted name of every module in the map, as constants generated from
// src/modules.def: quillon::modules::<deliverable>_<ident>, e.g.
// quillon::modules::tarvine_utils_frame == "quillon.tarvine.utils.frame".
// A module that loses its row stops compiling where its name is used.
#pragma once

namespace quillon::modules {

#define QUILLON_MODULE(deliverable, ident, name, source, kind) inline constexpr char deliverable##_##ident[] = name;
#include "modules.def"
#undef QUILLON_MODULE

} // namespace quillon::modules
