#include "module/convert.h"

namespace kiln_module {}  // namespace kiln_module
