// Context initialisation: projection, worker count, stored settings, device errors, teardown.
#include "core/context.h"

#include <embree4/rtcore.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <limits>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>

#include "fixtures.h"
#include "render/rays.h"

using namespace Corvid;

namespace {

using kiln_test::bits;
using kiln_test::process_thread_count;

// The tests that depend on this variable change it through EnvGuard, so a value set in the shell
// that started them comes back afterwards.
constexpr const char* THREADS_VAR = "LUMARIS_KILN_NUM_THREADS";

// Sets or unsets an environment variable for one scope and restores the old value.
class EnvGuard {
public:
    // The old value is copied into a string before set() runs, because the pointer from getenv may
    // refer to storage that setenv or unsetenv changes. The name is kept as a bare pointer and
    // must outlive the guard, as a string literal does.
    EnvGuard(const char* name, const char* value) : name_(name) {
        if (const char* old = std::getenv(name)) {
            old_ = old;
        }
        set(value);
    }
    // An empty old_ means the variable did not exist, so it is removed again instead of being left
    // behind with some value.
    ~EnvGuard() { set(old_ ? old_->c_str() : nullptr); }
    EnvGuard(const EnvGuard&) = delete;
    EnvGuard& operator=(const EnvGuard&) = delete;

    // A null value removes the variable. The flag 1 lets setenv replace an existing value; with 0
    // a second set() in the same test would change nothing.
    void set(const char* value) {
        if (value != nullptr) {
            setenv(name_, value, 1);
        } else {
            unsetenv(name_);
        }
    }

private:
    const char* name_;
    std::optional<std::string> old_;
};

// A side x side grid of quads in the x-z plane at y = 0: 2 side^2 triangles, facing +y.
kiln_test::MeshData floor_grid(int side) {
    // Quads are added with i outermost, so quad (i, j) is number i * side + j and owns faces 2 (i
    // * side + j) and the one after. The face numbers expected further down rest on this order.
    kiln_test::MeshData data;
    data.materials.push_back({});
    for (int i = 0; i < side; ++i) {
        for (int j = 0; j < side; ++j) {
            float x = static_cast<float>(i), z = static_cast<float>(j);
            // The first two edges run along +z and then +x, and their cross product is +y, which
            // agrees with the normal passed last.
            kiln_test::add_quad(data, {x, 0.0f, z}, {x, 0.0f, z + 1.0f}, {x + 1.0f, 0.0f, z + 1.0f},
                                {x + 1.0f, 0.0f, z}, {0.0f, 1.0f, 0.0f});
        }
    }
    return data;
}

// The primitive a ray straight down at (x, z) hits, or RTC_INVALID_GEOMETRY_ID.
unsigned hit_down(const Scene& scene, float x, float z) {
    // The ray starts ten units above the floor. A miss maps to the largest unsigned value, which
    // no face index of these small grids reaches.
    SurfaceHit hit{};
    bool found = intersect_surface(scene, {x, 10.0f, z}, {0.0f, -1.0f, 0.0f}, hit);
    return found ? hit.primitive_id : RTC_INVALID_GEOMETRY_ID;
}

// Worked out here rather than through the function under test, so both must agree on their own.
// hardware_concurrency may return 0 when the count is unknown, and the clamp turns that into 1.
int hardware_derived() {
    return std::clamp(static_cast<int>(std::thread::hardware_concurrency()), 1, 256);
}

}  // namespace

// The comparison is on bit patterns because a float comparison would accept -0 for 0 in entry 1
// and would not show which of two neighbouring values was produced.
TEST(Projection, UnitTileGivesTheLiteralConstants) {
    Matrix3 p = projection_for_upt(1.0f);
    // The f32 bit patterns of 32, 0, -32, -16, -39.191833, -16, 27.712812, -22.627417,
    // 27.712812; 39.191833 is 39.19183349609375, one ulp under the f32 nearest 16*sqrt(6).
    const uint32_t expected[9] = {0x42000000, 0x00000000, 0xc2000000, 0xc1800000, 0xc21cc470,
                                  0xc1800000, 0x41ddb3d7, 0xc1b504f3, 0x41ddb3d7};
    for (int k = 0; k < 9; ++k) {
        SCOPED_TRACE(k);
        EXPECT_EQ(bits(p.m[k]), expected[k]);
    }
    // This literal is exact in binary32, so it states entry 4 in decimal without any rounding of
    // its own.
    EXPECT_EQ(p.m[4], -39.19183349609375f);
}

