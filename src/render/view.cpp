#include "render/view.h"

namespace Corvid {}  // namespace Corvid
