// Every interpreter-version detail the runtime depends on lives under
// src/qn/compat/; this header brings in the common ones.
#pragma once

#include "qn/compat/dict_version.hpp"
#include "qn/compat/frame_access.hpp"
#include "qn/compat/instance_dict.hpp"
#include "qn/compat/type_version.hpp"
