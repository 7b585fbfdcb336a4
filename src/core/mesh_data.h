// The owned arrays of one mesh and the Mesh view over them that a Scene borrows.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "core/bulk_allocator.h"
#include "core/records.h"

namespace Corvid {

// A scene keeps the address of `mesh`, and every Texture points into texel_stores: while a
// scene refers to it, a MeshData neither moves nor changes the size of an array. Moving one
// before that keeps its views valid, since the arrays keep their blocks; copying would not.
struct MeshData {
    template <class T>
    using Array = std::vector<T, BulkAllocator<T>>;

    Mesh mesh;  // set by seal()
    Array<Vector3> vertices;
    Array<Vector3> normals;
    Array<Vector2> uvs;
    Array<Face> faces;
    std::vector<Material> materials;
    std::vector<Array<Vector3>> texel_stores;  // entry l: the texels of material l, if textured

    MeshData() = default;
    MeshData(MeshData&&) = default;
    MeshData& operator=(MeshData&&) = default;
    MeshData(const MeshData&) = delete;
    MeshData& operator=(const MeshData&) = delete;

    // Points mesh at the arrays as they are now and returns it.
    const Mesh& seal() {
        mesh = {vertices.data(),  vertices.size(), normals.data(), normals.size(),
                uvs.data(),       uvs.size(),      faces.data(),   faces.size(),
                materials.data(), materials.size()};
        return mesh;
    }

    // Points the texture of materials[l] at texel_stores[l], width x height texels, row-major.
    void attach_texture(size_t l, uint16_t width, uint16_t height) {
        const Array<Vector3>& texels = texel_stores[l];
        materials[l].texture = {width, height, texels.data(), texels.size()};
    }
};

}  // namespace Corvid
