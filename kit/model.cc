// Model handles (see model.h). The loaded data of a model file (parsed mesh,
// skeleton, motions, decoded textures, GL buffers) lives in one shared
// record; a handle is an instance holding that record plus its own pose,
// placement, attachments and outline widths. Background loads run on one
// worker thread that fills a record and hands it to the waiting instance.
#include "kit/model.h"

#include <SDL.h>

#include <algorithm>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <deque>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <mutex>
#include <thread>

#include <glm/gtc/matrix_transform.hpp>

#include "kit/animation.h"
#include "kit/camera.h"
#include "kit/clock.h"
#include "kit/frustum.h"
#include "kit/mesh_levels.h"
#include "kit/graphics2d.h"
#include "kit/ground_shadow.h"
#include "kit/image_decoder.h"
#include "kit/impostor.h"
#include "kit/internal2d.h"
#include "kit/model_limits.h"
#include "kit/model_rank.h"
#include "kit/model_physics.h"
#include "kit/model_renderer.h"
#include "kit/morph.h"
#include "kit/shadow_map.h"
#include "kit/window.h"
#include "kit/worker_pool.h"
#include "network/logger.h"
#include "network/text.h"

namespace kit {

namespace {

// Outline sizes a model starts with, per unit of the format's edge size.
constexpr float kOutlineWidthPerEdge = 0.03f;  // model units
constexpr float kOutlineDotsPerEdge = 1.0f;    // pixels
// How dark a shadow on the ground is under a model standing on it.
constexpr float kShadowAlpha = 0.35f;
// The part of a material's faces the simplified level keeps.
constexpr float kSimplifiedRatio = 0.25f;
// Far more motions than any model has; ends a read callback that never fails.
constexpr int kMaxMotions = 1000;

// Pairs a motion as read from its file with the binding that fits it to this model's skeleton.
// Layers hands out bare pointers to the binding, so an entry has to outlive any pose evaluation
// that uses it.
struct Animation {
  std::shared_ptr<const MotionData> motion;
  std::unique_ptr<MotionBinding> binding;
};

// Held by each duplicate through a shared_ptr, so it lives until its last instance goes. What
// changes here shows through all of them: a renamed animation, the GL buffers, the card pictures.
// animations and animation_names run in parallel, one name per motion.
struct SharedModel {
  std::shared_ptr<const ModelData> data;
  std::shared_ptr<const Skeleton> skeleton;
  std::shared_ptr<const MorphTable> morph_table;
  std::vector<Animation> animations;
  std::vector<std::wstring> animation_names;  // renamed on the main thread
  // An image that was missing or could not be decoded leaves its entry as constructed, so the
  // indices still match those of the materials.
  std::vector<TexturePixels> textures;        // as data->textures, then the shared toons
  SimplifiedMesh simplified;
  BoundingSphere bounds;
  int rank = kLightestRank;
  GpuModel gpu;
  std::map<int, std::unique_ptr<ImpostorCard>> cards;  // by pose bucket
  PhysicsSettings physics;  // as the model-load settings were at its load
  bool physics_on = true;
};

// The index of a slot in Instance::attachments is the number the caller holds. A detached slot
// goes back to these defaults and waits to be used again, so the numbers of the others never
// shift.
struct Attachment {
  bool used = false;
  int animation = -1;
  float time = 0.0f;
  float weight = 1.0f;
};

// What differs between duplicates of one model. Placement is kept apart from the pose, which is in
// model space, so moving an instance does not make its pose out of date.
struct Instance {
  std::shared_ptr<SharedModel> shared;  // empty while loading or after a failure
  bool loading = false;
  glm::vec3 position{0.0f};
  glm::vec3 rotation{0.0f};
  glm::vec3 scale{1.0f};
  std::vector<Attachment> attachments;
  std::vector<float> outline_width;
  std::vector<float> outline_dot_width;
  std::unique_ptr<Pose> pose;
  // Set by whatever changes the attachments or a morph weight, and by falling out of the physics
  // rounds; cleared by NotePosed. The work itself waits until Posed is called.
  bool pose_dirty = true;
  bool posed_once = false;
  int posed_at = 0;          // kit clock
  int pose_interval = 0;     // ms
  float reach = 0.0f;        // furthest a bone of the last pose is from its rest place
  int detail = kDetailFull;
  // Equal to detail while no blend runs; otherwise the level being faded out.
  int previous_detail = kDetailFull;
  int detail_since = 0;      // kit clock
  std::unique_ptr<MorphState> morphs;
  std::unique_ptr<GpuMorphs> gpu_morphs;
  std::unique_ptr<CollisionMesh> collision;
  std::unique_ptr<ModelPhysics> physics;  // none without rigid bodies
  // The UpdateModelPhysics round that last simulated it: the pose shows the
  // bodies only while this is the latest round.
  unsigned long physics_round = 0;
  int physics_at = 0;          // kit clock of its last step
  float physics_owed = 0.0f;   // seconds given since then
  bool physics_faults_logged = false;
};

// Where a loader finds the files a model asks for.
class FileSource {
 public:
  virtual ~FileSource() = default;
  virtual bool Read(const std::wstring& name, std::string& bytes) = 0;
};

// An empty file counts as read and gives empty bytes; false means it could not be opened or the
// stream broke on the way.
bool ReadWholeFile(const std::string& path, std::string& bytes) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  bytes.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  return !in.bad();
}

// File loads: everything from the model's folder.
class FolderSource : public FileSource {
 public:
  explicit FolderSource(std::string folder) : folder_(std::move(folder)) {}
  bool Read(const std::wstring& name, std::string& bytes) override {
    std::string path = WideToUtf8(name);
    // An empty folder comes from a model path without a slash; its files are then looked up
    // relative to the working directory.
    if (!folder_.empty()) path = folder_ + "/" + path;
    return ReadWholeFile(path, bytes);
  }

 private:
  std::string folder_;
};

// Memory loads: the caller's callbacks; every buffer is copied and given back.
class CallbackSource : public FileSource {
 public:
  CallbackSource(ModelReadCallback read, ModelReleaseCallback release, void* data)
      : read_(read), release_(release), data_(data) {}
  bool Read(const std::wstring& name, std::string& bytes) override {
    if (!read_) return false;
    void* buffer = nullptr;
    std::size_t size = 0;
    // A result other than zero means the file is not there, which is what ends the motion
    // numbering in BuildModel. Zero with a null or empty buffer still counts as served, with empty
    // bytes.
    if (read_(name.c_str(), &buffer, &size, data_) != 0) return false;
    if (buffer && size > 0) bytes.assign(static_cast<const char*>(buffer), size);
    else bytes.clear();
    // Released after the copy above, and also when the size was zero, since the callback did hand
    // out a buffer.
    if (release_ && buffer) release_(buffer, data_);
    return true;
  }

