// qln-model: a tool for users installing models.
//   qln-model info FILE
//     the format, name and comment, the counts of vertices, faces, materials,
//     bones, IK chains, morphs (by kind) and textures, the texture names, and
//     the motions the loader would attach (and those named in an info.json
//     beside the model).
//   qln-model render FILE [--motion VMD] [--frame N] [--size WxH] [--no-morphs] [--no-physics]
//                  [--self-shadow] --out PNG
//     a still picture of the model seen from the front, in a window (it runs
//     under Xvfb as well), posed and with its morphs (the motion's face
//     keys) as at frame N. Without --motion the model's own first motion is
//     used when it has one. Textures not in the model's folder come from the
//     resources/textures folder two levels up, as the client finds them.
//     Physics is simulated from frame 0 up to the frame drawn, unless
//     --no-physics. --self-shadow: the model shadows itself as its materials
//     cast and receive, as the client's "shadows": "full" draws it.
//   qln-model physics FILE [--motion VMD] [--seconds S] [--rate HZ]
//     simulates the rigid bodies under the motion (looped) for S seconds (10)
//     at the client's step rate (config.json's physics_rate here, else 120),
//     on one thread; prints a line for every body that becomes non-finite or
//     flies off, then the totals with the median cost per 1/60 s; exits 1
//     when any body did.
#include <boost/property_tree/json_parser.hpp>
#include <boost/property_tree/ptree.hpp>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstring>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <limits>
#include <string>
#include <vector>

#include "kit/animation.h"
#include "kit/camera.h"
#include "kit/graphics2d.h"
#include "kit/model.h"
#include "kit/model_rank.h"
#include "kit/model_physics.h"
#include "kit/screenshot.h"
#include "kit/window.h"
#include "network/logger.h"
#include "network/text.h"

namespace {

namespace fs = std::filesystem;

int Usage() {
  std::cerr << "usage: qln-model info FILE\n"
               "       qln-model render FILE [--motion VMD] [--frame N] [--size WxH] [--no-morphs] [--no-physics]\n"
               "                        [--self-shadow] --out PNG\n"
               "       qln-model physics FILE [--motion VMD] [--seconds S] [--rate HZ]\n";
  return 2;
}

const char* FormatName(kit::ModelFormat f) {
  switch (f) {
    case kit::ModelFormat::kPmd: return "PMD";
    case kit::ModelFormat::kPmx: return "PMX";
    case kit::ModelFormat::kX: return "X";
  }
  return "?";
}

// Replaces `bytes` with the whole content. False means that the file could not be opened; an empty
// file gives true and an empty string. Binary mode keeps line ends and zero bytes as they are in
// the file.
bool ReadAll(const fs::path& path, std::string& bytes) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  bytes.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  return true;
}

// The motions an info.json beside the model names, as the client resolves
// them: the model's folder first, then resources/motions.
void PrintInfoJsonMotions(const fs::path& model_file) {
  const fs::path info = model_file.parent_path() / "info.json";
  if (!fs::exists(info)) return;
  std::string text;
  if (!ReadAll(info, text)) return;
  // Drops a UTF-8 byte order mark so that parsing begins at the JSON itself. A text shorter than
  // three bytes simply does not match.
  if (text.compare(0, 3, "\xEF\xBB\xBF") == 0) text.erase(0, 3);
  boost::property_tree::ptree tree;
  try {
    std::istringstream in(text);
    boost::property_tree::read_json(in, tree);
  } catch (const std::exception& e) {
    // A broken info.json is only mentioned in the listing: Info has printed the model's figures by
    // now and still returns 0.
    std::cout << "info.json: " << e.what() << "\n";
    return;
  }
  std::cout << "info.json name: " << tree.get<std::string>("name", "") << "\n";
  // The dot goes down one level: the object `motions` inside the object `character`.
  auto motions = tree.get_child_optional("character.motions");
  if (!motions) return;
  std::cout << "info.json motions (attached in this order):\n";
  // Three steps up from the model file: resources/models/a/a.pmx gives resources/models/a,
  // resources/models, then resources, and so resources/motions. For a bare file name the parent is
  // empty and stays so, which leaves `motions` below the working directory.
  const fs::path shared = model_file.parent_path().parent_path().parent_path() / "motions";
  // A property tree keeps its children in the order of the file, so the lines come out in the
  // order the heading promises.
  for (const auto& [name, value] : *motions) {
    const std::string file = value.data();
    const char* where = fs::exists(model_file.parent_path() / file) ? "model folder"
                        : fs::exists(shared / file)                 ? "resources/motions"
                                                                    : "missing, skipped";
    std::cout << "  " << name << ": " << file << " (" << where << ")\n";
  }
}

