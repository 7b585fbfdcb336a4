#include "core/thread_pool.h"

namespace Corvid {}  // namespace Corvid
