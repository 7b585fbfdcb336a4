// The state of one renderer and the operations that build, run and tear it down.
#pragma once

#include <embree4/rtcore.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "core/embree_handles.h"
#include "core/records.h"
#include "core/scene.h"
#include "core/thread_pool.h"

namespace Corvid {

// The most workers a pool gets: the commit slots of a device (DEVICE_CONFIG).
inline constexpr int MAX_THREADS = 256;
// Configuration of every device: all task slots are for threads that join a commit.
inline constexpr const char* DEVICE_CONFIG = "user_threads=256";

// Members are released in the reverse of their order here: the pool first, so no worker can
// still read the scene, then the scene, which the device must outlive, the device and the
// lights. Any of them may be empty, as in a partly initialised context.
struct Context {
    std::vector<Light> lights;  // relative to the view; fixed after init
    uint8_t dither_mode = 0;
    float stability = 0.0f;
    Matrix3 projection;
    DeviceHandle device;
    std::unique_ptr<Scene> scene;  // the open frame's scene, null between frames
    Palette palette;
    std::unique_ptr<ThreadPool> pool;

    Context() = default;
    // In a forked child it leaks the pool, the scene and the device, whose threads stayed in
    // the parent.
    ~Context();
    Context(const Context&) = delete;
    Context& operator=(const Context&) = delete;
};

// Creates the device, stores the settings and starts a pool of worker_count workers, clamped
// to 1..MAX_THREADS; dither_mode is already 0..3.
void context_init(Context& ctx, const Light* lights, size_t light_count, uint8_t dither_mode,
                  float stability, const Palette& palette, float upt, int worker_count);
// The same with thread_count() workers: the module's configuration.
void context_init(Context& ctx, const Light* lights, size_t light_count, uint8_t dither_mode,
                  float stability, const Palette& palette, float upt);

// A device with device_error_handler installed; config as rtcNewDevice takes it. Throws
// std::runtime_error "Embree: cannot create device (error <code>)" when Embree refuses.
DeviceHandle make_device(const char* config);

// World-to-pixel projection for units per tile upt.
Matrix3 projection_for_upt(float upt);

// Worker count: hardware threads clamped to 1..256, overridden by LUMARIS_KILN_NUM_THREADS.
int thread_count();
// The same rule on explicit inputs; env may be null (unset).
int thread_count_for(unsigned hardware_threads, const char* env);

// Installed on every device: throws std::runtime_error "Embree error <code>: <message>", which
// leaves through the Embree call that failed. That is safe: Embree is C++ built with
// exceptions, each API function reports its error from the handler of its own try block once
// the failed operation has been unwound, and the device and its objects stay usable (the
// context and scene tests make a call fail and use the device after it).
void device_error_handler(void* user, RTCError code, const char* message);

// True in a process forked from the one that initialised ctx: there its pool has no workers
// and its device may be locked by threads that stayed in the parent.
bool context_forked(const Context& ctx);
// Throws std::runtime_error, saying to create a new Context, when context_forked(ctx).
void context_check_process(const Context& ctx);

// Scene lifecycle of one frame; each runs on the thread driving the Context, never mid-render.
void context_begin_scene(Context& ctx);
// Builds the scene's acceleration structure on the pool's workers.
void context_commit_scene(Context& ctx);
void context_end_scene(Context& ctx);
void context_release_device(Context& ctx);

// Adds mesh to the open scene, placed by transform.
void context_add_model(Context& ctx, const Mesh& mesh, Transform transform, uint32_t flags);

}  // namespace Corvid