 private:
  ModelReadCallback read_;
  ModelReleaseCallback release_;
  void* data_;
};

// Lower-cased and with its dot: "stage.v2.PMX" gives ".pmx". A dot before the last slash belongs
// to a folder, so "a.b/c" gives an empty string.
std::string FileExtension(const std::string& path) {
  size_t slash = path.find_last_of('/');
  size_t dot = path.find_last_of('.');
  if (dot == std::string::npos || (slash != std::string::npos && dot < slash)) return "";
  std::string ext = path.substr(dot);
  for (char& c : ext) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return ext;
}

// Parses the model, then asks for its motions and textures in that order.
// stem_of gives the motion file stem once the model is parsed.
std::shared_ptr<SharedModel> BuildModel(const std::string& image,
                                        const std::function<std::wstring(const ModelData&)>& stem_of,
                                        FileSource& files, const std::string& what) {
  // Told apart by its first four bytes before parsing, so the log names the real reason instead of
  // a parse error.
  if (image.size() >= 4 && (image.compare(0, 4, "MV11") == 0 || image.compare(0, 4, "MV12") == 0)) {
    Logger::Error("model %s: MV1 models are not supported", what);
    return nullptr;
  }
  auto data = std::make_shared<ModelData>();
  std::string error;
  if (!ParseModel(image.data(), image.size(), *data, error)) {
    Logger::Error("model %s: %s", what, error);
    return nullptr;
  }
  if (!data->physics_warning.empty()) Logger::Error("model %s: %s", what, data->physics_warning);
  auto model = std::make_shared<SharedModel>();
  model->data = data;
  // From here to the end nothing takes the handle table's lock, so the loading thread can do this
  // work while other threads use the models already there.
  model->simplified = Simplify(*data, kSimplifiedRatio);
  model->bounds = RestBounds(*data);
  model->rank = RankOf(CostOf(*data));
  model->skeleton = std::make_shared<Skeleton>(data);
  const std::wstring stem = stem_of(*data);

  std::string bytes;
  // Tries stem000.vmd, then stem000L.vmd, then the same for 001 and on. The first number with
  // neither file ends the search, so motions after a gap in the numbering are not found.
  for (int i = 0; i < kMaxMotions; ++i) {
    wchar_t number[8];
    std::swprintf(number, 8, L"%03d", i);
    std::wstring name = stem + number + L".vmd";
    if (!files.Read(name, bytes)) {
      name = stem + number + L"L.vmd";
      if (!files.Read(name, bytes)) break;
    }
    auto motion = std::make_shared<MotionData>();
    if (!ParseVmd(bytes.data(), bytes.size(), *motion, error)) {
      // The request was served, so the numbering goes on; the motion is lost.
      Logger::Error(L"motion %s: %s", name, Utf8ToWide(error));
      // The list stays dense: if 001 does not parse, the motion of file 002 becomes animation 1.
      // The file names kept in animation_names still tell which is which.
      continue;
    }
    Animation a;
    a.motion = motion;
    // Bound here, once per model, as the bindings depend on the skeleton and not on an instance;
    // duplicates then play them without further setup.
    a.binding = std::make_unique<MotionBinding>(*model->skeleton, motion);
    model->animations.push_back(std::move(a));
    model->animation_names.push_back(name);
  }

  model->textures.resize(data->textures.size() + kSharedToons);
  // One allowance for the whole model: the same variable goes by address into each decode, for its
  // own textures and the shared toons alike.
  std::size_t texture_budget = ModelLimits::kDecodedTextureBytes;
  // A failure is logged and leaves the target without pixels. The model still loads, as a missing
  // texture is no reason to refuse it.
  auto Decode = [&](const std::string& file, const std::string& name, TexturePixels& t) {
    DecodedImage image;
    if (!DecodeImage(file.data(), file.size(), image, error, &texture_budget)) {
      Logger::Error("model %s: texture %s is %s", what, name, error);
      return;
    }
    t.width = image.width;
    t.height = image.height;
    t.rgba = std::move(image.rgba);
  };
  for (size_t i = 0; i < data->textures.size(); ++i) {
    std::string name = data->textures[i];
    // Model files may write Windows separators, which would not name a folder elsewhere. The log
    // and GetTextureFileName keep the name as the file has it.
    std::replace(name.begin(), name.end(), '\\', '/');
    if (name.empty() || !files.Read(Utf8ToWide(name), bytes)) {
      Logger::Error("model %s: texture %s not found", what, data->textures[i]);
      continue;
    }
    Decode(bytes, data->textures[i], model->textures[i]);
  }
  // The shared toon ramps the materials name, from where the model's own
  // textures come from (the client's read hook finds them in the shared
  // texture folder).
  for (int t = 0; t < kSharedToons; ++t) {
    // A toon is asked for when at least one material uses it, so a model without shared toons
    // causes no reads and no "not found" lines.
    if (std::none_of(data->materials.begin(), data->materials.end(),
                     [t](const Material& m) { return m.shared_toon == t; }))
      continue;
    char name[16];
    // Materials count the toons from 0 and the files from 1: shared_toon 0 reads toon01.bmp.
    std::snprintf(name, sizeof name, "toon%02d.bmp", t + 1);
    if (!files.Read(Utf8ToWide(name), bytes)) {
      Logger::Error("model %s: texture %s not found", what, name);
      continue;
    }
    Decode(bytes, name, model->textures[SharedToonTexture(*data, t)]);
  }
  if (data->dropped_morph_offsets > 0)
    Logger::Error("model %s: %u morph offsets point past the model and were dropped", what,
                  data->dropped_morph_offsets);
  model->morph_table = std::make_shared<MorphTable>(*data);
  return model;
}

// The process-wide state behind the handles. Two locks split it: mutex guards the instances and
// settings, queue_mutex_ the load jobs. They are not held together: a job takes mutex at its end,
// after Work has let go of queue_mutex_, so loading and drawing do not block each other for a
// whole load.
class Models {
 public:
  static Models& Get() {
    // Never destroyed: the loading thread may still be running at exit.
    static Models* models = new Models();
    return *models;
  }

  std::mutex mutex;
  // The index is the handle. Deleting empties a slot without erasing it, so other handles keep
  // their meaning and an old number is not given to a new model. The unique_ptr keeps an instance
  // at its address when the vector grows.
  std::vector<std::unique_ptr<Instance>> instances;
  bool background = false;
  // The model-load physics settings.
  PhysicsSettings physics;
  bool physics_on = true;
  // Counts the calls of UpdateModelPhysics. Zero means there was none yet, which is why an
  // instance's own zero stands for "never simulated".
  unsigned long physics_round = 0;
  // When a card's pictures were last taken (kit clock).
  int card_taken_at = -kCardPictureGapMs;
  // The self-shadow map DrawModel shades by, while on.
  ShadowMap shadow_map;
  bool shadow_map_on = false;

  // Made on first use, so a program that neither poses in bulk nor simulates starts no pool. Both
  // callers hold mutex, which keeps two threads from making it at once.
  WorkerPool& Pool() {
    if (!pool_) pool_ = std::make_unique<WorkerPool>(WorkerPool::DefaultThreads());
    return *pool_;
  }

  // A ready instance, or nullptr (invalid, deleted, loading or failed).
  Instance* Ready(int handle) {
    // The caller must hold mutex, and may use the pointer just as long: DeleteModel frees the
    // instance under the same lock.
    if (handle < 0 || static_cast<size_t>(handle) >= instances.size()) return nullptr;
    Instance* i = instances[handle].get();
    if (!i || i->loading || !i->shared) return nullptr;
    return i;
  }

  int Add(std::unique_ptr<Instance> instance) {
    instances.push_back(std::move(instance));
    return static_cast<int>(instances.size() - 1);
  }

  // The loading thread starts with the first job and then runs for the life of the process, taking
  // jobs in the order they came.
  void Queue(std::function<void()> job) {
    {
      std::lock_guard<std::mutex> lock(queue_mutex_);
      jobs_.push_back(std::move(job));
      // Counts jobs waiting and running. The length of jobs_ would not do for WaitIdle, as a job
      // leaves the queue before it is run.
      ++pending_;
      if (!worker_.joinable()) worker_ = std::thread([this] { Work(); });
    }
    wake_.notify_all();
  }

  void WaitIdle() {
    std::unique_lock<std::mutex> lock(queue_mutex_);
    idle_.wait(lock, [this] { return pending_ == 0; });
  }

 private:
  Models() = default;

  void Work() {
    for (;;) {
      // Declared inside the loop so that a finished job, with its copy of the model file, is freed
      // before the thread sleeps again.
      std::function<void()> job;
      {
        std::unique_lock<std::mutex> lock(queue_mutex_);
        wake_.wait(lock, [this] { return !jobs_.empty(); });
        job = std::move(jobs_.front());
        jobs_.pop_front();
      }
      // Run without queue_mutex_, so others can queue more loads while a long one is under way.
      job();
      {
        std::lock_guard<std::mutex> lock(queue_mutex_);
        --pending_;
      }
      idle_.notify_all();
    }
  }

