// Owning handles for the Embree objects: each holds one reference and releases it when it goes,
// so the members of an owner are released in the reverse of their declaration order.
#pragma once

#include <embree4/rtcore.h>

#include <memory>

namespace Corvid {

// Handles go in destructors, which cannot report anything. A release of a valid handle reports
// no error; were the device's error handler to throw from one all the same, it is dropped.
struct EmbreeRelease {
    void operator()(RTCDevice device) const noexcept {
        try {
            rtcReleaseDevice(device);
        } catch (...) {
        }
    }
    void operator()(RTCScene scene) const noexcept {
        try {
            rtcReleaseScene(scene);
        } catch (...) {
        }
    }
    void operator()(RTCGeometry geometry) const noexcept {
        try {
            rtcReleaseGeometry(geometry);
        } catch (...) {
        }
    }
};

using DeviceHandle = std::unique_ptr<RTCDeviceTy, EmbreeRelease>;
using SceneHandle = std::unique_ptr<RTCSceneTy, EmbreeRelease>;
using GeometryHandle = std::unique_ptr<RTCGeometryTy, EmbreeRelease>;

}  // namespace Corvid
