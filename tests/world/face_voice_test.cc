#include <gtest/gtest.h>

#include "client/world/face.h"

namespace {

// A heard voice shapes the mouth over the balloon's text, and once it stops
// the text goes on where it was.
TEST(FaceVoiceTest, AVoicesVowelWinsOverTheBalloon) {
  Face face(3);
  face.Update(-1, 10, true, L"aaaa");
  face.Update(-1, Face::kLetterMs / 2, true, L"aaaa", L'お', 0.6f);
  EXPECT_EQ(face.vowel(), L'お');
  EXPECT_NEAR(face.mouth(), 0.6f, 1e-4f);
  face.Update(-1, Face::kLetterMs, true, L"aaaa", L'い', 2.0f);
  EXPECT_EQ(face.vowel(), L'い');
  EXPECT_NEAR(face.mouth(), 1.0f, 1e-4f);
  face.Update(-1, Face::kLetterMs, true, L"aaaa");
  EXPECT_EQ(face.vowel(), L'あ');
}

}  // namespace
