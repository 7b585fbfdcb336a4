// The Python class Context: construction from lights and settings, the frame lifecycle, and
// the teardown order of the binding object.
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
#include "shading/palette.h"

namespace py = pybind11;

namespace kiln_module {

RenderContext::~RenderContext() {
    // The scene points into mesh_storages, so it goes first; the Context's own destructor then
    // stops the pool and frees what is left. In a forked child the scene and the device are
    // left alone: the Context's destructor leaks them with the pool.
    try {
        if (render_begun && !Corvid::context_forked(context)) {
            Corvid::context_end_scene(context);
            render_begun = false;
        }
        if (!Corvid::context_forked(context)) {
            Corvid::context_release_device(context);
        }
    } catch (...) {
        // Teardown runs from Python's deallocation, where nothing can be reported.
    }
    mesh_storages.clear();
    light_buffer.clear();
}

namespace {

Corvid::Light convert_light(const py::handle& light, size_t index) {
    Corvid::Light out;
    out.type = convert_uint16(light.attr("type"), {"lights", index, "type", true});
    out.shadow = convert_flag(light.attr("shadow"), {"lights", index, "shadow", true}) ? 1 : 0;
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

void begin_render(RenderContext& rc) {
    check_usable(rc);
    if (rc.render_begun) {
        throw std::runtime_error("begin_render called twice without end_render");
    }
    // Scene first: if Embree refuses it, the flags and the previous storages stay as they were.
    Corvid::context_begin_scene(rc.context);
    rc.mesh_storages.clear();
    rc.render_begun = true;
    rc.scene_finalized = false;
}

void finalize_render(RenderContext& rc) {
    check_usable(rc);
    if (!rc.render_begun) {
        throw std::runtime_error("finalize_render before begin_render");
    }
    Corvid::context_commit_scene(rc.context);
    rc.scene_finalized = true;
}

void end_render(RenderContext& rc) {
    check_usable(rc);
    if (!rc.render_begun) {
        return;
    }
    // The scene refers to the storages, so it is destroyed before them.
    Corvid::context_end_scene(rc.context);
    rc.mesh_storages.clear();
    rc.render_begun = false;
    rc.scene_finalized = false;
}

}  // namespace

void bind_context(py::module_& m) {
    py::class_<RenderContext>(m, "Context")
        .def(py::init(&make_render_context), py::arg("lights"), py::arg("dither_mode"),
             py::arg("stability"), py::arg("upt"))
        .def("begin_render", &begin_render)
        .def(
            "add_mesh",
            [](RenderContext& rc, const FloatArray& vertices, const FloatArray& normals,
               const FloatArray& uvs, const IndexArray& faces, const IndexArray& face_materials,
               const py::list& materials, const FloatArray& matrix,
               const FloatArray& translation, Int32Arg mask) {
                check_usable(rc);
                add_mesh(rc, vertices, normals, uvs, faces, face_materials, materials, matrix,
                         translation, mask.value);
            },
            py::arg("vertices"), py::arg("normals"), py::arg("uvs"), py::arg("faces"),
            py::arg("face_materials"), py::arg("materials"), py::arg("matrix"),
            py::arg("translation"), py::arg("mask") = 0)
        .def("finalize_render", &finalize_render)
        .def(
            "render_view",
            [](RenderContext& rc, const FloatArray& view) {
                check_usable(rc);
                return render_result(rc, view, false);
            },
            py::arg("view"))
        .def(
            "render_silhouette",
            [](RenderContext& rc, const FloatArray& view) {
                check_usable(rc);
                return render_result(rc, view, true);
            },
            py::arg("view"))
        .def("end_render", &end_render);
}

}  // namespace kiln_module