// "6 (vertex 6)": the kinds the model has, in the format's type order.
std::string MorphCounts(const kit::ModelData& data) {
  static const char* const kKinds[] = {"group", "vertex", "bone", "uv", "additional uv", "additional uv",
                                       "additional uv", "additional uv", "material", "flip", "impulse"};
  std::vector<std::pair<std::string, int>> counts;
  for (const kit::Morph& m : data.morphs) {
    const std::string kind = m.type >= 0 && m.type <= 10 ? kKinds[m.type] : "other";
    auto it = std::find_if(counts.begin(), counts.end(), [&](const auto& c) { return c.first == kind; });
    if (it == counts.end()) counts.emplace_back(kind, 1);
    else ++it->second;
  }
  std::string out = std::to_string(data.morphs.size());
  for (size_t i = 0; i < counts.size(); ++i)
    out += (i == 0 ? " (" : ", ") + counts[i].first + " " + std::to_string(counts[i].second);
  return counts.empty() ? out : out + ")";
}

// The render tool's memory load: the first motion request gets the chosen
// VMD, everything else comes from the model's folder.
struct RenderFiles {
  fs::path folder;
  std::string motion;  // the --motion file, empty for the model's own
  std::wstring stem;   // of the model's own motions
  bool motion_given = false;
  bool morphs = true;
};

// The loader numbers a model's motions after the model's name ("NNN.vmd",
// "NNNL.vmd"); the files are numbered after the file.
std::string OwnMotionFile(const std::wstring& stem, const std::string& request) {
  const size_t suffix = request.size() >= 8 && request.compare(request.size() - 5, 5, "L.vmd") == 0 ? 8 : 7;
  return request.size() < suffix ? std::string() : WideToUtf8(stem) + request.substr(request.size() - suffix);
}

// A VMD with its face keys cut off (--no-morphs): the bone keys, then an
// empty face section.
std::string WithoutFaceKeys(const std::string& vmd) {
  const size_t name = vmd.compare(0, 25, "Vocaloid Motion Data file") == 0 ? 10 : 20;
  const size_t count_at = 30 + name;
  if (vmd.size() < count_at + 4) return vmd;
  uint32_t bones = 0;
  std::memcpy(&bones, vmd.data() + count_at, 4);
  const size_t end = count_at + 4 + size_t{bones} * 111;
  if (vmd.size() < end) return vmd;
  return vmd.substr(0, end) + std::string(4, '\0');
}

int ReadForRender(const wchar_t* name, void** buffer, std::size_t* size, void* data) {
  auto* files = static_cast<RenderFiles*>(data);
  const std::string request = WideToUtf8(name);
  std::string bytes;
  if (request.size() > 4 && request.compare(request.size() - 4, 4, ".vmd") == 0) {
    if (files->motion.empty()) {
      const std::string own = OwnMotionFile(files->stem, request);
      if (own.empty() || !ReadAll(files->folder / own, bytes)) return -1;
    } else {
      if (files->motion_given) return -1;
      files->motion_given = true;
      bytes = files->motion;
    }
    if (!files->morphs) bytes = WithoutFaceKeys(bytes);
  } else if (!ReadAll(files->folder / request, bytes) &&
             !ReadAll(files->folder.parent_path().parent_path() / "textures" / request, bytes)) {
    return -1;
  }
  char* copy = new char[bytes.size() + 1];
  std::copy(bytes.begin(), bytes.end(), copy);
  *buffer = copy;
  *size = bytes.size();
  return 0;
}

// Must stay `delete[]` on a char pointer, to match the `new char[]` in ReadForRender.
int ReleaseForRender(void* buffer, void*) {
  delete[] static_cast<char*>(buffer);
  return 0;
}