  std::mutex queue_mutex_;
  std::condition_variable wake_;
  std::condition_variable idle_;
  std::deque<std::function<void()>> jobs_;
  int pending_ = 0;
  std::thread worker_;
  std::unique_ptr<WorkerPool> pool_;
};

Models& M() { return Models::Get(); }

// Gives a fresh instance of shared its outline widths and an empty pose.
void Adopt(Instance& i, std::shared_ptr<SharedModel> shared) {
  // Shared by all kinds of load and by DuplicateModel. The caller holds mutex, since the step rate
  // is read from the common settings, and must have filled in shared's physics fields first, as
  // they decide whether bodies are made.
  i.shared = std::move(shared);
  i.loading = false;
  const auto& materials = i.shared->data->materials;
  i.outline_width.resize(materials.size());
  i.outline_dot_width.resize(materials.size());
  for (size_t m = 0; m < materials.size(); ++m) {
    // A material whose edge is switched off starts at width 0. An edge size of 2 becomes 0.06
    // model units and 2 pixels. The caller may change either width later, per instance.
    const float edge = materials[m].draw_edge ? materials[m].edge_size : 0.0f;
    i.outline_width[m] = edge * kOutlineWidthPerEdge;
    i.outline_dot_width[m] = edge * kOutlineDotsPerEdge;
  }
  i.pose = std::make_unique<Pose>(i.shared->skeleton);
  i.pose_dirty = true;
  i.morphs = std::make_unique<MorphState>(i.shared->data, i.shared->morph_table);
  i.gpu_morphs = std::make_unique<GpuMorphs>();
  i.physics.reset();
  // Without rigid bodies, or with physics off when the model was loaded, the pointer stays null
  // and UpdateModelPhysics passes the instance over.
  if (i.shared->physics_on && !i.shared->data->rigid_bodies.empty()) {
    PhysicsSettings settings = i.shared->physics;
    settings.step_rate = M().physics.step_rate;  // the rate is the client's, not the model's
    i.physics = std::make_unique<ModelPhysics>(i.shared->data, settings);
  }
}

// The placement as physics takes it: a rotation and translation without scale, and the scale
// beside it as one number, that of x. The rotation order must stay that of ModelMatrix, or the
// bodies would part from the drawn model.
ModelPlacement Placement(const Instance& i) {
  ModelPlacement p;
  p.rigid = glm::translate(glm::mat4(1.0f), i.position);
  p.rigid = glm::rotate(p.rigid, i.rotation.z, glm::vec3(0, 0, 1));
  p.rigid = glm::rotate(p.rigid, i.rotation.y, glm::vec3(0, 1, 0));
  p.rigid = glm::rotate(p.rigid, i.rotation.x, glm::vec3(1, 0, 0));
  p.scale = i.scale.x;
  return p;
}

// Scales first, then turns about x, y and z, then moves; angles are in radians. With scale 2, a z
// angle of a quarter turn and position (10, 0, 0), the point (1, 0, 0) goes to (2, 0, 0), (0, 2,
// 0) and ends at (10, 2, 0).
glm::mat4 ModelMatrix(const Instance& i) {
  glm::mat4 m = glm::translate(glm::mat4(1.0f), i.position);
  m = glm::rotate(m, i.rotation.z, glm::vec3(0, 0, 1));
  m = glm::rotate(m, i.rotation.y, glm::vec3(0, 1, 0));
  m = glm::rotate(m, i.rotation.x, glm::vec3(1, 0, 0));
  return glm::scale(m, i.scale);
}

// The attachments in use, in slot order. Times and weights go through as the caller set them,
// without clamping or making the weights add up to 1.
std::vector<PoseLayer> Layers(const Instance& i) {
  std::vector<PoseLayer> layers;
  for (const Attachment& a : i.attachments) {
    if (!a.used) continue;
    PoseLayer l;
    l.motion = i.shared->animations[a.animation].binding.get();
    l.frame = a.time;
    l.weight = a.weight;
    layers.push_back(l);
  }
  return layers;
}

// After an evaluation: when it was, and how far it moved the bones (which
// widens the bounds the view test uses).
void NotePosed(Instance& i, int now) {
  // Has to follow each evaluation, whether from Posed or Simulate: without it the next draw would
  // pose the model again, and the view test would use an old reach. The reach is in model units,
  // before scale, and is 0 for a model in its rest pose.
  i.pose_dirty = false;
  i.posed_once = true;
  i.posed_at = now;
  const auto& bones = i.shared->data->bones;
  i.reach = 0.0f;
  for (size_t b = 0; b < bones.size(); ++b)
    i.reach = std::max(i.reach, glm::length(i.pose->BonePosition(static_cast<int32_t>(b)) - bones[b].position));
}

// The morph weights of the motions' face tracks; the bone morphs' offsets,
// or nullptr.
const std::vector<BoneSample>* Morphed(Instance& i, const std::vector<PoseLayer>& layers) {
  // The order matters: the motions' weights go in, Update works them through, and the offsets are
  // read last. The result belongs to i.morphs, so it is used at once and not kept.
  i.morphs->SetMotionWeights(layers);
  i.morphs->Update();
  return i.morphs->BoneOffsets();
}

// The test for zero is needed because both counters start there: before the first round they are
// equal although no body has been stepped.
bool ShowsPhysics(const Instance& i) {
  return i.physics && i.physics_round != 0 && i.physics_round == M().physics_round;
}

// Brings the pose up to date with the attachments (and the bodies as the
// last simulation left them).
Pose& Posed(Instance& i) {
  // With an interval of 100 ms and a pose made at 1000, a changed model keeps its old pose until
  // 1099 and is evaluated from 1100 on. pose_dirty stays set meanwhile, so the change is late but
  // not lost. posed_once lets the first evaluation through at any time.
  const int now = GetNowCount();
  if (i.pose_dirty && i.posed_once && i.pose_interval > 0 && now - i.posed_at < i.pose_interval)
    return *i.pose;
  if (i.pose_dirty) {
    const std::vector<PoseLayer> layers = Layers(i);
    const std::vector<BoneSample>* bone_morphs = Morphed(i, layers);
    if (ShowsPhysics(i)) {
      // The bodies are not stepped here, merely shown again: bones are posed from the motions, the
      // driven ones are overwritten from the bodies, and then the bones that depend on them are
      // worked out.
      i.pose->EvaluateBeforePhysics(layers, bone_morphs);
      i.pose->ApplyPhysics(i.physics->DrivenBones());
      i.pose->EvaluateAfterPhysics();
    } else if (layers.empty() && !bone_morphs) {
      // With no motion and no bone morph there is nothing to evaluate, which is the usual case for
      // a stage or a prop.
      i.pose->Reset();
    } else {
      i.pose->Evaluate(layers, bone_morphs);
    }
    NotePosed(i, now);
  }
  return *i.pose;
}

// One model's frame of physics; runs on the worker pool, touching only i
// and the shared data every duplicate only reads.
void Simulate(Instance& i, float seconds) {
  // The bodies follow the animated bones, so the pose is evaluated first; the bones they drive
  // then take the result, and the remaining bones come last. Changing this order would show hair
  // or cloth against a pose of another moment.
  const ModelPlacement placement = Placement(i);
  const std::vector<PoseLayer> layers = Layers(i);
  i.pose->EvaluateBeforePhysics(layers, Morphed(i, layers));
  i.physics->Update(*i.pose, placement, seconds);
  if (!i.physics->Faults().empty() && !i.physics_faults_logged) {
    // Once per model: a broken model would otherwise log every frame.
    const ModelPhysics::Fault& f = i.physics->Faults().front();
    Logger::Error("model %s: rigid body %zu %s; the bodies were reset to the pose", i.shared->data->name,
                  f.body, f.non_finite ? "became non-finite" : "flew off");
    i.physics_faults_logged = true;
  }
  i.pose->ApplyPhysics(i.physics->DrivenBones());
  i.physics->AlignToPose(*i.pose, placement);
  i.pose->EvaluateAfterPhysics();
  // Clears pose_dirty, so drawing this frame uses the pose made here. If an attachment changes
  // before the next round, Posed builds it again with the same bodies.
  NotePosed(i, GetNowCount());
}

// Takes null, so callers can pass the result of Ready unchecked and test once. The pointer goes
// into a vector that AttachAnimation may grow, so it must not outlive the call that asked for it.
Attachment* FindAttachment(Instance* i, int attachment) {
  if (!i || attachment < 0 || static_cast<size_t>(attachment) >= i->attachments.size()) return nullptr;
  Attachment& a = i->attachments[attachment];
  return a.used ? &a : nullptr;
}

// outline_width has one entry per material since Adopt, so its size serves as the material count.
bool ValidMaterial(Instance* i, int material) {
  return i && material >= 0 && static_cast<size_t>(material) < i->outline_width.size();
}

bool ValidFrame(Instance* i, int frame) {
  return i && frame >= 0 && static_cast<size_t>(frame) < i->shared->data->bones.size();
}

}  // namespace

// Loads on the calling thread whether or not background loading is on. Reading and parsing happen
// before the lock is taken, so other threads can go on using their models meanwhile.
int LoadModel(const std::wstring& path) {
  const std::string file = WideToUtf8(path);
  std::string image;
  if (!ReadWholeFile(file, image)) {
    Logger::Error("model %s: cannot read the file", file);
    return -1;
  }
  const size_t slash = file.find_last_of('/');
  const std::string folder = slash == std::string::npos ? "" : file.substr(0, slash);
  std::string base = slash == std::string::npos ? file : file.substr(slash + 1);
  const std::string ext = FileExtension(base);
  if (!ext.empty()) base.resize(base.size() - ext.size());
  FolderSource files(folder);
  // The motions are named after the model file: models/hero.pmx looks for models/hero000.vmd and
  // on, whatever name the model carries inside.
  const std::wstring stem = Utf8ToWide(base);
  auto shared = BuildModel(image, [&](const ModelData&) { return stem; }, files, file);
  if (!shared) return -1;
  std::lock_guard<std::mutex> lock(M().mutex);
  shared->physics = M().physics;
  shared->physics_on = M().physics_on;
  auto instance = std::make_unique<Instance>();
  Adopt(*instance, std::move(shared));
  return M().Add(std::move(instance));
}

