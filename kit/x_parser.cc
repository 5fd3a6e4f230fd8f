// DirectX .x, text form only ("xof 0303txt 0032"): frames with their
// transform matrices, meshes with normals, texture coordinates, material
// lists and skin weights, and named materials referenced by meshes.
// Templates, animation sets and everything else are skipped. Binary and
// compressed files are refused. Meshes are moved into model space by their
// frame's rest transform, so bone skinning works as for PMD/PMX.
#include "kit/x_parser.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <map>

#include "kit/byte_reader.h"
#include "kit/model_limits.h"

namespace kit {

namespace {

// Bounds both the recursion through ParseObject and Children and the brace counter in SkipRest, so
// a file of endless opening braces ends in a ParseError instead of using up the stack.
constexpr int kMaxDepth = 64;

enum class Tok { kEnd, kOpen, kClose, kWord, kString, kGuid };

// Splits the text into tokens. It points into the caller's buffer, which must outlive it and needs
// no terminator, since each read is checked against end_. Commas and semicolons count as white
// space, so "1.0;2.0;;" is just two words.
class Lexer {
 public:
  Lexer(const char* data, size_t size) : p_(data), end_(data + size) {}

  // Clears word_ first, so Word() is empty after a brace, a GUID or the end. A caller that needs
  // the text later must copy it before the next call.
  Tok Next() {
    SkipSpace();
    word_.clear();
    if (p_ >= end_) return Tok::kEnd;
    char c = *p_;
    if (c == '{') { ++p_; return Tok::kOpen; }
    if (c == '}') { ++p_; return Tok::kClose; }
    if (c == '"') {
      ++p_;
      const char* start = p_;
      while (p_ < end_ && *p_ != '"') ++p_;
      if (p_ >= end_) throw ParseError("unterminated string");
      word_.assign(start, p_);
      ++p_;
      return Tok::kString;
    }
    if (c == '<') {
      while (p_ < end_ && *p_ != '>') ++p_;
      if (p_ >= end_) throw ParseError("unterminated GUID");
      ++p_;
      return Tok::kGuid;
    }
    // Break characters were all handled above, so the word has at least one character and Next
    // always advances. A slash is no break: "a//b" stays one word, and a // comment is seen only
    // where a token could start.
    const char* start = p_;
    while (p_ < end_ && !IsBreak(*p_)) ++p_;
    word_.assign(start, p_);
    return Tok::kWord;
  }

  // Peeks at the next token without taking it.
  Tok Peek() {
    const char* saved = p_;
    // Next overwrites word_, so the word is put back along with the position; otherwise a Peek
    // would change what Word() returns.
    std::string saved_word = word_;
    Tok t = Next();
    p_ = saved;
    peek_word_ = word_;
    word_ = std::move(saved_word);
    return t;
  }
  const std::string& PeekWord() const { return peek_word_; }

  const std::string& Word() const { return word_; }
  size_t Remaining() const { return static_cast<size_t>(end_ - p_); }

 private:
  static bool IsBreak(char c) {
    return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == ',' || c == ';' || c == '{' ||
           c == '}' || c == '"' || c == '<' || c == '#' || c == '\0';
  }
  void SkipSpace() {
    while (p_ < end_) {
      char c = *p_;
      if (c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == ',' || c == ';' || c == '\0') {
        ++p_;
      } else if (c == '#' || (c == '/' && p_ + 1 < end_ && p_[1] == '/')) {
        while (p_ < end_ && *p_ != '\n') ++p_;
      } else {
        break;
      }
    }
  }

  const char* p_;
  const char* end_;
  std::string word_;
  std::string peek_word_;
};

struct XMaterial {
  Material material;
  std::string texture;
};

// A mesh as read, still in the space of its frame and with polygons of three or more corners.
// Build turns it into model vertices and triangles. Normals and uvs are either empty or hold one
// entry per position.
struct XMesh {
  // Index into bones_, or -1 for a mesh outside all frames.
  int32_t frame = -1;
  std::vector<glm::vec3> positions;
  std::vector<std::vector<uint32_t>> faces;
  std::vector<glm::vec3> normals;  // per vertex, when given
  std::vector<glm::vec2> uvs;
  // One index into materials per face.
  std::vector<int32_t> face_material;
  std::vector<XMaterial> materials;
  // One SkinWeights block; vertices and weights run in parallel. The frame is kept by name because
  // it may come later in the file than the mesh, so Build looks it up.
  struct Skin {
    std::string frame_name;
    std::vector<uint32_t> vertices;
    std::vector<float> weights;
  };
  std::vector<Skin> skins;
};

class XParser {
 public:
  XParser(const char* data, size_t size) : lex_(data, size) {}

