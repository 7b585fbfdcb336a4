// The module definition of _kiln_renderer: docstring, palette, constants, the Context class.
#include <pybind11/pybind11.h>

#include "module/bindings.h"

namespace py = pybind11;

PYBIND11_MODULE(_kiln_renderer, m, py::multiple_interpreters::not_supported()) {
    m.doc() = "Native renderer (Embree) for Lumaris-Kiln-Renderer.";
    kiln_module::bind_exports(m);
    kiln_module::bind_context(m);
}