// The image is copied, so the caller may free it when this returns. In a background load the
// callbacks run later on the loading thread, so they and data must stay valid until the load is
// over.
int LoadModelFromMemory(const void* image, std::size_t size, ModelReadCallback read,
                        ModelReleaseCallback release, void* data) {
  if (!image || size == 0) return -1;
  // Memory loads name their motions after the model's own name.
  auto job = [bytes = std::string(static_cast<const char*>(image), size), read, release,
              data]() -> std::shared_ptr<SharedModel> {
    CallbackSource files(read, release, data);
    auto stem_of = [](const ModelData& d) { return d.name.empty() ? std::wstring(L"model") : Utf8ToWide(d.name); };
    return BuildModel(bytes, stem_of, files, "from memory");
  };
  Models& m = M();
  std::unique_lock<std::mutex> lock(m.mutex);
  // Taken when the load is asked for, so changing the gravity or mode afterwards does not reach a
  // load still in the queue.
  const PhysicsSettings physics = m.physics;
  const bool physics_on = m.physics_on;
  if (!m.background) {
    // The lock is let go while the model is built because the caller's callbacks run in there: one
    // that used another model function would otherwise wait for a lock its own thread holds.
    lock.unlock();
    auto shared = job();
    if (!shared) return -1;
    shared->physics = physics;
    shared->physics_on = physics_on;
    lock.lock();
    auto instance = std::make_unique<Instance>();
    Adopt(*instance, std::move(shared));
    return m.Add(std::move(instance));
  }
  auto instance = std::make_unique<Instance>();
  // An instance without data takes the slot so the handle can be returned at once. Ready turns it
  // down until the job has finished, so the other functions treat it as not there.
  instance->loading = true;
  const int handle = m.Add(std::move(instance));
  lock.unlock();
  m.Queue([handle, job, physics, physics_on] {
    auto shared = job();
    std::lock_guard<std::mutex> done(M().mutex);
    Instance* i = M().instances[handle].get();
    if (!i) return;
    if (shared) {
      shared->physics = physics;
      shared->physics_on = physics_on;
      Adopt(*i, std::move(shared));
    }
    // Cleared after a failure too. shared is then still empty, so IsModelLoading gives 0 while the
    // other functions fail, which is how a caller learns that the load did not succeed.
    i->loading = false;
  });
  return handle;
}

// Applies to models loaded from now on; loaded ones, and their duplicates, keep the settings
// stored in their shared record. A value that is not finite becomes 0.
int SetModelLoadGravity(float gravity) {
  std::lock_guard<std::mutex> lock(M().mutex);
  M().physics.gravity = std::isfinite(gravity) ? gravity : 0.0f;
  return 0;
}

// Modes 0 and 1 both leave physics on here and 2 turns it off, for models loaded afterwards.
int SetModelLoadPhysicsMode(int mode) {
  if (mode < 0 || mode > 2) return -1;
  std::lock_guard<std::mutex> lock(M().mutex);
  M().physics_on = mode != 2;
  return 0;
}

int SetPhysicsStepRate(float steps_per_second) {
  // Written as a negated range so that NaN, which fails both comparisons, is refused as well. At
  // 100 steps a second the limit set below is 100 / 15 rounded up, so 7 steps a frame; at 10 it is
  // 1.
  if (!(steps_per_second >= 10.0f && steps_per_second <= 1000.0f)) return -1;
  std::lock_guard<std::mutex> lock(M().mutex);
  M().physics.step_rate = steps_per_second;
  // Up to a fifteenth of a second a frame; beyond, the world slows down.
  M().physics.max_steps = std::max(1, static_cast<int>(std::ceil(steps_per_second / 15.0f)));
  return 0;
}

// Each call is one round. The calling thread picks the models that are due, the pool simulates
// them side by side, and the lock is held throughout, so no instance is deleted under a worker.
int UpdateModelPhysics(std::span<const int> models, float seconds) {
  Models& m = M();
  std::lock_guard<std::mutex> lock(m.mutex);
  const unsigned long round = ++m.physics_round;
  const int now = GetNowCount();
  std::vector<Instance*> work;
  for (int handle : models) {
    Instance* i = m.Ready(handle);
    // The last test drops a handle listed twice, so no two workers get the same instance and no
    // model is stepped twice in a round.
    if (!i || !i->physics || i->physics_round == round) continue;
    // True when the model missed the round before: last simulated in round 6 and now in 8, 6 + 1
    // is not 8.
    const bool back = i->physics_round + 1 != round;
    i->physics_round = round;
    // Time spent outside the rounds is not made up for. Otherwise it adds up: with an interval of
    // 100 ms and rounds of 0.016 s, a model waits six rounds and is given 0.112 s in the seventh.
    i->physics_owed = back ? seconds : i->physics_owed + seconds;
    // Far models step at their pose interval, by the time owed since, and
    // keep their bodies in between: nothing is reset, so nothing pops.
    if (!back && i->pose_interval > 0 && now - i->physics_at < i->pose_interval) continue;
    // Left out of the last round: its bodies stayed behind.
    if (back) i->physics->RequestReset();
    i->physics_at = now;
    work.push_back(i);
  }
  m.Pool().ForEach(work.size(), [&](size_t k) {
    Simulate(*work[k], work[k]->physics_owed);
    work[k]->physics_owed = 0.0f;
  });
  // Models not simulated this round show their pose without the bodies.
  for (auto& i : m.instances)
    if (i && i->physics && i->physics_round + 1 == round) i->pose_dirty = true;
  // Counts the models stepped now; those waiting for their interval are in the round but not in
  // this number.
  return static_cast<int>(work.size());
}

int ResetModelPhysics(int model) {
  std::lock_guard<std::mutex> lock(M().mutex);
  Instance* i = M().Ready(model);
  if (!i) return -1;
  if (i->physics) i->physics->RequestReset();
  return 0;
}

// Affects later calls of LoadModelFromMemory; loads already queued still finish on the loading
// thread.
int SetBackgroundLoading(bool on) {
  std::lock_guard<std::mutex> lock(M().mutex);
  M().background = on;
  return 0;
}

// Looks at the slot itself, as Ready would hide a model that is still loading. Gives -1 for a
// number never handed out or deleted.
int IsModelLoading(int model) {
  std::lock_guard<std::mutex> lock(M().mutex);
  if (model < 0 || static_cast<size_t>(model) >= M().instances.size() || !M().instances[model])
    return -1;
  return M().instances[model]->loading ? 1 : 0;
}

// Takes no lock on the handles, and must not be called with it held: the loading thread needs that
// lock to finish each job, so the wait would never end.
void WaitForModelLoads() { M().WaitIdle(); }

// Shares the loaded data and nothing else: the copy starts at the origin with scale 1, without
// attachments, at full detail and with the materials' own outline widths. It parses no file again.
int DuplicateModel(int model) {
  std::lock_guard<std::mutex> lock(M().mutex);
  Instance* base = M().Ready(model);
  if (!base) return -1;
  auto copy = std::make_unique<Instance>();
  Adopt(*copy, base->shared);
  return M().Add(std::move(copy));
}

// The shared record goes with the last instance that holds it. A handle that is still loading is
// not Ready, so it is refused with -1 and has to be deleted after the load.
int DeleteModel(int model) {
  std::lock_guard<std::mutex> lock(M().mutex);
  if (!M().Ready(model)) return -1;
  M().instances[model].reset();
  return 0;
}

int GetAnimationCount(int model) {
  std::lock_guard<std::mutex> lock(M().mutex);
  Instance* i = M().Ready(model);
  return i ? static_cast<int>(i->shared->animations.size()) : -1;
}

// Compares the whole name, case included. Until renamed, that is the motion's file name with its
// number and ".vmd". If two are alike, the first wins.
int FindAnimation(int model, const std::wstring& name) {
  std::lock_guard<std::mutex> lock(M().mutex);
  Instance* i = M().Ready(model);
  if (!i) return -1;
  const auto& names = i->shared->animation_names;
  for (size_t a = 0; a < names.size(); ++a)
    if (names[a] == name) return static_cast<int>(a);
  return -1;
}

std::wstring GetAnimationName(int model, int animation) {
  std::lock_guard<std::mutex> lock(M().mutex);
  Instance* i = M().Ready(model);
  if (!i || animation < 0 || static_cast<size_t>(animation) >= i->shared->animation_names.size())
    return L"";
  return i->shared->animation_names[animation];
}

