// Behaviour of the core records.
#include "core/records.h"

#include <cmath>

namespace Corvid {

Vector3 normalize(Vector3 v) {
    float length = std::sqrt(v.x * v.x + v.y * v.y + v.z * v.z);
    if (length == 0.0f) {
        return {0.0f, 0.0f, 0.0f};
    }
    float inv = 1.0f / length;
    return {v.x * inv, v.y * inv, v.z * inv};
}

}  // namespace Corvid