TEST(Projection, TwoUnitsPerTileHalveEveryEntryButTheZero) {
    Matrix3 one = projection_for_upt(1.0f);
    Matrix3 two = projection_for_upt(2.0f);
    for (int k = 0; k < 9; ++k) {
        SCOPED_TRACE(k);
        // Halving is exact in f32, so the division by 2 must agree bit for bit.
        EXPECT_EQ(bits(two.m[k]), bits(one.m[k] * 0.5f));
    }
    // All bits zero means +0; a negative zero would have the sign bit set and fail.
    EXPECT_EQ(bits(two.m[1]), 0u);
    EXPECT_EQ(two.m[0], 16.0f);
    EXPECT_EQ(two.m[5], -8.0f);
}

// Nonzero entries divided by zero become infinities that keep their sign. Entry 1 must not be
// formed by dividing zero by the units, since 0 / 0 is NaN and would fail in the first loop.
TEST(Projection, ZeroAndNanUnitsGiveNonFiniteEntriesExceptTheZero) {
    Matrix3 zero = projection_for_upt(0.0f);
    const float expected[9] = {INF, 0.0f, -INF, -INF, -INF, -INF, INF, -INF, INF};
    for (int k = 0; k < 9; ++k) {
        SCOPED_TRACE(k);
        EXPECT_EQ(zero.m[k], expected[k]);
    }
    Matrix3 nan = projection_for_upt(std::numeric_limits<float>::quiet_NaN());
    for (int k = 0; k < 9; ++k) {
        SCOPED_TRACE(k);
        if (k == 1) {
            EXPECT_EQ(nan.m[k], 0.0f);
        } else {
            // NaN compares unequal even to itself, so an equality check could not express this.
            EXPECT_TRUE(std::isnan(nan.m[k]));
        }
    }
}

// Rows of equal length at right angles make the matrix a scaled rotation or reflection, and the
// sign of the determinant tells the two apart. Row 0 is (32, 0, -32) and row 1 about (-16, -39.19,
// -16); both have squared length 2048, which is (32 sqrt 2)^2.
TEST(Projection, IsAScaledReflectionThatMapsATileTo64By32Pixels) {
    Matrix3 p = projection_for_upt(1.0f);
    // Entries are row-major, so m[3 * r + c] is row r, column c. The sums run in double to keep
    // the test's own rounding far below the tolerances.
    auto at = [&](int r, int c) { return static_cast<double>(p.m[3 * r + c]); };
    auto dot = [&](int a, int b) {
        return at(a, 0) * at(b, 0) + at(a, 1) * at(b, 1) + at(a, 2) * at(b, 2);
    };
    const double length = 32.0 * std::sqrt(2.0);
    for (int r = 0; r < 3; ++r) {
        SCOPED_TRACE(r);
        EXPECT_NEAR(std::sqrt(dot(r, r)), length, length * 1e-6);
        for (int s = r + 1; s < 3; ++s) {
            EXPECT_LE(std::fabs(dot(r, s)), 1e-4 * length * length);
        }
    }
    // Cofactor expansion along the first row; a negative result means the mapping flips
    // handedness.
    double det = at(0, 0) * (at(1, 1) * at(2, 2) - at(1, 2) * at(2, 1)) -
                 at(0, 1) * (at(1, 0) * at(2, 2) - at(1, 2) * at(2, 0)) +
                 at(0, 2) * (at(1, 0) * at(2, 1) - at(1, 1) * at(2, 0));
    EXPECT_LT(det, 0.0);

    // The corners of one tile in the x-z plane span 64 pixel columns and 32 rows.
    double min_col = INF, max_col = -INF, min_row = INF, max_row = -INF;
    for (double x : {0.0, 1.0}) {
        for (double z : {0.0, 1.0}) {
            // With y = 0 the column is 32x - 32z, from -32 to 32, and the row is -16x - 16z, from
            // -32 to 0. These are small integers, so the spans of 64 and 32 can be compared
            // exactly.
            double col = at(0, 0) * x + at(0, 2) * z;
            double row = at(1, 0) * x + at(1, 2) * z;
            min_col = std::min(min_col, col);
            max_col = std::max(max_col, col);
            min_row = std::min(min_row, row);
            max_row = std::max(max_row, row);
        }
    }
    EXPECT_EQ(max_col - min_col, 64.0);
    EXPECT_EQ(max_row - min_row, 32.0);
    // A rise along +y moves up the image.
    EXPECT_EQ(p.m[4], -39.191833f);
}

