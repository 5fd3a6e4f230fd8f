// The shared display stays up between this process's windows.
#include "tests/support/display_hold.h"

namespace {
const auto* const kDisplayHold = ::testing::AddGlobalTestEnvironment(new qln::test::DisplayHold);
}  // namespace