// The client's physics step rate: config.json's physics_rate in the working
// folder, as the client reads it, else the default.
float ClientPhysicsRate() {
  constexpr float kDefault = 120.0f;
  std::string text;
  if (!ReadAll("config.json", text)) return kDefault;
  if (text.compare(0, 3, "\xEF\xBB\xBF") == 0) text.erase(0, 3);
  try {
    boost::property_tree::ptree tree;
    std::istringstream in(text);
    boost::property_tree::read_json(in, tree);
    const float rate = tree.get<float>("physics_rate", kDefault);
    return rate >= 10.0f && rate <= 1000.0f ? rate : kDefault;
  } catch (const std::exception&) {
    return kDefault;
  }
}

int Physics(const std::string& file, const std::string& motion_file, float seconds, float rate) {
  std::string image, motion_bytes, error;
  if (!ReadAll(file, image)) {
    std::cerr << "qln-model: cannot read " << file << "\n";
    return 1;
  }
  auto data = std::make_shared<kit::ModelData>();
  if (!kit::ParseModel(image.data(), image.size(), *data, error)) {
    std::cerr << "qln-model: " << file << ": " << error << "\n";
    return 1;
  }
  if (!data->physics_warning.empty()) std::cout << data->physics_warning << "\n";
  auto skeleton = std::make_shared<kit::Skeleton>(data);
  std::unique_ptr<kit::MotionBinding> binding;
  if (!motion_file.empty()) {
    auto motion = std::make_shared<kit::MotionData>();
    if (!ReadAll(motion_file, motion_bytes) ||
        !kit::ParseVmd(motion_bytes.data(), motion_bytes.size(), *motion, error)) {
      std::cerr << "qln-model: " << motion_file << " is not a usable motion " << error << "\n";
      return 1;
    }
    binding = std::make_unique<kit::MotionBinding>(*skeleton, motion);
  }
  kit::PhysicsSettings settings;
  settings.step_rate = rate;
  settings.max_steps = std::max(1, static_cast<int>(std::ceil(rate / 15.0f)));
  kit::ModelPhysics physics(data, settings);
  kit::Pose pose(skeleton);
  const kit::ModelPlacement placement;
  constexpr float kFrame = 1.0f / 60.0f;
  const int frames = std::max(1, static_cast<int>(std::lround(seconds * 60.0f)));
  std::vector<char> reported(data->rigid_bodies.size(), 0);
  std::vector<double> costs;
  costs.reserve(frames);
  int non_finite = 0, escaped = 0;
  for (int f = 0; f < frames; ++f) {
    kit::PoseLayer layer;
    layer.motion = binding.get();
    if (binding && binding->FrameCount() > 0.0f)
      layer.frame = std::fmod(f * kFrame * kit::kFramesPerSecond, binding->FrameCount());
    const auto start = std::chrono::steady_clock::now();
    pose.EvaluateBeforePhysics(std::span<const kit::PoseLayer>(&layer, binding ? 1 : 0));
    physics.Update(pose, placement, kFrame);
    pose.ApplyPhysics(physics.DrivenBones());
    physics.AlignToPose(pose, placement);
    pose.EvaluateAfterPhysics();
    costs.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
    for (const kit::ModelPhysics::Fault& fault : physics.Faults()) {
      if (reported[fault.body]) continue;
      reported[fault.body] = 1;
      (fault.non_finite ? non_finite : escaped) += 1;
      std::cout << "body " << fault.body << " " << data->rigid_bodies[fault.body].name << ": "
                << (fault.non_finite ? "non-finite" : "escaped") << " at " << (f * kFrame) << " s\n";
    }
  }
  std::nth_element(costs.begin(), costs.begin() + costs.size() / 2, costs.end());
  char cost[32];
  std::snprintf(cost, sizeof cost, "%.3f", costs[costs.size() / 2]);
  std::cout << "physics: " << data->rigid_bodies.size() << " bodies, " << data->joints.size() << " joints, "
            << frames << " frames, " << non_finite << " non-finite, " << escaped << " escaped, " << cost
            << " ms per frame\n";
  return non_finite > 0 || escaped > 0 ? 1 : 0;
}

