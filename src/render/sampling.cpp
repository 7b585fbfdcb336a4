#include "render/sampling.h"

namespace Corvid {}  // namespace Corvid
