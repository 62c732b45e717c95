// Python face of the pipeline's rewrite passes (module quillon.fast.code_model.source).
#include "fast/code_model/source_passes.hpp"

namespace quillon::fast::code_model::source {

void bind_source_passes(nb::module_ &) {}

} // namespace quillon::fast::code_model::source
