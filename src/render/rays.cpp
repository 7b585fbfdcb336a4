#include "render/rays.h"

namespace Corvid {}  // namespace Corvid
