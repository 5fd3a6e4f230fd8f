// The default character's moving parts: a chain of bones down the back
// hair and a ring of bones round the skirt, with the rigid bodies and
// spring joints that swing them, and the body parts they bump into.
#pragma once

#include <functional>
#include <vector>

#include "tools/model_gen/mesh_builder.h"

namespace model_gen {

// The back hair's bones below the head, top first, and the weights of the
// back-hair lathe (t from its top at y 30.2 to its end at y 19) on them.
std::vector<int> AddHairBones(GenModel& m, int head);
std::function<RingWeights(float)> HairWeights(const std::vector<int>& chain, int head);
// After MeshBuilder::Finish: two rings of bones round the skirt, and the
// skirt material's vertices weighted on them by height and angle.
void AddSkirtBones(GenModel& m, int lower, int skirt_material);
// Rigid bodies and joints for the bones above, found by name.
void AddCharacterPhysics(GenModel& m);

}  // namespace model_gen
