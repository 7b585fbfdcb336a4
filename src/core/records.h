// Plain records shared by every part of the renderer: vectors, meshes, materials, lights, images.
#pragma once

#include <cmath>
#include <cstdint>
#include <limits>
#include <vector>

namespace Corvid {

inline constexpr float INF = std::numeric_limits<float>::infinity();

struct Vector3 {
    float x = 0.0f;
    float y = 0.0f;
    float z = 0.0f;
};

struct Vector2 {
    float x = 0.0f;
    float y = 0.0f;
};

// Row-major: element (r, c) is m[3 * r + c]; applied to column vectors.
struct Matrix3 {
    float m[9] = {};
};

// Placement of a mesh in the world: p' = matrix * p + translation.
struct Transform {
    Matrix3 matrix;
    Vector3 translation;
};

// One vertex after its mesh's Transform was applied.
struct Vertex {
    Vector3 position;
    Vector3 normal;
};

// Bits of the mask argument of add_mesh; other bits are ignored.
enum MeshFlag : uint32_t {
    MESH_MASK = 1,
    MESH_GHOST = 2,
};

inline constexpr uint16_t MATERIAL_HAS_TEXTURE = 0x1;
inline constexpr uint16_t MATERIAL_IS_REMAPPABLE = 0x2;
inline constexpr uint16_t MATERIAL_IS_MASK = 0x4;
inline constexpr uint16_t MATERIAL_NO_AO = 0x8;
inline constexpr uint16_t MATERIAL_BACKGROUND_AA = 0x10;
inline constexpr uint16_t MATERIAL_BACKGROUND_AA_DARK = 0x20;
inline constexpr uint16_t MATERIAL_IS_VISIBLE_MASK = 0x40;
inline constexpr uint16_t MATERIAL_NO_BLEED = 0x80;
inline constexpr uint16_t MATERIAL_IS_FLAT_SHADED = 0x100;

inline constexpr uint16_t LIGHT_HEMI = 0;
inline constexpr uint16_t LIGHT_DIFFUSE = 1;
inline constexpr uint16_t LIGHT_SPECULAR = 2;

inline constexpr uint8_t DITHER_NONE = 0;
inline constexpr uint8_t DITHER_FLOYD_STEINBERG = 1;
inline constexpr uint8_t DITHER_BAYER = 2;
inline constexpr uint8_t DITHER_BLUE_NOISE = 3;

// 32-bit like the index buffers Embree takes; the boundary refuses values that do not fit.
struct Face {
    uint32_t material = 0;     // index into the mesh's materials
    uint32_t indices[3] = {};  // corners: indices into vertices, normals and uvs
};

// Texel (column x, row y) is texels[y * width + x]; the texels belong to the mesh storage.
struct Texture {
    uint16_t width = 0;
    uint16_t height = 0;
    const Vector3* texels = nullptr;  // linear RGB
    uint64_t texel_count = 0;         // width * height
};

struct Material {
    uint16_t flags = 0;  // MATERIAL_* bits
    uint8_t region = 0;  // palette colour region
    float specular_exponent = 0.0f;
    Vector3 specular_color;  // linear RGB
    Vector3 ambient_color;   // linear RGB
    Texture texture;         // meaningful only with MATERIAL_HAS_TEXTURE
    Vector3 color;           // linear RGB; used without MATERIAL_HAS_TEXTURE
};

// A read-only view of one mesh's arrays; owns nothing. Counts of normals and uvs equal
// vertex_count, and every face index is in range: the boundary checks this before the core.
struct Mesh {
    const Vector3* vertices = nullptr;
    uint64_t vertex_count = 0;
    const Vector3* normals = nullptr;
    uint64_t normal_count = 0;
    const Vector2* uvs = nullptr;
    uint64_t uv_count = 0;
    const Face* faces = nullptr;
    uint64_t face_count = 0;
    const Material* materials = nullptr;
    uint64_t material_count = 0;
};

struct Light {
    uint16_t type = LIGHT_HEMI;
    bool shadow = false;  // shading traces an occlusion ray towards the light
    Vector3 direction;    // towards the light, relative to the view, not normalised
    float intensity = 0.0f;
};

struct Rgb8 {
    uint8_t r = 0;
    uint8_t g = 0;
    uint8_t b = 0;
};

// Ranges [start[k], end[k]) for k < count; unused slots hold 0.
struct PaletteRegion {
    uint8_t count = 0;
    uint8_t start[4] = {};
    uint8_t end[4] = {};
    uint8_t use_remap_ramp = 0;  // 1: match against remap_ramp, diffuse a luminance error
};

// The colours, their regions and the reference ramp of remappable regions; the content and
// the search are shading's (shading/palette.h).
struct Palette {
    PaletteRegion regions[8];
    Rgb8 colors[256];
    // A remappable range indexes the ramp from its own start, so a range of up to 16 indices
    // fits; the default ranges are 12 long, and the 4 slots past them stay black and unread.
    Rgb8 remap_ramp[16];
};

// One rendered sprite: width * height palette indices, row-major; 0 is transparent.
struct Image {
    uint16_t width = 0;
    uint16_t height = 0;
    int16_t x_offset = 0;
    int16_t y_offset = 0;
    std::vector<uint8_t> pixels;
};

// Scales v by the single value 1/|v|; a zero vector stays zero.
inline Vector3 normalize(Vector3 v) {
    float length = std::sqrt(v.x * v.x + v.y * v.y + v.z * v.z);
    if (length == 0.0f) {
        return {0.0f, 0.0f, 0.0f};
    }
    float inv = 1.0f / length;
    return {v.x * inv, v.y * inv, v.z * inv};
}

inline Vector3 operator*(const Matrix3& a, const Vector3& v) {
    return {a.m[0] * v.x + a.m[1] * v.y + a.m[2] * v.z, a.m[3] * v.x + a.m[4] * v.y + a.m[5] * v.z,
            a.m[6] * v.x + a.m[7] * v.y + a.m[8] * v.z};
}

inline Vector3 apply(const Transform& t, const Vector3& p) {
    Vector3 q = t.matrix * p;
    return {q.x + t.translation.x, q.y + t.translation.y, q.z + t.translation.z};
}

// A mesh vertex placed by t. The normal goes through the same matrix, not its inverse
// transpose: right for rotations and uniform scales, and what the renderer uses regardless.
inline Vertex place_vertex(const Transform& t, Vector3 position, Vector3 normal) {
    return {apply(t, position), normalize(t.matrix * normal)};
}

}  // namespace Corvid
