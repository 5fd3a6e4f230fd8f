// A character's face through its model's standard morphs: a blink
// ("まばたき") every few seconds while the character stands, and a mouth
// ("あ" … "お") that says the text of its chat balloon once through, ten
// letters a second. Models without those morphs simply stay as they are.
//
// The mouth shape of a letter: Latin a, i, u, e, o (and y as i, w as u) and
// kana by their vowel open the mouth to that vowel; other Latin letters,
// digits, spaces, punctuation, ん and っ close it; ー holds the vowel before;
// any other letter (kanji) alternates あ and お. Within a letter the mouth
// opens and closes again, so repeated vowels are seen.
#pragma once

#include <cstdint>
#include <random>
#include <string>

class Face {
 public:
  static constexpr std::int32_t kLetterMs = 100;
  static constexpr std::int32_t kBlinkMs = 150;
  // Blinks come 2 to 6 seconds apart; seed them per character so that a
  // crowd does not blink as one.
  explicit Face(std::uint32_t seed);

  // Advances by dt_ms and sets the model's morph weights. speech is the
  // balloon's text (empty without a balloon); a new text starts over. A
  // voice's vowel (0: none) shapes the mouth instead, `voice_open` wide.
  void Update(int model, std::int32_t dt_ms, bool standing, const std::wstring& speech,
              wchar_t voice_vowel = 0, float voice_open = 0.0f);

  // The weights of the last update, for tests.
  float blink() const { return blink_; }
  // 0 for a closed mouth, else one of あいうえお.
  wchar_t vowel() const { return vowel_; }
  float mouth() const { return mouth_; }

  // The mouth shape of a letter: one of あいうえお, or 0 (closed). previous
  // is the shape of the letter before (for ー), index the letter's place.
  static wchar_t VowelOf(wchar_t letter, wchar_t previous, std::size_t index);

 private:
  std::minstd_rand random_;
  std::int32_t until_blink_ms_ = 0;
  std::int32_t blink_ms_ = -1;  // time into the blink, -1 between blinks
  std::wstring speech_;
  std::int32_t speech_ms_ = 0;
  float blink_ = 0.0f;
  wchar_t vowel_ = 0;
  float mouth_ = 0.0f;
};
