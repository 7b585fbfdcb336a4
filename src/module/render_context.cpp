// The frame lifecycle of a Python Context: the one check every method makes first, and the
// transitions of begin_render, finalize_render and end_render.
#include "module/render_context.h"

#include <stdexcept>

namespace kiln_module {

void check_call(const RenderContext& rc, ContextCall call) {
    Corvid::context_check_process(rc.context);
    if (rc.rendering) {
        throw std::runtime_error("Context is busy: a render of it is running in another thread");
    }
    if (rc.adding_mesh) {
        throw std::runtime_error("Context is busy: an add_mesh call on it has not returned");
    }
    switch (call) {
        case ContextCall::begin_render:
            if (rc.render_begun) {
                throw std::runtime_error("begin_render called twice without end_render");
            }
            break;
        case ContextCall::add_mesh:
            if (!rc.render_begun) {
                throw std::runtime_error("add_mesh before begin_render");
            }
            if (rc.scene_finalized) {
                throw std::runtime_error("add_mesh after finalize_render");
            }
            break;
        case ContextCall::finalize_render:
            if (!rc.render_begun) {
                throw std::runtime_error("finalize_render before begin_render");
            }
            break;
        case ContextCall::render:
            if (!rc.scene_finalized) {
                throw std::runtime_error("render_view/render_silhouette before finalize_render");
            }
            break;
        case ContextCall::end_render:
            break;
    }
}

void begin_frame(RenderContext& rc) {
    // Scene first: if Embree refuses it, the flags and the previous storages stay as they were.
    Corvid::context_begin_scene(rc.context);
    rc.mesh_storages.clear();
    rc.render_begun = true;
    rc.scene_finalized = false;
}

void finalize_frame(RenderContext& rc) {
    Corvid::context_commit_scene(rc.context);
    rc.scene_finalized = true;
}

void end_frame(RenderContext& rc) {
    if (!rc.render_begun) {
        return;
    }
    Corvid::context_end_scene(rc.context);
    rc.mesh_storages.clear();
    rc.render_begun = false;
    rc.scene_finalized = false;
}

}  // namespace kiln_module
