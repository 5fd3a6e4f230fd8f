/*
 * Checks how Face turns text and time into a mouth shape and a blink. VowelOf is tested by itself
 * as a table from letters to vowels, while the second test drives one Face through Update in small
 * steps and reads its state in between.
 */
#include "client/world/face.h"

#include <gtest/gtest.h>

namespace {

TEST(FaceTest, EachLetterGivesItsMouthShape) {
  struct Case {
    wchar_t letter;
    wchar_t previous;
    std::size_t index;
    wchar_t vowel;
  } cases[] = {
      {L'a', 0, 0, L'あ'},  {L'I', 0, 0, L'い'},  {L'y', 0, 0, L'い'},  {L'u', 0, 0, L'う'},
      {L'w', 0, 0, L'う'},  {L'E', 0, 0, L'え'},  {L'o', 0, 0, L'お'},  {L'k', 0, 0, 0},
      {L' ', 0, 0, 0},      {L'7', 0, 0, 0},      {L'!', 0, 0, 0},      {L'か', 0, 0, L'あ'},
      {L'し', 0, 0, L'い'}, {L'づ', 0, 0, L'う'}, {L'ね', 0, 0, L'え'}, {L'ょ', 0, 0, L'お'},
      {L'ヲ', 0, 0, L'お'}, {L'ヴ', 0, 0, L'う'}, {L'ん', 0, 0, 0},      {L'ッ', 0, 0, 0},
      {L'ー', L'え', 3, L'え'}, {L'。', 0, 0, 0},  {L'！', 0, 0, 0},     {L'漢', 0, 0, L'あ'},
      {L'字', 0, 1, L'お'},
  };
  // The previous vowel matters for the long mark ー, which repeats it: after え it gives え.
  for (const Case& c : cases)
    EXPECT_EQ(Face::VowelOf(c.letter, c.previous, c.index), c.vowel) << static_cast<int>(c.letter);
}

TEST(FaceTest, BlinksOnlyWhileStandingAndSaysATextOnce) {
  Face face(7);
  int blinks = 0;
  bool was_closed = false;
  for (int ms = 0; ms < 13000; ms += 10) {
    face.Update(-1, 10, true, L"");
    const bool closed = face.blink() == 1.0f;
    // Counts the change to closed, so that a blink lasting several 10 ms steps counts once.
    blinks += closed && !was_closed;
    was_closed = closed;
  }
  // In 13 s, gaps of 6 s leave room for 2 blinks and gaps of 2 s for 6; the upper limit allows one
  // more.
  EXPECT_GE(blinks, 2);  // 2 to 6 seconds apart
  EXPECT_LE(blinks, 7);
  for (int ms = 0; ms < 7000; ms += 10) {
    face.Update(-1, 10, false, L"");
    ASSERT_EQ(face.blink(), 0.0f);
  }
  // Half way into each letter the mouth is open to its vowel; after the
  // text it stays closed though the balloon is still up.
  face.Update(-1, 10, false, L"hai!");
  const wchar_t said[] = {0, L'あ', L'い', 0, 0, 0};
  face.Update(-1, Face::kLetterMs / 2, false, L"hai!");
  for (wchar_t vowel : said) {
    EXPECT_EQ(face.vowel(), vowel);
    EXPECT_NEAR(face.mouth(), vowel ? 1.0f : 0.0f, 1e-4f);
    face.Update(-1, Face::kLetterMs, false, L"hai!");
  }
}

}  // namespace
