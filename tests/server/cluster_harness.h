// What the tests of a world on several fronts ask their protocol clients:
// revisions (command 13), account fields (command 11) and positions.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <string>
#include <utility>

#include "network/command.h"
#include "tests/server/harness.h"

namespace qln::test {

// Id and revision of command 13.
std::pair<uint32_t, uint32_t> Revision(const network::Command& command);

// Receives until command 13 names `id` with at least `revision`; that
// revision, or 0 (and a failure) when none comes.
uint32_t AwaitRevision(TestClient& client, uint32_t id, uint32_t revision,
                       std::chrono::milliseconds timeout = std::chrono::seconds(5));

// Every field of `id` newer than `known`, as command 11 brings them: texts,
// and numbers as decimal text.
std::map<uint16_t, std::string> Fields(TestClient& client, uint32_t id, uint32_t known = 0);

// The next position `client` receives: sender id and x.
std::pair<uint32_t, int16_t> NextPosition(TestClient& client);

}  // namespace qln::test
