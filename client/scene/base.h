// The scene interface. The frame loop calls Update then Draw every frame and
// asks NextScene whether to switch; Begin and End bracket a scene's time as
// the current one.
#pragma once

#include <memory>

namespace scene {

class Base {
 public:
  virtual ~Base() = default;
  virtual void Begin() = 0;
  virtual void Update() = 0;
  virtual void Draw() = 0;
  virtual void End() = 0;
  // Empty: stay in this scene.
  virtual std::shared_ptr<Base> NextScene() { return nullptr; }
};

using BasePtr = std::shared_ptr<Base>;

}  // namespace scene
