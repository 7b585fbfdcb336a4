#include "shading/quantize.h"

namespace Corvid {}  // namespace Corvid
