// The binding object behind each Python Context, its frame lifecycle and the checks every
// method makes first.
#pragma once

#include <pybind11/pybind11.h>

#include <memory>
#include <vector>

#include "core/context.h"
#include "core/mesh_data.h"
#include "core/records.h"

namespace kiln_module {

// One add_mesh call's copies of the caller's arrays, and the view the scene keeps the address
// of: held through a unique_ptr, so it never moves while it lives.
using MeshStorage = Corvid::MeshData;

// Members are released in the reverse of their order here, so the context goes first: its
// pool, then its scene, which points into mesh_storages, its device and its lights; then the
// mesh storages and the constructor's lights.
struct RenderContext {
    std::vector<Corvid::Light> light_buffer;  // the constructor's lights
    std::vector<std::unique_ptr<MeshStorage>> mesh_storages;
    Corvid::Context context;
    bool render_begun = false;
    bool scene_finalized = false;
    // Set while a render of this context runs with the interpreter lock released; every other
    // call on the context is refused meanwhile instead of racing the worker threads.
    bool rendering = false;
    // Set while add_mesh converts materials: their values may run Python code (__index__,
    // __getitem__, ...) that calls back into this context, and ending or restarting the frame
    // then would free the storage being filled and the scene it is about to join.
    bool adding_mesh = false;

    RenderContext() = default;
    RenderContext(const RenderContext&) = delete;
    RenderContext& operator=(const RenderContext&) = delete;
};

// Sets one of the busy flags of a RenderContext for a scope, and clears it on every way out.
class BusyGuard {
public:
    explicit BusyGuard(bool& flag) : flag_(flag) { flag_ = true; }
    ~BusyGuard() { flag_ = false; }
    BusyGuard(const BusyGuard&) = delete;
    BusyGuard& operator=(const BusyGuard&) = delete;

private:
    bool& flag_;
};

// The Context methods whose order the frame lifecycle fixes.
enum class ContextCall { begin_render, add_mesh, finalize_render, render, end_render };

// The check every Context method makes before anything else. Refuses, in this order, a context
// inherited through fork, one a render of which runs in another thread, one whose add_mesh
// call still converts its arguments, and a call out of the frame's order, with the lifecycle's
// message. end_render is never out of order.
void check_call(const RenderContext& rc, ContextCall call);

// The frame transitions behind begin_render, finalize_render and end_render, after
// check_call. Each destroys a scene before the mesh storages it points into.
void begin_frame(RenderContext& rc);
void finalize_frame(RenderContext& rc);
void end_frame(RenderContext& rc);

}  // namespace kiln_module

namespace pybind11::detail {

// pybind11 hands a method the memory of an object whose __init__ never ran
// (Context.__new__(Context)) as if it held a RenderContext; refuse it first.
template <>
struct type_caster<kiln_module::RenderContext> : type_caster_base<kiln_module::RenderContext> {
    bool load(handle src, bool convert) {
        if (isinstance<kiln_module::RenderContext>(src)) {
            auto* inst = reinterpret_cast<instance*>(src.ptr());
            value_and_holder v_h =
                inst->get_value_and_holder(get_type_info(typeid(kiln_module::RenderContext)));
            if (!v_h.holder_constructed()) {
                throw type_error(
                    "Context.__init__ has not run: create the object with Context(lights, "
                    "dither_mode, stability, upt)");
            }
        }
        return type_caster_base<kiln_module::RenderContext>::load(src, convert);
    }
};

}  // namespace pybind11::detail