  // Collects frames, meshes and materials first and builds the model only at the end, when every
  // frame is known. Build moves bones_ away, so a parser serves for one file.
  void Parse(ModelData& model) {
    for (;;) {
      Tok t = lex_.Next();
      if (t == Tok::kEnd) break;
      if (t != Tok::kWord) throw ParseError("expected an object");
      ParseObject(lex_.Word(), -1, nullptr, 0);
    }
    Build(model);
  }

 private:
  float Float() {
    if (lex_.Next() != Tok::kWord) throw ParseError("expected a number");
    const char* s = lex_.Word().c_str();
    char* end = nullptr;
    float f = std::strtof(s, &end);
    // The number must fill the whole word, so "1.5x" is refused. Values that are not finite become
    // 0 below: "1e99" overflows to infinity and gives 0.
    if (end == s || *end != '\0') throw ParseError("bad number");
    return std::isfinite(f) ? f : 0.0f;
  }
  glm::vec3 Vector3() {
    float x = Float(), y = Float();  // in this order
    return {x, y, Float()};
  }
  uint32_t Uint() {
    if (lex_.Next() != Tok::kWord) throw ParseError("expected a number");
    const char* s = lex_.Word().c_str();
    char* end = nullptr;
    errno = 0;
    unsigned long v = std::strtoul(s, &end, 10);
    // The minus sign needs its own test because strtoul accepts it and wraps around: with a 64-bit
    // long "-18446744073709551615" would come back as 1. The limit of 0xFFFFFFFF keeps the cast
    // from cutting off bits.
    if (end == s || *end != '\0' || errno == ERANGE || v > 0xFFFFFFFFul || s[0] == '-')
      throw ParseError("bad count or index");
    return static_cast<uint32_t>(v);
  }
  // A count of items of at least min_chars characters each (a number and
  // its separator take two).
  uint32_t Count(size_t min_chars, uint32_t most = UINT32_MAX, const char* what = "items") {
    uint32_t n = Limited(Uint(), most, what);
    // Runs before the caller allocates, so a short file cannot ask for a huge array. The extra 1
    // allows for a last number without a separator: three numbers at 2 characters need 6, and "1 2
    // 3" has 5. The 64-bit product cannot wrap.
    if (uint64_t{n} * min_chars > lex_.Remaining() + 1) throw ParseError("count exceeds the file");
    return n;
  }
  std::string String() {
    if (lex_.Next() != Tok::kString) throw ParseError("expected a string");
    return lex_.Word();
  }
  void Open() {
    if (lex_.Next() != Tok::kOpen) throw ParseError("expected '{'");
  }
  void SkipRest(int depth) {
    // After the '{' of an object: up to its matching '}'.
    int level = 1;
    while (level > 0) {
      switch (lex_.Next()) {
        case Tok::kEnd: throw ParseError("unexpected end of file in an object");
        case Tok::kOpen:
          // The limit counts from the top of the file: in an object at depth 60, level 4 still
          // passes and level 5 throws.
          if (++level + depth > kMaxDepth) throw ParseError("objects nested too deeply");
          break;
        case Tok::kClose: --level; break;
        default: break;
      }
    }
  }
  // Reads "[name] {" after the type word; returns the name.
  std::string Header() {
    Tok t = lex_.Next();
    std::string name;
    if (t == Tok::kWord) {
      name = lex_.Word();
      t = lex_.Next();
    }
    if (t != Tok::kOpen) throw ParseError("expected '{'");
    // Takes the optional GUID after the brace, so callers start at the first value. It has to be a
    // Peek, since any other token here is already data.
    if (lex_.Peek() == Tok::kGuid) lex_.Next();
    return name;
  }
  // An object not read, after its type word.
  void SkipObject(int depth) {
    Header();
    SkipRest(depth);
  }
  // Nested content: either "{ name }" references or objects. Calls on_object
  // for objects (positioned after the type word), on_reference for names.
  template <class OnObject, class OnReference>
  void Children(int depth, OnObject&& on_object, OnReference&& on_reference) {
    for (;;) {
      Tok t = lex_.Next();
      if (t == Tok::kClose) return;
      if (t == Tok::kEnd) throw ParseError("unexpected end of file in an object");
      if (t == Tok::kOpen) {  // a reference to a named object
        std::string name;
        // The braces may hold a name, a GUID or both; the GUID is passed over.
        while ((t = lex_.Next()) != Tok::kClose) {
          if (t == Tok::kEnd || t == Tok::kOpen) throw ParseError("bad reference");
          if (t == Tok::kWord) name = lex_.Word();
        }
        on_reference(name);
        continue;
      }
      if (t != Tok::kWord) continue;
      // Copied, because reading the child's header overwrites the lexer's word.
      std::string type = lex_.Word();
      if (depth + 1 > kMaxDepth) throw ParseError("objects nested too deeply");
      on_object(type, depth + 1);
    }
  }

