/*
 * Loads a stage model with its sky dome and answers the geometric questions about it: where a
 * floor is, whether a wall stops a move, where users start and what the map shows. The constructor
 * sets scale and collision first, because the start spots and the map lines are both worked out
 * from collision tests. Later queries change nothing in the stage. Triangle lists from the kit's
 * capsule tests are freed in the function that asked for them, so each path after such a test has
 * to reach its free call.
 */
#include "client/world/stage.h"

#include <algorithm>
#include <cmath>
#include <map>
#include <tuple>

#include "kit/model.h"
#include "network/logger.h"
#include "network/text.h"

namespace {

const char kDefaultSkydome[] = "skydome:入道雲のある風景";
// Below this |normal.y| a polygon counts as a vertical wall.
constexpr float kVertical = 2e-6f;
// Half the size of the space the map takes the stage's triangles from.
constexpr float kMapReach = 1e6f;
// Floors rise less than about 45 degrees, walls lean less than 17.
constexpr float kFloorNormalY = 0.7f;
// For the map, triangles between the two limits are neither floor nor wall and are not drawn.
constexpr float kWallNormalY = 0.3f;

}  // namespace

Stage::Stage(const std::wstring& model_name) {
  model_ = ResourceManager::LoadModel(model_name, false);
  const PropertyTree& info = *model_.info;
  if (model_.handle == -1) Logger::Error(L"Stage model is missing: %s", model_name);
  scale_ = info.get<float>("scale", 20.0f);
  min_height_ = info.get<float>("min_height", -200.0f);
  kit::SetModelScale(model_.handle, glm::vec3(scale_));
  kit::SetupCollision(model_.handle, -1, 128, 64, 128);

  if (auto points = info.get_child_optional("stage.start_points")) {
    for (const auto& point : *points) {
      start_points_.emplace_back(point.second.get<float>("x", 0.0f),
                                 point.second.get<float>("y", 0.0f),
                                 point.second.get<float>("z", 0.0f));
    }
  }
  // StartFor takes the id modulo the number of start points, so there must be at least one; the
  // origin stands in.
  if (start_points_.empty()) start_points_.emplace_back(0.0f);
  FindStartSpots();

  // Every triangle of the stage touches one capsule round all of it.
  kit::CollisionPolygons all = kit::TestCollisionCapsule(
      model_.handle, -1, glm::vec3(0.0f, -kMapReach, 0.0f), glm::vec3(0.0f, kMapReach, 0.0f),
      kMapReach);
  map_lines_ = MapLinesOf(all.triangles);
  if (!map_lines_.empty()) {
    // The box starts from a real point, not from zero, which would stretch it to the origin for a
    // stage lying off to one side.
    glm::vec2 low = map_lines_.front().a, high = low;
    for (const MapLine& line : map_lines_) {
      low = glm::min(low, glm::min(line.a, line.b));
      high = glm::max(high, glm::max(line.a, line.b));
    }
    map_size_ = std::max(high.x - low.x, high.y - low.y);
  }
  kit::FreeCollisionPolygons(all);

  const std::string sky = info.get<std::string>("stage.skydome", kDefaultSkydome);
  skydome_ = ResourceManager::LoadModel(Utf8ToWide(sky), false);
  const float sky_scale = skydome_.info->get<float>("scale", 80.0f);
  kit::SetModelScale(skydome_.handle, glm::vec3(sky_scale));
}

// A miss returns position zero, which is also a valid place, so callers have to look at hit first.
StageHit Stage::TestLine(const glm::vec3& from, const glm::vec3& to) const {
  const kit::CollisionHit hit = kit::TestCollisionLine(model_.handle, -1, from, to);
  return hit.hit ? StageHit{true, hit.position} : StageHit{};
}

// For spot 10 the loop skips ring 1 (spots 1 to 6) and stops at ring 2 with first = 7. That gives
// side 1, step 1: halfway between the corners at 60 and 120 degrees, which is (0, 1.73) × spacing.
// Neighbours on a ring are one spacing apart, as a hexagon's side is as long as its radius.
glm::vec2 StartSpotOffset(int spot, float spacing) {
  if (spot <= 0) return glm::vec2(0.0f);
  // Ring r holds 6 r spots, along its six sides from the corner at +x.
  int ring = 1, first = 1;
  while (spot >= first + 6 * ring) {
    first += 6 * ring;
    ++ring;
  }
  const int side = (spot - first) / ring, step = (spot - first) % ring;
  const auto corner = [&](int c) {
    const float angle = static_cast<float>(c) * 3.14159265f / 3.0f;
    return glm::vec2(std::cos(angle), std::sin(angle)) * (static_cast<float>(ring) * spacing);
  };
  return corner(side) + (corner(side + 1) - corner(side)) * (static_cast<float>(step) / ring);
}