TEST(ThreadCount, ParsesTheVariableLikeStrtolAndClampsTo256) {
    struct Case {
        unsigned hardware;
        const char* env;
        int expected;
    };
    // Leading white space and a plus sign are accepted, and reading stops at the first character
    // that is not a decimal digit, so "0x10" reads as 0. A result below 1, or no number at all,
    // falls back to the hardware count. A number too large for long saturates and then clamps to
    // 256. The hardware count is held to 1..256 as well: 0 gives 1 and 512 gives 256.
    const Case cases[] = {
        {6, "8", 8},         {6, "8 workers", 8}, {6, "  12", 12},
        {6, "+5", 5},        {6, "\t7x", 7},      {6, "1000", 256},
        {6, "256", 256},     {6, "257", 256},     {6, "99999999999999999999", 256},
        {6, "0", 6},         {6, "-3", 6},        {6, "", 6},
        {6, "abc", 6},       {6, "- 4", 6},       {6, "0x10", 6},
        {6, nullptr, 6},     {0, nullptr, 1},     {0, "0", 1},
        {512, nullptr, 256}, {512, "-1", 256},    {256, nullptr, 256},
        {1, nullptr, 1},     {0, "3", 3},
    };
    for (const Case& c : cases) {
        // The null check comes first because building a std::string from a null pointer is
        // undefined.
        SCOPED_TRACE("hardware " + std::to_string(c.hardware) + ", env " +
                     (c.env ? "\"" + std::string(c.env) + "\"" : std::string("unset")));
        EXPECT_EQ(thread_count_for(c.hardware, c.env), c.expected);
    }
}

// The value changes between calls within one process, so a count cached at the first call would
// fail at the second expectation.
TEST(ThreadCount, ReadsTheEnvironmentAtEveryCall) {
    EnvGuard env(THREADS_VAR, "3");
    EXPECT_EQ(thread_count(), 3);
    env.set("5");
    EXPECT_EQ(thread_count(), 5);
    env.set("junk");
    EXPECT_EQ(thread_count(), hardware_derived());
    env.set(nullptr);
    EXPECT_EQ(thread_count(), hardware_derived());
}