  // At the top level, type refers to the lexer's own word and changes with the next token, so all
  // comparisons must come before any read. A mesh is given only inside a material list.
  void ParseObject(const std::string& type, int32_t parent_frame, XMesh* mesh, int depth) {
    if (depth > kMaxDepth) throw ParseError("objects nested too deeply");
    if (type == "Frame") {
      ParseFrame(parent_frame, depth);
    } else if (type == "Mesh") {
      ParseMesh(parent_frame, depth);
    } else if (type == "Material") {
      std::string name = Header();
      XMaterial m = ParseMaterialBody(depth);
      // Within a material list the order matters, as faces refer to materials by position.
      // Elsewhere the name is the key, and a later material of the same name replaces the earlier
      // one.
      if (mesh)
        mesh->materials.push_back(std::move(m));
      else
        named_materials_[name] = std::move(m);
    } else {
      SkipObject(depth);  // templates, animation sets and the like
    }
  }

  void ParseFrame(int32_t parent, int depth) {
    std::string name = Header();
    // The bone is added before its children are read, so a parent has a lower index than its
    // children. Build relies on this order.
    int32_t index = static_cast<int32_t>(bones_.size());
    Bone bone;
    bone.name = Cp932ToUtf8(name);
    bone.parent = parent;
    bones_.push_back(bone);
    Children(depth, [&](const std::string& type, int d) {
      if (type == "FrameTransformMatrix") {
        Header();
        float m[16];
        for (float& f : m) f = Float();
        // Row-major with the translation in the fourth row: the same memory
        // layout as a column-major matrix for column vectors.
        glm::mat4 mat;
        // The file's values 12 to 14, the translation, land in mat[3], the column Build takes the
        // bone position from.
        std::memcpy(&mat[0][0], m, sizeof m);
        // Goes through the index, not a reference kept from above: child frames append to bones_
        // and may move its storage.
        bones_[index].rest_local = mat;
        SkipRest(d);
      } else {
        ParseObject(type, index, nullptr, d);
      }
    }, [](const std::string&) {});
  }