// The name is in the shared record, so duplicates of the model see the change too.
int RenameAnimation(int model, int animation, const std::wstring& name) {
  std::lock_guard<std::mutex> lock(M().mutex);
  Instance* i = M().Ready(model);
  if (!i || animation < 0 || static_cast<size_t>(animation) >= i->shared->animation_names.size())
    return -1;
  i->shared->animation_names[animation] = name;
  return 0;
}

int AttachAnimation(int model, int animation) {
  std::lock_guard<std::mutex> lock(M().mutex);
  Instance* i = M().Ready(model);
  if (!i || animation < 0 || static_cast<size_t>(animation) >= i->shared->animations.size())
    return -1;
  // Starts at frame 0 with full weight. The lowest free slot is used first: with 0, 1 and 2
  // attached and 1 detached, the next call returns 1, so a number kept after detaching may come to
  // mean another animation.
  Attachment fresh;
  fresh.used = true;
  fresh.animation = animation;
  i->pose_dirty = true;
  for (size_t a = 0; a < i->attachments.size(); ++a)
    if (!i->attachments[a].used) {
      i->attachments[a] = fresh;
      return static_cast<int>(a);
    }
  i->attachments.push_back(fresh);
  return static_cast<int>(i->attachments.size() - 1);
}

int DetachAnimation(int model, int attachment) {
  std::lock_guard<std::mutex> lock(M().mutex);
  Instance* i = M().Ready(model);
  Attachment* a = FindAttachment(i, attachment);
  if (!a) return -1;
  *a = Attachment{};
  i->pose_dirty = true;
  return 0;
}

int SetAnimationTime(int model, int attachment, float time) {
  std::lock_guard<std::mutex> lock(M().mutex);
  Instance* i = M().Ready(model);
  Attachment* a = FindAttachment(i, attachment);
  if (!a) return -1;
  // In frames of the motion and not clamped. The pose is worked out when next asked for, so
  // several changes in one frame cost one evaluation.
  a->time = time;
  i->pose_dirty = true;
  return 0;
}

float GetAnimationTime(int model, int attachment) {
  std::lock_guard<std::mutex> lock(M().mutex);
  Attachment* a = FindAttachment(M().Ready(model), attachment);
  return a ? a->time : -1.0f;
}

float GetAnimationTotalTime(int model, int attachment) {
  std::lock_guard<std::mutex> lock(M().mutex);
  Instance* i = M().Ready(model);
  Attachment* a = FindAttachment(i, attachment);
  return a ? i->shared->animations[a->animation].binding->FrameCount() : -1.0f;
}

int SetAnimationBlendRate(int model, int attachment, float rate) {
  std::lock_guard<std::mutex> lock(M().mutex);
  Instance* i = M().Ready(model);
  Attachment* a = FindAttachment(i, attachment);
  if (!a) return -1;
  a->weight = rate;
  i->pose_dirty = true;
  return 0;
}

float GetAnimationBlendRate(int model, int attachment) {
  std::lock_guard<std::mutex> lock(M().mutex);
  Attachment* a = FindAttachment(M().Ready(model), attachment);
  return a ? a->weight : -1.0f;
}

// pose_dirty stays as it is: the matrix is built from these fields at each use, so moving, turning
// or scaling costs no new pose.
int SetModelPosition(int model, const glm::vec3& position) {
  std::lock_guard<std::mutex> lock(M().mutex);
  Instance* i = M().Ready(model);
  if (!i) return -1;
  i->position = position;
  return 0;
}

glm::vec3 GetModelPosition(int model) {
  std::lock_guard<std::mutex> lock(M().mutex);
  Instance* i = M().Ready(model);
  return i ? i->position : glm::vec3(0.0f);
}

int SetModelRotation(int model, const glm::vec3& angles) {
  std::lock_guard<std::mutex> lock(M().mutex);
  Instance* i = M().Ready(model);
  if (!i) return -1;
  i->rotation = angles;
  return 0;
}

glm::vec3 GetModelRotation(int model) {
  std::lock_guard<std::mutex> lock(M().mutex);
  Instance* i = M().Ready(model);
  return i ? i->rotation : glm::vec3(0.0f);
}

// Stored as given, per axis. GetModelScale answers zero for a bad handle, which differs from the 1
// a fresh instance has.
int SetModelScale(int model, const glm::vec3& scale) {
  std::lock_guard<std::mutex> lock(M().mutex);
  Instance* i = M().Ready(model);
  if (!i) return -1;
  i->scale = scale;
  return 0;
}

glm::vec3 GetModelScale(int model) {
  std::lock_guard<std::mutex> lock(M().mutex);
  Instance* i = M().Ready(model);
  return i ? i->scale : glm::vec3(0.0f);
}

int GetMaterialCount(int model) {
  std::lock_guard<std::mutex> lock(M().mutex);
  Instance* i = M().Ready(model);
  return i ? static_cast<int>(i->outline_width.size()) : -1;
}

float GetMaterialOutlineWidth(int model, int material) {
  std::lock_guard<std::mutex> lock(M().mutex);
  Instance* i = M().Ready(model);
  return ValidMaterial(i, material) ? i->outline_width[material] : -1.0f;
}

int SetMaterialOutlineWidth(int model, int material, float width) {
  std::lock_guard<std::mutex> lock(M().mutex);
  Instance* i = M().Ready(model);
  if (!ValidMaterial(i, material)) return -1;
  i->outline_width[material] = width;
  return 0;
}

float GetMaterialOutlineDotWidth(int model, int material) {
  std::lock_guard<std::mutex> lock(M().mutex);
  Instance* i = M().Ready(model);
  return ValidMaterial(i, material) ? i->outline_dot_width[material] : -1.0f;
}

int SetMaterialOutlineDotWidth(int model, int material, float width) {
  std::lock_guard<std::mutex> lock(M().mutex);
  Instance* i = M().Ready(model);
  if (!ValidMaterial(i, material)) return -1;
  i->outline_dot_width[material] = width;
  return 0;
}

int GetFrameCount(int model) {
  std::lock_guard<std::mutex> lock(M().mutex);
  Instance* i = M().Ready(model);
  return i ? static_cast<int>(i->shared->data->bones.size()) : -1;
}

std::wstring GetFrameName(int model, int frame) {
  std::lock_guard<std::mutex> lock(M().mutex);
  Instance* i = M().Ready(model);
  return ValidFrame(i, frame) ? Utf8ToWide(i->shared->data->bones[frame].name) : L"";
}

glm::vec3 GetFramePosition(int model, int frame) {
  std::lock_guard<std::mutex> lock(M().mutex);
  Instance* i = M().Ready(model);
  if (!ValidFrame(i, frame)) return glm::vec3(0.0f);
  // May evaluate the pose. With a pose interval set, the answer can be that much behind the
  // animation time, but it matches what is drawn.
  const glm::vec3 local = Posed(*i).BonePosition(frame);
  return glm::vec3(ModelMatrix(*i) * glm::vec4(local, 1.0f));
}

// The bone's own matrix from the pose, without the model's placement; an invalid frame gives the
// identity.
glm::mat4 GetFrameLocalMatrix(int model, int frame) {
  std::lock_guard<std::mutex> lock(M().mutex);
  Instance* i = M().Ready(model);
  if (!ValidFrame(i, frame)) return glm::mat4(1.0f);
  return Posed(*i).Local(frame);
}

// Counts the textures the model file names; the shared toons behind them in SharedModel::textures
// are left out.
int GetTextureCount(int model) {
  std::lock_guard<std::mutex> lock(M().mutex);
  Instance* i = M().Ready(model);
  return i ? static_cast<int>(i->shared->data->textures.size()) : -1;
}

std::wstring GetTextureFileName(int model, int texture) {
  std::lock_guard<std::mutex> lock(M().mutex);
  Instance* i = M().Ready(model);
  if (!i || texture < 0 || static_cast<size_t>(texture) >= i->shared->data->textures.size())
    return L"";
  return Utf8ToWide(i->shared->data->textures[texture]);
}

// The caller shares ownership, so the data stays valid after the model is deleted.
std::shared_ptr<const ModelData> GetModelData(int model) {
  std::lock_guard<std::mutex> lock(M().mutex);
  Instance* i = M().Ready(model);
  return i ? i->shared->data : nullptr;
}

