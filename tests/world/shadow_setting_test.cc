/*
 * Pins the text names of the shadow levels and the frame-cost limits that choose between them.
 */
#include "client/world/shadow_setting.h"

#include <gtest/gtest.h>

namespace {

TEST(ShadowSetting, NamesAndWhatAMachineAffords) {
  EXPECT_EQ(ParseShadows("off"), Shadows::kOff);
  EXPECT_EQ(ParseShadows("ground"), Shadows::kGround);
  EXPECT_EQ(ParseShadows("full"), Shadows::kFull);
  // Matching is case-sensitive, and unknown or empty text yields no value instead of a default
  // level.
  for (const char* other : {"auto", "", "Full", "on"}) EXPECT_EQ(ParseShadows(other), std::nullopt) << other;
  for (Shadows s : {Shadows::kOff, Shadows::kGround, Shadows::kFull}) EXPECT_EQ(ParseShadows(ShadowsName(s)), s);
  // Against the 33 passed below, 19.8 (0.6 of it) still affords full and 33 itself still affords
  // ground.
  struct Case { float median; Shadows affordable; } cases[] = {
      {10, Shadows::kFull}, {19.8f, Shadows::kFull}, {20, Shadows::kGround}, {33, Shadows::kGround}, {34, Shadows::kOff}};
  for (const Case& k : cases) EXPECT_EQ(AffordableShadows(k.median, 33.0f), k.affordable) << k.median;
}

}  // namespace
