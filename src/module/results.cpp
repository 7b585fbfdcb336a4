// The render calls and the turning of a rendered Image into the Python result dictionary.
#include "module/results.h"

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <cstring>
#include <stdexcept>

#include "render/view.h"

namespace py = pybind11;

namespace kiln_module {

namespace {

// Called by the waiting render about every 50 ms: runs pending signal handlers, so that Ctrl-C
// (or any handler's exception) ends the render instead of waiting for its last row.
void check_signals() {
    py::gil_scoped_acquire locked;
    if (PyErr_CheckSignals() != 0) {
        throw py::error_already_set();
    }
}

}  // namespace

py::dict make_render_result(Corvid::Image&& image) {
    Corvid::Image owned = std::move(image);
    py::array_t<uint8_t> pixels(
        {static_cast<py::ssize_t>(owned.height), static_cast<py::ssize_t>(owned.width)});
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

py::dict render_result(RenderContext& rc, const FloatArray& view, bool silhouette) {
    if (!rc.scene_finalized) {
        throw std::runtime_error("render_view/render_silhouette before finalize_render");
    }
    Corvid::Matrix3 matrix = convert_matrix3(view);
    Corvid::Image image;
    {
        // Cleared on every way out, so a failed render leaves the context usable.
        struct Busy {
            bool& flag;
            explicit Busy(bool& f) : flag(f) { flag = true; }
            ~Busy() { flag = false; }
        } busy(rc.rendering);
        py::gil_scoped_release unlocked;
        image = silhouette ? Corvid::context_render_silhouette(rc.context, matrix, check_signals)
                           : Corvid::context_render_view(rc.context, matrix, check_signals);
    }
    return make_render_result(std::move(image));
}

}  // namespace kiln_module
