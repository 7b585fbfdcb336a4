// Converters from NumPy arrays and Python sequences to the core's vector and matrix records.
#include "module/convert.h"

#include <stdexcept>
#include <string>

namespace py = pybind11;

namespace kiln_module {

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

Corvid::Vector3 convert_sequence3(const py::handle& object) {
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
    // Last item first, so that a bad item 2 is the one reported.
    for (Py_ssize_t i = 2; i >= 0; --i) {
        py::object item = py::reinterpret_steal<py::object>(PySequence_GetItem(ptr, i));
        if (!item) {
            throw py::error_already_set();
        }
        items[i] = py::cast<float>(item);
    }
    return {items[0], items[1], items[2]};
}

}  // namespace kiln_module
