// The binding object behind each Python Context: the core context, the frame's meshes, two flags.
#pragma once

#include <pybind11/pybind11.h>

#include <memory>
#include <stdexcept>
#include <vector>

#include "core/context.h"
#include "core/records.h"
#include "module/bulk_allocator.h"

namespace kiln_module {

// One add_mesh call's copies of the caller's arrays. Never moves while it lives: the scene
// keeps the address of `mesh`, and each Texture points into texel_stores.
struct MeshStorage {
    template <class T>
    using Array = std::vector<T, BulkAllocator<T>>;

    Corvid::Mesh mesh;
    Array<Corvid::Vector3> vertices;
    Array<Corvid::Vector3> normals;
    Array<Corvid::Vector2> uvs;
    Array<Corvid::Face> faces;
    std::vector<Corvid::Material> materials;
    std::vector<Array<Corvid::Vector3>> texel_stores;
};

struct RenderContext {
    Corvid::Context context;
    std::vector<Corvid::Light> light_buffer;  // the constructor's lights
    std::vector<std::unique_ptr<MeshStorage>> mesh_storages;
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
    // Ends an open frame, releases the device, frees the meshes and lights, then tears the
    // core context down; never throws. Defined with the binding.
    ~RenderContext();
    RenderContext(const RenderContext&) = delete;
    RenderContext& operator=(const RenderContext&) = delete;
};

// Refuses a call on a context inherited through fork, one that would overlap a render of the
// same context from another thread, and one made while add_mesh still converts its arguments.
inline void check_usable(const RenderContext& rc) {
    Corvid::context_check_process(rc.context);
    if (rc.rendering) {
        throw std::runtime_error("Context is busy: a render of it is running in another thread");
    }
    if (rc.adding_mesh) {
        throw std::runtime_error("Context is busy: an add_mesh call on it has not returned");
    }
}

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
