// The binding functions that module.cpp calls, one per binding file.
#pragma once

#include <pybind11/pybind11.h>

namespace kiln_module {

// palette_rgb, then the constants in their published order.
void bind_exports(pybind11::module_& m);
// The Context class and its methods.
void bind_context(pybind11::module_& m);

}  // namespace kiln_module
