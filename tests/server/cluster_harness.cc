/*
 * Turns the raw commands of a test client into values a test can compare, and gives tests a bare
 * NATS connection beside the fronts. The readers pull commands from the client's one incoming
 * stream, so each call uses up what it reads and the order of calls matters. Sync cuts that stream
 * at a marker, and SeenOf then counts positions and hidings in the piece it returns.
 */
#include "tests/server/cluster_harness.h"

#include <gtest/gtest.h>

#include <string_view>

#include "network/header.h"

namespace qln::test {

std::pair<uint32_t, uint32_t> Revision(const network::Command& command) {
  uint32_t id = 0, revision = 0;
  network::ParseServerAccountRevision(command.body, id, revision);
  return {id, revision};
}

uint32_t AwaitRevision(TestClient& client, uint32_t id, uint32_t revision,
                       std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  // One deadline covers the whole wait, so a stream of other commands cannot prolong it; those
  // commands are dropped here.
  while (std::chrono::steady_clock::now() < deadline) {
    auto command = client.Receive(std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now()));
    if (!command) break;
    if (command->header != network::ServerAccountRevision) continue;
    const auto [who, seen] = Revision(*command);
    if (who == id && seen >= revision) return seen;
  }
  ADD_FAILURE() << "no revision " << revision << " of user " << id;
  return 0;
}

std::map<uint16_t, std::string> Fields(TestClient& client, uint32_t id, uint32_t known) {
  client.Send(network::BuildClientRequestAccountData(id, known));
  const network::Command data = client.ReceiveHeader(network::ServerAccountData);
  uint32_t who = 0, revision = 0;
  std::string entries;
  network::ParseServerAccountData(data.body, who, revision, entries);
  std::map<uint16_t, std::string> fields;
  fields[network::FieldRevision] = std::to_string(revision);
  std::string_view rest = entries;
  while (!rest.empty()) {
    uint16_t type = 0;
    std::string text;
    uint32_t number = 0;
    // Each entry is cut off by the length the parser returns, which must be above zero for the
    // loop to end.
    rest.remove_prefix(network::ParseAccountDataEntry(rest, type, text, number));
    // An entry without text is taken as a number, so an empty text does not come out as an empty
    // string.
    fields[type] = text.empty() ? std::to_string(number) : text;
  }
  return fields;
}

std::pair<uint32_t, int16_t> NextPosition(TestClient& client) {
  const network::Command command = client.ReceiveHeader(network::ServerPlayerPosition);
  uint32_t id = 0;
  int16_t x = 0, y = 0, z = 0;
  uint8_t theta = 0;
  int8_t vy = 0;
  network::ParseServerPlayerPosition(command.body, id, x, y, z, theta, vy);
  return {id, x};
}

network::Command Position(int16_t x, int16_t z) {
  return network::BuildClientPlayerPosition(x, 0, z, 0, 0);
}

std::vector<network::Command> Sync(TestClient& from, TestClient& to) {
  // Counting across calls makes each marker unique, {"sync":1} then {"sync":2}, so a late one
  // cannot end a later call.
  static int count = 0;
  const std::string marker = R"({"sync":)" + std::to_string(++count) + "}";
  to.skipped.clear();
  from.Send(network::BuildClientJSON(marker));
  for (;;) {
    const network::Command json = to.ReceiveHeader(network::ServerJSON, 10s);
    if (json.header != network::ServerJSON) break;
    std::string info, text;
    network::ParseServerJSON(json.body, info, text);
    if (text == marker) break;
    // Other JSON goes in among the commands ReceiveHeader passed over, which keeps the order of
    // arrival; the marker itself is left out.
    to.skipped.push_back(json);
  }
  return std::exchange(to.skipped, {});
}

Seen SeenOf(const std::vector<network::Command>& commands, uint32_t id) {
  Seen seen;
  for (const network::Command& command : commands) {
    uint32_t who = 0;
    int16_t x = 0, y = 0, z = 0;
    uint8_t theta = 0;
    int8_t vy = 0;
    if (command.header == network::ServerPlayerPosition) {
      network::ParseServerPlayerPosition(command.body, who, x, y, z, theta, vy);
      if (who == id) seen.xs.push_back(x);
    } else if (command.header == network::ServerOutOfReach) {
      network::ParseServerOutOfReach(command.body, who);
      seen.out_of_reach += who == id;
    }
  }
  return seen;
}

Intruder::Intruder(const std::string& url) {
  EXPECT_EQ(natsConnection_ConnectTo(&connection_, url.c_str()), NATS_OK);
}

Intruder::~Intruder() {
  // Released in reverse order of creation, as the bucket depends on the JetStream context and that
  // on the connection.
  if (bucket_) kvStore_Destroy(bucket_);
  if (jetstream_) jsCtx_Destroy(jetstream_);
  if (connection_) natsConnection_Destroy(connection_);
}

void Intruder::Publish(const std::string& subject, const std::string& data) {
  natsConnection_Publish(connection_, subject.c_str(), data.data(), static_cast<int>(data.size()));
  // Publishing only buffers; the flush waits for the server's answer, so the message has left
  // before the caller checks its effect.
  natsConnection_Flush(connection_);
}

kvStore* Intruder::Bucket(const std::string& name) {
  // The first name wins: later calls return that same bucket whatever they ask for. The handle
  // stays owned by this object.
  if (!bucket_) {
    EXPECT_EQ(natsConnection_JetStream(&jetstream_, connection_, nullptr), NATS_OK);
    EXPECT_EQ(js_KeyValue(&bucket_, jetstream_, name.c_str()), NATS_OK);
  }
  return bucket_;
}

}  // namespace qln::test
