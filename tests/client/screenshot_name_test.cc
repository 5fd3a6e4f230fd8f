/*
 * Checks that a screenshot's file name comes from the local time to the second, with a counter
 * from 2 added while the name is taken.
 */
#include "client/base/screenshot_name.h"

#include <gtest/gtest.h>

#include <ctime>
#include <fstream>

#include "tests/support/test_support.h"

namespace {

TEST(ScreenshotNameTest, NamedByLocalTimeAndNeverOverTheLastOne) {
  qln::test::TempDir dir;
  std::tm when{};
  when.tm_year = 2027 - 1900;
  when.tm_mon = 0;
  when.tm_mday = 3;
  when.tm_hour = 9;
  when.tm_min = 5;
  when.tm_sec = 7;
  when.tm_isdst = -1;
  const std::time_t now = std::mktime(&when);
  // Each picture of the same second takes the next free name.
  for (const char* expected : {"2027-01-03_09-05-07.png", "2027-01-03_09-05-07-2.png",
                               "2027-01-03_09-05-07-3.png"}) {
    const auto path = NextScreenshotPath(dir.path(), now);
    EXPECT_EQ(path, dir.path() / expected);
    // Creating the file is what occupies the name; without it the next round would get the same
    // path again.
    std::ofstream(path) << "png";
  }
  EXPECT_EQ(NextScreenshotPath(dir.path(), now + 1), dir.path() / "2027-01-03_09-05-08.png");
}

}  // namespace