  // Positions and faces come first and in this order; the nested objects may follow in any order,
  // since they are checked only against these two counts.
  void ParseMesh(int32_t frame, int depth) {
    Header();
    XMesh mesh;
    mesh.frame = frame;
    // Six characters at least: three numbers, each with a separator.
    uint32_t vertex_count = Count(6, ModelLimits::kVertices, "vertices");
    mesh.positions.resize(vertex_count);
    for (glm::vec3& v : mesh.positions) v = Vector3();
    // Eight at least: the corner count and three indices, two characters each.
    uint32_t face_count = Count(8, ModelLimits::kFaces, "faces");
    mesh.faces.resize(face_count);
    for (std::vector<uint32_t>& f : mesh.faces) {
      uint32_t n = Count(2);
      // Build and SmoothNormals cut a face of n corners into n - 2 triangles, so fewer than three
      // would leave nothing to draw.
      if (n < 3) throw ParseError("face with fewer than three corners");
      f.resize(n);
      for (uint32_t& i : f) {
        i = Uint();
        if (i >= vertex_count) throw ParseError("face index out of range");
      }
    }
    Children(depth, [&](const std::string& type, int d) {
      if (type == "MeshNormals") {
        Header();
        uint32_t n = Count(6);
        std::vector<glm::vec3> normals(n);
        for (glm::vec3& v : normals) v = Vector3();
        uint32_t faces = Count(8);
        if (faces != face_count) throw ParseError("normal faces do not match the mesh");
        // Vertices used by no face keep this upward normal.
        mesh.normals.assign(vertex_count, glm::vec3(0.0f, 1.0f, 0.0f));
        for (uint32_t f = 0; f < faces; ++f) {
          uint32_t k = Count(2);
          if (k != mesh.faces[f].size()) throw ParseError("normal face size does not match");
          for (uint32_t c = 0; c < k; ++c) {
            uint32_t ni = Uint();
            if (ni >= n) throw ParseError("normal index out of range");
            // The file indexes normals apart from positions, while the model holds one normal per
            // vertex. Where faces give a shared vertex different normals, the last corner read
            // wins; nothing is averaged.
            mesh.normals[mesh.faces[f][c]] = normals[ni];
          }
        }
        SkipRest(d);
      } else if (type == "MeshTextureCoords") {
        Header();
        uint32_t n = Count(4);
        if (n != vertex_count) throw ParseError("texture coordinates do not match the vertices");
        mesh.uvs.resize(n);
        for (glm::vec2& uv : mesh.uvs) {
          float u = Float();
          uv = {u, Float()};
        }
        SkipRest(d);
      } else if (type == "MeshMaterialList") {
        Header();
        uint32_t materials = Count(2);
        uint32_t faces = Count(2);
        if (faces > face_count) throw ParseError("material list longer than the faces");
        mesh.face_material.resize(faces);
        for (int32_t& m : mesh.face_material) {
          uint32_t i = Uint();
          if (i >= materials) throw ParseError("material index out of range");
          m = static_cast<int32_t>(i);
        }
        // A list of one index applies to every face.
        if (faces == 1 && face_count > 1) mesh.face_material.assign(face_count, mesh.face_material[0]);
        // Faces beyond a shorter list use material 0: with 12 faces and 5 entries, the last seven
        // do.
        mesh.face_material.resize(face_count, 0);
        // Inline materials are appended by ParseObject and references by the second callback, so
        // both keep the file's order. A reference is looked up at once, so its material must stand
        // earlier in the file.
        Children(d, [&](const std::string& t, int dd) { ParseObject(t, frame, &mesh, dd); },
                 [&](const std::string& name) {
                   auto it = named_materials_.find(name);
                   if (it == named_materials_.end()) throw ParseError("unknown material " + name);
                   // Copied, not moved, as other meshes may refer to the same material.
                   mesh.materials.push_back(it->second);
                 });
        // Together with the index check above, this gives each listed face index a material to
        // refer to.
        if (mesh.materials.size() < materials) throw ParseError("material list is missing materials");
      } else if (type == "SkinWeights") {
        Header();
        XMesh::Skin skin;
        skin.frame_name = Cp932ToUtf8(String());
        // Four characters per entry, because all the indices come first and then as many weights.
        uint32_t n = Count(4);
        skin.vertices.resize(n);
        for (uint32_t& v : skin.vertices) {
          v = Uint();
          if (v >= vertex_count) throw ParseError("skin vertex out of range");
        }
        skin.weights.resize(n);
        for (float& w : skin.weights) w = Float();
        for (int i = 0; i < 16; ++i) Float();  // offset matrix: the rest pose is used
        SkipRest(d);
        mesh.skins.push_back(std::move(skin));
      } else {
        SkipObject(d);
      }
    }, [](const std::string&) {});
    meshes_.push_back(std::move(mesh));
  }

