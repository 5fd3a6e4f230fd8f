// The parts of a rigid body and of a joint that PMD and PMX store alike:
// a body from its collision group on, a joint from its position on.
#pragma once

#include "kit/byte_reader.h"
#include "kit/model_data.h"

namespace kit {

inline void ReadRigidBodyFields(ByteReader& r, RigidBody& b) {
  b.group = r.U8();
  b.collide_mask = r.U16();
  b.shape = static_cast<RigidShape>(r.U8());
  b.size = r.Vec3();
  b.position = r.Vec3();
  b.rotation = r.Vec3();
  b.mass = r.F32();
  b.linear_damping = r.F32();
  b.angular_damping = r.F32();
  b.restitution = r.F32();
  b.friction = r.F32();
  b.mode = static_cast<RigidMode>(r.U8());
}

inline void ReadJointFields(ByteReader& r, Joint& j) {
  j.position = r.Vec3();
  j.rotation = r.Vec3();
  j.linear_lower = r.Vec3();
  j.linear_upper = r.Vec3();
  j.angular_lower = r.Vec3();
  j.angular_upper = r.Vec3();
  j.linear_spring = r.Vec3();
  j.angular_spring = r.Vec3();
}

}  // namespace kit
