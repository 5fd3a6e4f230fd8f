// 3D model handles of the graphics kit. Stands in for the Windows kit's model
// calls: loading PMD, PMX and text .x files (from a file, or from memory with
// read/release callbacks), background loading, duplication, animation
// attachments with blend weights, placement, outline widths, model queries,
// collision data and drawing.
//
// Handles are ints, -1 for none; every call on an invalid handle (or on a
// handle that is still loading) is a quiet no-op that returns -1, 0, false or
// an empty value. Loading and the callbacks may run on the kit's loading
// thread; everything else belongs to the drawing (main) thread.
//
// Motions: after parsing a model the loader asks for "<stem>NNN.vmd" and,
// when that fails, "<stem>NNNL.vmd", for NNN = 000, 001, … until both fail;
// each success becomes the next animation. The stem is the file name without
// its extension for file loads and the model's own name for memory loads.
// Then it asks for the textures: a file load reads them from the model's
// folder, a memory load through the read callback.
//
// Morphs (PMX vertex, UV, bone, material and group morphs, PMD vertex
// morphs) follow the face tracks of the attached motions and the weights set
// here by name. Shared toon textures (toon01.bmp … toon10.bmp) are asked for
// like the model's own textures.
//
// Physics: the rigid bodies and joints of PMD and PMX models are simulated
// (kit/model_physics.h) with the gravity and mode SetModelLoadGravity and
// SetModelLoadPhysicsMode (window.h) set when the model was loaded. Mode 0
// (the original's "computed at load") and 1 simulate in real time, as our
// characters walk and turn where no motion knows it; 2 turns physics off.
//
// Limits: MV1 (the old kit's closed format) and binary .x are refused with a
// log line.
#pragma once

#include <cstddef>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include <glm/glm.hpp>

#include "kit/collision.h"
#include "kit/model_data.h"

