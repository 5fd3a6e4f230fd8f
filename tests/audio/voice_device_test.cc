// The sound card through SDL's own disk driver, which reads the microphone
// from a raw file and writes what is played to another, in real time.
#include "client/audio/voice_device.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <mutex>

#include "tests/support/test_support.h"

namespace qln::test {
namespace {

std::vector<std::int16_t> Tone(int samples, double hz, double amplitude) {
  std::vector<std::int16_t> tone(samples);
  for (int i = 0; i < samples; ++i) {
    tone[i] = static_cast<std::int16_t>(amplitude * std::sin(2 * M_PI * hz * i / audio::kSampleRate));
  }
  return tone;
}

void WriteRaw(const std::filesystem::path& path, const std::vector<std::int16_t>& samples) {
  std::ofstream out(path, std::ios::binary);
  out.write(reinterpret_cast<const char*>(samples.data()), samples.size() * 2);
}

std::vector<std::int16_t> ReadRaw(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::vector<std::int16_t> samples(bytes.size() / 2);
  std::memcpy(samples.data(), bytes.data(), samples.size() * 2);
  return samples;
}

// Frames taken from the microphone, and a wait for enough of them.
class Taken {
 public:
  void Add(const std::int16_t* samples) {
    std::lock_guard lock(mutex_);
    samples_.insert(samples_.end(), samples, samples + audio::kFrameSamples);
    changed_.notify_all();
  }
  std::vector<std::int16_t> WaitFor(std::size_t count) {
    std::unique_lock lock(mutex_);
    changed_.wait_for(lock, std::chrono::seconds(60), [&] { return samples_.size() >= count; });
    return samples_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::int16_t> samples_;
};

class VoiceDeviceTest : public testing::Test {
 protected:
  void SetUp() override {
    setenv("SDL_AUDIODRIVER", "disk", 1);
    setenv("SDL_DISKAUDIOFILEIN", (dir_.path() / "microphone.raw").c_str(), 1);
    setenv("SDL_DISKAUDIOFILE", (dir_.path() / "speaker.raw").c_str(), 1);
  }
  void TearDown() override {
    unsetenv("SDL_AUDIODRIVER");
    unsetenv("SDL_DISKAUDIOFILEIN");
    unsetenv("SDL_DISKAUDIOFILE");
  }
  TempDir dir_;
};

// What the microphone gives comes out in whole frames, sample for sample
// when nothing cleans it; what we play lands in the output, in order.
TEST_F(VoiceDeviceTest, TakesTheMicrophoneAndPlaysTheMix) {
  const auto said = Tone(10 * audio::kFrameSamples, 440, 9000);
  WriteRaw(dir_.path() / "microphone.raw", said);
  Taken taken;
  int blocks = 0;
  {
    audio::VoiceDeviceOptions options;
    options.echo_cancellation = false;
    audio::VoiceDevice device(
        options, [&](const std::int16_t* samples) { taken.Add(samples); },
        [&](std::int16_t* stereo) {
          ++blocks;
          for (int i = 0; i < audio::kFrameSamples; ++i) {
            stereo[2 * i] = static_cast<std::int16_t>(blocks);
            stereo[2 * i + 1] = static_cast<std::int16_t>(-blocks);
          }
        });
    ASSERT_TRUE(device.capturing()) << device.trouble();
    ASSERT_TRUE(device.playing()) << device.trouble();
    EXPECT_EQ(device.trouble(), "");
    const auto heard = taken.WaitFor(said.size());
    ASSERT_GE(heard.size(), said.size());
    EXPECT_TRUE(std::equal(said.begin(), said.end(), heard.begin()));
    EXPECT_GT(device.level(), 0);
  }
  const auto played = ReadRaw(dir_.path() / "speaker.raw");
  ASSERT_GE(played.size(), static_cast<std::size_t>(2 * audio::kFrameSamples));
  // Block n is n on the left and -n on the right, and they follow in order;
  // SDL writes silence of its own while the device is paused.
  int last = 0;
  for (std::size_t i = 0; i + 1 < played.size(); i += 2) {
    ASSERT_EQ(played[i + 1], -played[i]) << i;
    if (played[i] == 0) continue;
    ASSERT_TRUE(played[i] == last || played[i] == last + 1) << i << ": " << played[i] << " after " << last;
    last = played[i];
  }
  EXPECT_GE(last, 2);
}

// A steady hiss is turned down (speexdsp takes some 10 dB off; half is
// what no uncleaned path gives).
TEST_F(VoiceDeviceTest, CleaningTurnsDownSteadyNoise) {
  std::vector<std::int16_t> hiss(100 * audio::kFrameSamples);
  unsigned seed = 7;
  for (auto& s : hiss) {
    seed = seed * 1103515245 + 12345;
    s = static_cast<std::int16_t>(static_cast<int>((seed >> 16) % 2001) - 1000);
  }
  WriteRaw(dir_.path() / "microphone.raw", hiss);
  Taken taken;
  audio::VoiceDevice device(audio::VoiceDeviceOptions(),
                            [&](const std::int16_t* samples) { taken.Add(samples); },
                            [](std::int16_t*) {});
  ASSERT_TRUE(device.capturing()) << device.trouble();
  const auto heard = taken.WaitFor(hiss.size());
  auto rms = [](const std::int16_t* s, std::size_t n) {
    double sum = 0;
    for (std::size_t i = 0; i < n; ++i) sum += double(s[i]) * s[i];
    return std::sqrt(sum / n);
  };
  // The second half, once the suppressor learnt the noise.
  const std::size_t half = hiss.size() / 2;
  EXPECT_LT(rms(heard.data() + half, half), rms(hiss.data() + half, half) / 2);
}

TEST(VoiceDevice, NoAudioIsNoErrorAndSaysWhy) {
  setenv("SDL_AUDIODRIVER", "no-such-driver", 1);
  audio::VoiceDevice device(audio::VoiceDeviceOptions(), [](const std::int16_t*) {},
                            [](std::int16_t*) {});
  unsetenv("SDL_AUDIODRIVER");
  EXPECT_FALSE(device.capturing());
  EXPECT_FALSE(device.playing());
  EXPECT_NE(device.trouble(), "");
}

}  // namespace
}  // namespace qln::test