// With 3 start points, id 7 goes to point 1 (7 mod 3) and its spot 2 (7 / 3). Successive ids
// therefore take different points before a second spot of the same point is used. Both divisors
// are above zero because neither list is ever empty.
glm::vec3 Stage::StartFor(std::uint32_t id) const {
  const std::size_t count = start_spots_.size();
  const std::vector<glm::vec3>& spots = start_spots_[id % count];
  return spots[(id / count) % spots.size()];
}

void Stage::FindStartSpots() {
  start_spots_.clear();
  const float spacing = kStartSpacing * scale_;
  // Start points close together share the ground between them: a spot too
  // near one taken for an earlier point is left out.
  const auto taken = [this, spacing](const glm::vec3& at) {
    for (const auto& spots : start_spots_) {
      for (const glm::vec3& other : spots) {
        // The 1% slack keeps rounding from rejecting a spot exactly one spacing away: at scale 20
        // the spacing is 24 and the limit 23.76. Height is ignored, so spots on different levels
        // also exclude each other.
        if (glm::length(glm::vec2(at.x - other.x, at.z - other.z)) < spacing * 0.99f) return true;
      }
    }
    return false;
  };
  for (const glm::vec3& point : start_points_) {
    // The point itself goes in untested, which keeps the list filled even where no floor is found.
    std::vector<glm::vec3> spots{point};
    for (int spot = 1; spot < kStartSpots; ++spot) {
      const glm::vec2 offset = StartSpotOffset(spot, spacing);
      const glm::vec3 at = point + glm::vec3(offset.x, 0.0f, offset.y);
      if (!taken(at) && OpenStartSpot(point, at)) spots.push_back(at);
    }
    // Added only when complete, so taken() compares a spot with earlier start points and not with
    // its own lattice.
    start_spots_.push_back(std::move(spots));
  }
}

// The floors are looked for within 100 world units above and below, whatever the scale. If the
// start point has no floor under it, its own height is used instead, but the spot must have one.
// At scale 20 the two heights may differ by 5 units.
bool Stage::OpenStartSpot(const glm::vec3& point, const glm::vec3& spot) const {
  const glm::vec3 reach(0.0f, 100.0f, 0.0f);
  const StageHit base = TestLine(point + reach, point - reach);
  const StageHit floor = TestLine(spot + reach, spot - reach);
  // On the start point's own floor, not on a step or a platform beside it.
  if (!floor.hit || std::fabs(floor.position.y - (base.hit ? base.position.y : point.y)) >
                        0.25f * scale_) {
    return false;
  }
  const glm::vec3 waist(0.0f, 0.5f * scale_, 0.0f);
  if (TestLine((base.hit ? base.position : point) + waist, floor.position + waist).hit) return false;
  // Room for a character: no wall within half a height unit.
  const float r = 0.5f * scale_;
  // The capsule's lower end stays one unit above the floor, so that level ground does not touch
  // it. At scale 20 the radius is 10 and the axis runs from 11 to 40 units, which covers heights 1
  // to 50.
  kit::CollisionPolygons near = kit::TestCollisionCapsule(
      model_.handle, -1, floor.position + glm::vec3(0.0f, r + 1.0f, 0.0f),
      floor.position + glm::vec3(0.0f, 2.0f * scale_, 0.0f), r);
  bool clear = true;
  for (const auto& triangle : near.triangles) {
    // Steep slopes block a spot as walls do; flat ceilings and floors do not. The loop sets a flag
    // instead of returning, so that the list is freed below.
    if (std::fabs(triangle.normal.y) < kFloorNormalY) clear = false;
  }
  kit::FreeCollisionPolygons(near);
  return clear;
}

// Returns 0 both for a floor at height 0 and for no floor; use TestLine where the difference
// matters.
float Stage::FloorHeight(const glm::vec3& from, const glm::vec3& to) const {
  const StageHit hit = TestLine(from, to);
  return hit.hit ? hit.position.y : 0.0f;
}

// Starting above the feet finds a floor that has risen over them, as on an upward slope. Height
// 1.58 and depth 8 at scale 20 search from 15.8 units above to 160 below.
StageHit Stage::ProbeFloor(const glm::vec3& position, float height, float depth) const {
  return TestLine(position + glm::vec3(0.0f, 0.5f * height * scale_, 0.0f),
                  position - glm::vec3(0.0f, depth * scale_, 0.0f));
}

