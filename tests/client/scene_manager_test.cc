/*
 * Records the order in which a manager begins, ends and destroys its scenes: each fake scene
 * appends its calls to one shared vector, which the test compares whole at the end.
 */
#include "client/scene/scene_manager.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

class RecordingScene : public scene::Base {
 public:
  RecordingScene(std::string name, std::vector<std::string>* calls)
      : name_(std::move(name)), calls_(calls) {}
  ~RecordingScene() override { calls_->push_back(name_ + ".~"); }
  void Begin() override { calls_->push_back(name_ + ".Begin"); }
  void Update() override { calls_->push_back(name_ + ".Update"); }
  void Draw() override { calls_->push_back(name_ + ".Draw"); }
  void End() override { calls_->push_back(name_ + ".End"); }

 private:
  std::string name_;
  std::vector<std::string>* calls_;
};

TEST(SceneManagerTest, ChangesEndTheOldSceneAndTheLoopEndsTheLastOnce) {
  // Declared outside the block so that it outlives the manager, since the scenes' destructors
  // still write to it.
  std::vector<std::string> calls;
  {
    SceneManager manager;
    manager.ChangeScene(std::make_shared<RecordingScene>("a", &calls));
    manager.ChangeScene(std::make_shared<RecordingScene>("b", &calls));
    // Without a window the kit reports a closed one: the loop ends at once.
    manager.Run();
    // Separates the two steps: "b" has ended by this point, but is destroyed only after it.
    calls.push_back("released");
    manager.Release();
  }
  EXPECT_EQ(calls, (std::vector<std::string>{"a.Begin", "a.End", "a.~", "b.Begin", "b.End",
                                             "released", "b.~"}));
}

}  // namespace
