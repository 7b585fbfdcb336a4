// Converters from binding-layer values to core records, shared by the Context methods.
#pragma once

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <cstddef>
#include <cstdint>
#include <string>

#include "core/records.h"

namespace kiln_module {

// Arrays the core reads in place: C order, the element type, and aligned to it, since a
// buffer from pickle or np.frombuffer can start at any byte and is then copied first.
inline constexpr int ARRAY_FLAGS = pybind11::array::c_style | pybind11::array::forcecast |
                                   pybind11::detail::npy_api::NPY_ARRAY_ALIGNED_;
using FloatArray = pybind11::array_t<float, ARRAY_FLAGS>;
using UIntArray = pybind11::array_t<uint32_t, ARRAY_FLAGS>;

// Where a converted value came from, for messages: materials[2]["region"], lights[0].type,
// materials[0]["color"][2].
struct ValueSource {
    const char* list = "";  // "materials" or "lights"
    size_t index = 0;
    const char* key = "";
    bool attribute = false;  // lights are read by attribute, materials by key
    int item = -1;           // the component of a colour, or -1

    std::string describe() const;
    ValueSource with_item(int i) const {
        ValueSource s = *this;
        s.item = i;
        return s;
    }
};

// A (3,) float array; else ValueError "vector must be a (3,) float array".
Corvid::Vector3 convert_vector3(const FloatArray& array);
// A (3, 3) float array; else ValueError "matrix must be a (3, 3) float array".
Corvid::Matrix3 convert_matrix3(const FloatArray& array);
// Any sequence of three reals, items read in the order 2, 1, 0 (see convert.cpp).
Corvid::Vector3 convert_sequence3(const pybind11::object& object, const ValueSource& source);

// Scalar conversions as pybind11's casters make them, except that an exception that is not an
// Exception (SystemExit, KeyboardInterrupt) raised by the value's __index__, __int__,
// __float__ or __bool__ propagates as it is. They return false when the value does not convert.
bool load_number(pybind11::handle src, bool convert, uint8_t& out);
bool load_number(pybind11::handle src, bool convert, uint16_t& out);
bool load_number(pybind11::handle src, bool convert, int32_t& out);
bool load_number(pybind11::handle src, bool convert, float& out);
bool load_number(pybind11::handle src, bool convert, double& out);
bool load_flag(pybind11::handle src, bool convert, bool& out);

// The same, for a value read from a material or light. A value that does not convert raises
// the binding layer's cast error (RuntimeError) "Unable to cast Python instance of type " +
// its type + " to " + what it must be + " for " + source.describe().
uint8_t convert_uint8(const pybind11::object& value, const ValueSource& source);
uint16_t convert_uint16(const pybind11::object& value, const ValueSource& source);
float convert_float(const pybind11::object& value, const ValueSource& source);
double convert_double(const pybind11::object& value, const ValueSource& source);
bool convert_flag(const pybind11::object& value, const ValueSource& source);

// The integer and real parameters (dither_mode, mask, stability, upt), converted by
// load_number under the signatures pybind11 gives int32_t and float.
struct Int32Arg {
    int32_t value = 0;
};
struct RealArg {
    float value = 0.0f;
};

// A uint32 array parameter (faces, face_materials). NumPy's cast to uint32 wraps values that do
// not fit (2**32 becomes 0, -1 becomes 4294967295), so the caller's values are looked at in
// their own dtype first, and the first that does not fit is kept for check_index_range.
struct IndexArray {
    UIntArray array;  // the cast values; when a value does not fit, only the shape is right
    pybind11::ssize_t outside_at = -1;  // C-order position of the first value outside uint32
    std::string outside_value;          // that value, as the caller gave it
};
// The caster's conversion: uint32 C-order arrays pass as they are; anything else goes
// through NumPy in its own dtype, then is cast.
bool load_index_array(pybind11::handle src, bool convert, IndexArray& out);

// Throws std::invalid_argument "<name>[j, c] = v is outside the uint32 range 0..4294967295"
// (or "<name>[j] = ..." for a 1-D array) when a value of indices does not fit: negative, NaN
// or 2**32 and above. Fractional values within the range are truncated as NumPy casts them.
void check_index_range(const IndexArray& indices, const char* name);

}  // namespace kiln_module

namespace pybind11::detail {

template <>
struct type_caster<kiln_module::Int32Arg> {
    PYBIND11_TYPE_CASTER(kiln_module::Int32Arg,
                         io_name("typing.SupportsInt | typing.SupportsIndex", "int"));
    bool load(handle src, bool convert) {
        return kiln_module::load_number(src, convert, value.value);
    }
};

template <>
struct type_caster<kiln_module::RealArg> {
    PYBIND11_TYPE_CASTER(kiln_module::RealArg,
                         io_name("typing.SupportsFloat | typing.SupportsIndex", "float"));
    bool load(handle src, bool convert) {
        return kiln_module::load_number(src, convert, value.value);
    }
};

template <>
struct type_caster<kiln_module::IndexArray> {
    PYBIND11_TYPE_CASTER(kiln_module::IndexArray, make_caster<kiln_module::UIntArray>::name);
    bool load(handle src, bool convert) {
        return kiln_module::load_index_array(src, convert, value);
    }
};

}  // namespace pybind11::detail
