// The default character: a stylised girl with the standard MMD bone names,
// 31.6 units tall (1.58 height units at the stage scale of 20), facing -z.
#include <cmath>

#include "tools/model_gen/character_physics.h"
#include "tools/model_gen/mesh_builder.h"

namespace model_gen {

namespace {

// Single precision rounds this to slightly more than pi, so std::sin(kPi) comes out a hair below
// zero. Profiles that raise a sine to a power go through SinPow, which clamps that to 0 before
// std::pow sees it.
constexpr float kPi = 3.14159265f;

// Radius profile that is zero at both ends and r at t = 0.5, so a lathe using it closes without
// caps.
float SinProfile(float t, float r) { return r * std::sin(kPi * t); }

// Texture atlas regions (see BuildBodyTexture).
constexpr UvRect kFaceUv{0.0f, 0.0f, 0.5f, 0.5f};
constexpr UvRect kHairUv{0.5f, 0.0f, 1.0f, 0.5f};
constexpr UvRect kClothUv{0.0f, 0.5f, 0.5f, 1.0f};
constexpr UvRect kSkinUv{0.5f, 0.5f, 0.75f, 0.75f};
constexpr UvRect kShoeUv{0.75f, 0.5f, 1.0f, 0.75f};
constexpr UvRect kSkirtUv{0.5f, 0.75f, 1.0f, 1.0f};

// The values index both m.materials and the builder's face lists, and Finish writes faces in this
// order. The names array in BuildHumanoid must follow the same order; kMaterialCount stays last
// because it sizes both.
enum Material { kSkin, kFace, kHair, kCloth, kSkirt, kShoe, kEyelid, kMouth, kMaterialCount };

// Appends a bone and returns its index, which later code uses as parent, tail, IK target or skin
// weight. A parent has to be added before its children, since its index is passed in; -1 means no
// parent.
int AddBone(GenModel& m, const char* name, const char* english, Vec3 pos, int parent,
            bool translatable = false) {
  GenBone b;
  b.name = name;
  b.english = english;
  b.position = pos;
  b.parent = parent;
  b.translatable = translatable;
  m.bones.push_back(b);
  return static_cast<int>(m.bones.size() - 1);
}

// Weights that hand a part over from its parent bone near the start.
std::function<RingWeights(float)> Blend(int bone, int parent, float span) {
  // At t = 0 the two bones share evenly, and the part's own bone gains until it holds everything
  // at t = span. With span 0.25, t = 0.125 gives 0.5 + 0.5 * 0.5 = 0.75. A negative parent or a
  // zero span returns before the division, so Blend(bone, -1, 0) means one bone throughout.
  return [=](float t) {
    if (parent < 0 || t >= span) return RingWeights{bone, bone, 1.0f};
    return RingWeights{bone, parent, 0.5f + 0.5f * t / span};
  };
}

// One entry per body side; multiplying x by sign mirrors the left-hand measurements onto the
// right.
struct Side {
  float sign;  // +1 left (+x), -1 right
  const char* prefix;
  const char* english;
};

// A ball that closes the gap a bending joint opens between two limb parts.
void AddJoint(MeshBuilder& mb, Vec3 at, float radius, int bone, int parent) {
  Lathe l;
  l.start = Add(at, {0, -radius, 0});
  l.end = Add(at, {0, radius, 0});
  l.side = {1, 0, 0};
  // The lathe runs 2 * radius along y and is widest at its middle, which is the joint itself, so
  // it stays centred on the pivot when the limb bends.
  l.radius = [radius](float t) { return radius * std::sin(kPi * t); };
  l.rings = 6;
  l.segments = 12;
  l.uv = kSkinUv;
  // The same 60/40 split on every ring makes the whole piece turn part of the way with the bend
  // instead of following either limb fully.
  l.weights = [=](float) { return RingWeights{bone, parent, 0.6f}; };
  mb.AddLathe(kSkin, l);
}

// The face as the body texture paints it: texture units across the face
// (u, + towards the character's right) and up from the eyes' centre line
// (v), on the head lathe's ideal surface, lifted off it.
constexpr float kEyeLineY = 25.35f + 5.9f * (1.0f - 141.0f / 256.0f);
// Repeats the head lathe's numbers from BuildHumanoid: base 25.35, height 5.9, radius 2.6 with
// exponent 0.8, depth scale 1.02 and z offset -0.1. Change them together or the lids and mouth
// sink into the face or float off it. The eye line works out at about y = 28.0, and 16.3 is
// roughly the circumference at radius 2.6, so u measures arc length at the widest ring.
Vec3 FacePoint(float u, float v, float lift) {
  const float t = (kEyeLineY + v - 25.35f) / 5.9f;
  const float r = 2.6f * SinPow(kPi * t, 0.8f) + lift;
  const float a = u / 16.3f * 2.0f * kPi;
  return {-r * std::sin(a), kEyeLineY + v, -0.1f - r * std::cos(a) * 1.02f};
}
// Ignores the head's vertical curve and points straight out horizontally, which is enough for
// shading and for telling a face's winding. It has unit length already.
Vec3 FaceNormal(float u) {
  const float a = u / 16.3f * 2.0f * kPi;
  return {-std::sin(a), 0.0f, -std::cos(a)};
}

// Eyelids that close over the painted eyes (まばたき) and a mouth that opens
// below the painted smile (あ い う え お). At rest both are folded flat onto
// a line, so the painted face shows; each morph unfolds them. Faces are made
// unfolded, where their winding can be told, then folded.
void AddFaceMorphs(GenModel& m, MeshBuilder& mb, int head) {
  const Vec2 skin_uv{0.25f, 0.232f};   // between the eyes: plain skin
  const Vec2 lash_uv{0.279f, 0.28f};   // a pupil: the darkest colour
  GenMorph blink{"まばたき", "blink", 2, {}};
  for (float side : {-1.0f, 1.0f}) {
    const float ex = 0.95f * side;
    // Rows 0 to 3 span the skin of the lid and rows 4 and 5 form its dark edge; the divisions by
    // kCols - 1 and kRows - 3 below depend on these counts.
    constexpr int kCols = 7, kRows = 6;
    const uint32_t first = static_cast<uint32_t>(m.vertices.size());
    for (int r = 0; r < kRows; ++r)
      for (int c = 0; c < kCols; ++c) {
        // Over the lash line and the soft outline; the last row is the
        // closed lid's dark edge, close below the one before it.
        const float du = -0.62f + 1.24f * c / (kCols - 1);
        const float top = 0.55f + 0.06f * std::cos(du * 3.0f) + 0.1f;
        // The lower edge is half an ellipse whose half width, sqrt(0.39) = 0.6245, just exceeds
        // the largest du of 0.62, so the root stays real at the corners. The edge lies at -0.70 in
        // the middle and about -0.15 at the corners.
        const float bottom = -0.62f * std::sqrt(std::max(0.0f, 1.0f - du * du / 0.39f)) - 0.08f;
        // At du = 0 the rows fall at 0.71, 0.29, -0.14, -0.56, -0.63 and -0.70: even steps for the
        // skin, then two narrow ones for the edge.
        const float v = r == kRows - 1   ? bottom
                        : r == kRows - 2 ? bottom + 0.07f
                                         : top + (bottom + 0.14f - top) * r / (kRows - 3);
        mb.Vertex(FacePoint(ex + du, v, 0.06f), FaceNormal(ex + du), r >= kRows - 2 ? lash_uv : skin_uv, head);
      }
    for (int r = 0; r + 1 < kRows; ++r)
      for (int c = 0; c + 1 < kCols; ++c) {
        // a and b are neighbours in the upper row, d and e the vertices below them. The order
        // around the quad need not be outward, because Triangle flips a face that disagrees with
        // the normal passed in.
        const uint32_t a = first + r * kCols + c, b = a + 1, d = a + kCols, e = d + 1;
        mb.Triangle(kEyelid, a, b, e, FaceNormal(ex));
        mb.Triangle(kEyelid, a, e, d, FaceNormal(ex));
      }
    for (int r = 0; r < kRows; ++r)
      for (int c = 0; c < kCols; ++c) {
        const uint32_t at = first + r * kCols + c;
        // Folding has to wait until the triangles exist: Triangle drops faces with almost no area,
        // and a folded lid has none.
        const Vec3 closed = m.vertices[at].position;
        m.vertices[at].position = m.vertices[first + c].position;  // folded onto the top row
        // The offset is unfolded minus folded, so the morph at full weight restores the lid
        // exactly. Row 0 never moves, which lets the other rows read it as their fold target and
        // leaves it without offsets.
        if (r > 0) blink.offsets.emplace_back(at, Sub(closed, m.vertices[at].position));
      }
  }

  // The mouth: a fan under the smile line at v = -1.32.
  struct Vowel {
    const char* name;
    const char* english;
    // Extents from the smile line in FacePoint units: half the opening's width, its height above
    // the line and its depth below it.
    float half_width, up, down;
  };
  const Vowel vowels[] = {{"あ", "a", 0.30f, 0.08f, 0.38f},
                          {"い", "i", 0.36f, 0.04f, 0.12f},
                          {"う", "u", 0.14f, 0.08f, 0.16f},
                          {"え", "e", 0.32f, 0.06f, 0.24f},
                          {"お", "o", 0.20f, 0.08f, 0.32f}};
  constexpr float kSmile = -1.32f;
  constexpr int kRing = 16;
  // Two half ellipses that meet on the smile line. Point 0 is at +w, point 4 at the top and point
  // 12 at the bottom; with up and down both 0 the points collapse onto the line.
  auto ring_point = [](float w, float up, float down, int i) {
    const float a = 2.0f * kPi * i / kRing;
    return Vec2{w * std::cos(a), kSmile + std::sin(a) * (std::sin(a) > 0 ? up : down)};
  };
  const uint32_t centre = mb.Vertex(FacePoint(0.0f, kSmile - 0.15f, 0.045f), FaceNormal(0.0f), {0, 0}, head);
  for (int i = 0; i < kRing; ++i) {
    // This temporary shape only serves to settle the winding. It takes the largest width, height
    // and depth found in the vowel table, and no morph reads it.
    const Vec2 p = ring_point(0.36f, 0.08f, 0.38f, i);
    mb.Vertex(FacePoint(p[0], p[1], 0.045f), FaceNormal(p[0]), {0, 0}, head);
  }
  // The modulo joins the last ring point back to the first, closing the fan with kRing triangles.
  for (int i = 0; i < kRing; ++i)
    mb.Triangle(kMouth, centre, centre + 1 + i, centre + 1 + (i + 1) % kRing, FaceNormal(0.0f));
  // Folded: every point on the smile line, as wide as the closed mouth.
  m.vertices[centre].position = FacePoint(0.0f, kSmile, 0.045f);
  for (int i = 0; i < kRing; ++i)
    m.vertices[centre + 1 + i].position = FacePoint(ring_point(0.30f, 0, 0, i)[0], kSmile, 0.045f);
  // Both kinds of morph still hold the vertex numbers given by mb.Vertex; MeshBuilder::Finish
  // translates them, so the morphs must be in the model before it runs.
  m.morphs.push_back(blink);
  for (const Vowel& w : vowels) {
    GenMorph morph{w.name, w.english, 3, {}};
    // Keeps the fan's centre halfway between the top and bottom of the opening: for the first
    // vowel, -1.32 + 0.5 * (0.08 - 0.38) = -1.47.
    const float mid = kSmile + 0.5f * (w.up - w.down);
    morph.offsets.emplace_back(centre, Sub(FacePoint(0.0f, mid, 0.045f), m.vertices[centre].position));
    for (int i = 0; i < kRing; ++i) {
      const Vec2 p = ring_point(w.half_width, w.up, w.down, i);
      const uint32_t at = centre + 1 + i;
      // Measured from the folded position, so each vowel stands alone and sideways movement counts
      // too. Ring point 0 rests at u = 0.30; the second vowel takes it out to 0.36, the third in
      // to 0.14.
      morph.offsets.emplace_back(at, Sub(FacePoint(p[0], p[1], 0.045f), m.vertices[at].position));
    }
    m.morphs.push_back(morph);
  }
}

}  // namespace

// Builds the skeleton first, because the mesh parts read bone positions and their weights capture
// bone indices. The lathes and face morphs follow, then Finish fixes the vertex numbers, and the
// skirt bones and physics are added to the finished mesh. The fallback flag changes only the
// names, the comment text, the texture and the cloth tint; shape and bones are the same for both.
GenModel BuildHumanoid(bool fallback) {
  GenModel m;
  if (fallback) {
    m.name = "Tavrine式アンノウン";
    m.english_name = "Unknown";
    m.comment = "Tavrine式アンノウン\nモデリング：Tavrine\n名前の分からないモデルの代わりに表示されます。";
  } else {
    m.name = "Velloa";
    m.english_name = "Velloa";
    m.comment = "Velloa\nモデリング：Quillane\nQuillaneの標準キャラクターです。";
  }
  // The only texture, so index 0 serves every material that has one.
  m.textures.push_back(fallback ? "tavrine.bmp" : "velloa_body.bmp");

  const char* names[kMaterialCount] = {"肌", "顔", "髪", "服", "スカート", "靴", "まぶた", "口"};
  for (int i = 0; i < kMaterialCount; ++i) {
    GenMaterial mat;
    mat.name = names[i];
    mat.texture = 0;
    mat.diffuse = {1.0f, 1.0f, 1.0f, 1.0f};
    mat.ambient = {0.6f, 0.6f, 0.6f};
    mat.specular = {0.1f, 0.1f, 0.1f};
    mat.edge_size = i == kFace ? 0.5f : 1.0f;
    // Skirt and hair are open shells whose inner side can come into view, so their back faces have
    // to be drawn.
    mat.double_sided = i == kSkirt || i == kHair;
    // Lids and mouth lie folded to lines at rest, where an outline would still leave a mark on the
    // face.
    mat.edge = i != kEyelid && i != kMouth;
    m.materials.push_back(mat);
  }
  // The inside of the mouth: a colour of its own, no texture.
  m.materials[kMouth].texture = -1;
  m.materials[kMouth].diffuse = {0.55f, 0.16f, 0.2f, 1.0f};
  m.materials[kMouth].ambient = {0.25f, 0.07f, 0.09f};
  m.materials[kMouth].specular = {0.0f, 0.0f, 0.0f};

  // Skeleton, in the standard order and hierarchy.
  const int root = AddBone(m, "全ての親", "master", {0, 0, 0}, -1, true);
  const int center = AddBone(m, "センター", "center", {0, 13.0f, 0}, root, true);
  const int upper = AddBone(m, "上半身", "upper body", {0, 16.2f, 0}, center);
  const int upper2 = AddBone(m, "上半身2", "upper body2", {0, 19.5f, 0}, upper);
  const int neck = AddBone(m, "首", "neck", {0, 25.4f, 0}, upper2);
  const int head = AddBone(m, "頭", "head", {0, 26.6f, 0}, neck);
  // Tails are set afterwards because a child's index is known only once it has been added.
  m.bones[upper].tail = upper2;
  m.bones[upper2].tail = neck;
  m.bones[neck].tail = head;

  // ElbowBend in motions.cc has the same 40 degrees built into its forearm direction, so the rest
  // pose and the motions must change together.
  const float arm_down = 40.0f * kPi / 180.0f;
  const Vec3 arm_dir{std::cos(arm_down), -std::sin(arm_down), 0};
  int shoulders[2], arms[2], elbows[2], wrists[2];
  const Side sides[2] = {{1, "左", "_L"}, {-1, "右", "_R"}};
  for (int s = 0; s < 2; ++s) {
    const float x = sides[s].sign;
    std::string p = sides[s].prefix, e = sides[s].english;
    Vec3 sh{1.0f * x, 24.8f, 0};
    Vec3 arm{2.9f * x, 24.6f, 0};
    // Only x is mirrored. The left elbow lands at about (6.88, 21.26, 0) and the wrist, 4.6
    // further along the same line, at about (10.41, 18.30, 0).
    Vec3 elbow = Add(arm, Mul({arm_dir[0] * x, arm_dir[1], 0}, 5.2f));
    Vec3 wrist = Add(elbow, Mul({arm_dir[0] * x, arm_dir[1], 0}, 4.6f));
    shoulders[s] = AddBone(m, (p + "肩").c_str(), ("shoulder" + e).c_str(), sh, upper2);
    arms[s] = AddBone(m, (p + "腕").c_str(), ("arm" + e).c_str(), arm, shoulders[s]);
    elbows[s] = AddBone(m, (p + "ひじ").c_str(), ("elbow" + e).c_str(), elbow, arms[s]);
    wrists[s] = AddBone(m, (p + "手首").c_str(), ("wrist" + e).c_str(), wrist, elbows[s]);
    m.bones[shoulders[s]].tail = arms[s];
    m.bones[arms[s]].tail = elbows[s];
    m.bones[elbows[s]].tail = wrists[s];
  }

  // Sits at the same point as the upper body and shares its parent, so hips and chest can turn
  // independently about the waist.
  const int lower = AddBone(m, "下半身", "lower body", {0, 16.2f, 0}, center);
  int legs[2], knees[2], ankles[2], toes[2];
  for (int s = 0; s < 2; ++s) {
    const float x = 1.65f * sides[s].sign;
    std::string p = sides[s].prefix, e = sides[s].english;
    legs[s] = AddBone(m, (p + "足").c_str(), ("leg" + e).c_str(), {x, 15.2f, 0}, lower);
    // The knee is set slightly forward (-z) of the line from hip to ankle. This small bend at rest
    // shows the IK which way the leg folds.
    knees[s] = AddBone(m, (p + "ひざ").c_str(), ("knee" + e).c_str(), {x, 8.3f, -0.25f}, legs[s]);
    ankles[s] = AddBone(m, (p + "足首").c_str(), ("ankle" + e).c_str(), {x, 1.4f, 0.35f}, knees[s]);
    toes[s] = AddBone(m, (p + "つま先").c_str(), ("toe" + e).c_str(), {x, 0.15f, -2.3f}, ankles[s]);
    // No lathe is weighted to the toe bone; it gives the foot its direction and is the point the
    // toe IK pulls on.
    m.bones[toes[s]].visible = false;
    m.bones[legs[s]].tail = knees[s];
    m.bones[knees[s]].tail = ankles[s];
    m.bones[ankles[s]].tail = toes[s];
  }
  for (int s = 0; s < 2; ++s) {
    std::string p = sides[s].prefix, e = sides[s].english;
    const float x = 1.65f * sides[s].sign;
    // Placed exactly on the ankle so the rest pose is already solved. Its parent is the root, not
    // the centre, so the feet stay planted while the centre bobs.
    int ik = AddBone(m, (p + "足ＩＫ").c_str(), ("leg IK" + e).c_str(), {x, 1.4f, 0.35f}, root, true);
    // This reference is last used before the toe IK bone is appended, as growing m.bones may
    // invalidate it.
    GenBone& leg_ik = m.bones[ik];
    leg_ik.ik = true;
    leg_ik.ik_target = ankles[s];
    leg_ik.ik_loops = 40;
    leg_ik.ik_limit = 2.0f;
    // The knee may turn only about x, from -180 to -0.5 degrees: it folds one way and stops just
    // short of straight.
    GenIkLink knee{knees[s], true, {-kPi, 0, 0}, {-0.5f * kPi / 180.0f, 0, 0}};
    // Links run from the joint nearest the target up the chain: knee first, then the leg, which
    // gets no limits.
    leg_ik.ik_links = {knee, GenIkLink{legs[s]}};
    // A child of the leg IK, so moving the foot carries the toe goal along and keeps the foot's
    // angle.
    int toe_ik = AddBone(m, (p + "つま先ＩＫ").c_str(), ("toe IK" + e).c_str(), {x, 0.15f, -2.3f}, ik, true);
    GenBone& t = m.bones[toe_ik];
    t.ik = true;
    t.ik_target = toes[s];
    t.ik_loops = 3;
    t.ik_limit = 4.0f;
    t.ik_links = {GenIkLink{ankles[s]}};
  }

  // The chain has to exist before the back hair is built, since HairWeights takes its bone
  // indices.
  const std::vector<int> hair_chain = AddHairBones(m, head);

  MeshBuilder mb(m, kMaterialCount);
  const Vec3 x_axis{1, 0, 0}, z_axis{0, 0, 1};

  // Head: the face looks along -z, so the seam sits at the back.
  {
    Lathe l;
    l.start = {0, 25.35f, -0.1f};
    l.end = {0, 31.25f, -0.1f};
    l.side = x_axis;
    l.scale_side = 1.0f;
    l.scale_up = 1.02f;
    // The exponent below 1 makes the head fuller than a plain sine: a quarter of the way up the
    // radius is about 1.97 instead of 1.84.
    l.radius = [](float t) { return 2.6f * SinPow((kPi * t), 0.8f); };
    l.rings = 18;
    l.segments = 24;
    l.phase = -kPi / 2;  // seam at the back (+z)
    l.uv = kFaceUv;
    l.weights = Blend(head, -1, 0);
    mb.AddLathe(kFace, l);
  }
  // Hair: a shell over the head, cut open for the face, and a long fall at the back.
  {
    Lathe l;
    l.start = {0, 25.9f, 0.05f};
    l.end = {0, 31.6f, 0.05f};
    l.side = x_axis;
    l.scale_up = 1.05f;
    // Larger than the head's 2.6, so the shell lies outside the skin.
    l.radius = [](float t) { return 2.9f * SinPow((kPi * t), 0.7f); };
    l.rings = 16;
    l.segments = 24;
    l.phase = -kPi / 2;  // seam at the back (+z)
    l.uv = kHairUv;
    l.weights = Blend(head, -1, 0);
    l.keep = [](Vec3 c, Vec3 n) {
      // Faces that look forward below y = 29.9 survive only as side locks, beyond 2.2 from the
      // middle and above 27. A face centred at (0, 28, -3) is dropped, which opens the front; one
      // at x = 2.5 on the same height stays.
      if (n[2] < -0.25f && c[1] < 29.9f) return std::fabs(c[0]) > 2.2f && c[1] > 27.0f;
      return c[1] > 26.6f || n[2] > 0.3f;
    };
    mb.AddLathe(kHair, l);
    Lathe back;
    back.start = {0, 30.2f, 1.5f};
    back.end = {0, 19.0f, 2.6f};
    back.side = x_axis;
    back.scale_side = 1.0f;
    back.scale_up = 0.45f;
    // Starting a quarter of the way into the sine gives the fall a width of 2.27 at the top; it
    // swells to 2.43 at t = 1/3 and closes to a point at t = 1.
    back.radius = [](float t) { return 2.7f * SinPow((kPi * (0.25f + 0.75f * t)), 0.5f) * (1.0f - 0.3f * t); };
    back.rings = 12;
    back.segments = 16;
    back.uv = kHairUv;
    back.weights = HairWeights(hair_chain, head);
    mb.AddLathe(kHair, back);
  }
  // Neck.
  {
    Lathe l;
    l.start = {0, 24.4f, 0};
    l.end = {0, 26.6f, 0};
    l.side = x_axis;
    l.radius = [](float) { return 0.72f; };
    l.rings = 4;
    l.segments = 12;
    l.uv = kSkinUv;
    // The hand-over ends at y = 25.5, just above the neck bone, so the base follows the chest and
    // the rest turns with the neck.
    l.weights = Blend(neck, upper2, 0.5f);
    mb.AddLathe(kSkin, l);
  }
  // Torso: waist to shoulders, handed from the lower body to the chest.
  {
    Lathe l;
    l.start = {0, 15.6f, 0};
    l.end = {0, 25.3f, 0};
    l.side = x_axis;
    l.scale_side = 1.25f;
    l.scale_up = 0.72f;
    l.radius = [](float t) {
      float r = 1.75f + 0.3f * std::sin(kPi * std::min(1.0f, t * 3.0f)) * (t < 0.33f ? 1.0f : 0.0f);
      // Replaces the waist profile above t = 0.25, about y = 18, with the curve of the chest.
      if (t > 0.25f) r = 1.6f + 0.75f * std::sin(kPi * (t - 0.25f) / 0.75f * 0.8f);
      // Rounds the shoulders off to a closed top: the factor is 1 at t = 0.85, 0.71 at t = 0.925
      // and 0 at the end.
      if (t > 0.85f) r *= std::sqrt(std::max(0.0f, 1.0f - (t - 0.85f) / 0.15f));
      return r;
    };
    l.rings = 16;
    l.segments = 24;
    l.uv = kClothUv;
    l.weights = [=](float t) {
      if (t < 0.1f) return RingWeights{lower, lower, 1.0f};
      // The slope of 2.5 takes the weight from 0.5 to 1 across a span of 0.2, so it meets the next
      // branch without a jump. The second hand-over starts at t = 0.4, y = 19.48, right by the
      // upper2 bone.
      if (t < 0.3f) return RingWeights{upper, lower, 0.5f + 2.5f * (t - 0.1f)};
      if (t < 0.4f) return RingWeights{upper, upper, 1.0f};
      if (t < 0.6f) return RingWeights{upper2, upper, 0.5f + 2.5f * (t - 0.4f)};
      return RingWeights{upper2, upper2, 1.0f};
    };
    mb.AddLathe(kCloth, l);
  }
  // Hips and skirt.
  {
    Lathe hips;
    hips.start = {0, 13.4f, 0};
    hips.end = {0, 16.8f, 0};
    hips.side = x_axis;
    hips.scale_side = 1.2f;
    hips.scale_up = 0.8f;
    // Only the falling half of the sine is used: 2.15 at the open lower end, narrowing to 0.05 at
    // the top.
    hips.radius = [](float t) { return 2.1f * SinPow((kPi * (0.5f + 0.5f * t)), 0.3f) + 0.05f; };
    hips.rings = 6;
    hips.segments = 24;
    hips.uv = kClothUv;
    hips.weights = Blend(lower, -1, 0);
    mb.AddLathe(kCloth, hips);
    Lathe skirt;
    skirt.start = {0, 16.9f, 0};
    skirt.end = {0, 11.6f, 0};
    skirt.side = x_axis;
    skirt.scale_side = 1.1f;
    skirt.scale_up = 0.95f;
    // Flares from 2.05 at the waist through 3.10 halfway down to 3.81 at the hem.
    skirt.radius = [](float t) { return 2.05f + 2.2f * t * (1.1f - 0.3f * t); };
    skirt.rings = 6;
    skirt.segments = 32;
    skirt.uv = kSkirtUv;
    skirt.weights = Blend(lower, -1, 0);
    mb.AddLathe(kSkirt, skirt);
  }
  // Limbs.
  for (int s = 0; s < 2; ++s) {
    const Vec3 arm = m.bones[arms[s]].position;
    const Vec3 elbow = m.bones[elbows[s]].position;
    const Vec3 wrist = m.bones[wrists[s]].position;
    Lathe upper_arm;
    // Starts 0.18 of the arm's length inside the shoulder joint, so the open end is buried in the
    // torso when the arm moves.
    upper_arm.start = Add(arm, Mul(Sub(arm, elbow), 0.18f));
    upper_arm.end = elbow;
    // The arm lies in the xy plane, so z is always perpendicular to it and gives a stable
    // cross-section axis.
    upper_arm.side = z_axis;
    // The first 15% is pinched, from 0.26 at the start to about 0.64, to keep the buried end
    // small.
    upper_arm.radius = [](float t) { return 0.66f - 0.14f * t + (t < 0.15f ? -0.4f * (0.15f - t) / 0.15f : 0.0f); };
    upper_arm.rings = 8;
    upper_arm.segments = 12;
    upper_arm.uv = kSkinUv;
    upper_arm.weights = Blend(arms[s], shoulders[s], 0.25f);
    mb.AddLathe(kSkin, upper_arm);
    Lathe sleeve = upper_arm;
    sleeve.end = Add(upper_arm.start, Mul(Sub(elbow, upper_arm.start), 0.35f));
    sleeve.radius = [](float t) { return 0.9f + 0.15f * std::sin(kPi * t); };
    sleeve.rings = 4;
    sleeve.segments = 16;
    sleeve.uv = kClothUv;
    sleeve.weights = Blend(arms[s], shoulders[s], 0.5f);
    mb.AddLathe(kCloth, sleeve);
    AddJoint(mb, elbow, 0.5f, elbows[s], arms[s]);
    Lathe forearm;
    forearm.start = elbow;
    forearm.end = wrist;
    forearm.side = z_axis;
    forearm.radius = [](float t) { return 0.52f - 0.14f * t; };
    forearm.rings = 8;
    forearm.segments = 12;
    forearm.uv = kSkinUv;
    forearm.weights = Blend(elbows[s], arms[s], 0.3f);
    mb.AddLathe(kSkin, forearm);
    Lathe hand;
    // Begins 0.2 back inside the forearm to hide the seam at the wrist.
    hand.start = Add(wrist, Mul(Normalize(Sub(wrist, elbow)), -0.2f));
    hand.end = Add(wrist, Mul(Normalize(Sub(wrist, elbow)), 1.9f));
    hand.side = z_axis;
    hand.scale_side = 1.0f;
    // Halves the thickness across the arm while the width along z stays full, giving a flat palm.
    hand.scale_up = 0.5f;
    hand.radius = [](float t) { return SinProfile(t, 0.6f); };
    hand.rings = 6;
    hand.segments = 10;
    hand.uv = kSkinUv;
    hand.weights = Blend(wrists[s], -1, 0);
    mb.AddLathe(kSkin, hand);

    const Vec3 leg = m.bones[legs[s]].position;
    const Vec3 knee = m.bones[knees[s]].position;
    const Vec3 ankle = m.bones[ankles[s]].position;
    const Vec3 toe = m.bones[toes[s]].position;
    Lathe thigh;
    thigh.start = Add(leg, {0, 0.6f, 0});
    thigh.end = knee;
    thigh.side = x_axis;
    thigh.radius = [](float t) { return 1.22f - 0.45f * t; };
    thigh.rings = 8;
    thigh.segments = 14;
    thigh.uv = kSkinUv;
    thigh.weights = Blend(legs[s], lower, 0.2f);
    mb.AddLathe(kSkin, thigh);
    AddJoint(mb, knee, 0.76f, knees[s], legs[s]);
    Lathe shin;
    shin.start = knee;
    shin.end = Add(ankle, {0, 0.3f, 0});
    shin.side = x_axis;
    shin.radius = [](float t) { return 0.78f - 0.3f * t + 0.08f * std::sin(kPi * t * 1.5f); };
    shin.rings = 8;
    shin.segments = 14;
    shin.uv = kSkinUv;
    shin.weights = Blend(knees[s], legs[s], 0.25f);
    mb.AddLathe(kSkin, shin);
    Lathe boot;  // boots reach up the shin
    boot.start = Add(ankle, {0, 2.6f, 0});
    boot.end = Add(ankle, {0, -0.8f, 0});
    boot.side = x_axis;
    boot.radius = [](float t) { return 0.62f + 0.06f * t; };
    boot.rings = 4;
    boot.segments = 14;
    boot.uv = kShoeUv;
    boot.weights = [=](float t) {
      // The shaft goes from the knee bone at the top to an even share just before the middle, 0.75
      // at t = 0.25; the lower half belongs to the ankle alone.
      return t < 0.5f ? RingWeights{knees[s], ankles[s], 1.0f - t} : RingWeights{ankles[s], ankles[s], 1.0f};
    };
    mb.AddLathe(kShoe, boot);
    Lathe foot;
    foot.start = {ankle[0], 0.62f, ankle[2] + 0.55f};
    foot.end = {toe[0], 0.45f, toe[2] - 0.5f};
    foot.side = x_axis;
    foot.scale_side = 1.0f;
    foot.scale_up = 0.85f;
    foot.radius = [](float t) { return 0.75f * SinPow((kPi * t), 0.6f); };
    foot.rings = 8;
    foot.segments = 12;
    foot.uv = kShoeUv;
    foot.weights = Blend(ankles[s], -1, 0);
    mb.AddLathe(kShoe, foot);
  }
  // Must come before Finish, because it adds vertices and faces through the builder.
  AddFaceMorphs(m, mb, head);
  mb.Finish();
  AddSkirtBones(m, lower, kSkirt);
  AddCharacterPhysics(m);

  if (fallback) {
    // Other colours through the materials as well as the texture.
    m.materials[kCloth].diffuse = {0.9f, 0.95f, 1.0f, 1.0f};
  }
  return m;
}

}  // namespace model_gen
