// The body of Context.add_mesh: checks and copies one mesh into the frame's storage.
#pragma once

#include <pybind11/pybind11.h>

#include <cstdint>

#include "module/convert.h"
#include "module/render_context.h"

namespace kiln_module {

// After check_call: shape and index range checks, the copy into a new MeshStorage, then the
// scene. The storage joins the frame only when the mesh does.
void add_mesh(RenderContext& rc, const FloatArray& vertices, const FloatArray& normals,
              const FloatArray& uvs, const IndexArray& faces, const IndexArray& face_materials,
              const pybind11::list& materials, const FloatArray& matrix,
              const FloatArray& translation, int32_t mask);

}  // namespace kiln_module
