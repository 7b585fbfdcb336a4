// Marshalling of a rendered Image into the Python result dictionary.
#pragma once

#include <pybind11/pybind11.h>

#include "core/records.h"

namespace kiln_module {

// Consumes image; call with the interpreter lock held.
pybind11::dict make_render_result(Corvid::Image&& image);

}  // namespace kiln_module
