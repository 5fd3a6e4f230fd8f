/*
 * Keeps a projection and a view matrix in step with the settings they come from. Each setter
 * stores its values and rebuilds the one matrix they affect, so WorldToScreen can use both without
 * a refresh. The free functions pass their arguments to one static camera, built on first use.
 */
#include "kit/camera.h"

#include <cmath>

#include <glm/gtc/matrix_transform.hpp>

namespace kit {

Camera::Camera()
    : fov_(1.0471976f),
      near_(10.0f),
      far_(10000.0f),
      width_(800),
      height_(600),
      position_(0.0f, 0.0f, -10.0f),
      target_(0.0f),
      view_(1.0f),
      projection_(1.0f) {
  UpdateProjection();
  UpdateView();
}

void Camera::SetPerspective(float fov_radians) {
  // The negated test also rejects NaN; a refused value leaves the old angle and matrix in place.
  if (!(fov_radians > 1e-4f && fov_radians < 3.14f)) return;
  fov_ = fov_radians;
  UpdateProjection();
}

void Camera::SetNearFar(float near_distance, float far_distance) {
  if (!(near_distance > 0.0f && far_distance > near_distance)) return;
  near_ = near_distance;
  far_ = far_distance;
  UpdateProjection();
}

void Camera::SetScreenSize(int width, int height) {
  if (width <= 0 || height <= 0) return;
  width_ = width;
  height_ = height;
  UpdateProjection();
}

void Camera::SetPositionAndTarget(const glm::vec3& position, const glm::vec3& target) {
  position_ = position;
  target_ = target;
  UpdateView();
}

void Camera::UpdateProjection() {
  // The cast keeps the division in floating point: 800 / 600 gives 1.333, not 1.
  projection_ = glm::perspectiveLH_NO(fov_, static_cast<float>(width_) / height_, near_, far_);
}

void Camera::UpdateView() {
  glm::vec3 dir = target_ - position_;
  float len = glm::length(dir);
  // A target on the camera itself keeps looking along +z; looking straight
  // up or down takes +z as the screen's up.
  dir = len > 1e-6f ? dir / len : glm::vec3(0.0f, 0.0f, 1.0f);
  glm::vec3 up(0.0f, 1.0f, 0.0f);
  // An up vector parallel to dir would make the cross product in lookAtLH zero and fill the matrix
  // with NaN.
  if (std::fabs(glm::dot(dir, up)) > 0.99999f) up = glm::vec3(0.0f, 0.0f, 1.0f);
  view_ = glm::lookAtLH(position_, position_ + dir, up);
}

ScreenPoint Camera::WorldToScreen(const glm::vec3& world) const {
  glm::vec4 clip = projection_ * view_ * glm::vec4(world, 1.0f);
  ScreenPoint p;
  // w is the distance along the view direction, so dividing by 0 or a negative value would blow up
  // or mirror the point.
  if (clip.w <= 1e-6f) return p;  // behind the camera: depth -1
  glm::vec3 ndc = glm::vec3(clip) / clip.w;
  p.x = (ndc.x + 1.0f) * 0.5f * width_;
  // y is flipped because clip space grows upwards: on 800 × 600, ndc (0.5, 0.5) lands at pixel
  // (600, 150).
  p.y = (1.0f - ndc.y) * 0.5f * height_;
  p.depth = (ndc.z + 1.0f) * 0.5f;
  return p;
}

Camera& MainCamera() {
  static Camera camera;
  return camera;
}

void SetCameraPerspective(float fov_radians) { MainCamera().SetPerspective(fov_radians); }
void SetCameraNearFar(float near_distance, float far_distance) {
  MainCamera().SetNearFar(near_distance, far_distance);
}
void SetCameraPositionAndTarget(const glm::vec3& position, const glm::vec3& target) {
  MainCamera().SetPositionAndTarget(position, target);
}
glm::vec3 GetCameraPosition() { return MainCamera().Position(); }
glm::vec3 GetCameraTarget() { return MainCamera().Target(); }
ScreenPoint WorldToScreen(const glm::vec3& world) { return MainCamera().WorldToScreen(world); }

}  // namespace kit
