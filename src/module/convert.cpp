// Converters from NumPy arrays and Python values to the core's vector and matrix records.
#include "module/convert.h"

#include <limits>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <vector>

namespace py = pybind11;

namespace kiln_module {

namespace {

constexpr double UINT32_END = 4294967296.0;

// Clears the pending Python error, as pybind11's casters do, unless it is not an Exception:
// SystemExit and KeyboardInterrupt must reach the caller, not turn into a cast failure.
void clear_error() {
    if (PyErr_Occurred() != nullptr && PyErr_ExceptionMatches(PyExc_Exception) == 0) {
        throw py::error_already_set();
    }
    PyErr_Clear();
}

// pybind11's integer caster: floats are refused, __index__ (or __int__ through the number
// protocol) is used, and the value must fit T exactly.
template <class T>
bool load_integer(py::handle src, bool convert, T& out) {
    using Wide = std::conditional_t<std::is_signed_v<T>, long, unsigned long>;
    if (!src) {
        return false;
    }
    PyObject* o = src.ptr();
    if (PyFloat_Check(o) || !(convert || PyLong_Check(o) || PyIndex_Check(o))) {
        return false;
    }
    Wide value = 0;
    if constexpr (std::is_signed_v<T>) {
        value = PyLong_AsLong(o);
    } else {
        value = PyLong_AsUnsignedLong(o);
    }
    const bool failed = PyErr_Occurred() != nullptr;
    if (failed || value != static_cast<Wide>(static_cast<T>(value))) {
        if (!failed) {
            return false;
        }
        clear_error();
        if (convert && PyNumber_Check(o) != 0) {
            py::object number = py::reinterpret_steal<py::object>(PyNumber_Long(o));
            if (!number) {
                clear_error();
                return false;
            }
            return load_integer(number, false, out);
        }
        return false;
    }
    out = static_cast<T>(value);
    return true;
}

// pybind11's floating-point caster: __float__, then __index__, then the number protocol.
template <class T>
bool load_real(py::handle src, bool convert, T& out) {
    if (!src) {
        return false;
    }
    PyObject* o = src.ptr();
    if (!(convert || PyFloat_Check(o) || PyLong_Check(o))) {
        return false;
    }
    double value = PyFloat_AsDouble(o);
    if (PyErr_Occurred() != nullptr) {
        clear_error();
        if (convert && PyNumber_Check(o) != 0) {
            py::object number = py::reinterpret_steal<py::object>(PyNumber_Float(o));
            if (!number) {
                clear_error();
                return false;
            }
            return load_real(number, false, out);
        }
        return false;
    }
    out = static_cast<T>(value);
    return true;
}

[[noreturn]] void throw_cast_error(const py::handle& value, const char* expected,
                                   const ValueSource& source) {
    throw py::cast_error("Unable to cast Python instance of type " +
                         py::str(py::type::handle_of(value)).cast<std::string>() + " to " +
                         expected + " for " + source.describe());
}

template <class T>
T convert_checked(const py::object& value, const char* expected, const ValueSource& source) {
    T out{};
    if (!load_number(value, true, out)) {
        throw_cast_error(value, expected, source);
    }
    return out;
}

// Finds the first value of source (C order) that is negative, NaN or not below 2**32, read as
// values of type T; records it in out and returns true. Fractions are truncated by the cast.
template <class T>
bool find_outside_uint32(const py::array& source, IndexArray& out) {
    py::array_t<T, py::array::c_style | py::array::forcecast> values(source);
    const T* data = values.data();
    for (py::ssize_t k = 0; k < values.size(); ++k) {
        const T v = data[k];
        bool fits;
        if constexpr (std::is_floating_point_v<T>) {
            fits = v >= 0.0 && v < UINT32_END;  // false for NaN
        } else if constexpr (std::is_signed_v<T>) {
            fits = v >= 0 && v <= static_cast<T>(std::numeric_limits<uint32_t>::max());
        } else {
            fits = v <= std::numeric_limits<uint32_t>::max();
        }
        if (!fits) {
            out.outside_at = k;
            if constexpr (std::is_floating_point_v<T>) {
                out.outside_value = py::repr(py::float_(v)).cast<std::string>();
            } else {
                out.outside_value = std::to_string(v);
            }
            return true;
        }
    }
    return false;
}

bool find_outside_uint32(const py::array& source, IndexArray& out) {
    const py::dtype type = source.dtype();
    switch (type.kind()) {
        case 'i':
            return find_outside_uint32<int64_t>(source, out);
        case 'u':
            return type.itemsize() > 4 && find_outside_uint32<uint64_t>(source, out);
        case 'f':
            return find_outside_uint32<double>(source, out);
        default:
            // Booleans always fit; other kinds are left to NumPy's cast.
            return false;
    }
}

}  // namespace

std::string ValueSource::describe() const {
    std::string text = std::string(list) + "[" + std::to_string(index) + "]";
    text += attribute ? "." + std::string(key) : "[\"" + std::string(key) + "\"]";
    if (item >= 0) {
        text += "[" + std::to_string(item) + "]";
    }
    return text;
}

bool load_number(py::handle src, bool convert, uint8_t& out) {
    return load_integer(src, convert, out);
}
bool load_number(py::handle src, bool convert, uint16_t& out) {
    return load_integer(src, convert, out);
}
bool load_number(py::handle src, bool convert, int32_t& out) {
    return load_integer(src, convert, out);
}
bool load_number(py::handle src, bool convert, float& out) { return load_real(src, convert, out); }
bool load_number(py::handle src, bool convert, double& out) { return load_real(src, convert, out); }

// pybind11's bool caster: True, False, None, and with conversions anything whose type has a
// truth value in the number protocol.
bool load_flag(py::handle src, bool convert, bool& out) {
    if (!src) {
        return false;
    }
    if (src.ptr() == Py_True || src.ptr() == Py_False) {
        out = src.ptr() == Py_True;
        return true;
    }
    if (!convert) {
        return false;
    }
    int truth = -1;
    if (src.is_none()) {
        truth = 0;
    } else if (PyNumberMethods* number = Py_TYPE(src.ptr())->tp_as_number;
               number != nullptr && number->nb_bool != nullptr) {
        truth = number->nb_bool(src.ptr());
    }
    if (truth == 0 || truth == 1) {
        out = truth == 1;
        return true;
    }
    clear_error();
    return false;
}

uint8_t convert_uint8(const py::object& value, const ValueSource& source) {
    return convert_checked<uint8_t>(value, "an integer in 0..255", source);
}
uint16_t convert_uint16(const py::object& value, const ValueSource& source) {
    return convert_checked<uint16_t>(value, "an integer in 0..65535", source);
}
float convert_float(const py::object& value, const ValueSource& source) {
    return convert_checked<float>(value, "a real number", source);
}
double convert_double(const py::object& value, const ValueSource& source) {
    return convert_checked<double>(value, "a real number", source);
}
bool convert_flag(const py::object& value, const ValueSource& source) {
    bool out = false;
    if (!load_flag(value, true, out)) {
        throw_cast_error(value, "a truth value", source);
    }
    return out;
}

Corvid::Vector3 convert_vector3(const FloatArray& array) {
    if (array.ndim() != 1 || array.shape(0) != 3) {
        throw std::invalid_argument("vector must be a (3,) float array");
    }
    auto a = array.unchecked<1>();
    return {a(0), a(1), a(2)};
}

Corvid::Matrix3 convert_matrix3(const FloatArray& array) {
    if (array.ndim() != 2 || array.shape(0) != 3 || array.shape(1) != 3) {
        throw std::invalid_argument("matrix must be a (3, 3) float array");
    }
    auto a = array.unchecked<2>();
    Corvid::Matrix3 m;
    for (py::ssize_t r = 0; r < 3; ++r) {
        for (py::ssize_t c = 0; c < 3; ++c) {
            m.m[3 * r + c] = a(r, c);
        }
    }
    return m;
}

Corvid::Vector3 convert_sequence3(const py::object& object, const ValueSource& source) {
    PyObject* ptr = object.ptr();
    if (PySequence_Check(ptr) == 0) {
        // The same text pybind11 gives when an object is not a sequence.
        throw py::type_error("Object of type '" +
                             py::detail::get_fully_qualified_tp_name(Py_TYPE(ptr)) +
                             "' is not an instance of 'sequence'");
    }
    Py_ssize_t length = PySequence_Size(ptr);
    if (length < 0) {
        throw py::error_already_set();
    }
    if (length != 3) {
        throw std::invalid_argument("vector must have 3 components");
    }
    float items[3];
    // Items 2, 1, 0 in that order: callers see which item a message names when several are
    // bad (item 2) and in which order the sequence's __getitem__ and the items' __float__ run,
    // so the order is part of the module's behaviour.
    for (int i = 2; i >= 0; --i) {
        py::object item = py::reinterpret_steal<py::object>(PySequence_GetItem(ptr, i));
        if (!item) {
            throw py::error_already_set();
        }
        items[i] = convert_float(item, source.with_item(i));
    }
    return {items[0], items[1], items[2]};
}

void check_index_range(const IndexArray& indices, const char* name) {
    if (indices.outside_at < 0) {
        return;
    }
    std::string position = std::to_string(indices.outside_at);
    if (indices.array.ndim() == 2 && indices.array.shape(1) > 0) {
        py::ssize_t columns = indices.array.shape(1);
        position = std::to_string(indices.outside_at / columns) + ", " +
                   std::to_string(indices.outside_at % columns);
    }
    throw std::invalid_argument(std::string(name) + "[" + position +
                                "] = " + indices.outside_value +
                                " is outside the uint32 range 0..4294967295");
}

bool load_index_array(py::handle src, bool convert, IndexArray& out) {
    out.outside_at = -1;
    // check_ looks at dtype and order only; an unaligned buffer is copied like any other.
    if (UIntArray::check_(src) &&
        (py::detail::array_proxy(src.ptr())->flags & py::detail::npy_api::NPY_ARRAY_ALIGNED_)) {
        out.array = py::reinterpret_borrow<UIntArray>(src);
        return true;
    }
    if (!convert) {
        return false;
    }
    const auto& api = py::detail::npy_api::get();
    // The caller's values in their own dtype first, so that a cast that wraps can be told.
    auto source = py::reinterpret_steal<py::array>(api.PyArray_FromAny_(
        src.ptr(), nullptr, 0, 0, py::detail::npy_api::NPY_ARRAY_ENSUREARRAY_, nullptr));
    if (!source) {
        clear_error();
        return false;
    }
    if (find_outside_uint32(source, out)) {
        // Not cast: the call fails on this value once the shapes are checked, and a float
        // cast would warn about it first.
        out.array =
            UIntArray(std::vector<py::ssize_t>(source.shape(), source.shape() + source.ndim()));
        return true;
    }
    auto cast = py::reinterpret_steal<UIntArray>(api.PyArray_FromAny_(
        source.ptr(), py::dtype::of<uint32_t>().release().ptr(), 0, 0,
        static_cast<int>(py::detail::npy_api::NPY_ARRAY_ENSUREARRAY_) | ARRAY_FLAGS, nullptr));
    if (!cast) {
        clear_error();
        return false;
    }
    out.array = std::move(cast);
    return true;
}

}  // namespace kiln_module
