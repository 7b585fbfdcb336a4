#include "shading/shade.h"

namespace Corvid {}  // namespace Corvid