int SetupCollision(int model, int /*frame*/, int cells_x, int cells_y, int cells_z) {
  std::lock_guard<std::mutex> lock(M().mutex);
  Instance* i = M().Ready(model);
  if (!i || cells_x <= 0 || cells_y <= 0 || cells_z <= 0) return -1;
  // Skinned on the CPU with the current pose, then placed.
  const ModelData& data = *i->shared->data;
  // A snapshot: the mesh is built from the pose and placement of this moment, in world
  // coordinates. If the model moves or animates later, the collision stays behind until this is
  // called again.
  const auto& skin = Posed(*i).Skinning();
  const glm::mat4 place = ModelMatrix(*i);
  std::vector<glm::vec3> positions(data.vertices.size());
  for (size_t v = 0; v < data.vertices.size(); ++v) {
    const Vertex& vx = data.vertices[v];
    glm::vec4 p(0.0f);
    float sum = 0.0f;
    for (int k = 0; k < 4; ++k) {
      if (vx.weights[k] == 0.0f || vx.bones[k] < 0 || static_cast<size_t>(vx.bones[k]) >= skin.size())
        continue;
      p += vx.weights[k] * (skin[vx.bones[k]] * glm::vec4(vx.position, 1.0f));
      sum += vx.weights[k];
    }
    // A vertex without a usable weight or bone stays in its rest place; it would otherwise fall to
    // the model's origin and stretch its triangles.
    if (sum <= 0.0f) p = glm::vec4(vx.position, 1.0f);
    positions[v] = glm::vec3(place * glm::vec4(glm::vec3(p), 1.0f));
  }
  i->collision = std::make_unique<CollisionMesh>();
  i->collision->Build(positions, data.indices, cells_x, cells_y, cells_z);
  return 0;
}

CollisionHit TestCollisionLine(int model, int /*frame*/, const glm::vec3& start, const glm::vec3& end) {
  std::lock_guard<std::mutex> lock(M().mutex);
  Instance* i = M().Ready(model);
  CollisionHit result;
  // Without SetupCollision the answer is the default result, the same as for a bad handle.
  if (!i || !i->collision) return result;
  LineHit hit = i->collision->TestLine(start, end);
  result.hit = hit.hit;
  result.position = hit.position;
  result.normal = hit.normal;
  return result;
}

CollisionPolygons TestCollisionCapsule(int model, int /*frame*/, const glm::vec3& a, const glm::vec3& b,
                                       float radius) {
  std::lock_guard<std::mutex> lock(M().mutex);
  Instance* i = M().Ready(model);
  CollisionPolygons result;
  if (!i || !i->collision) return result;
  result.triangles = i->collision->TestCapsule(a, b, radius);
  return result;
}

void FreeCollisionPolygons(CollisionPolygons& polygons) {
  polygons.triangles.clear();
  polygons.triangles.shrink_to_fit();
}

namespace {

// The instance's bounding sphere in the world. Far characters are not posed
// every frame, so the last pose's reach stands for the next few.
BoundingSphere WorldBounds(const Instance& i) {
  const BoundingSphere& rest = i.shared->bounds;
  // The largest axis, so the sphere still encloses a model scaled unevenly, and without its sign,
  // as a mirrored model has the same size. Rest radius 10, reach 2 and scale (1, 2, 1) give a
  // radius of 24.
  const float scale = std::max({std::fabs(i.scale.x), std::fabs(i.scale.y), std::fabs(i.scale.z)});
  BoundingSphere world;
  world.centre = glm::vec3(ModelMatrix(i) * glm::vec4(rest.centre, 1.0f));
  world.radius = (rest.radius + i.reach) * scale;
  return world;
}

bool InView(const Instance& i) {
  const BoundingSphere b = WorldBounds(i);
  return Frustum(MainCamera().ViewProjection()).Touches(b.centre, b.radius);
}

// The share of the new level, rising from 0 to 1 over kDetailBlendMs after a change; 1 also when
// no change is under way.
float BlendOf(const Instance& i) {
  if (i.detail == i.previous_detail) return 1.0f;
  return std::clamp(static_cast<float>(GetNowCount() - i.detail_since) / kDetailBlendMs, 0.0f, 1.0f);
}

}  // namespace

int SetModelDetail(int model, int level) {
  std::lock_guard<std::mutex> lock(M().mutex);
  Instance* i = M().Ready(model);
  if (!i || level < kDetailFull || level > kDetailCard) return -1;
  if (level == i->detail) return 0;
  // A change during a blend starts from what shows most.
  if (BlendOf(*i) >= 0.5f) i->previous_detail = i->detail;
  // Set after the blend is read above, as BlendOf works from these two fields. Going from A to B
  // and then to C, the new blend starts from A if B had reached 0.3, and from B if it had reached
  // 0.7.
  i->detail = level;
  i->detail_since = GetNowCount();
  return 0;
}

int GetModelDetail(int model) {
  std::lock_guard<std::mutex> lock(M().mutex);
  Instance* i = M().Ready(model);
  return i ? i->detail : -1;
}

float GetModelDetailBlend(int model) {
  std::lock_guard<std::mutex> lock(M().mutex);
  Instance* i = M().Ready(model);
  return i ? BlendOf(*i) : -1.0f;
}

int SetModelPoseInterval(int model, int milliseconds) {
  std::lock_guard<std::mutex> lock(M().mutex);
  Instance* i = M().Ready(model);
  if (!i) return -1;
  // Zero, also for negative input, means that a changed pose is worked out at each request. The
  // same interval spaces the model's physics steps.
  i->pose_interval = std::max(0, milliseconds);
  return 0;
}

void PoseModels(const std::vector<int>& models) {
  std::lock_guard<std::mutex> lock(M().mutex);
  // Readiness and view are tested on this thread, leaving the workers nothing but each instance's
  // own pose. Models posed here are found up to date when they are drawn, so DrawModel need not
  // evaluate them one by one.
  std::vector<Instance*> due;
  for (int model : models)
    if (Instance* i = M().Ready(model); i && i->pose_dirty && InView(*i)) due.push_back(i);
  // The lock stays held: no handle comes or goes while the workers pose.
  M().Pool().ForEach(due.size(), [&due](size_t n) { Posed(*due[n]); });
}

bool IsModelInView(int model) {
  std::lock_guard<std::mutex> lock(M().mutex);
  Instance* i = M().Ready(model);
  return i && InView(*i);
}

