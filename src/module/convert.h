// Converters from binding-layer values to core records, shared by the Context methods.
#pragma once

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include "core/records.h"

namespace kiln_module {

using FloatArray = pybind11::array_t<float, pybind11::array::c_style | pybind11::array::forcecast>;
using UIntArray =
    pybind11::array_t<uint32_t, pybind11::array::c_style | pybind11::array::forcecast>;

// A (3,) float array; else ValueError "vector must be a (3,) float array".
Corvid::Vector3 convert_vector3(const FloatArray& array);
// A (3, 3) float array; else ValueError "matrix must be a (3, 3) float array".
Corvid::Matrix3 convert_matrix3(const FloatArray& array);
// Any sequence of three reals, items read in the order 2, 1, 0.
Corvid::Vector3 convert_sequence3(const pybind11::handle& object);

}  // namespace kiln_module
