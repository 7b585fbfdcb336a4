// add_mesh: validation of the caller's mesh arrays and materials, and their copy into storage
// that lives until the frame ends.
#include "module/meshes.h"

#include <cstddef>
#include <memory>
#include <stdexcept>
#include <string>

#include "core/context.h"

namespace py = pybind11;

namespace kiln_module {
namespace {

// Texture::width and height are 16-bit; larger images would wrap silently.
constexpr py::ssize_t MAX_TEXTURE_SIDE = 65535;

void check_shapes(const FloatArray& vertices, const FloatArray& normals, const FloatArray& uvs,
                  const UIntArray& faces, const UIntArray& face_materials) {
    if (vertices.ndim() != 2 || vertices.shape(1) != 3) {
        throw std::invalid_argument("vertices must be (N, 3)");
    }
    py::ssize_t n = vertices.shape(0);
    if (normals.ndim() != 2 || normals.shape(1) != 3 || normals.shape(0) != n) {
        throw std::invalid_argument("normals must be (N, 3) matching vertices");
    }
    if (uvs.ndim() != 2 || uvs.shape(1) != 2 || uvs.shape(0) != n) {
        throw std::invalid_argument("uvs must be (N, 2) matching vertices");
    }
    if (faces.ndim() != 2 || faces.shape(1) != 3) {
        throw std::invalid_argument("faces must be (F, 3)");
    }
    if (face_materials.ndim() != 1 || face_materials.shape(0) != faces.shape(0)) {
        throw std::invalid_argument("face_materials must be (F,) matching faces");
    }
}

void copy_vertices(MeshStorage& storage, const FloatArray& vertices, const FloatArray& normals,
                   const FloatArray& uvs) {
    auto v = vertices.unchecked<2>();
    auto n = normals.unchecked<2>();
    auto t = uvs.unchecked<2>();
    size_t count = static_cast<size_t>(v.shape(0));
    // Reserved, then appended: allocated once at the final size, each element written once.
    storage.vertices.reserve(count);
    storage.normals.reserve(count);
    storage.uvs.reserve(count);
    for (py::ssize_t i = 0; i < v.shape(0); ++i) {
        storage.vertices.push_back({v(i, 0), v(i, 1), v(i, 2)});
    }
    for (py::ssize_t i = 0; i < n.shape(0); ++i) {
        storage.normals.push_back({n(i, 0), n(i, 1), n(i, 2)});
    }
    for (py::ssize_t i = 0; i < t.shape(0); ++i) {
        storage.uvs.push_back({t(i, 0), t(i, 1)});
    }
}

void copy_faces(MeshStorage& storage, const UIntArray& faces, const UIntArray& face_materials,
                size_t material_count) {
    auto f = faces.unchecked<2>();
    auto fm = face_materials.unchecked<1>();
    uint64_t vertex_count = storage.vertices.size();
    storage.faces.reserve(static_cast<size_t>(f.shape(0)));
    for (py::ssize_t j = 0; j < f.shape(0); ++j) {
        uint32_t m = fm(j);
        if (m >= material_count) {
            throw std::invalid_argument(
                "face_materials[" + std::to_string(static_cast<size_t>(j)) +
                "] = " + std::to_string(m) +
                " is out of range (num materials = " + std::to_string(material_count) + ")");
        }
        uint32_t a = f(j, 0);
        uint32_t b = f(j, 1);
        uint32_t c = f(j, 2);
        if (a >= vertex_count || b >= vertex_count || c >= vertex_count) {
            throw std::invalid_argument("face[" + std::to_string(static_cast<size_t>(j)) +
                                        "] has a vertex index out of range (num vertices = " +
                                        std::to_string(vertex_count) + ")");
        }
        storage.faces.push_back({m, {a, b, c}});
    }
}

// Copies the texture of material l into its texel store (sized once) and points the
// material's texture at it.
void convert_texture(const py::object& value, MeshStorage& storage, size_t l) {
    FloatArray array(value);  // NumPy's own error if it cannot convert
    if (array.ndim() != 3 || array.shape(2) != 3) {
        throw std::invalid_argument("texture must be (H, W, 3) float32 linear RGB");
    }
    py::ssize_t height = array.shape(0);
    py::ssize_t width = array.shape(1);
    if (height > MAX_TEXTURE_SIDE || width > MAX_TEXTURE_SIDE) {
        throw std::invalid_argument("texture dimensions must be at most 65535 texels");
    }
    auto a = array.unchecked<3>();
    // Row-major order, so texel (y, x) lands at index y * width + x.
    MeshStorage::Array<Corvid::Vector3>& texels = storage.texel_stores[l];
    texels.reserve(static_cast<size_t>(height * width));
    for (py::ssize_t y = 0; y < height; ++y) {
        for (py::ssize_t x = 0; x < width; ++x) {
            texels.push_back({a(y, x, 0), a(y, x, 1), a(y, x, 2)});
        }
    }
    storage.attach_texture(l, static_cast<uint16_t>(width), static_cast<uint16_t>(height));
}

// Reads the keys of material `index` in a fixed order, storing each value as soon as it is
// converted.
void convert_material(const py::handle& element, size_t index, MeshStorage& storage) {
    // A dict (or subclass) is used as it is; anything else goes through dict(element).
    py::dict d = py::reinterpret_borrow<py::object>(element);
    Corvid::Material& material = storage.materials[index];
    auto key = [index](const char* name) { return ValueSource{"materials", index, name}; };
    material.flags = convert_uint16(d["flags"], key("flags"));
    material.region = convert_uint8(d["region"], key("region"));
    material.specular_exponent = convert_float(d["specular_exponent"], key("specular_exponent"));
    material.specular_color = convert_sequence3(d["specular_color"], key("specular_color"));
    material.ambient_color = convert_sequence3(d["ambient_color"], key("ambient_color"));
    if ((material.flags & Corvid::MATERIAL_HAS_TEXTURE) != 0) {
        convert_texture(d["texture"], storage, index);
    } else {
        material.color = convert_sequence3(d["color"], key("color"));
    }
}

}  // namespace

void add_mesh(RenderContext& rc, const FloatArray& vertices, const FloatArray& normals,
              const FloatArray& uvs, const IndexArray& face_indices,
              const IndexArray& face_material_indices, const py::list& materials,
              const FloatArray& matrix, const FloatArray& translation, int32_t mask) {
    // Material values may run Python code that calls back into rc; see adding_mesh.
    BusyGuard busy(rc.adding_mesh);

    const UIntArray& faces = face_indices.array;
    const UIntArray& face_materials = face_material_indices.array;
    check_shapes(vertices, normals, uvs, faces, face_materials);
    check_index_range(face_indices, "faces");
    check_index_range(face_material_indices, "face_materials");
    size_t material_count = py::len(materials);

    // Joins the frame only with its mesh: a refused call frees its copy at once. It never
    // moves, since the scene keeps the address of its mesh.
    auto owned = std::make_unique<MeshStorage>();
    MeshStorage& storage = *owned;

    copy_vertices(storage, vertices, normals, uvs);
    copy_faces(storage, faces, face_materials, material_count);

    storage.materials.resize(material_count);
    storage.texel_stores.resize(material_count);
    for (size_t l = 0; l < material_count; ++l) {
        // A strong reference: dict() or a value's conversion may run code that edits the list.
        py::object element = materials[l];
        convert_material(element, l, storage);
    }

    const Corvid::Mesh& mesh = storage.seal();

    Corvid::Vector3 offset = convert_vector3(translation);
    Corvid::Matrix3 linear = convert_matrix3(matrix);
    // Room for a full frame first, so that once the scene holds the mesh nothing can fail.
    rc.mesh_storages.reserve(Corvid::SCENE_MESH_LIMIT);
    Corvid::context_add_model(rc.context, mesh, Corvid::Transform{linear, offset},
                              static_cast<uint32_t>(mask));
    rc.mesh_storages.push_back(std::move(owned));
}

}  // namespace kiln_module
