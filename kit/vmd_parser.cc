// VMD: "Vocaloid Motion Data 0002" (20-byte model name) and the older
// "Vocaloid Motion Data file" (10-byte model name). Bone and face (morph)
// keys are kept; what follows (camera, light, shadow, IK switches) is not
// read.
#include "kit/vmd_parser.h"

#include <algorithm>
#include <cstring>
#include <map>

#include "kit/byte_reader.h"
#include "kit/model_limits.h"

namespace kit {

namespace {

constexpr size_t kBoneKeySize = 111;
constexpr size_t kMorphKeySize = 23;

// Sorts a track's keys by frame, one key per frame: the last one in the
// file wins.
template <typename Key>
void SortKeys(std::vector<Key>& keys) {
  std::stable_sort(keys.begin(), keys.end(), [](const Key& a, const Key& b) { return a.frame < b.frame; });
  std::vector<Key> unique;
  for (const Key& k : keys) {
    if (!unique.empty() && unique.back().frame == k.frame)
      unique.back() = k;
    else
      unique.push_back(k);
  }
  keys = std::move(unique);
}

void ParseBody(ByteReader& r, MotionData& motion) {
  const uint8_t* magic = r.Take(30, "header");
  size_t name_size;
  if (std::memcmp(magic, "Vocaloid Motion Data 0002", 25) == 0)
    name_size = 20;
  else if (std::memcmp(magic, "Vocaloid Motion Data file", 25) == 0)
    name_size = 10;
  else
    throw ParseError("not a VMD file");
  motion.model_name = Cp932ToUtf8(r.FixedString(name_size));

  uint32_t count = Limited(r.U32(), ModelLimits::kMotionKeys, "bone keys");
  if (uint64_t{count} * kBoneKeySize > r.Remaining()) throw ParseError("bone key count exceeds the file");
  // Names repeat for every key; convert each distinct one once.
  std::map<std::string, size_t> track_of;
  for (uint32_t i = 0; i < count; ++i) {
    std::string raw = r.FixedString(15);
    BoneKey key;
    key.frame = r.U32();
    key.translation = r.Vec3();
    glm::vec4 q = r.Vec4();  // x, y, z, w
    key.rotation = glm::quat(q.w, q.x, q.y, q.z);
    float len = glm::length(key.rotation);
    key.rotation = len > 1e-6f ? key.rotation / len : glm::quat(1.0f, 0.0f, 0.0f, 0.0f);
    const uint8_t* ip = r.Take(64, "interpolation");
    // The first row of the 4 × 16 table holds x1 y1 x2 y2 for each channel,
    // interleaved: channel c's x1 is ip[c], y1 ip[4 + c], x2 ip[8 + c], y2 ip[12 + c].
    for (int c = 0; c < 4; ++c)
      for (int k = 0; k < 4; ++k) key.curve[c][k] = std::min<uint8_t>(ip[k * 4 + c], 127);
    auto [it, fresh] = track_of.emplace(raw, motion.tracks.size());
    if (fresh) {
      motion.tracks.emplace_back();
      motion.tracks.back().bone_name = Cp932ToUtf8(raw);
    }
    motion.tracks[it->second].keys.push_back(key);
  }
  for (BoneTrack& t : motion.tracks) SortKeys(t.keys);

  if (r.Remaining() < 4) return;  // some tools end the file after the bones
  uint32_t morphs = r.U32();
  if (uint64_t{morphs} * kMorphKeySize > r.Remaining()) throw ParseError("morph key count exceeds the file");
  motion.morph_key_count = morphs;
  std::map<std::string, size_t> morph_of;
  for (uint32_t i = 0; i < morphs; ++i) {
    std::string raw = r.FixedString(15);
    MorphKey key;
    key.frame = r.U32();
    key.weight = r.F32();
    auto [it, fresh] = morph_of.emplace(raw, motion.morph_tracks.size());
    if (fresh) {
      motion.morph_tracks.emplace_back();
      motion.morph_tracks.back().morph_name = Cp932ToUtf8(raw);
    }
    motion.morph_tracks[it->second].keys.push_back(key);
  }
  for (MorphTrack& t : motion.morph_tracks) SortKeys(t.keys);
}

}  // namespace

bool ParseVmd(const void* data, size_t size, MotionData& out, std::string& error) {
  out = MotionData{};
  ByteReader r(data, size);
  return TryParse("VMD", error, [&] {
    ParseBody(r, out);
  });
}

}  // namespace kit