TEST(ContextInit, FillsAZeroContext) {
    EnvGuard env(THREADS_VAR, "3");
    // The three lights differ in type, direction and intensity, so a swapped or repeated element
    // shows up in the comparison below.
    const Light lights[3] = {
        {LIGHT_HEMI, false, {0.0f, 1.0f, 0.0f}, 0.25f},
        {LIGHT_DIFFUSE, true, {1.0f, 2.0f, 3.0f}, 0.5f},
        {LIGHT_SPECULAR, false, {-1.0f, 0.0f, 0.5f}, 2.0f},
    };
    // Marks are set in the middle and at the last colour and inside one region, so copying only
    // the front of the palette would be noticed.
    Palette palette{};
    palette.colors[7] = {1, 2, 3};
    palette.colors[255] = {250, 251, 252};
    palette.regions[2].count = 1;
    palette.regions[2].end[0] = 9;

    Context ctx;
    // The worker count is left out here, so it comes from the variable set above. Two units per
    // tile halve the projection, which is why m[0] is expected to be 16 and not 32.
    context_init(ctx, lights, 3, DITHER_BAYER, 0.75f, palette, 2.0f);

    EXPECT_NE(ctx.device, nullptr);
    // A fatal assertion, since the next line dereferences the pool.
    ASSERT_NE(ctx.pool, nullptr);
    EXPECT_EQ(ctx.pool->worker_count(), 3);
    // Initialisation makes no scene; context_begin_scene does that for each frame.
    EXPECT_EQ(ctx.scene, nullptr);
    ASSERT_EQ(ctx.lights.size(), 3u);
    for (size_t i = 0; i < 3; ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(ctx.lights[i].type, lights[i].type);
        EXPECT_EQ(ctx.lights[i].shadow, lights[i].shadow);
        EXPECT_EQ(ctx.lights[i].direction.x, lights[i].direction.x);
        EXPECT_EQ(ctx.lights[i].direction.y, lights[i].direction.y);
        EXPECT_EQ(ctx.lights[i].direction.z, lights[i].direction.z);
        EXPECT_EQ(ctx.lights[i].intensity, lights[i].intensity);
    }
    EXPECT_EQ(ctx.dither_mode, DITHER_BAYER);
    EXPECT_EQ(ctx.stability, 0.75f);
    EXPECT_EQ(ctx.projection.m[0], 16.0f);
    EXPECT_EQ(ctx.projection.m[1], 0.0f);
    EXPECT_EQ(ctx.projection.m[4], -39.191833f / 2.0f);
    EXPECT_EQ(ctx.palette.colors[7].g, 2);
    EXPECT_EQ(ctx.palette.colors[255].b, 252);
    EXPECT_EQ(ctx.palette.regions[2].end[0], 9);

    // The pool works.
    std::atomic<int> calls{0};
    // The counter is atomic because calls may run on several workers at once. The load after it
    // counts on run() returning only when all ten calls are done.
    ctx.pool->run(10, [&](int) { calls.fetch_add(1); });
    EXPECT_EQ(calls.load(), 10);
}

TEST(ContextInit, NoLightsIsAnEmptyList) {
    Context ctx;
    // A null light pointer goes with a count of 0. The last argument fixes the worker count, so
    // the environment does not matter here.
    context_init(ctx, nullptr, 0, DITHER_NONE, 0.0f, Palette{}, 1.0f, 1);
    EXPECT_TRUE(ctx.lights.empty());
    EXPECT_EQ(ctx.pool->worker_count(), 1);
}

TEST(ContextInit, AGivenWorkerCountIsClampedLikeTheVariable) {
    // The variable is not read when the count is given.
    EnvGuard env(THREADS_VAR, "3");
    struct Case {
        int given;
        int expected;
    };
    // An explicit 0 or -3 becomes 1. This differs from the variable, where such values fall back
    // to the hardware count.
    const Case cases[] = {{2, 2}, {0, 1}, {-3, 1}, {256, 256}, {300, 256}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.given);
        Context ctx;
        context_init(ctx, nullptr, 0, DITHER_NONE, 0.0f, Palette{}, 1.0f, c.given);
        EXPECT_EQ(ctx.pool->worker_count(), c.expected);
    }
}

TEST(DeviceErrorHandler, ThrowsTheCodeAndTheLibraryText) {
    struct Case {
        RTCError code;
        const char* message;
        const char* expected;
    };
    const Case cases[] = {
        {RTC_ERROR_INVALID_ARGUMENT, "bad thing", "Embree error 2: bad thing"},
        {RTC_ERROR_OUT_OF_MEMORY, "out of memory", "Embree error 4: out of memory"},
        {RTC_ERROR_UNKNOWN, "", "Embree error 1: "},
        {RTC_ERROR_INVALID_OPERATION, nullptr, "Embree error 3: "},
        {RTC_ERROR_LEVEL_ZERO_RAYTRACING_SUPPORT_MISSING, "no gpu", "Embree error 7: no gpu"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.expected);
        try {
            // Called directly, without a device, so the exact text can be checked. The code
            // appears as its decimal enum value, and a null message adds nothing after the colon
            // and space.
            device_error_handler(nullptr, c.code, c.message);
            // Reached only if the handler returned normally. The failure is not fatal, so the
            // remaining cases still run.
            ADD_FAILURE() << "no exception";
        } catch (const std::runtime_error& error) {
            EXPECT_EQ(std::string(error.what()), c.expected);
        }
    }
}

