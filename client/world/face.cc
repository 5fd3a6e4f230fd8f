/*
 * Turns elapsed time, the balloon's text and an optional voice into eyelid and mouth weights, then
 * writes them to the model's morphs. Update runs two clocks: one counts down the gap to the next
 * blink and then through the blink, the other walks the text letter by letter. VowelOf maps the
 * current letter to a mouth shape, and a voice vowel replaces that result while the text clock
 * keeps running.
 */
#include "client/world/face.h"

#include <algorithm>
#include <cmath>

#include "kit/model.h"

namespace {

constexpr wchar_t kVowels[] = L"あいうえお";

// Hiragana by the vowel they end in (small ones included).
constexpr const wchar_t* kKanaRows[] = {
    L"ぁあかがさざただなはばぱまゃやらゎわ",
    L"ぃいきぎしじちぢにひびぴみりゐ",
    L"ぅうくぐすずつづぬふぶぷむゅゆるゔ",
    L"ぇえけげせぜてでねへべぺめれゑ",
    L"ぉおこごそぞとどのほぼぽもょよろを",
};

std::int32_t BlinkGapMs(std::minstd_rand& random) {
  return 2000 + static_cast<std::int32_t>(random() % 4000);
}

}  // namespace

// minstd_rand replaces a seed of 0 by 1, so without the offset the seeds 0 and 1 would blink in
// step.
Face::Face(std::uint32_t seed) : random_(seed + 1) { until_blink_ms_ = BlinkGapMs(random_); }

wchar_t Face::VowelOf(wchar_t letter, wchar_t previous, std::size_t index) {
  switch (letter) {
    case L'a': case L'A': return L'あ';
    case L'i': case L'I': case L'y': case L'Y': return L'い';
    case L'u': case L'U': case L'w': case L'W': return L'う';
    case L'e': case L'E': return L'え';
    case L'o': case L'O': return L'お';
    case L'ー': return previous;
    default: break;
  }
  wchar_t kana = letter;
  // Katakana lie 0x60 above their hiragana, so one subtraction lets both share the rows: カ
  // (0x30AB) becomes か (0x304B).
  if (kana >= L'ァ' && kana <= L'ヶ') kana = static_cast<wchar_t>(kana - (L'ァ' - L'ぁ'));
  if (kana >= L'ぁ' && kana <= L'ゖ') {
    for (int v = 0; v < 5; ++v)
      for (const wchar_t* k = kKanaRows[v]; *k; ++k)
        if (*k == kana) return kVowels[v];
    return 0;  // ん, っ and the rest close the mouth
  }
  if (letter < 0x3000) return 0;  // Latin consonants, digits, spaces, punctuation
  if (letter >= 0x3000 && letter < 0x3040) return 0;  // CJK punctuation
  if (letter >= 0xFF00 && letter < 0xFF66) return 0;  // full-width signs and Latin
  return index % 2 == 0 ? L'あ' : L'お';
}

void Face::Update(int model, std::int32_t dt_ms, bool standing, const std::wstring& speech,
                  wchar_t voice_vowel, float voice_open) {
  dt_ms = std::max<std::int32_t>(dt_ms, 0);
  // Moving pauses the countdown and cuts a blink short. A cut blink leaves the countdown used up,
  // so the next standing update starts a new one at once.
  if (!standing) {
    blink_ms_ = -1;
  } else if (blink_ms_ < 0) {
    until_blink_ms_ -= dt_ms;
    if (until_blink_ms_ <= 0) blink_ms_ = 0;
  } else if ((blink_ms_ += dt_ms) >= kBlinkMs) {
    blink_ms_ = -1;
    until_blink_ms_ = BlinkGapMs(random_);
  }
  // Closing takes two fifths of the blink, it stays closed for one, and
  // opening takes the rest.
  if (blink_ms_ < 0) {
    blink_ = 0.0f;
  } else {
    const float t = static_cast<float>(blink_ms_) / kBlinkMs;
    // Of 150 ms, 30 ms in gives t = 0.2 and half closed, 75 ms fully closed, 120 ms half open
    // again.
    blink_ = t < 0.4f ? t / 0.4f : t < 0.6f ? 1.0f : (1.0f - t) / 0.4f;
  }

  if (speech != speech_) {
    speech_ = speech;
    speech_ms_ = 0;
  } else if (!speech_.empty()) {
    // Capped one letter past the end: a two-letter text stops at 300 ms, index 3, so the mouth
    // stays shut and the clock cannot overflow under a lasting balloon.
    speech_ms_ = std::min<std::int32_t>(speech_ms_ + dt_ms, static_cast<std::int32_t>(speech_.size() + 1) * kLetterMs);
  }
  const std::size_t letter = static_cast<std::size_t>(speech_ms_ / kLetterMs);
  vowel_ = 0;
  mouth_ = 0.0f;
  if (letter < speech_.size()) {
    const wchar_t previous = letter > 0 ? VowelOf(speech_[letter - 1], 0, letter - 1) : 0;
    vowel_ = VowelOf(speech_[letter], previous, letter);
    const float phase = static_cast<float>(speech_ms_ % kLetterMs) / kLetterMs;
    if (vowel_) mouth_ = std::sin(3.14159265f * phase);
  }
  if (voice_vowel != 0) {
    vowel_ = voice_vowel;
    mouth_ = std::clamp(voice_open, 0.0f, 1.0f);
  }

  // Without a model the clocks and weights above still advance.
  if (model < 0) return;
  kit::SetMorphWeight(model, L"まばたき", blink_);
  for (int v = 0; v < 5; ++v)
    kit::SetMorphWeight(model, std::wstring(1, kVowels[v]), kVowels[v] == vowel_ ? mouth_ : 0.0f);
}
