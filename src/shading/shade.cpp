// Shading of one supersample: base colour, lights with shadow rays, ambient occlusion.
#include "shading/shade.h"

#include <algorithm>
#include <bit>
#include <cmath>

#include "render/rays.h"
#include "render/resolve.h"

namespace Corvid {

namespace {

constexpr float AO_RAY_WEIGHT = 0.03125f;  // 1/32: one of the 32 occlusion rays

float dot(const Vector3& a, const Vector3& b) { return a.x * b.x + a.y * b.y + a.z * b.z; }

// Counts the occlusion rays around a nonzero normal that leave P unblocked.
int open_ao_rays(const Scene& scene, const Vector3& p, const Vector3& normal) {
    static_assert(AO_RAYS % RAY_PACKET == 0, "the rays fill whole packets");
    Vector3 directions[AO_RAYS];
    ao_directions(normal, tangent_frame(normal), ao_seed(p), directions);
    return count_unoccluded(scene, p, directions, AO_RAYS);
}

// Texel index of coordinate s on an axis of `size` texels, repeating with period 1.
uint32_t wrap_texel(float s, uint16_t size) {
    float f = s - std::floor(s);
    // A non-finite coordinate gives NaN here; it reads texel 0 rather than converting NaN.
    if (!(f >= 0.0f)) {
        f = 0.0f;
    }
    if (f > 1.0f) {
        f = 1.0f;
    }
    auto index = static_cast<uint32_t>(static_cast<float>(size) * f);
    // s - floor(s) rounds up to 1 for tiny negative s: that is the start of the next period.
    return index >= size ? 0 : index;
}

// The texture coordinate at a hit, interpolated from the corners of its face.
Vector2 surface_uv(const Mesh& mesh, const SurfaceHit& hit) {
    const Face& face = mesh.faces[hit.primitive_id];
    const Vector2& uv1 = mesh.uvs[face.indices[0]];
    const Vector2& uv2 = mesh.uvs[face.indices[1]];
    const Vector2& uv3 = mesh.uvs[face.indices[2]];
    float w = 1.0f - hit.u - hit.v;
    return {w * uv1.x + hit.u * uv2.x + hit.v * uv3.x, w * uv1.y + hit.u * uv2.y + hit.v * uv3.y};
}

}  // namespace

TangentFrame tangent_frame(const Vector3& n) {
    TangentFrame frame;
    Vector3& t = frame.tangent;
    if (std::fabs(n.x) > std::fabs(n.y)) {
        float length = std::sqrt(n.x * n.x + n.z * n.z);
        t = {n.z / length, 0.0f, -n.x / length};
    } else {
        float length = std::sqrt(n.y * n.y + n.z * n.z);
        t = {0.0f, -n.z / length, n.y / length};
    }
    frame.bitangent = {t.z * n.y - t.y * n.z, t.x * n.z - t.z * n.x, t.y * n.x - t.x * n.y};
    return frame;
}

uint32_t ao_seed(const Vector3& p) {
    uint32_t h = hash_u32(std::bit_cast<uint32_t>(p.x));
    h = hash_u32(h ^ std::bit_cast<uint32_t>(p.y));
    return hash_u32(h ^ std::bit_cast<uint32_t>(p.z));
}

Vector3 texture_sample(const Texture& texture, float s, float t) {
    if (texture.width == 0 || texture.height == 0 || texture.texel_count == 0) {
        return {0.0f, 0.0f, 0.0f};
    }
    uint32_t column = wrap_texel(s, texture.width);
    uint32_t row = wrap_texel(t, texture.height);
    return texture.texels[static_cast<uint64_t>(row) * texture.width + column];
}

namespace {

// A covered supersample between its primary hit and its colour: what the lights need.
struct SurfaceState {
    SurfaceHit hit;
    const Material* material = nullptr;  // null: missed, or a mask already written
    Vector3 base;
    Vector3 lit;
};

// The sample's material and base colour once its primary hit is known; writes a miss or a
// mask into sample and leaves state.material null for them.
void begin_surface(const Scene& scene, bool found, SurfaceState& state, Sample& sample) {
    const SurfaceHit& hit = state.hit;
    if (!found) {
        sample.first_depth = hit.first_depth;
        return;
    }
    const Material& material = hit_material(scene, hit.geometry_id, hit.primitive_id);

    // Masks cut shapes out of other surfaces; they carry no colour of their own.
    if (is_masked(scene, hit.geometry_id, material)) {
        sample.color[0] = 0.0f;
        sample.color[1] = 0.0f;
        sample.color[2] = 0.0f;
        sample.depth = hit.depth;
        sample.flags = static_cast<uint16_t>(material.flags | MATERIAL_IS_MASK);
        sample.region = REGION_NONE;
        return;
    }

    Vector3 base = material.color;
    if ((material.flags & MATERIAL_HAS_TEXTURE) != 0) {
        Vector2 uv = surface_uv(*scene.meshes[hit.geometry_id], hit);
        base = texture_sample(material.texture, uv.x, uv.y);
    }
    if ((material.flags & MATERIAL_IS_REMAPPABLE) != 0) {
        // Only the brightness survives; the hue comes from the remap region later.
        float m = base.x;
        if (base.y > m) {
            m = base.y;
        }
        if (base.z > m) {
            m = base.z;
        }
        base = {m, m, m};
    }
    state.material = &material;
    state.base = base;
}

// Adds one unshadowed light's share to the sample's light sum.
void add_light(const Light& light, const Vector3& view, SurfaceState& state) {
    const Vector3& n = state.hit.normal;
    const Vector3& l = light.direction;
    const Vector3& base = state.base;
    Vector3& lit = state.lit;
    float n_dot_l = dot(n, l);
    if (light.type == LIGHT_HEMI) {
        float w = (n_dot_l + 1.0f) * (light.intensity * 0.5f);
        lit = {lit.x + w * base.x, lit.y + w * base.y, lit.z + w * base.z};
    } else if (light.type == LIGHT_DIFFUSE) {
        float w = std::max(0.0f, n_dot_l) * light.intensity;
        lit = {lit.x + w * base.x, lit.y + w * base.y, lit.z + w * base.z};
    } else {
        // Unknown types shade as specular, so a newer caller's light still shows.
        float twice = 2.0f * n_dot_l;
        Vector3 r = {twice * n.x - l.x, twice * n.y - l.y, twice * n.z - l.z};
        const Material& material = *state.material;
        float s =
            std::pow(std::max(0.0f, dot(view, r)), material.specular_exponent) * light.intensity;
        const Vector3& spec = material.specular_color;
        lit = {lit.x + s * spec.x, lit.y + s * spec.y, lit.z + s * spec.z};
    }
}

// The sample's colour from its light sum and its ambient occlusion.
void finish_surface(const Scene& scene, const SurfaceState& state, Sample& sample) {
    const Material& material = *state.material;
    const Vector3& p = state.hit.position;
    const Vector3& n = state.hit.normal;
    const Vector3& ambient = material.ambient_color;
    Vector3 c = {ambient.x + state.lit.x, ambient.y + state.lit.y, ambient.z + state.lit.z};

    float occlusion = 1.0f;
    if ((material.flags & MATERIAL_NO_AO) == 0 && n.x * n.x + n.y * n.y + n.z * n.z > 0.0f) {
        occlusion = static_cast<float>(open_ao_rays(scene, p, n)) * AO_RAY_WEIGHT;
    }

    sample.color[0] = occlusion * c.x;
    sample.color[1] = occlusion * c.y;
    sample.color[2] = occlusion * c.z;
    sample.depth = state.hit.depth;
    sample.first_depth = state.hit.first_depth;
    sample.flags = material.flags;
    sample.region = material.region;
}

}  // namespace

uint32_t shade_samples(const Scene& scene, const float* x, const float* y, int count,
                       const Matrix3& inverse_view_projection, float depth_origin,
                       const std::vector<Light>& lights, Sample* samples) {
    static_assert(SUPERSAMPLES % RAY_PACKET == 0, "a pixel's samples fill whole packets");
    SurfaceState states[SUPERSAMPLES];
    Vector3 origins[SUPERSAMPLES];
    // The primary rays share their direction; the packets give each the hit it would get alone.
    const Vector3 d = primary_ray(inverse_view_projection, 0.0f, 0.0f, depth_origin).direction;
    uint32_t found = 0;
    for (int first = 0; first < count; first += RAY_PACKET) {
        const int lanes = std::min(RAY_PACKET, count - first);
        SurfaceHit hits[RAY_PACKET];
        for (int k = 0; k < lanes; ++k) {
            origins[first + k] =
                primary_ray(inverse_view_projection, x[first + k], y[first + k], depth_origin)
                    .origin;
        }
        found |= intersect_surfaces(scene, origins + first, lanes, d, hits) << first;
        for (int k = 0; k < lanes; ++k) {
            states[first + k].hit = hits[k];
        }
    }
    uint32_t surfaces = 0;  // samples that take light
    Vector3 points[SUPERSAMPLES];
    for (int k = 0; k < count; ++k) {
        begin_surface(scene, (found >> k & 1u) != 0, states[k], samples[k]);
        if (states[k].material != nullptr) {
            surfaces |= 1u << k;
        }
        points[k] = states[k].hit.position;
    }

    Vector3 view;
    float d_length = std::sqrt(dot(d, d));
    if (d_length != 0.0f) {
        view = {-d.x / d_length, -d.y / d_length, -d.z / d_length};
    }
    // Light by light, each sample's sum grows in the order of the lights, as it would alone.
    for (const Light& light : lights) {
        uint32_t shadowed = 0;
        if (light.shadow) {
            for (int first = 0; first < count; first += RAY_PACKET) {
                const uint32_t lanes = surfaces >> first & ((1u << RAY_PACKET) - 1u);
                if (lanes != 0) {
                    shadowed |= occluded_lanes(scene, points + first, light.direction, lanes)
                                << first;
                }
            }
        }
        for (int k = 0; k < count; ++k) {
            if ((surfaces >> k & 1u) != 0 && (shadowed >> k & 1u) == 0) {
                add_light(light, view, states[k]);
            }
        }
    }
    for (int k = 0; k < count; ++k) {
        if ((surfaces >> k & 1u) != 0) {
            finish_surface(scene, states[k], samples[k]);
        }
    }
    return found;
}

}  // namespace Corvid