// The first capsule stands one radius ahead of the feet in the direction of the move. If it
// touches something, the answer is a stop at previous, unless the slide below finds a better
// place. Without a hit the position is also previous, not next, so the caller must use its own
// target then.
StageHit Stage::CollideWalls(const glm::vec3& previous, const glm::vec3& next,
                             float radius_factor, float lower, float upper) const {
  const float r = radius_factor * scale_;
  // A purely vertical move has no horizontal direction to normalize.
  if (next.x == previous.x && next.z == previous.z) return {false, previous};
  const glm::vec3 d =
      glm::normalize(glm::vec3(next.x - previous.x, 0.0f, next.z - previous.z)) * r;
  const glm::vec3 low(0.0f, lower, 0.0f), high(0.0f, upper, 0.0f);

  kit::CollisionPolygons first =
      kit::TestCollisionCapsule(model_.handle, -1, previous + d + low, previous + d + high, r);
  if (first.triangles.empty()) return {false, previous};
  const kit::CollisionTriangle* wall = nullptr;
  for (const auto& triangle : first.triangles) {
    const bool vertical = std::fabs(triangle.normal.y) <= kVertical;
    const float floor = previous.y + lower;
    const bool below = triangle.vertex[0].y < floor && triangle.vertex[1].y < floor &&
                       triangle.vertex[2].y < floor;
    // Sloping triangles wholly below the capsule's lower offset are ground underfoot, not the wall
    // to slide along.
    if (!vertical && below) continue;
    wall = &triangle;
    break;
  }
  StageHit result{true, previous};
  if (wall) {
    const glm::vec3 n = wall->normal;
    const glm::vec3 mv = next - previous;
    // The double cross product removes the part of the move that goes into the wall. With n = (1,
    // 0, 0) and a move of (-3, 0, 4), what remains is (0, 0, 4).
    const glm::vec3 q = previous + glm::cross(n, glm::cross(mv, n));
    kit::CollisionPolygons second = kit::TestCollisionCapsule(model_.handle, -1, q + low, q + high, r);
    if (second.triangles.empty()) {
      result.position = q;
    } else {
      const float mv_length = glm::length(mv);
      for (const auto& triangle : second.triangles) {
        const float n_length = glm::length(triangle.normal);
        if (n_length == 0.0f || mv_length == 0.0f) continue;
        // Rounding can push the cosine just past 1, where acos gives no number; the clamp prevents
        // that.
        const float cosine =
            std::clamp(glm::dot(triangle.normal, mv) / (n_length * mv_length), -1.0f, 1.0f);
        if (std::acos(cosine) * 180.0f / 3.14159265f < 90.0f) {
          // An angle under 90 degrees means the normal points along with the move; q is then
          // shifted 0.1 height units that way, 2 units at scale 20.
          result.position = q + triangle.normal * (0.1f * scale_);
          break;
        }
      }
    }
    kit::FreeCollisionPolygons(second);
  }
  // wall points into this list, so it is freed last.
  kit::FreeCollisionPolygons(first);
  return result;
}

std::vector<MapLine> MapLinesOf(const std::vector<kit::CollisionTriangle>& triangles) {
  std::vector<MapLine> lines;
  // A floor edge shared by two floor triangles lies inside a floor; only the
  // others are drawn. Edges are keyed by their ends to a tenth of a unit.
  using Key = std::tuple<long, long, long, long, long, long>;
  auto key = [](const glm::vec3& p, const glm::vec3& q) {
    auto r = [](float v) { return std::lround(v * 10.0f); };
    Key a{r(p.x), r(p.y), r(p.z), r(q.x), r(q.y), r(q.z)};
    Key b{r(q.x), r(q.y), r(q.z), r(p.x), r(p.y), r(p.z)};
    // Taking the smaller of both directions gives an edge the same key whichever triangle names
    // it. Height is part of the key, so a platform's rim does not cancel an edge straight below
    // it.
    return std::min(a, b);
  };
  std::map<Key, std::pair<int, MapLine>> floor_edges;
  std::vector<MapLine> walls;
  for (const auto& t : triangles) {
    const float ny = std::fabs(t.normal.y);
    // The sign matters here: a ceiling faces down and is left out, while the wall test below takes
    // either side.
    if (t.normal.y > kFloorNormalY) {
      for (int i = 0; i < 3; ++i) {
        const glm::vec3& p = t.vertex[i];
        const glm::vec3& q = t.vertex[(i + 1) % 3];
        auto& edge = floor_edges[key(p, q)];
        ++edge.first;
        edge.second = {{p.x, p.z}, {q.x, q.z}, false};
      }
    } else if (ny < kWallNormalY) {
      // Seen from above a wall is the longest of its triangle's sides.
      MapLine wall{{0.0f, 0.0f}, {0.0f, 0.0f}, true};
      float longest = -1.0f;
      for (int i = 0; i < 3; ++i) {
        const glm::vec2 p(t.vertex[i].x, t.vertex[i].z);
        const glm::vec2 q(t.vertex[(i + 1) % 3].x, t.vertex[(i + 1) % 3].z);
        const float length = glm::length(q - p);
        if (length > longest) longest = length, wall.a = p, wall.b = q;
      }
      // A triangle that shrinks to a single point from above has length 0 and gives no line.
      if (longest > 0.0f) walls.push_back(wall);
    }
  }
  // A square floor of two triangles has five different edges; the diagonal is counted twice and
  // dropped, and the four outer ones stay.
  for (const auto& [edge_key, edge] : floor_edges) {
    if (edge.first == 1) lines.push_back(edge.second);
  }
  // Walls over the floors.
  lines.insert(lines.end(), walls.begin(), walls.end());
  return lines;
}