  XMaterial ParseMaterialBody(int depth) {
    XMaterial m;
    // Each value is read in its own statement to keep the file's order: four for diffuse, one for
    // specular power, three for specular and three for emissive.
    m.material.diffuse = {Float(), 0, 0, 0};
    m.material.diffuse.g = Float();
    m.material.diffuse.b = Float();
    m.material.diffuse.a = Float();
    m.material.specular_power = Float();
    for (int i = 0; i < 3; ++i) m.material.specular[i] = Float();
    for (int i = 0; i < 3; ++i) m.material.ambient[i] = Float();  // emissive
    Children(depth, [&](const std::string& type, int d) {
      if (type == "TextureFilename" || type == "TextureFileName") {
        Header();
        m.texture = Cp932ToUtf8(String());
        SkipRest(d);
      } else {
        SkipObject(d);
      }
    }, [](const std::string&) {});
    return m;
  }

  // Degenerate normals point up.
  static glm::vec3 UnitOrUp(const glm::vec3& n) {
    float len = glm::length(n);
    // Avoids dividing by zero; a length that is NaN fails the comparison too and also gives the
    // upward normal.
    return len > 1e-12f ? n / len : glm::vec3(0.0f, 1.0f, 0.0f);
  }

  // Meshes without MeshNormals: each vertex gets the mean of its faces'
  // normals (clockwise fronts, as everywhere in the model data).
  static void SmoothNormals(XMesh& mesh) {
    mesh.normals.assign(mesh.positions.size(), glm::vec3(0.0f));
    for (const std::vector<uint32_t>& f : mesh.faces)
      for (size_t c = 1; c + 1 < f.size(); ++c) {
        const glm::vec3& a = mesh.positions[f[0]];
        // Not normalized before it is added: its length is twice the triangle's area, so large
        // triangles weigh more in the mean.
        glm::vec3 n = glm::cross(mesh.positions[f[c]] - a, mesh.positions[f[c + 1]] - a);
        for (uint32_t v : {f[0], f[c], f[c + 1]}) mesh.normals[v] += n;
      }
    for (glm::vec3& n : mesh.normals) n = UnitOrUp(n);
  }