namespace {

// A real device error: Embree refuses a geometry type it does not know.
void provoke_device_error(RTCDevice device) {
    RTCGeometry geometry = rtcNewGeometry(device, static_cast<RTCGeometryType>(127));
    // Releases the handle if the call should succeed after all; the callers then report the
    // missing exception.
    if (geometry != nullptr) {
        rtcReleaseGeometry(geometry);
    }
}

// The fatal assertions here leave only this helper, not the calling test. They guard the substring
// work below, which needs both the prefix and the separator to be present.
void expect_embree_error(const std::runtime_error& error) {
    std::string message = error.what();
    // "Embree error " + decimal code + ": " + the library's own text.
    const std::string prefix = "Embree error ";
    ASSERT_EQ(message.compare(0, prefix.size(), prefix), 0) << message;
    // The search starts behind the prefix. In "Embree error 2: x" the prefix is 13 characters, the
    // code sits at index 13, the colon at 14 and the library text from 16 on.
    size_t colon = message.find(": ", prefix.size());
    ASSERT_NE(colon, std::string::npos) << message;
    std::string code = message.substr(prefix.size(), colon - prefix.size());
    EXPECT_FALSE(code.empty());
    // The minus sign is allowed so that a negative code would still pass as a number.
    EXPECT_EQ(code.find_first_not_of("-0123456789"), std::string::npos) << message;
    EXPECT_GT(message.size(), colon + 2) << "library text missing: " << message;
}

}  // namespace

TEST(ContextInit, DeviceErrorsReachTheCallerAsRuntimeErrors) {
    Context ctx;
    context_init(ctx, nullptr, 0, DITHER_NONE, 0.0f, Palette{}, 1.0f, 2);
    try {
        // The exception is raised inside Embree's error callback and has to travel out through the
        // library call to reach this try block.
        provoke_device_error(ctx.device.get());
        FAIL() << "no exception";
    } catch (const std::runtime_error& error) {
        expect_embree_error(error);
    }
    // The device still works afterwards.
    RTCGeometry geometry = rtcNewGeometry(ctx.device.get(), RTC_GEOMETRY_TYPE_TRIANGLE);
    EXPECT_NE(geometry, nullptr);
    rtcReleaseGeometry(geometry);
}

// An exception that escapes a thread's own function ends the process, so the pool has to carry the
// one from task 5 back to the thread that called run().
TEST(ContextInit, DeviceErrorOnAWorkerReachesTheCallerThroughThePool) {
    Context ctx;
    context_init(ctx, nullptr, 0, DITHER_NONE, 0.0f, Palette{}, 1.0f, 4);
    try {
        ctx.pool->run(16, [&](int i) {
            if (i == 5) {
                provoke_device_error(ctx.device.get());
            }
        });
        FAIL() << "no exception";
    } catch (const std::runtime_error& error) {
        expect_embree_error(error);
    }
}

TEST(ContextTeardown, ToleratesZeroAndPartlyInitialisedContexts) {
    {
        // Each inner block destroys its context at the closing brace. The teardown is what is
        // tested, and a crash there is the failure.
        Context zero;
    }
    {
        Context device_only;
        // The device is put in by hand, leaving the pool and scene null while the light list is
        // not empty.
        device_only.device.reset(rtcNewDevice(nullptr));
        ASSERT_NE(device_only.device, nullptr);
        device_only.lights.push_back({});
    }
    {
        // A scene without a pool, as after a failed pool start.
        Context no_pool;
        no_pool.device = make_device(nullptr);
        context_begin_scene(no_pool);
        EXPECT_NE(no_pool.scene, nullptr);
    }
    {
        // A device released before the teardown, with the scene gone first.
        Context released;
        context_init(released, nullptr, 0, DITHER_NONE, 0.0f, Palette{}, 1.0f, 2);
        context_begin_scene(released);
        // The scene goes before the device it was created on. The second release that follows
        // finds nothing left and must leave the pointer null.
        context_end_scene(released);
        context_release_device(released);
        EXPECT_EQ(released.device, nullptr);
        context_release_device(released);
        EXPECT_EQ(released.device, nullptr);
    }
}

