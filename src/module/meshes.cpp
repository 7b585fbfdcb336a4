#include "module/render_context.h"

namespace kiln_module {}  // namespace kiln_module
