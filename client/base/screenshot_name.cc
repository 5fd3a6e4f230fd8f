/*
 * Stamps the name with local time and probes for the first free one; it creates no file, so two
 * calls before a save return the same path.
 */
#include "client/base/screenshot_name.h"

#include <string>

std::filesystem::path NextScreenshotPath(const std::filesystem::path& folder, std::time_t now) {
  std::tm local{};
  localtime_r(&now, &local);
  char stamp[32] = {};
  std::strftime(stamp, sizeof stamp, "%Y-%m-%d_%H-%M-%S", &local);
  std::filesystem::path path = folder / (std::string(stamp) + ".png");
  std::error_code error;
  for (int n = 2; std::filesystem::exists(path, error); ++n) {
    path = folder / (std::string(stamp) + "-" + std::to_string(n) + ".png");
  }
  return path;
}
