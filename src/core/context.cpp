#include "core/context.h"

namespace Corvid {}  // namespace Corvid
