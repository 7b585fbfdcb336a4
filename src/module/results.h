// Marshalling of a rendered Image into the Python result dictionary.
#pragma once

#include <pybind11/pybind11.h>

#include "core/records.h"
#include "module/convert.h"
#include "module/render_context.h"

namespace kiln_module {

// Consumes image; call with the interpreter lock held.
pybind11::dict make_render_result(Corvid::Image&& image);

// The body of render_view (silhouette false) and render_silhouette (true), after the busy
// check: lifecycle check, view conversion, the core render without the interpreter lock.
pybind11::dict render_result(RenderContext& rc, const FloatArray& view, bool silhouette);

}  // namespace kiln_module