namespace {

// Which card shows the instance: its heaviest attachment's motion and the
// eighth of it the motion is in.
int PoseBucket(const Instance& i) {
  const Attachment* heaviest = nullptr;
  for (const Attachment& a : i.attachments)
    if (a.used && (!heaviest || a.weight > heaviest->weight)) heaviest = &a;
  if (!heaviest) return 0;
  const float frames = i.shared->animations[heaviest->animation].binding->FrameCount();
  // Times past the end wrap: frame 130 of 100 gives 0.3. A negative time counts as 0, and a motion
  // without frames gives phase 0 instead of a division by zero.
  const float phase = frames > 0.0f ? std::fmod(std::max(heaviest->time, 0.0f), frames) / frames : 0.0f;
  // With eight phases, animation 2 halfway through is bucket 3 * 8 + 4 = 28. Adding 1 to the
  // animation leaves the first eight numbers to models without one, which use 0. The upper bound
  // keeps rounding from spilling into the next motion's buckets.
  return (heaviest->animation + 1) * kCardPhases + std::min(static_cast<int>(phase * kCardPhases), kCardPhases - 1);
}

// The card of the instance's pose bucket. Taking pictures costs a few full
// draws, so a bucket not yet taken waits its turn (one every
// kCardPictureGapMs) with a card of the same motion, or any, standing in.
ImpostorCard& CardFor(Instance& i) {
  auto& cards = i.shared->cards;
  const int bucket = PoseBucket(i);
  // Makes an empty entry at the first request, so the loop below may meet cards without pictures
  // and has to pass over them.
  auto& own = cards[bucket];
  if (!own) own = std::make_unique<ImpostorCard>();
  if (own->Taken()) return *own;
  ImpostorCard* stand_in = nullptr;
  for (auto& [other, card] : cards) {
    if (!card->Taken()) continue;
    // Dividing a bucket by the phases gives its motion. The first card with pictures is kept as a
    // fallback, and one of the same motion replaces it and ends the search.
    if (!stand_in || other / kCardPhases == bucket / kCardPhases) stand_in = card.get();
    if (other / kCardPhases == bucket / kCardPhases) break;
  }
  const int now = GetNowCount();
  // With nothing to stand in, the gap is ignored, since the model would otherwise not be seen at
  // all. The gap is counted over all models, not for each.
  if (stand_in && now - M().card_taken_at < kCardPictureGapMs) return *stand_in;
  M().card_taken_at = now;
  return *own;
}

// One level of one instance, on the pixels of the dither range given.
bool DrawLevel(Instance& i, int level, float keep_from, float keep_to, ModelDrawParams p) {
  // p is a copy, so the level, outline and dither range set here do not carry over into the other
  // draw of a blend.
  SharedModel& shared = *i.shared;
  if (level == kDetailCard) {
    CardPlacement at;
    at.model_matrix = p.model_matrix;
    at.view = p.view;
    at.projection = p.projection;
    at.eye = p.eye;
    at.viewport_width = p.viewport_width;
    at.viewport_height = p.viewport_height;
    at.keep_from = keep_from;
    at.keep_to = keep_to;
    return CardFor(i).Draw(shared.gpu, *shared.data, shared.textures, p, at);
  }
  p.level = level;
  p.outline = level == kDetailFull;
  p.keep_from = keep_from;
  p.keep_to = keep_to;
  return shared.gpu.Draw(*shared.data, shared.textures, p);
}

// What every draw of an instance passes, from the process-wide camera.
ModelDrawParams DrawParams(Instance& i) {
  Flush2D();  // earlier 2D stays underneath
  int w = 0, h = 0;
  GetDrawSize(&w, &h);
  // w and h are the units the camera works in, fw and fh the window's real pixels for the
  // viewport; they differ on high-density displays. Without a window they are taken as equal.
  int fw = w, fh = h;
  if (SDL_Window* window = detail::Window()) SDL_GL_GetDrawableSize(window, &fw, &fh);
  Camera& camera = MainCamera();
  if (camera.ScreenWidth() != w || camera.ScreenHeight() != h) camera.SetScreenSize(w, h);
  ModelDrawParams p;
  p.model_matrix = ModelMatrix(i);
  // Posing comes before the morph lines below because Posed also updates the morph weights they
  // read. The pointers here and at the outline widths go into the instance, so the parameters must
  // be used before the lock is released.
  p.skinning = &Posed(i).Skinning();
  p.looks = i.morphs->Looks();
  p.morph_texture = i.gpu_morphs->Texture(*i.morphs);
  p.outline_width = &i.outline_width;
  p.outline_dot_width = &i.outline_dot_width;
  p.view = camera.View();
  p.projection = camera.Projection();
  p.eye = camera.Position();
  p.viewport_width = fw;
  p.viewport_height = fh;
  p.simplified = &i.shared->simplified;
  // The parts' spheres are made round the rest shape, so they are of use as long as no bone has
  // moved from its place and no morph moves vertices.
  p.cull_parts = i.reach == 0.0f && p.morph_texture == 0;
  if (M().shadow_map_on) {
    const ShadowMap& map = M().shadow_map;
    p.shadow_map = map.texture();
    p.light_view_projection = map.projection() * map.view();
    p.shadow_texel = map.texel();
  }
  p.shadow_color = glm::vec4(0.0f, 0.0f, 0.0f, kShadowAlpha);
  return p;
}

}  // namespace

int SetMorphWeight(int model, const std::wstring& name, float weight) {
  std::lock_guard<std::mutex> lock(M().mutex);
  Instance* i = M().Ready(model);
  if (!i || !std::isfinite(weight)) return -1;
  const int32_t morph = i->shared->morph_table->Find(WideToUtf8(name));
  if (morph < 0) return -1;
  // Setting the same weight again leaves the pose as it is, so a caller may do so each frame at no
  // cost.
  if (i->morphs->Weight(morph) != weight) {
    i->morphs->SetWeight(morph, weight);
    i->pose_dirty = true;  // bone morphs move the pose
  }
  return 0;
}

float GetMorphWeight(int model, const std::wstring& name) {
  std::lock_guard<std::mutex> lock(M().mutex);
  Instance* i = M().Ready(model);
  if (!i) return -1.0f;
  const int32_t morph = i->shared->morph_table->Find(WideToUtf8(name));
  return morph < 0 ? -1.0f : i->morphs->Weight(morph);
}

int DrawModel(int model) {
  std::lock_guard<std::mutex> lock(M().mutex);
  Instance* i = M().Ready(model);
  if (!i || !SDL_GL_GetCurrentContext()) return -1;
  // Counts as success, and is tested before DrawParams so that an unseen model is not posed.
  if (!InView(*i)) return 0;
  const ModelDrawParams p = DrawParams(*i);
  const float blend = BlendOf(*i);
  if (blend >= 1.0f) {
    // Ends the blend for good: from now on BlendOf gives 1 without looking at the clock.
    i->previous_detail = i->detail;
    return DrawLevel(*i, i->detail, 0.0f, 1.0f, p) ? 0 : -1;
  }
  // The two levels share the pixels by dither: at a blend of 0.25 the old one keeps the range from
  // 0.25 to 1 and the new one that from 0 to 0.25, so they do not overlap. Both are drawn even if
  // one fails.
  const bool old_drawn = DrawLevel(*i, i->previous_detail, blend, 1.0f, p);
  return DrawLevel(*i, i->detail, 0.0f, blend, p) && old_drawn ? 0 : -1;
}

namespace {

// The portrait's camera and model matrix for a picture of width x height.
void FramePortrait(const Instance& i, int width, int height, float yaw, ModelDrawParams& p) {
  const ModelData& data = *i.shared->data;
  glm::vec3 lo(0.0f), hi(0.0f);
  // Starts from a real vertex, so that the origin is not drawn into the box of a model that stands
  // away from it.
  if (!data.vertices.empty()) lo = hi = data.vertices.front().position;
  for (const Vertex& v : data.vertices) {
    lo = glm::min(lo, v.position);
    hi = glm::max(hi, v.position);
  }
  const glm::vec3 centre = (lo + hi) * 0.5f;
  // Keeps a flat or empty model from giving a distance of zero, which would put the camera on its
  // target.
  const glm::vec3 extent = glm::max(hi - lo, glm::vec3(1e-3f));
  // Turning shows the depth as width too.
  const float across = std::max(extent.x, extent.z);
  const float fov = glm::radians(30.0f);
  const float aspect = static_cast<float>(width) / static_cast<float>(height);
  // Half the height the view must show, with 8% to spare. A box 20 high and 8 across in a picture
  // of 100 x 200 needs 8 / 0.5 = 16 for its width, so the height decides: 20 * 0.5 * 1.08 = 10.8.
  const float fit = std::max(extent.y, across / aspect) * 0.5f * 1.08f;
  // The first part is where that height fills the view; half the width is added because the side
  // facing the camera is nearer than the centre. For the box above, about 40.3 + 4 = 44.3.
  const float distance = fit / std::tan(fov / 2) + across * 0.5f;
  Camera camera;
  camera.SetScreenSize(width, height);
  camera.SetPerspective(fov);
  camera.SetNearFar(distance * 0.05f, distance * 4.0f);
  camera.SetPositionAndTarget(centre + glm::vec3(0.0f, 0.0f, -distance), centre);
  // Turns the model about the centre of its box, so it stays in the middle of the picture at any
  // yaw. The instance's own position, rotation and scale are left out.
  p.model_matrix = glm::translate(glm::mat4(1.0f), centre) *
                   glm::rotate(glm::mat4(1.0f), yaw, glm::vec3(0, 1, 0)) *
                   glm::translate(glm::mat4(1.0f), -centre);
  p.view = camera.View();
  p.projection = camera.Projection();
  p.eye = camera.Position();
}

bool DrawPortrait(Instance& i, int width, int height, float yaw, int vx, int vy, int vw, int vh) {
  // Filled here and not by DrawParams, so the main camera and the shadow map have no part in a
  // portrait. width and height give the picture's shape, the last four its place in pixels.
  ModelDrawParams p;
  FramePortrait(i, width, height, yaw, p);
  p.skinning = &Posed(i).Skinning();
  p.outline_width = &i.outline_width;
  p.outline_dot_width = &i.outline_dot_width;
  p.viewport_x = vx;
  p.viewport_y = vy;
  p.viewport_width = vw;
  p.viewport_height = vh;
  return i.shared->gpu.Draw(*i.shared->data, i.shared->textures, p);
}

}  // namespace

