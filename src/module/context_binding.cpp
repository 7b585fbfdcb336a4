#include <pybind11/pybind11.h>

#include "module/bindings.h"
#include "module/render_context.h"

namespace py = pybind11;

namespace kiln_module {

void bind_context(py::module_& m) { py::class_<RenderContext>(m, "Context"); }

}  // namespace kiln_module
