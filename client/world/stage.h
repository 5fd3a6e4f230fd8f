// The field: one stage model with its sky dome, its scale (world units per
// height unit), the lowest height, the start points, and the collision tests
// against the stage model that the characters use.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <glm/glm.hpp>

#include "client/base/resource_manager.h"
#include "kit/collision.h"

struct StageHit {
  bool hit = false;
  glm::vec3 position{0.0f};
};

// One line of the stage seen from above, in world x and z.
struct MapLine {
  glm::vec2 a{0.0f}, b{0.0f};
  bool wall = false;  // a wall's foot; otherwise the edge of a floor
};

class Stage {
 public:
  // Loads the stage model and its sky dome. A missing stage model is logged
  // once; every test then finds nothing.
  explicit Stage(const std::wstring& model_name);

  // The hit's y of the line from → to, 0 when nothing is hit.
  float FloorHeight(const glm::vec3& from, const glm::vec3& to) const;
  // The line from position + 0.5 × height × scale up to depth × scale below
  // position; the hit nearest to its upper end.
  StageHit ProbeFloor(const glm::vec3& position, float height, float depth) const;
  // Two capsule tests that stop a move at a wall or slide it along; lower
  // and upper are the capsule axis' offsets above the feet.
  StageHit CollideWalls(const glm::vec3& previous, const glm::vec3& next, float radius_factor,
                        float lower, float upper) const;
  // The kit's line test against the stage model: the hit nearest to from.
  StageHit TestLine(const glm::vec3& from, const glm::vec3& to) const;

  const ModelHandle& model() const { return model_; }
  const ModelHandle& skydome() const { return skydome_; }
  float scale() const { return scale_; }
  float min_height() const { return min_height_; }
  // Never empty; in world units as info.json gives them.
  const std::vector<glm::vec3>& start_points() const { return start_points_; }
  // Where the user `id` starts: start point id mod n, and round it the
  // (id / n)-th of its open spots (modulo their number): the point itself
  // and those of kStartSpots spots kStartSpacing height units apart that
  // stand on its floor, clear of walls and with none between. Each client
  // works it out alike from the server's id, so newcomers are spread over
  // the start area, never inside one another.
  glm::vec3 StartFor(std::uint32_t id) const;
  // Whether a character can start at `spot` near the start point `point`:
  // on its floor (within a quarter height unit), no wall between them and
  // none within half a height unit of the spot.
  bool OpenStartSpot(const glm::vec3& point, const glm::vec3& spot) const;
  // The stage from above, from its collision data: the walls, and the
  // outer edges of its floors (the ground, platforms, steps and ramps).
  const std::vector<MapLine>& map_lines() const { return map_lines_; }
  // The longer side of the box round the map lines; 0 without lines.
  float map_size() const { return map_size_; }

 private:
  void FindStartSpots();

  ModelHandle model_;
  float scale_ = 20.0f;
  float min_height_ = -200.0f;
  ModelHandle skydome_;
  std::vector<glm::vec3> start_points_;
  std::vector<std::vector<glm::vec3>> start_spots_;  // per start point, never empty
  std::vector<MapLine> map_lines_;
  float map_size_ = 0.0f;
};

// A start point and the rings of six, twelve and eighteen spots round it.
constexpr int kStartSpots = 37;
// Height units between neighbouring spots: more than two characters wide.
constexpr float kStartSpacing = 1.2f;
// Spot `spot` (0 … kStartSpots - 1) of a hexagonal lattice `spacing` wide in
// x and z, by rings outwards from spot 0 at the centre.
glm::vec2 StartSpotOffset(int spot, float spacing);

// The map lines of a stage's collision triangles.
std::vector<MapLine> MapLinesOf(const std::vector<kit::CollisionTriangle>& triangles);

using StagePtr = std::shared_ptr<Stage>;
