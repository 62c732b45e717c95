#include "fast/code_model/source_passes.hpp"

namespace quillon::fast::code_model::source {

void apply_super_fixer(nb::handle) {}
void apply_object_tracker(nb::handle) {}
void apply_handled_exceptions(nb::handle) {}

} // namespace quillon::fast::code_model::source
