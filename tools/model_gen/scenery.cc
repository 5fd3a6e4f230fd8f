// The town square stage (model units; the stage is drawn at scale 20) and
// the sky dome (drawn at scale 80 around the camera).
#include <cmath>

#include "tools/model_gen/mesh_builder.h"

namespace model_gen {

namespace {

constexpr float kPi = 3.14159265f;

enum StageMaterial { kGround, kStone, kWall, kRoof, kTrunk, kLeaves, kStageMaterials };

GenMaterial Plain(const char* name, int texture, Vec4 diffuse = {1, 1, 1, 1}) {
  GenMaterial m;
  m.name = name;
  m.texture = texture;
  m.diffuse = diffuse;
  // Untextured materials show their own colour, so they get less ambient.
  m.ambient = texture >= 0 ? Vec3{0.55f, 0.55f, 0.55f} : Vec3{diffuse[0] * 0.5f, diffuse[1] * 0.5f, diffuse[2] * 0.5f};
  m.edge = false;
  m.edge_size = 0.0f;
  return m;
}

// A solid wedge rising along +z or -z from `lo` (at height 0) to `hi`.
void AddRamp(MeshBuilder& mb, int material, float x0, float x1, float z_low, float z_high, float top) {
  const Vec3 a{x0, 0, z_low}, b{x1, 0, z_low}, c{x1, top, z_high}, d{x0, top, z_high};
  const Vec3 along = Normalize(Sub(d, a));
  Vec3 up = Cross(along, {1, 0, 0});
  if (up[1] < 0) up = Mul(up, -1);
  mb.AddQuad(material, a, b, c, d, up, 0, 2.0f);
  // Sides as triangles.
  for (float x : {x0, x1}) {
    const Vec3 out{x == x0 ? -1.0f : 1.0f, 0, 0};
    uint32_t p0 = mb.Vertex({x, 0, z_low}, out, {0, 0}, 0);
    uint32_t p1 = mb.Vertex({x, 0, z_high}, out, {std::fabs(z_high - z_low) / 2, 0}, 0);
    uint32_t p2 = mb.Vertex({x, top, z_high}, out, {std::fabs(z_high - z_low) / 2, -top / 2}, 0);
    mb.Triangle(material, p0, p1, p2, out);
  }
}

void AddTree(MeshBuilder& mb, Vec3 at) {
  Lathe trunk;
  trunk.start = at;
  trunk.end = Add(at, {0, 2.2f, 0});
  trunk.radius = [](float t) { return 0.28f - 0.08f * t; };
  trunk.rings = 2;
  trunk.segments = 10;
  mb.AddLathe(kTrunk, trunk);
  Lathe crown;
  crown.start = Add(at, {0, 1.6f, 0});
  crown.end = Add(at, {0, 5.2f, 0});
  crown.radius = [](float t) { return 1.7f * SinPow((kPi * t), 0.8f) * (1.1f - 0.4f * t); };
  crown.rings = 8;
  crown.segments = 14;
  crown.uv = {0, 0, 3, 2};
  mb.AddLathe(kLeaves, crown);
}

}  // namespace

GenModel BuildTownStage() {
  GenModel m;
  m.name = "ケロリン町";
  m.english_name = "Kerorin Town";
  m.comment = "ケロリン町の広場\nモデリング：Quillane";
  m.textures = {"ground.tga", "stone.tga", "wall.tga", "roof.tga"};
  m.materials = {Plain("地面", 0), Plain("石", 1), Plain("壁", 2), Plain("屋根", 3),
                 Plain("幹", -1, {0.45f, 0.3f, 0.18f, 1}), Plain("葉", -1, {0.35f, 0.62f, 0.3f, 1})};
  GenBone root;
  root.name = "全ての親";
  root.english = "master";
  m.bones.push_back(root);

  MeshBuilder mb(m, kStageMaterials);
  // Ground, and a wall round the square.
  mb.AddQuad(kGround, {-32, 0, -32}, {32, 0, -32}, {32, 0, 32}, {-32, 0, 32}, {0, 1, 0}, 0, 4.0f);
  mb.AddBox(kWall, {-33, 0, -33}, {33, 3, -32}, 0, 3.0f);
  mb.AddBox(kWall, {-33, 0, 32}, {33, 3, 33}, 0, 3.0f);
  mb.AddBox(kWall, {-33, 0, -32}, {-32, 3, 32}, 0, 3.0f);
  mb.AddBox(kWall, {32, 0, -32}, {33, 3, 32}, 0, 3.0f);
  // A low step (0.3: walked up) and a high one (1.0: blocks).
  mb.AddBox(kStone, {4, 0, -10}, {10, 0.3f, -4}, 0, 2.0f);
  mb.AddBox(kStone, {12, 0, -10}, {18, 1.0f, -4}, 0, 2.0f);
  // The upper floor: a platform two units high with a roof over its back
  // half; its open sides are ledges to fall from.
  mb.AddBox(kStone, {-18, 0, 8}, {-6, 2, 20}, 0, 2.0f);
  AddRamp(mb, kStone, -18, -12, 0, 8, 2.0f);     // gentle: 2 up over 8
  AddRamp(mb, kStone, -10, -7, 6.8f, 8, 2.0f);   // steep: 2 up over 1.2
  mb.AddBox(kWall, {-18, 2, 19.4f}, {-8, 4.6f, 20}, 0, 3.0f);
  mb.AddBox(kWall, {-18, 2, 13}, {-17.4f, 4.6f, 19.4f}, 0, 3.0f);
  mb.AddBox(kWall, {-8.6f, 2, 13}, {-8, 4.6f, 13.6f}, 0, 3.0f);  // a pillar
  mb.AddBox(kRoof, {-18.4f, 4.6f, 12.6f}, {-7.6f, 5.0f, 20.4f}, 0, 2.0f);
  // An L-shaped wall with an inside corner.
  mb.AddBox(kWall, {10, 0, 10}, {22, 3, 10.6f}, 0, 3.0f);
  mb.AddBox(kWall, {10, 0, 10.6f}, {10.6f, 3, 22}, 0, 3.0f);
  // A small house with a pyramid roof.
  mb.AddBox(kWall, {18, 0, -26}, {26, 4, -18}, 0, 3.0f);
  {
    const Vec3 apex{22, 7, -22};
    const Vec3 c[4] = {{17.4f, 4, -26.6f}, {26.6f, 4, -26.6f}, {26.6f, 4, -17.4f}, {17.4f, 4, -17.4f}};
    for (int i = 0; i < 4; ++i) {
      Vec3 a = c[i], b = c[(i + 1) % 4];
      Vec3 n = Normalize(Cross(Sub(b, a), Sub(apex, a)));
      if (n[1] < 0) n = Mul(n, -1);
      float w = Length(Sub(b, a)) / 3;
      uint32_t ia = mb.Vertex(a, n, {0, 0}, 0), ib = mb.Vertex(b, n, {w, 0}, 0);
      uint32_t ic = mb.Vertex(apex, n, {w / 2, -1.5f}, 0);
      mb.Triangle(kRoof, ia, ib, ic, n);
    }
    mb.AddQuad(kRoof, c[0], c[1], c[2], c[3], {0, -1, 0}, 0, 3.0f);
  }
  AddTree(mb, {-24, 0, -20});
  AddTree(mb, {24, 0, 4});
  AddTree(mb, {-4, 0, 24});
  mb.Finish();
  return m;
}

GenModel BuildSkyDome() {
  GenModel m;
  m.name = "入道雲のある風景";
  m.english_name = "Sky with cumulonimbus";
  m.comment = "入道雲のある空\nモデリング：Quillane";
  m.textures = {"sky.bmp"};
  GenMaterial sky;
  sky.name = "空";
  sky.texture = 0;
  sky.diffuse = {0, 0, 0, 1};  // unlit: the texture shows as it is
  sky.ambient = {1, 1, 1};
  sky.edge = false;
  sky.edge_size = 0;
  sky.double_sided = true;
  sky.cast_shadow = false;  // nothing stands between the sun and the sky
  sky.receive_shadow = false;
  sky.ground_shadow = false;
  m.materials = {sky};
  GenBone root;
  root.name = "全ての親";
  root.english = "master";
  m.bones.push_back(root);
  MeshBuilder mb(m, 1);
  Lathe l;
  l.start = {0, -120, 0};
  l.end = {0, 120, 0};
  l.radius = [](float t) { return 120.0f * std::sin(kPi * t); };
  l.rings = 24;
  l.segments = 32;
  mb.AddLathe(0, l);
  mb.Finish();
  // Seen from inside: turn every face and normal round.
  for (size_t i = 0; i + 2 < m.indices.size(); i += 3) std::swap(m.indices[i + 1], m.indices[i + 2]);
  for (auto& v : m.vertices) v.normal = Mul(v.normal, -1);
  return m;
}

}  // namespace model_gen
