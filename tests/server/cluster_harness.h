// What the tests of a world on several fronts ask their protocol clients:
// revisions (command 13), account fields (command 11) and positions.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include <nats/nats.h>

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

// Command 6 of a client at (x, 0, z).
network::Command Position(int16_t x, int16_t z = 0);

// What `to` received until a marker sent by `from` reached it. Fronts and
// NATS keep each sender's order, so this holds all that `from`'s earlier
// commands caused at `to`.
std::vector<network::Command> Sync(TestClient& from, TestClient& to);

// The x of every position from `id`, and how often `id` was said to be out of reach.
struct Seen {
  std::vector<int16_t> xs;
  int out_of_reach = 0;
};
Seen SeenOf(const std::vector<network::Command>& commands, uint32_t id);

// A plain NATS client with no key of the world, as anyone who can reach the
// NATS server has.
class Intruder {
 public:
  explicit Intruder(const std::string& url);
  ~Intruder();
  Intruder(const Intruder&) = delete;
  Intruder& operator=(const Intruder&) = delete;
  void Publish(const std::string& subject, const std::string& data);
  // The world's bucket `name`, opened once.
  kvStore* Bucket(const std::string& name);
  natsConnection* connection() { return connection_; }

 private:
  natsConnection* connection_ = nullptr;
  jsCtx* jetstream_ = nullptr;
  kvStore* bucket_ = nullptr;
};

}  // namespace qln::test