namespace kit {

// The loader's file hooks for memory loads. read fills *buffer and *size
// with a file image that stays valid until release is called with it, and
// returns 0; -1 when the file cannot be had. data is the pointer given to
// LoadModelFromMemory.
using ModelReadCallback = int (*)(const wchar_t* name, void** buffer, std::size_t* size,
                                  void* data);
using ModelReleaseCallback = int (*)(void* buffer, void* data);

// Loading. Both return a handle or -1 (a bad file gives -1 and a log line).
// With background loading on, LoadModelFromMemory copies the image, returns
// a handle at once and loads on the kit's loading thread; the handle reports
// loading until done, and is dead (all calls -1) if the load failed.
int LoadModel(const std::wstring& path);
int LoadModelFromMemory(const void* image, std::size_t size, ModelReadCallback read,
                        ModelReleaseCallback release, void* data);
int SetBackgroundLoading(bool on);
// 1 while the handle is loading in the background, 0 when it is done (also
// when it failed), -1 for a handle that never existed.
int IsModelLoading(int model);
// Blocks until every background load has finished (tools and tests).
void WaitForModelLoads();

// A new handle sharing the model's data (meshes, textures, motions,
// animation names); it owns its pose, placement, attachments and outline
// widths. -1 on failure or while the base is still loading.
int DuplicateModel(int model);
int DeleteModel(int model);

// Animations: the model's own motions, by index.
int GetAnimationCount(int model);
int FindAnimation(int model, const std::wstring& name);
std::wstring GetAnimationName(int model, int animation);
// Renames in the shared data, so every duplicate sees the new name.
int RenameAnimation(int model, int animation, const std::wstring& name);
// Returns the attachment index, or -1. New attachments start at time 0 with
// weight 1.
int AttachAnimation(int model, int animation);
int DetachAnimation(int model, int attachment);
// Times are animation frames (30 per second); reads give -1 on failure.
int SetAnimationTime(int model, int attachment, float time);
float GetAnimationTime(int model, int attachment);
float GetAnimationTotalTime(int model, int attachment);
// The pose mixes the attachments by their weights.
int SetAnimationBlendRate(int model, int attachment, float rate);
float GetAnimationBlendRate(int model, int attachment);

// Placement: scale, then rotation about x, y and z (in that order), then the
// position.
int SetModelPosition(int model, const glm::vec3& position);
glm::vec3 GetModelPosition(int model);
int SetModelRotation(int model, const glm::vec3& angles);
glm::vec3 GetModelRotation(int model);
int SetModelScale(int model, const glm::vec3& scale);
glm::vec3 GetModelScale(int model);

// Morph weights by the morph's name: added to what the attached motions
// face tracks give. -1 (and no change) when the model has no such morph.
int SetMorphWeight(int model, const std::wstring& name, float weight);
float GetMorphWeight(int model, const std::wstring& name);

// Materials and their outlines: the width is in model units, the dot width
// in pixels; the drawn outline is the sum of both.
int GetMaterialCount(int model);
float GetMaterialOutlineWidth(int model, int material);
int SetMaterialOutlineWidth(int model, int material, float width);
float GetMaterialOutlineDotWidth(int model, int material);
int SetMaterialOutlineDotWidth(int model, int material, float width);

// Frames (bones). Positions are in world space with the current pose; the
// local matrix is relative to the parent frame with the translation in
// m[3] (the fourth row of the row-vector layout).
int GetFrameCount(int model);
std::wstring GetFrameName(int model, int frame);
glm::vec3 GetFramePosition(int model, int frame);
glm::mat4 GetFrameLocalMatrix(int model, int frame);
int GetTextureCount(int model);
// The file name as the model file gives it, "" on failure.
std::wstring GetTextureFileName(int model, int texture);
// The parsed data, for tools; empty for an invalid handle.
std::shared_ptr<const ModelData> GetModelData(int model);

// Collision. frame -1 means all frames. The data is built from the model as
// placed, posed and scaled at the time of the call.
int SetupCollision(int model, int frame = -1, int cells_x = 128, int cells_y = 64,
                   int cells_z = 128);
struct CollisionHit {
  bool hit = false;
  glm::vec3 position{0.0f};
  glm::vec3 normal{0.0f};
};
// The hit nearest to start; no hit without collision data.
CollisionHit TestCollisionLine(int model, int frame, const glm::vec3& start,
                               const glm::vec3& end);
struct CollisionPolygons {
  std::vector<CollisionTriangle> triangles;
};
// The triangles touching the capsule, in a stable order.
CollisionPolygons TestCollisionCapsule(int model, int frame, const glm::vec3& a,
                                       const glm::vec3& b, float radius);
void FreeCollisionPolygons(CollisionPolygons& polygons);

// Physics. Steps the rigid bodies of the given models by seconds of model
// time, each after its pose and before its after-physics bones, on the kit's
// worker pool; returns the number of models simulated. Call it once a frame
// with every model to simulate: a model left out (far away, hidden) shows its
// bones as posed and is reset to its pose when it comes back. A model with a
// pose interval is stepped at most once per interval, by the time given
// since, keeping its bodies in between.
int UpdateModelPhysics(std::span<const int> models, float seconds);
// A warp: the next update puts the model's bodies where its pose is instead
// of flinging them there. Large jumps and frames over 0.25 s do it by
// themselves.
int ResetModelPhysics(int model);
// Fixed simulation steps a second (default 120) for models loaded or
// duplicated from then on; 0 on success, -1 outside 10 … 1000.
int SetPhysicsStepRate(float steps_per_second);

// Draws with the process-wide camera (kit/camera.h) into the window's back
// buffer. Uploads the model's meshes and textures on first use. A model
// wholly outside the camera's view is skipped (and not posed); that is not
// a failure. A model in its rest shape (a stage) is culled by parts: each
// material, a big one cut into cells of a grid over the model.
int DrawModel(int model);

// Levels of detail: the file's mesh with its outline, a simplified mesh made
// when the model was loaded (no outline), and a flat card drawn from the
// model. A change of level blends over kDetailBlendMs (the kit's clock): the
// old and the new level share the pixels in a dither pattern that moves from
// one to the other, so nothing pops. Duplicates start at the full level.
// A model's cards are taken per pose bucket: per motion (the instance's
// heaviest attachment) and per eighth of it, a new bucket's at most one
// every kCardPictureGapMs (another of the model's cards stands in).
enum ModelDetail { kDetailFull = 0, kDetailSimple = 1, kDetailCard = 2 };
inline constexpr int kDetailBlendMs = 250;
inline constexpr int kCardPhases = 8;
inline constexpr int kCardPictureGapMs = 40;
int SetModelDetail(int model, int level);
int GetModelDetail(int model);
// How far the blend into the current level has come: 0 … 1, 1 when done;
// -1 for an invalid handle.
float GetModelDetailBlend(int model);
// The pose (and the physics, see UpdateModelPhysics) is evaluated again at
// most once per interval (ms, kit clock); 0, the default, whenever an
// attachment changed. For far characters.
int SetModelPoseInterval(int model, int milliseconds);
// How heavy the model is to pose and draw: 1 (light) … 5 (very heavy),
// from its vertices, materials, bones, morphs and rigid bodies (see
// kit/model_rank.h); -1 for an invalid handle.
int GetModelRank(int model);

// The model's shadow on level ground at height `ground` (world y), cast by
// a light from high above (0.3 across for 1 down, from -x and -z, like the
// light the models are lit with but steeper): its flattened shape (the simplified
// faces of the materials that cast one) at the full and simplified levels,
// a soft disc at the card level; fainter the higher the model is above the
// ground. Skipped like the model when out of view.
int DrawModelShadow(int model, float ground);

// Self-shadow: draws the faces of the materials of `models` (a few near the
// camera) that cast into the shadow map, as posed now, into one map seen
// along the ground shadows' light and fitted round them. Until
// ClearShadowMap, DrawModel darkens the faces of receiving materials (of
// any model) that the map holds in shadow, as much as a ground shadow.
// 0, or -1 (no GL context or framebuffer; no self-shadow then).
int DrawShadowMap(const std::vector<int>& models);
void ClearShadowMap();

// Brings the poses of the models in view up to date on the kit's worker
// pool, the one physics steps on (each pose is one model's own work), so the
// draws that follow only draw. Models out of view, or whose pose interval
// has not passed, are left.
void PoseModels(const std::vector<int>& models);

// Whether the model's bounding sphere (rest shape, widened by how far its
// last pose moved its bones) meets the process-wide camera's view.
bool IsModelInView(int model);

// Portraits, for pictures of a model on its own (the avatar picker): the
// model in its current pose, turned by yaw radians about the upright axis
// through the middle of its rest shape, framed whole from the front by a
// camera of its own (the process-wide camera is left alone); its placement
// is not used. Not in the original kit.
// Into the rectangle x, y, width, height of the 2D drawing (in its units,
// kit/graphics2d.h), whose depth is cleared first; 2D drawn before stays
// underneath.
int DrawModelPortrait(int model, int x, int y, int width, int height, float yaw);
// Into an offscreen picture: RGBA rows from the top, with alpha 0 where the
// model is not. 0, or -1 (not ready, no GL context, no framebuffer).
int DrawModelPortraitPixels(int model, int width, int height, float yaw,
                            std::vector<unsigned char>* rgba);

}  // namespace kit
