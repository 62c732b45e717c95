// quillon.tarvine.utils.dataclass_support: the Python face of the frozen-class patch.
#include "tarvine/utils/dataclass_support.hpp"

#include "qn/module.hpp"

QUILLON_MODULE_INIT(tarvine, utils_dataclass_support) {
    using namespace quillon::tarvine::utils::dataclass_support;
    m.def("patch_frozen_setattr", &patch_frozen_setattr);
    qn::set_all(m, {"patch_frozen_setattr"});
}