int DrawModelPortrait(int model, int x, int y, int width, int height, float yaw) {
  std::lock_guard<std::mutex> lock(M().mutex);
  Instance* i = M().Ready(model);
  if (!i || !SDL_GL_GetCurrentContext() || width <= 0 || height <= 0) return -1;
  Flush2D();
  // Placed among the 2D drawing, in its units.
  const double scale = Get2DScale();
  const auto pixels = [scale](int units) { return static_cast<int>(std::lround(units * scale)); };
  x = pixels(x), y = pixels(y), width = pixels(width), height = pixels(height);
  int w = 0, h = 0;
  GetDrawSize(&w, &h);
  int fw = w, fh = h;
  if (SDL_Window* window = detail::Window()) SDL_GL_GetDrawableSize(window, &fw, &fh);
  const float sx = static_cast<float>(fw) / w, sy = static_cast<float>(fh) / h;
  const int vx = static_cast<int>(std::lround(x * sx));
  // GL counts rows from the bottom and the 2D drawing from the top. In a window 720 high, y 100
  // with height 200 starts at 420, or at 840 with two pixels to a unit.
  const int vy = static_cast<int>(std::lround((h - y - height) * sy));
  const int vw = static_cast<int>(std::lround(width * sx));
  const int vh = static_cast<int>(std::lround(height * sy));
  // Clears depth inside the portrait's rectangle alone, so what was drawn there does not hide the
  // model while its colours stay as background. The depth mask has to be on, as glClear obeys it.
  glEnable(GL_SCISSOR_TEST);
  glScissor(vx, vy, vw, vh);
  glDepthMask(GL_TRUE);
  glClear(GL_DEPTH_BUFFER_BIT);
  glDisable(GL_SCISSOR_TEST);
  return DrawPortrait(*i, width, height, yaw, vx, vy, vw, vh) ? 0 : -1;
}

int DrawModelPortraitPixels(int model, int width, int height, float yaw,
                            std::vector<unsigned char>* rgba) {
  std::lock_guard<std::mutex> lock(M().mutex);
  Instance* i = M().Ready(model);
  if (!i || !rgba || !SDL_GL_GetCurrentContext() || width <= 0 || height <= 0 ||
      width > 4096 || height > 4096)
    return -1;
  Flush2D();
  GLuint fbo = 0, buffers[2] = {0, 0};
  // Renderbuffers do, as the picture is read back and never sampled as a texture.
  glGenFramebuffers(1, &fbo);
  glGenRenderbuffers(2, buffers);
  glBindFramebuffer(GL_FRAMEBUFFER, fbo);
  glBindRenderbuffer(GL_RENDERBUFFER, buffers[0]);
  glRenderbufferStorage(GL_RENDERBUFFER, GL_RGBA8, width, height);
  glFramebufferRenderbuffer(GL_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, GL_RENDERBUFFER, buffers[0]);
  glBindRenderbuffer(GL_RENDERBUFFER, buffers[1]);
  glRenderbufferStorage(GL_RENDERBUFFER, GL_DEPTH24_STENCIL8, width, height);
  glFramebufferRenderbuffer(GL_FRAMEBUFFER, GL_DEPTH_STENCIL_ATTACHMENT, GL_RENDERBUFFER, buffers[1]);
  bool ok = glCheckFramebufferStatus(GL_FRAMEBUFFER) == GL_FRAMEBUFFER_COMPLETE;
  if (ok) {
    glDisable(GL_SCISSOR_TEST);
    glViewport(0, 0, width, height);
    // Clear and transparent, so whatever the model does not cover has alpha 0.
    glClearColor(0, 0, 0, 0);
    glDepthMask(GL_TRUE);
    glClear(GL_COLOR_BUFFER_BIT | GL_DEPTH_BUFFER_BIT);
    ok = DrawPortrait(*i, width, height, yaw, 0, 0, width, height);
  }
  if (ok) {
    std::vector<unsigned char> rows(static_cast<std::size_t>(width) * height * 4);
    // Rows come without padding whatever other code set before, to match the buffer of width *
    // height * 4 bytes.
    glPixelStorei(GL_PACK_ALIGNMENT, 1);
    glPixelStorei(GL_PACK_ROW_LENGTH, 0);
    glReadPixels(0, 0, width, height, GL_RGBA, GL_UNSIGNED_BYTE, rows.data());
    rgba->resize(rows.size());
    const std::size_t row = static_cast<std::size_t>(width) * 4;
    // GL gives the bottom row first and the caller gets the top one first: of three rows, row 2 as
    // read becomes row 0. On failure rgba is left as it was.
    for (int y = 0; y < height; ++y)
      std::copy_n(rows.data() + (height - 1 - y) * row, row, rgba->data() + y * row);
  }
  // Reached on failure too, so the buffers do not pile up. The window becomes the drawing target
  // again and the clear colour goes back to opaque black.
  glBindFramebuffer(GL_FRAMEBUFFER, 0);
  glBindRenderbuffer(GL_RENDERBUFFER, 0);
  glDeleteRenderbuffers(2, buffers);
  glDeleteFramebuffers(1, &fbo);
  glClearColor(0, 0, 0, 1);
  return ok ? 0 : -1;
}

int DrawShadowMap(const std::vector<int>& models) {
  std::lock_guard<std::mutex> lock(M().mutex);
  Models& m = M();
  m.shadow_map_on = false;  // not read while it is drawn into
  if (!SDL_GL_GetCurrentContext()) return -1;
  std::vector<Instance*> casters;
  std::vector<BoundingSphere> bounds;
  for (int model : models) {
    if (Instance* i = m.Ready(model)) {
      // Casters are not tested against the camera, because a model out of view can still throw a
      // shadow into it.
      casters.push_back(i);
      bounds.push_back(WorldBounds(*i));
    }
  }
  if (casters.empty()) return 0;
  // Done before Begin, so that the flush in DrawParams below finds no waiting 2D that would end up
  // in the map.
  Flush2D();
  if (!m.shadow_map.Begin(bounds)) return -1;
  bool ok = true;
  for (Instance* i : casters) {
    ModelDrawParams p = DrawParams(*i);
    p.shadow_caster = true;
    // Cards are flat pictures, so a model shown as one casts with the simplified mesh.
    p.level = i->detail == kDetailFull ? 0 : 1;
    // Replaces the main camera's view and viewport, which DrawParams filled in, with those of the
    // light.
    p.view = m.shadow_map.view();
    p.projection = m.shadow_map.projection();
    p.viewport_x = p.viewport_y = 0;
    p.viewport_width = p.viewport_height = ShadowMap::kSize;
    // Draws first and joins the result after, so one failure does not keep the others out of the
    // map. DrawModel then uses the map only if all of them succeeded.
    ok = i->shared->gpu.Draw(*i->shared->data, i->shared->textures, p) && ok;
  }
  m.shadow_map.End();
  m.shadow_map_on = ok;
  return ok ? 0 : -1;
}

void ClearShadowMap() {
  std::lock_guard<std::mutex> lock(M().mutex);
  M().shadow_map_on = false;
}

int GetModelRank(int model) {
  std::lock_guard<std::mutex> lock(M().mutex);
  Instance* i = M().Ready(model);
  return i ? i->shared->rank : -1;
}

int DrawModelShadow(int model, float ground) {
  std::lock_guard<std::mutex> lock(M().mutex);
  Instance* i = M().Ready(model);
  if (!i || !SDL_GL_GetCurrentContext()) return -1;
  const BoundingSphere b = WorldBounds(*i);
  // The shadow falls at most a height away along the light.
  if (!Frustum(MainCamera().ViewProjection()).Touches(glm::vec3(b.centre.x, ground, b.centre.z), b.radius * 2.0f))
    return 0;
  // Measured from the model's position; a model below the ground counts as standing on it. With a
  // radius of 10, a height of 30 gives a fade of 1 - 30 / 60 = 0.5, and from 39 up it stays at
  // 0.35.
  const float above = std::max(0.0f, i->position.y - ground);
  // Some shadow stays however high the jump: it shows where the model lands.
  const float fade = std::clamp(1.0f - above / (6.0f * b.radius), 0.35f, 1.0f);
  ModelDrawParams p = DrawParams(*i);
  if (i->detail == kDetailCard) {
    ShadowDisc disc;
    disc.centre = glm::vec3(i->position.x, ground, i->position.z);
    // Grows a little as the shadow fades: with radius 10 it is 4.5 on the ground and 10 * 0.45 *
    // 1.25 = 5.625 at a fade of 0.5, where alpha is 0.175.
    disc.radius = b.radius * 0.45f * (1.0f + 0.5f * (1.0f - fade));
    disc.alpha = kShadowAlpha * fade;
    return DrawShadowDisc(disc, p.projection * p.view, p.viewport_width, p.viewport_height) ? 0 : -1;
  }
  // Nearer models cast their own shape: the mesh is drawn once more as a shadow at the given
  // ground height, with the same fade as the disc.
  p.ground_shadow = true;
  p.ground = ground;
  p.shadow_color = glm::vec4(0.0f, 0.0f, 0.0f, kShadowAlpha * fade);
  return i->shared->gpu.Draw(*i->shared->data, i->shared->textures, p) ? 0 : -1;
}

}  // namespace kit
