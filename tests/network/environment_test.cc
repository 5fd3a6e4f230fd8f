// Every test process of this executable runs in a fresh working directory, so
// the qln_log.txt the network code writes never collides with another's.
#include <gtest/gtest.h>

#include <memory>

#include "tests/support/test_support.h"

namespace {

class EnterTempDir : public ::testing::Environment {
 public:
  void SetUp() override { dir_ = std::make_unique<qln::test::TempDir>(true); }
  void TearDown() override { dir_.reset(); }

 private:
  std::unique_ptr<qln::test::TempDir> dir_;
};

[[maybe_unused]] ::testing::Environment* const environment =
    ::testing::AddGlobalTestEnvironment(new EnterTempDir);

}  // namespace
