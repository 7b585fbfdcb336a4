// The module-level names: the palette function and the integer constants.
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include "core/records.h"
#include "module/bindings.h"
#include "shading/palette.h"

namespace py = pybind11;

namespace kiln_module {

void bind_exports(py::module_& m) {
    m.def(
        "palette_rgb",
        [] {
            // Built afresh on each call by the same function make_render_context uses, so these
            // are the colours a Context is given, and a caller may edit the returned array without
            // affecting one.
            Corvid::Palette palette = Corvid::palette_make_default();
            py::array_t<uint8_t> colors({256, 3});
            // The array is C-ordered and contiguous, so entry i fills bytes 3 * i to 3 * i + 2;
            // entry 2 has its green at byte 7.
            uint8_t* out = colors.mutable_data();
            for (int i = 0; i < 256; ++i) {
                out[3 * i + 0] = palette.colors[i].r;
                out[3 * i + 1] = palette.colors[i].g;
                out[3 * i + 2] = palette.colors[i].b;
            }
            return colors;
        },
        "Return the native Veldt palette as a (256, 3) uint8 array.");

    using namespace Corvid;
    // Bits for a material's "flags", which must fit 16 bits; this one makes convert_material read
    // "texture" instead of "color".
    m.attr("MATERIAL_HAS_TEXTURE") = MATERIAL_HAS_TEXTURE;
    m.attr("MATERIAL_IS_REMAPPABLE") = MATERIAL_IS_REMAPPABLE;
    m.attr("MATERIAL_IS_MASK") = MATERIAL_IS_MASK;
    m.attr("MATERIAL_NO_AO") = MATERIAL_NO_AO;
    m.attr("MATERIAL_BACKGROUND_AA") = MATERIAL_BACKGROUND_AA;
    m.attr("MATERIAL_BACKGROUND_AA_DARK") = MATERIAL_BACKGROUND_AA_DARK;
    m.attr("MATERIAL_IS_VISIBLE_MASK") = MATERIAL_IS_VISIBLE_MASK;
    m.attr("MATERIAL_NO_BLEED") = MATERIAL_NO_BLEED;
    m.attr("MATERIAL_IS_FLAT_SHADED") = MATERIAL_IS_FLAT_SHADED;
    m.attr("MESH_MASK") = static_cast<uint32_t>(MESH_MASK);
    m.attr("MESH_GHOST") = static_cast<uint32_t>(MESH_GHOST);
    m.attr("LIGHT_HEMI") = LIGHT_HEMI;
    m.attr("LIGHT_DIFFUSE") = LIGHT_DIFFUSE;
    m.attr("LIGHT_SPECULAR") = LIGHT_SPECULAR;
    // make_render_context refuses a dither_mode outside 0..3, so a mode numbered higher needs that
    // check widened too.
    m.attr("DITHER_NONE") = DITHER_NONE;
    m.attr("DITHER_FLOYD_STEINBERG") = DITHER_FLOYD_STEINBERG;
    m.attr("DITHER_BAYER") = DITHER_BAYER;
    m.attr("DITHER_BLUE_NOISE") = DITHER_BLUE_NOISE;
}

}  // namespace kiln_module
