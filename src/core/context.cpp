// Initialisation and teardown of a renderer context, its device, projection and worker count.
#include "core/context.h"

#include <algorithm>
#include <cstdlib>
#include <stdexcept>
#include <string>
#include <thread>

namespace Corvid {

Context::~Context() {
    if (context_forked(*this)) {
        // In a forked child the workers do not exist, so the pool cannot be joined, and the
        // device may be locked by threads that did not come along: leak all three.
        (void)pool.release();
        (void)scene.release();
        (void)device.release();
    }
}

void device_error_handler(void*, RTCError code, const char* message) {
    throw std::runtime_error("Embree error " + std::to_string(static_cast<int>(code)) + ": " +
                             (message != nullptr ? message : ""));
}

Matrix3 projection_for_upt(float upt) {
    // Row 0: pixel column, row 1: pixel row, row 2: depth. The literals are the f32 values of
    // 16*sqrt(6) (one ulp low), 16*sqrt(3) and 16*sqrt(2); results must not depend on libm.
    return {{32.0f / upt, 0.0f, -32.0f / upt,                //
             -16.0f / upt, -39.191833f / upt, -16.0f / upt,  //
             27.712812f / upt, -22.627417f / upt, 27.712812f / upt}};
}

int thread_count_for(unsigned hardware_threads, const char* env) {
    int n = static_cast<int>(std::clamp(hardware_threads, 1u, static_cast<unsigned>(MAX_THREADS)));
    if (env != nullptr) {
        char* end = nullptr;
        long value = std::strtol(env, &end, 10);
        if (end != env && value > 0) {
            n = static_cast<int>(std::min<long>(value, MAX_THREADS));
        }
    }
    return n;
}

int thread_count() {
    return thread_count_for(std::thread::hardware_concurrency(),
                            std::getenv("LUMARIS_KILN_NUM_THREADS"));
}

bool context_forked(const Context& ctx) { return ctx.pool != nullptr && !ctx.pool->started_here(); }

void context_check_process(const Context& ctx) {
    if (context_forked(ctx)) {
        throw std::runtime_error(
            "Context was created in another process: its worker threads do not exist after a "
            "fork; create a new Context in this process");
    }
}

DeviceHandle make_device(const char* config) {
    DeviceHandle device(rtcNewDevice(config));
    if (device == nullptr) {
        throw std::runtime_error("Embree: cannot create device (error " +
                                 std::to_string(static_cast<int>(rtcGetDeviceError(nullptr))) +
                                 ")");
    }
    rtcSetDeviceErrorFunction(device.get(), device_error_handler, nullptr);
    return device;
}

void context_init(Context& ctx, const Light* lights, size_t light_count, uint8_t dither_mode,
                  float stability, const Palette& palette, float upt, int worker_count) {
    // Every slot of the device's task arena is left to the threads that join a commit, so the
    // task system starts no threads of its own: scenes are built on the pool's workers
    // (context_commit_scene), and a thread limit that admits the pool admits the builds too.
    ctx.device = make_device(DEVICE_CONFIG);
    ctx.lights.assign(lights, lights + light_count);
    ctx.dither_mode = dither_mode;
    ctx.stability = stability;
    ctx.projection = projection_for_upt(upt);
    ctx.palette = palette;
    ctx.pool = std::make_unique<ThreadPool>(std::clamp(worker_count, 1, MAX_THREADS));
}

void context_init(Context& ctx, const Light* lights, size_t light_count, uint8_t dither_mode,
                  float stability, const Palette& palette, float upt) {
    context_init(ctx, lights, light_count, dither_mode, stability, palette, upt, thread_count());
}

void context_begin_scene(Context& ctx) {
    auto fresh = std::make_unique<Scene>(ctx.device.get());
    // The old scene goes only once the new one is in place.
    std::unique_ptr<Scene> old = std::move(ctx.scene);
    ctx.scene = std::move(fresh);
    old.reset();
}

void context_commit_scene(Context& ctx) {
    RTCScene scene = ctx.scene->rtc_scene.get();
    if (ctx.pool == nullptr) {
        rtcCommitScene(scene);
        return;
    }
    // Every worker joins the one build; one that comes back for another index finds the scene
    // committed and returns at once.
    ctx.pool->run(ctx.pool->worker_count(), [scene](int) { rtcJoinCommitScene(scene); });
}

void context_end_scene(Context& ctx) {
    std::unique_ptr<Scene> old = std::move(ctx.scene);
    old.reset();
}

void context_release_device(Context& ctx) { ctx.device.reset(); }

void context_add_model(Context& ctx, const Mesh& mesh, Transform transform, uint32_t flags) {
    ctx.scene->add_geometry(
        mesh, [&transform](Vector3 p, Vector3 n) { return place_vertex(transform, p, n); }, flags);
}

}  // namespace Corvid