int Info(const std::string& file) {
  // As render loads it, so shared textures are found as the client finds them.
  RenderFiles files;
  files.folder = fs::path(file).parent_path();
  files.stem = fs::path(file).stem().wstring();
  std::string image;
  const int model = ReadAll(file, image) ? kit::LoadModelFromMemory(image.data(), image.size(), ReadForRender,
                                                                      ReleaseForRender, &files)
                                         : -1;
  if (model < 0) {
    std::cerr << "qln-model: cannot load " << file << " (see the log)\n";
    return 1;
  }
  auto data = kit::GetModelData(model);
  char version[16];
  std::snprintf(version, sizeof(version), "%.1f", data->version);
  std::cout << "file: " << file << "\n"
            << "format: " << FormatName(data->format) << " " << version << "\n"
            << "name: " << data->name << "\n"
            << "comment: " << data->comment << "\n"
            << "vertices: " << data->vertices.size() << "\n"
            << "faces: " << data->FaceCount() << "\n"
            << "materials: " << data->materials.size() << "\n"
            << "bones: " << data->bones.size() << "\n"
            << "ik chains: " << data->IkCount() << "\n"
            << "morphs: " << MorphCounts(*data) << "\n"
            << "rigid bodies: " << data->rigid_bodies.size() << "\n"
            << "joints: " << data->joints.size() << "\n"
            << "textures: " << data->textures.size() << "\n"
            << "complexity rank: " << kit::GetModelRank(model) << " of " << kit::kHeaviestRank << "\n";
  for (const auto& t : data->textures) {
    const fs::path p = fs::path(file).parent_path() / t;
    std::cout << "  " << t << (fs::exists(p) ? "" : " (missing)") << "\n";
  }
  const int motions = kit::GetAnimationCount(model);
  std::cout << "motions attached by the loader: " << motions << "\n";
  for (int i = 0; i < motions; ++i)
    std::cout << "  " << OwnMotionFile(files.stem, WideToUtf8(kit::GetAnimationName(model, i))) << "\n";
  PrintInfoJsonMotions(fs::path(file));
  return 0;
}

