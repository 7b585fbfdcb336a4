#include "core/scene.h"

namespace Corvid {}  // namespace Corvid
