// Writes the default models, their info.json files, textures and motions.
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>

#include "tools/model_gen/gen_model.h"

namespace model_gen {

namespace {

namespace fs = std::filesystem;

// Writes only when the content changed, so repeated builds leave files alone.
bool Put(const fs::path& path, const std::string& bytes) {
  // The result is ignored on purpose of flow: if the folder is missing, opening the output below
  // fails and is reported there.
  std::error_code ec;
  fs::create_directories(path.parent_path(), ec);
  {
    // The inner block closes the reader before the same path is opened for truncation.
    std::ifstream in(path, std::ios::binary);
    if (in) {
      // The extra parentheses keep this from being parsed as a function declaration.
      std::string old((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
      if (old == bytes) return true;
    }
  }
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  // Closing before the test matters: buffered bytes may reach the disk only here, and a failed
  // flush sets the state checked next.
  out.close();
  if (!out) {
    std::cerr << "model_gen: cannot write " << path.string() << "\n";
    return false;
  }
  return true;
}

// Belongs inside the "character" object, after a member that ends in a comma. The file names must
// match the motions that WriteDefaultAssets puts into resources/motions.
const char* kMotionsJson =
    "    \"motions\": {\n"
    "      \"stand\": \"basic_stand.vmd\",\n"
    "      \"walk\": \"basic_walk.vmd\",\n"
    "      \"run\": \"basic_run.vmd\",\n"
    "      \"wave\": \"basic_wave.vmd\"\n"
    "    }\n";

// The name goes into the JSON unescaped, so it must hold no quotes, backslashes or control
// characters.
std::string CharacterInfo(const std::string& name) {
  return "{\n  \"name\": \"" + name + "\",\n  \"character\": {\n    \"height\": 1.58,\n" +
         kMotionsJson + "  }\n}\n";
}

}  // namespace

bool WriteFuzzSeeds(const std::string& folder) {
  GenModel m;
  m.name = "seed";
  m.english_name = "seed";
  GenBone root;
  root.name = "センター";
  root.english = "center";
  // Starts as a copy of the root, so a field set on the root above carries over unless it is
  // replaced below.
  GenBone child = root;
  child.name = "頭";
  child.english = "head";
  child.position = {0, 1, 0};
  child.parent = 0;
  m.bones = {root, child};
  for (int i = 0; i < 3; ++i) {
    GenVertex v;
    // Gives the corners (0, 0), (1, 0) and (0, 1) for i = 0, 1, 2.
    v.position = {static_cast<float>(i % 2), static_cast<float>(i / 2), 0};
    v.normal = {0, 0, -1};
    v.bone0 = 0;
    v.bone1 = 1;
    v.weight0 = 0.5f;
    m.vertices.push_back(v);
  }
  m.indices = {0, 1, 2};
  GenMaterial mat;
  mat.name = "mat";
  // Has to cover exactly the three indices above, since materials claim faces by count and in
  // order.
  mat.index_count = 3;
  m.materials = {mat};
  // The offsets name vertices by index, so these must stay below 3. The two morphs together move
  // every corner.
  m.morphs = {{"あ", "a", 3, {{0, {0, 1, 0}}, {2, {1, 0, 0}}}}, {"まばたき", "blink", 2, {{1, {0, -1, 0}}}}};
  GenMotion motion;
  motion.model_name = "seed";
  // Bone and morph names repeat those of the model above, so the motion can be matched to it by
  // name.
  motion.keys = {{"頭", 0}, {"頭", 10, {0, 1, 0}}};
  motion.morph_keys = {{"あ", 0, 0.0f}, {"あ", 5, 1.0f}, {"まばたき", 3, 1.0f}};
  const fs::path at(folder);
  return Put(at / "morphs.pmx", WritePmx(m)) && Put(at / "morphs.pmd", WritePmd(m)) &&
         Put(at / "face.vmd", WriteVmd(motion));
}

bool WriteDefaultAssets(const std::string& run_dir) {
  const fs::path res = fs::path(run_dir) / "resources";
  bool ok = true;
  // The writers can throw, for instance when CP932 cannot hold a name. That ends the run with
  // false, but files already put stay on disk.
  try {
    GenModel velloa = BuildHumanoid(false);
    // Unlike &&, &= still calls Put after an earlier failure, so one unwritable file does not hold
    // back the others.
    ok &= Put(res / kHumanoidFile, WritePmx(velloa));
    ok &= Put(res / "models/velloa/velloa_body.bmp", WriteBmp(BuildBodyTexture(false)));
    ok &= Put(res / "models/velloa/info.json", CharacterInfo("char:Velloa"));

    GenModel unknown = BuildHumanoid(true);
    // The fallback character is the one model written as PMD; its names therefore have to fit
    // CP932.
    ok &= Put(res / kFallbackFile, WritePmd(unknown));
    ok &= Put(res / "models/tavrine_unknown/tavrine.bmp", WriteBmp(BuildBodyTexture(true)));
    ok &= Put(res / "models/tavrine_unknown/info.json", CharacterInfo("char:アンノウン:Tavrine式"));

    ok &= Put(res / kStageFile, WritePmx(BuildTownStage()));
    ok &= Put(res / "models/kerorin_town/ground.tga", WriteTga(BuildGroundTexture()));
    ok &= Put(res / "models/kerorin_town/stone.tga", WriteTga(BuildStoneTexture()));
    ok &= Put(res / "models/kerorin_town/wall.tga", WriteTga(BuildWallTexture()));
    ok &= Put(res / "models/kerorin_town/roof.tga", WriteTga(BuildRoofTexture()));
    // The skydome entry repeats the "name" in the sky's info.json below, and the scale repeats
    // kStageScale. Change each pair together.
    ok &= Put(res / "models/kerorin_town/info.json",
              "{\n"
              "  \"name\": \"stage:ケロリン町\",\n"
              "  \"scale\": 20,\n"
              "  \"min_height\": -200,\n"
              "  \"stage\": {\n"
              "    \"skydome\": \"skydome:入道雲のある風景\",\n"
              "    \"start_points\": [\n"
              "      {\"x\": 0, \"y\": 0, \"z\": 0},\n"
              "      {\"x\": -60, \"y\": 0, \"z\": -120},\n"
              "      {\"x\": 80, \"y\": 0, \"z\": -300},\n"
              "      {\"x\": -300, \"y\": 0, \"z\": -300},\n"
              "      {\"x\": 300, \"y\": 0, \"z\": 100}\n"
              "    ]\n"
              "  }\n"
              "}\n");

    ok &= Put(res / kSkyFile, WritePmx(BuildSkyDome()));
    ok &= Put(res / "models/skydome_cumulus/sky.bmp", WriteBmp(BuildSkyTexture()));
    // The scale here is kSkyScale written out as text.
    ok &= Put(res / "models/skydome_cumulus/info.json",
              "{\n  \"name\": \"skydome:入道雲のある風景\",\n  \"scale\": 80\n}\n");

    ok &= Put(res / "motions/basic_stand.vmd", WriteVmd(BuildStandMotion()));
    ok &= Put(res / "motions/basic_walk.vmd", WriteVmd(BuildWalkMotion()));
    ok &= Put(res / "motions/basic_run.vmd", WriteVmd(BuildRunMotion()));
    ok &= Put(res / "motions/basic_wave.vmd", WriteVmd(BuildWaveMotion()));
  } catch (const std::exception& e) {
    std::cerr << "model_gen: " << e.what() << "\n";
    return false;
  }
  return ok;
}

}  // namespace model_gen
