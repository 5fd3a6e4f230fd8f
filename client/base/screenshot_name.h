// Where a screenshot goes: named by the local date and time it was taken, so
// the pictures of an earlier session are never overwritten.
#pragma once

#include <ctime>
#include <filesystem>

// "<folder>/2027-01-03_11-45-02.png", or with "-2", "-3" ... before ".png"
// when a picture of that second is there already.
std::filesystem::path NextScreenshotPath(const std::filesystem::path& folder, std::time_t now);