int Render(const std::string& file, const std::string& motion_file, float frame, int width,
           int height, bool morphs, bool physics, bool self_shadow, const std::string& out) {
  RenderFiles files;
  files.folder = fs::path(file).parent_path();
  files.stem = fs::path(file).stem().wstring();
  files.morphs = morphs;
  if (!motion_file.empty() && !ReadAll(motion_file, files.motion)) {
    std::cerr << "qln-model: cannot read " << motion_file << "\n";
    return 1;
  }
  std::string image;
  if (!ReadAll(file, image)) {
    std::cerr << "qln-model: cannot read " << file << "\n";
    return 1;
  }
  const int model = kit::LoadModelFromMemory(image.data(), image.size(), ReadForRender, ReleaseForRender, &files);
  if (model >= 0 && !motion_file.empty() && kit::GetAnimationCount(model) == 0) {
    std::cerr << "qln-model: " << motion_file << " is not a usable motion (see the log)\n";
    return 1;
  }
  if (model < 0) {
    std::cerr << "qln-model: cannot load " << file << " (see the log)\n";
    return 1;
  }
  if (kit::GetAnimationCount(model) > 0) {
    const int attachment = kit::AttachAnimation(model, 0);
    // The bodies swing into the frame as they would have in a client that
    // showed the motion from its start, at 60 frames a second.
    constexpr float kStep = kit::kFramesPerSecond / 60.0f;
    if (physics)
      for (float t = 0.0f; t < frame; t += kStep) {
        kit::SetAnimationTime(model, attachment, t);
        kit::UpdateModelPhysics(std::span<const int>(&model, 1), 1.0f / 60.0f);
      }
    kit::SetAnimationTime(model, attachment, frame);
  }
  if (physics) kit::UpdateModelPhysics(std::span<const int>(&model, 1), 1.0f / 60.0f);

  // Frame the model's rest shape from the front (models face -z).
  auto data = kit::GetModelData(model);
  glm::vec3 lo(std::numeric_limits<float>::max()), hi(-std::numeric_limits<float>::max());
  for (const auto& v : data->vertices) {
    lo = glm::min(lo, v.position);
    hi = glm::max(hi, v.position);
  }
  if (data->vertices.empty()) lo = hi = glm::vec3(0.0f);
  const glm::vec3 centre = (lo + hi) * 0.5f;
  const glm::vec3 extent = glm::max(hi - lo, glm::vec3(1e-3f));
  const float fov = 40.0f * 3.14159265f / 180.0f;
  const float aspect = static_cast<float>(width) / height;
  const float fit = std::max(extent.y, extent.x / aspect) * 0.5f * 1.1f;
  const float distance = fit / std::tan(fov / 2) + extent.z * 0.5f;

  kit::SetGraphMode(width, height, 32, 60);
  kit::SetWindowed(true);
  kit::SetAllowSecondInstance(true);
  kit::SetWindowTitle(L"qln-model");
  if (kit::Init() != 0) {
    std::cerr << "qln-model: cannot open a window (is DISPLAY set?)\n";
    return 1;
  }
  kit::Camera& camera = kit::MainCamera();
  camera.SetScreenSize(width, height);
  camera.SetPerspective(fov);
  camera.SetNearFar(distance * 0.05f, distance * 10.0f);
  camera.SetPositionAndTarget(centre + glm::vec3(0.0f, 0.0f, -distance), centre);
  int rc = 0;
  for (int pass = 0; pass < 2; ++pass) {  // the first frame settles the window
    kit::ProcessMessages();
    kit::ClearScreen();
    kit::DrawBox(0, 0, width, height, kit::MakeColor(112, 128, 150), true);
    if (self_shadow && kit::DrawShadowMap({model}) != 0) rc = 1;
    if (kit::DrawModel(model) != 0) rc = 1;
    kit::ClearShadowMap();
    if (pass == 1 && kit::SaveScreenPng(0, 0, width, height, Utf8ToWide(out)) != 0) {
      std::cerr << "qln-model: cannot write " << out << "\n";
      rc = 1;
    }
    kit::Flip();
  }
  kit::End();
  return rc;
}

}  // namespace

int main(int argc, char** argv) {
  Logger::UseStandardError();
  if (argc < 3) return Usage();
  const std::string command = argv[1];
  const std::string file = argv[2];
  if (command == "info" && argc == 3) return Info(file);
  if (command != "render" && command != "physics") return Usage();
  std::string motion, out;
  float frame = 0.0f, seconds = 10.0f, rate = ClientPhysicsRate();
  int width = 512, height = 512;
  bool morphs = true, physics = true, self_shadow = false;
  for (int i = 3; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--no-morphs" && command == "render") {
      morphs = false;
      continue;
    }
    if (arg == "--no-physics" && command == "render") {
      physics = false;
      continue;
    }
    if (arg == "--self-shadow" && command == "render") {
      self_shadow = true;
      continue;
    }
    if (i + 1 >= argc) return Usage();
    const std::string value = argv[++i];
    if (arg == "--motion") {
      motion = value;
    } else if (arg == "--frame" && command == "render") {
      frame = std::strtof(value.c_str(), nullptr);
      if (!(frame >= 0.0f && frame < 1.0e6f)) return Usage();
    } else if (arg == "--size" && command == "render") {
      if (std::sscanf(value.c_str(), "%dx%d", &width, &height) != 2 || width < 16 || height < 16 ||
          width > 8192 || height > 8192)
        return Usage();
    } else if (arg == "--out" && command == "render") {
      out = value;
    } else if (arg == "--seconds" && command == "physics") {
      seconds = std::strtof(value.c_str(), nullptr);
      if (!(seconds > 0.0f && seconds <= 3600.0f)) return Usage();
    } else if (arg == "--rate" && command == "physics") {
      rate = std::strtof(value.c_str(), nullptr);
      if (!(rate >= 10.0f && rate <= 1000.0f)) return Usage();
    } else {
      return Usage();
    }
  }
  if (command == "physics") return Physics(file, motion, seconds, rate);
  if (out.empty()) return Usage();
  return Render(file, motion, frame, width, height, morphs, physics, self_shadow, out);
}