  void Build(ModelData& model) {
    model.format = ModelFormat::kX;
    model.bones = std::move(bones_);
    std::vector<glm::mat4> world(model.bones.size());
    for (size_t i = 0; i < model.bones.size(); ++i) {
      Bone& b = model.bones[i];
      // The parent's matrix is ready because parents come first. With pure translations, a parent
      // at (0, 10, 0) and a child offset of (0, 5, 0) put the child at (0, 15, 0).
      world[i] = b.parent >= 0 ? world[b.parent] * b.rest_local : b.rest_local;
      b.position = glm::vec3(world[i][3]);
    }
    std::map<std::string, int32_t> bone_of;
    // emplace keeps the first entry, so of several frames with one name the earliest gets the skin
    // weights.
    for (size_t i = 0; i < model.bones.size(); ++i) bone_of.emplace(model.bones[i].name, int32_t(i));

    for (XMesh& mesh : meshes_) {
      if (mesh.normals.empty()) SmoothNormals(mesh);
      // Face indices count from the mesh's own first vertex, while all meshes share one vertex
      // array: with base 100, index 3 becomes 103.
      const uint32_t base = static_cast<uint32_t>(model.vertices.size());
      glm::mat4 to_model = mesh.frame >= 0 ? world[mesh.frame] : glm::mat4(1.0f);
      // The inverse transpose keeps normals perpendicular to the surface under uneven scaling: a
      // scale of 2 along x multiplies a normal's x by 0.5. UnitOrUp then restores the length.
      glm::mat3 normal_matrix = glm::transpose(glm::inverse(glm::mat3(to_model)));
      // Up to four strongest influences per vertex.
      std::vector<std::vector<std::pair<float, int32_t>>> influences(mesh.positions.size());
      for (const XMesh::Skin& skin : mesh.skins) {
        auto it = bone_of.find(skin.frame_name);
        // A skin for an unknown frame is dropped; its vertices keep their other influences or fall
        // back to the mesh's frame.
        if (it == bone_of.end()) continue;
        for (size_t k = 0; k < skin.vertices.size(); ++k)
          if (skin.weights[k] > 0.0f) influences[skin.vertices[k]].push_back({skin.weights[k], it->second});
      }
      for (size_t v = 0; v < mesh.positions.size(); ++v) {
        Vertex out;
        out.position = glm::vec3(to_model * glm::vec4(mesh.positions[v], 1.0f));
        if (!mesh.normals.empty()) {
          out.normal = UnitOrUp(normal_matrix * mesh.normals[v]);
        }
        if (!mesh.uvs.empty()) out.uv = mesh.uvs[v];
        auto& inf = influences[v];
        // Strongest first, so the resize drops the weakest. The sum is taken after the cut, so the
        // kept weights add up to 1: from 0.4, 0.2, 0.1, 0.1 and 0.05 the last goes, and dividing
        // by 0.8 gives 0.5, 0.25, 0.125 and 0.125.
        std::sort(inf.begin(), inf.end(), [](auto& a, auto& b) { return a.first > b.first; });
        if (inf.size() > 4) inf.resize(4);
        float sum = 0.0f;
        for (auto& [w, b] : inf) sum += w;
        if (inf.empty() || !(sum > 0.0f)) {
          // Without influences the vertex follows the mesh's frame at full weight, or bone 0 when
          // the mesh has no frame.
          out.bones = {std::max(mesh.frame, 0), 0, 0, 0};
          out.weights = {1.0f, 0.0f, 0.0f, 0.0f};
        } else {
          out.weights = {0.0f, 0.0f, 0.0f, 0.0f};
          for (size_t k = 0; k < inf.size(); ++k) {
            out.bones[k] = inf[k].second;
            out.weights[k] = inf[k].first / sum;
          }
        }
        out.edge_scale = 1.0f;
        model.vertices.push_back(out);
      }

      // A mesh without materials gets one opaque white one for all its faces.
      if (mesh.materials.empty()) {
        XMaterial plain;
        plain.material.diffuse = glm::vec4(1.0f);
        mesh.materials.push_back(plain);
        mesh.face_material.assign(mesh.faces.size(), 0);
      }
      mesh.face_material.resize(mesh.faces.size(), 0);
      // Goes material by material, so the triangles of each lie in one run of indices. A material
      // holds only its count; its run starts at the sum of the counts before it. One without faces
      // is still added, with count 0.
      for (size_t m = 0; m < mesh.materials.size(); ++m) {
        Material mat = mesh.materials[m].material;
        mat.texture = model.AddTexture(mesh.materials[m].texture);
        mat.index_count = 0;
        for (size_t f = 0; f < mesh.faces.size(); ++f) {
          if (mesh.face_material[f] != static_cast<int32_t>(m)) continue;
          const std::vector<uint32_t>& face = mesh.faces[f];
          // A fan around the first corner that keeps the winding: corners 0 to 4 give 0-1-2, 0-2-3
          // and 0-3-4, nine indices.
          for (size_t c = 1; c + 1 < face.size(); ++c) {
            model.indices.push_back(base + face[0]);
            model.indices.push_back(base + face[c]);
            model.indices.push_back(base + face[c + 1]);
            mat.index_count += 3;
          }
        }
        model.materials.push_back(mat);
      }
    }
  }

  Lexer lex_;
  // One per frame in file order; XMesh::frame and Bone::parent index it.
  std::vector<Bone> bones_;
  std::vector<XMesh> meshes_;
  std::map<std::string, XMaterial> named_materials_;
};

}  // namespace

// The parser writes straight into out, so after a failure it may be partly filled.
bool ParseX(const void* data, size_t size, ModelData& out, std::string& error) {
  out = ModelData{};
  return TryParse("X", error, [&] {
    const char* p = static_cast<const char*>(data);
    // The header takes 16 bytes, so the size test must come before the fixed offsets below are
    // read.
    if (!data || size < 16 || std::memcmp(p, "xof ", 4) != 0)
      throw ParseError("not a DirectX .x file");
    std::string format(p + 8, 4);
    if (format == "bin ")
      throw ParseError("binary .x files are not supported (save the model as text)");
    if (format != "txt ")
      throw ParseError("compressed .x files are not supported (save the model as text)");
    // Uses the second digit of each pair: "0303" gives 3 + 3 / 10 = 3.3.
    out.version = (p[5] - '0') + (p[7] - '0') / 10.0f;
    XParser parser(p + 16, size - 16);
    parser.Parse(out);
    if (std::string reason; !ValidateModel(out, reason)) throw ParseError(reason);
  });
}

}  // namespace kit
