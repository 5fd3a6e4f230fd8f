// Which level of detail each character is drawn at. Distances are height
// units (times the stage's scale); they shrink as more characters are in
// view, so the number drawn in full stays about the same, and frame pacing
// scales them down when frames take longer than the target and back up when
// there is room. Far characters are also posed less often.
#pragma once

#include <vector>

struct DetailSettings {
  float near = 20.0f;   // full model within this distance
  float far = 45.0f;    // simplified mesh within this one, a flat card beyond
  int crowd = 16;       // characters in view the distances are meant for
  float frame_target = 33.0f;  // ms a frame may take before pacing steps in
  bool pinned = false;  // pacing leaves the distances alone
  int max_rank = 5;     // models ranked heavier are drawn as their card
};

class DetailPlanner {
 public:
  // Frames between two pacing steps, and the range of the pacing factor.
  static constexpr int kPaceFrames = 30;
  static constexpr float kMinPace = 0.25f;
  static constexpr float kMaxPace = 1.0f;

  DetailPlanner(const DetailSettings& settings, float scale);

  // The level (kit::ModelDetail) for a character at `distance` world units
  // when `in_view` characters are in view; near a boundary the previous
  // level holds, so a character walking along it does not flicker. A model
  // of a rank above max_rank is a card wherever it is.
  int Level(float distance, int in_view, int previous, int rank = 1) const;
  // Milliseconds between two poses at a level: 0 for the full one.
  static int PoseInterval(int level);

  // One frame's time in ms; every kPaceFrames frames the median decides.
  void Pace(float frame_ms);
  float pace() const { return pace_; }
  const DetailSettings& settings() const { return settings_; }

 private:
  DetailSettings settings_;
  float scale_;
  float pace_ = 1.0f;
  std::vector<float> frames_;
};