TEST(ContextCommit, BuildsOnThePoolWithoutStartingThreads) {
    // Where the process may start no more threads than the pool's (a pids limit), a build
    // that starts task threads of its own fails; the pool's workers build instead.
    Context ctx;
    context_init(ctx, nullptr, 0, DITHER_NONE, 0.0f, Palette{}, 1.0f, 4);
    kiln_test::MeshData grid = floor_grid(200);  // 80000 triangles, enough for a parallel build
    const Mesh& mesh = grid.seal();
    // Counted after context_init, so the pool's own threads are already included and any increase
    // comes from the build.
    const int threads = process_thread_count();
    // The second frame replaces the scene, which shows that a rebuild starts no threads either.
    for (int frame = 0; frame < 2; ++frame) {
        SCOPED_TRACE(frame);
        context_begin_scene(ctx);
        context_add_model(ctx, mesh, kiln_test::make_transform(), 0);
        context_commit_scene(ctx);
        context_commit_scene(ctx);  // a second commit of the same frame is accepted
        EXPECT_EQ(process_thread_count(), threads);
        // Face 2 (i j) + k covers the quad at x in [i, i + 1], z in [j, j + 1].
        EXPECT_EQ(hit_down(*ctx.scene, 0.25f, 0.75f), 0u);
        EXPECT_EQ(hit_down(*ctx.scene, 0.75f, 0.25f), 1u);
        // The point lies 0.25 along x and 0.75 along z in quad (150, 37), on the side of the
        // diagonal that belongs to its first triangle: face 2 * 30037 = 60074. The probe after it
        // is past the grid's edge at x = 200.
        EXPECT_EQ(hit_down(*ctx.scene, 150.25f, 37.75f), 2u * (150 * 200 + 37));
        EXPECT_EQ(hit_down(*ctx.scene, 200.5f, 3.5f), RTC_INVALID_GEOMETRY_ID);
    }
}

TEST(ContextForkDeathTest, AForkedChildRefusesTheContextAndLeaksItOnTeardown) {
    // The fast style forks this very process; the child has no workers, and its copy of the
    // device may be locked by threads that stayed here.
    GTEST_FLAG_SET(death_test_style, "fast");
    // Held by pointer so that the child can run the teardown with reset() before _exit, which
    // itself runs no destructors.
    auto ctx = std::make_unique<Context>();
    context_init(*ctx, nullptr, 0, DITHER_NONE, 0.0f, Palette{}, 1.0f, 4);
    kiln_test::MeshData grid = floor_grid(20);
    const Mesh& mesh = grid.seal();
    context_begin_scene(*ctx);
    context_add_model(*ctx, mesh, kiln_test::make_transform(), 0);
    context_commit_scene(*ctx);
    // The parent is checked first: the process that made the context must not be taken for a fork.
    ASSERT_FALSE(context_forked(*ctx));
    EXPECT_NO_THROW(context_check_process(*ctx));
    // Each exit code names the step that went wrong: 2 if the fork was not noticed, 3 if no
    // exception came, 4 if its text lacked the advice, 0 on success. _exit skips the exit handlers
    // and static destructors copied from the parent.
    auto child = [&] {
        alarm(20);  // a hang ends the child by a signal, which fails the test
        if (!context_forked(*ctx)) {
            _exit(2);
        }
        try {
            context_check_process(*ctx);
            _exit(3);
        } catch (const std::runtime_error& error) {
            if (std::string(error.what()).find("create a new Context") == std::string::npos) {
                _exit(4);
            }
        }
        ctx.reset();  // joins no thread and touches no device
        _exit(0);
    };
    EXPECT_EXIT(child(), testing::ExitedWithCode(0), "");
    // The parent's context must still answer after the child has torn down its copy. The point is
    // in the first triangle of quad (3, 3), face 126.
    EXPECT_EQ(hit_down(*ctx->scene, 3.25f, 3.75f), 2u * (3 * 20 + 3));
}
