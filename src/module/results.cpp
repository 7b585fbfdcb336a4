// The turning of a rendered Image into the Python result dictionary.
#include "module/results.h"

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <cstring>

namespace py = pybind11;

namespace kiln_module {

// The pixels are copied into memory that the NumPy array owns, so the dictionary stays valid after
// owned is destroyed on return.
py::dict make_render_result(Corvid::Image&& image) {
    Corvid::Image owned = std::move(image);
    // Height comes first: an image 3 wide and 2 high gives shape (2, 3).
    py::array_t<uint8_t> pixels(
        {static_cast<py::ssize_t>(owned.height), static_cast<py::ssize_t>(owned.width)});
    // An empty vector's data() may be null, which memcpy does not allow even for zero bytes.
    if (!owned.pixels.empty() && owned.width != 0 && owned.height != 0) {
        std::memcpy(pixels.mutable_data(), owned.pixels.data(), owned.pixels.size());
    }
    py::dict result;
    result["width"] = py::int_(owned.width);
    result["height"] = py::int_(owned.height);
    result["x_offset"] = py::int_(owned.x_offset);
    result["y_offset"] = py::int_(owned.y_offset);
    result["pixels"] = std::move(pixels);
    return result;
}

}  // namespace kiln_module
