// The 3D camera: perspective projection (vertical field of view, near and
// far), look-at placement with y up, and world-to-screen projection.
// Left-handed like the model data: the camera looks along +z of its view
// space, x to the right of the screen. The projection maps view depth near …
// far to OpenGL clip space; WorldToScreen reports that depth as 0 … 1.
//
// One process-wide camera is what the world view and the name tips use
// (the free functions); the class also serves tools and tests.
#pragma once

#include <glm/glm.hpp>

namespace kit {

struct ScreenPoint {
  float x = 0.0f;      // window pixels, from the left
  float y = 0.0f;      // window pixels, from the top
  float depth = -1.0f; // strictly inside 0 … 1 for points in view
};

class Camera {
 public:
  Camera();

  void SetPerspective(float fov_radians);
  void SetNearFar(float near_distance, float far_distance);
  void SetScreenSize(int width, int height);
  void SetPositionAndTarget(const glm::vec3& position, const glm::vec3& target);

  float Fov() const { return fov_; }
  float Near() const { return near_; }
  float Far() const { return far_; }
  int ScreenWidth() const { return width_; }
  int ScreenHeight() const { return height_; }
  const glm::vec3& Position() const { return position_; }
  const glm::vec3& Target() const { return target_; }

  const glm::mat4& View() const { return view_; }
  const glm::mat4& Projection() const { return projection_; }
  glm::mat4 ViewProjection() const { return projection_ * view_; }

  // Points behind the camera or outside near … far get a depth outside
  // 0 … 1 (x and y are then meaningless).
  ScreenPoint WorldToScreen(const glm::vec3& world) const;

 private:
  void UpdateProjection();
  void UpdateView();

  float fov_;
  float near_;
  float far_;
  int width_;
  int height_;
  glm::vec3 position_;
  glm::vec3 target_;
  glm::mat4 view_;
  glm::mat4 projection_;
};

// The process-wide camera (main thread only).
Camera& MainCamera();

void SetCameraPerspective(float fov_radians);
void SetCameraNearFar(float near_distance, float far_distance);
void SetCameraPositionAndTarget(const glm::vec3& position, const glm::vec3& target);
glm::vec3 GetCameraPosition();
glm::vec3 GetCameraTarget();
ScreenPoint WorldToScreen(const glm::vec3& world);

}  // namespace kit
