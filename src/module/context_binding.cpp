// The Python class Context: each method checks the call, converts its arguments, calls the
// frame lifecycle, the mesh conversion or the core render, and marshals the result.
#include <pybind11/pybind11.h>

#include <cstdint>
#include <memory>
#include <stdexcept>

#include "core/context.h"
#include "module/bindings.h"
#include "module/convert.h"
#include "module/meshes.h"
#include "module/render_context.h"
#include "module/results.h"
#include "render/view.h"
#include "shading/palette.h"

namespace py = pybind11;

namespace kiln_module {

namespace {

Corvid::Light convert_light(const py::handle& light, size_t index) {
    Corvid::Light out;
    out.type = convert_uint16(light.attr("type"), {"lights", index, "type", true});
    out.shadow = convert_flag(light.attr("shadow"), {"lights", index, "shadow", true});
    out.intensity = static_cast<float>(
        convert_double(light.attr("intensity"), {"lights", index, "intensity", true}));
    // Any array-like; NumPy's own error if it cannot become float32.
    FloatArray direction(py::object(light.attr("direction")));
    out.direction = convert_vector3(direction);
    return out;
}

// A failure at any step drops the unique_ptr, whose teardown joins any started workers.
std::unique_ptr<RenderContext> make_render_context(const py::list& lights, Int32Arg dither_arg,
                                                   RealArg stability, RealArg upt) {
    const int32_t dither_mode = dither_arg.value;
    auto rc = std::make_unique<RenderContext>();
    size_t count = py::len(lights);
    rc->light_buffer.reserve(count);
    for (size_t i = 0; i < count; ++i) {
        py::object light = lights[i];
        rc->light_buffer.push_back(convert_light(light, i));
    }
    Corvid::Palette palette = Corvid::palette_make_default();
    // Checked after the lights, so a bad light is reported first, and before any device exists.
    if (dither_mode < 0 || dither_mode > 3) {
        throw std::invalid_argument("dither_mode out of range");
    }
    Corvid::context_init(rc->context, rc->light_buffer.data(), rc->light_buffer.size(),
                         static_cast<uint8_t>(dither_mode), stability.value, palette, upt.value);
    return rc;
}

// Called by the waiting render about every 50 ms: runs pending signal handlers, so that Ctrl-C
// (or any handler's exception) ends the render instead of waiting for its last row.
void check_signals() {
    py::gil_scoped_acquire locked;
    if (PyErr_CheckSignals() != 0) {
        throw py::error_already_set();
    }
}

// The body of render_view (silhouette false) and render_silhouette (true).
py::dict render(RenderContext& rc, const FloatArray& view, bool silhouette) {
    check_call(rc, ContextCall::render);
    Corvid::Matrix3 matrix = convert_matrix3(view);
    Corvid::Image image;
    {
        BusyGuard busy(rc.rendering);
        py::gil_scoped_release unlocked;
        image = silhouette ? Corvid::context_render_silhouette(rc.context, matrix, check_signals)
                           : Corvid::context_render_view(rc.context, matrix, check_signals);
    }
    return make_render_result(std::move(image));
}

}  // namespace

void bind_context(py::module_& m) {
    py::class_<RenderContext>(m, "Context")
        .def(py::init(&make_render_context), py::arg("lights"), py::arg("dither_mode"),
             py::arg("stability"), py::arg("upt"))
        .def("begin_render",
             [](RenderContext& rc) {
                 check_call(rc, ContextCall::begin_render);
                 begin_frame(rc);
             })
        .def(
            "add_mesh",
            [](RenderContext& rc, const FloatArray& vertices, const FloatArray& normals,
               const FloatArray& uvs, const IndexArray& faces, const IndexArray& face_materials,
               const py::list& materials, const FloatArray& matrix, const FloatArray& translation,
               Int32Arg mask) {
                check_call(rc, ContextCall::add_mesh);
                add_mesh(rc, vertices, normals, uvs, faces, face_materials, materials, matrix,
                         translation, mask.value);
            },
            py::arg("vertices"), py::arg("normals"), py::arg("uvs"), py::arg("faces"),
            py::arg("face_materials"), py::arg("materials"), py::arg("matrix"),
            py::arg("translation"), py::arg("mask") = 0)
        .def("finalize_render",
             [](RenderContext& rc) {
                 check_call(rc, ContextCall::finalize_render);
                 finalize_frame(rc);
             })
        .def(
            "render_view",
            [](RenderContext& rc, const FloatArray& view) { return render(rc, view, false); },
            py::arg("view"))
        .def(
            "render_silhouette",
            [](RenderContext& rc, const FloatArray& view) { return render(rc, view, true); },
            py::arg("view"))
        .def("end_render", [](RenderContext& rc) {
            check_call(rc, ContextCall::end_render);
            end_frame(rc);
        });
}

}  // namespace kiln_module
