// Shared models through the real Server: the wearer's upload, another
// user's download, what is refused and why, and the operator's removal.
#include <gtest/gtest.h>

#include <filesystem>
#include <random>
#include <string>

#include "network/admin_request.h"
#include "network/header.h"
#include "network/text.h"
#include "server/content/model_store.h"
#include "tests/server/harness.h"

namespace qln::test {
namespace {

using namespace std::chrono_literals;

// Bytes that do not compress, so the frames carry their full size.
std::string Noise(std::size_t size, unsigned seed) {
  std::mt19937 random(seed);
  std::string bytes(size, '\0');
  for (char& c : bytes) c = static_cast<char>(random());
  return bytes;
}

// The entries of a command 11, by type.
std::vector<std::uint16_t> FieldTypes(const network::Command& data) {
  std::uint32_t id = 0, revision = 0;
  std::string entries;
  network::ParseServerAccountData(data.body, id, revision, entries);
  std::vector<std::uint16_t> types;
  std::string_view rest = entries;
  while (!rest.empty()) {
    std::uint16_t type = 0;
    std::string text;
    std::uint32_t number = 0;
    rest.remove_prefix(network::ParseAccountDataEntry(rest, type, text, number));
    types.push_back(type);
  }
  return types;
}

// Answers the server's 30s with the bundle's pieces until the last is sent,
// or until a 34 comes, which it returns.
std::optional<network::Command> Upload(TestClient& client, const std::string& bundle,
                                       const std::string& hash) {
  for (;;) {
    auto command = client.Receive(5s);
    if (!command) return std::nullopt;
    if (command->header == network::ServerModelRefused) return command;
    if (command->header != network::ServerModelWant) continue;
    std::string asked;
    std::uint32_t offset = 0;
    network::ParseModelOffset(command->body, asked, offset);
    EXPECT_EQ(asked, hash);
    const std::string piece = bundle.substr(offset, network::kModelPieceBytes);
    client.Send(network::BuildClientModelPiece(
        {hash, static_cast<std::uint32_t>(bundle.size()), offset, piece}));
    if (offset + piece.size() == bundle.size()) return std::nullopt;
  }
}

// Asks for the whole bundle, one piece at a time; what came, or the refusal.
struct Download {
  std::string bytes;
  int refusal = -1;
};
Download Fetch(TestClient& client, const std::string& hash) {
  Download result;
  std::uint32_t total = 1;
  while (result.bytes.size() < total) {
    client.Send(network::BuildClientModelRequest(
        hash, static_cast<std::uint32_t>(result.bytes.size())));
    for (;;) {
      auto command = client.Receive(10s);
      if (!command) return result;
      if (command->header == network::ServerModelRefused) {
        std::string refused, text;
        std::uint8_t why = 0;
        network::ParseServerModelRefused(command->body, refused, why, text);
        EXPECT_EQ(refused, hash);
        EXPECT_FALSE(text.empty());
        result.refusal = why;
        return result;
      }
      if (command->header != network::ServerModelPiece) continue;
      network::ModelPiece piece;
      network::ParseModelPiece(command->body, piece);
      // An answer to a request made earlier (while it was on its way).
      if (piece.offset != result.bytes.size()) continue;
      total = piece.total;
      result.bytes += piece.bytes;
      break;
    }
  }
  return result;
}

int RefusalOf(const std::optional<network::Command>& command) {
  if (!command || command->header != network::ServerModelRefused) return -1;
  std::string hash, text;
  std::uint8_t why = 0;
  network::ParseServerModelRefused(command->body, hash, why, text);
  return why;
}

network::Command Wear(const std::string& hash) {
  return network::BuildClientAccountField(network::FieldModelHash, hash);
}

// The read limits are the shipped ones: a model counted against them would
// banish its wearer within the first pieces.
TEST(ModelSharing, TheWearersModelReachesAnotherUserWholeAndOldClientsNeverHearItsHash) {
  ServerProcess server;
  TestClient alice(server.port(), 0), bob(server.port(), 1), carol(server.port(), 2);
  LogInTwo(alice, "Alice", bob, "Bob");
  ASSERT_EQ(carol.LogIn("Carol"), 3);
  alice.Send(network::BuildClientModelSharing());
  bob.Send(network::BuildClientModelSharing());

  const std::string bundle = Noise(5 * network::kModelPieceBytes + 1234, 1);
  const std::string hash = ModelHash(bundle);
  alice.Send(Wear(hash));
  EXPECT_EQ(RefusalOf(Upload(alice, bundle, hash)), -1);

  // Bob hears the hash with the model name, Carol (who never sent 27) not.
  bob.Send(network::BuildClientRequestAccountData(1, 0));
  const auto bob_types = FieldTypes(bob.ReceiveHeader(network::ServerAccountData));
  EXPECT_NE(std::find(bob_types.begin(), bob_types.end(), network::FieldModelHash),
            bob_types.end());
  carol.Send(network::BuildClientRequestAccountData(1, 0));
  const auto carol_types = FieldTypes(carol.ReceiveHeader(network::ServerAccountData));
  EXPECT_EQ(std::find(carol_types.begin(), carol_types.end(), network::FieldModelHash),
            carol_types.end());

  const Download got = Fetch(bob, hash);
  EXPECT_EQ(got.refusal, -1);
  EXPECT_TRUE(got.bytes == bundle);
  EXPECT_TRUE(std::filesystem::exists(server.dir() / FolderModelStore::kFolder /
                                      HexEncode(hash)));
  // Carol is not told of models at all.
  carol.Send(network::BuildClientModelRequest(hash, 0));
  EXPECT_TRUE(carol.Silent(300ms));
  EXPECT_FALSE(server.WaitForLog("Banished", 0ms)) << server.Log();
}

// What the server refuses, each on a fresh server with the limit set low.
TEST(ModelSharing, RefusesAModelThatDoesNotHashToItsNameOrPassesALimit) {
  const std::string bundle = Noise(3 * network::kModelPieceBytes, 2);
  const std::string other = Noise(network::kModelPieceBytes / 2, 3);
  struct Case {
    const char* what;
    const char* settings;
    std::string sent;  // what Alice uploads for ModelHash(bundle)
    int first;         // the refusal of that upload (-1: none)
    int asked;         // what Bob, who asked meanwhile, hears (-1: the model)
    int second;        // the refusal of a second model she then wears (-1: none)
  } cases[] = {
      {"mismatch", "", bundle.substr(0, bundle.size() - 1) + "x", network::kModelMismatch,
       network::kModelUnknown, -1},
      {"too large", R"(, "max_model_bytes": 100000)", bundle, network::kModelTooLarge,
       network::kModelTooLarge, -1},
      {"uploads an hour", R"(, "max_model_uploads_per_hour": 1)", bundle, -1, -1,
       network::kModelUploadLimit},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ServerProcess server(std::string(R"({"port": %PORT%)") + c.settings + "}");
    TestClient alice(server.port(), 0), bob(server.port(), 1);
    LogInTwo(alice, "Alice", bob, "Bob");
    alice.Send(network::BuildClientModelSharing());
    bob.Send(network::BuildClientModelSharing());
    const std::string hash = ModelHash(bundle);
    alice.Send(Wear(hash));
    // Bob asks while it is on its way: he hears how it ended.
    alice.ReceiveHeader(network::ServerModelWant);
    bob.Send(network::BuildClientModelRequest(hash, 0));
    alice.skipped.clear();
    std::string rest = c.sent;
    // The first 30 was taken above; answer it, then the rest.
    alice.Send(network::BuildClientModelPiece(
        {hash, static_cast<std::uint32_t>(rest.size()), 0,
         rest.substr(0, network::kModelPieceBytes)}));
    auto refused = Upload(alice, rest, hash);
    if (!refused && c.first != -1) refused = alice.ReceiveHeader(network::ServerModelRefused);
    EXPECT_EQ(RefusalOf(refused), c.first);
    const Download got = Fetch(bob, hash);
    EXPECT_EQ(got.refusal, c.asked);
    EXPECT_EQ(got.bytes == bundle, c.asked == -1);
    const std::string second = ModelHash(other);
    alice.Send(Wear(second));
    EXPECT_EQ(RefusalOf(Upload(alice, other, second)), c.second);
  }
}

TEST(ModelSharing, AModelTheOperatorRemovedIsRefusedToEveryoneAlsoAfterARestart) {
  ServerProcess server;
  TestClient alice(server.port(), 0), bob(server.port(), 1);
  LogInTwo(alice, "Alice", bob, "Bob");
  alice.Send(network::BuildClientModelSharing());
  bob.Send(network::BuildClientModelSharing());
  const std::string bundle = Noise(network::kModelPieceBytes + 5, 4);
  const std::string hash = ModelHash(bundle);
  alice.Send(Wear(hash));
  Upload(alice, bundle, hash);
  ASSERT_TRUE(Fetch(bob, hash).bytes == bundle);

  ASSERT_TRUE(WaitFor([&] { return std::filesystem::exists(server.dir() / network::kAdminSocketName); }, 30s));
  const AdminResult removed = Admin(server, "remove-model " + HexEncode(hash));
  EXPECT_EQ(removed.status, 0) << removed.out << removed.err;
  EXPECT_EQ(Admin(server, "remove-model " + HexEncode(hash)).status, 1);
  EXPECT_EQ(Admin(server, "remove-model 12ab").status, 2);
  // Everyone who shares is told at once, the wearer too.
  for (TestClient* client : {&alice, &bob}) {
    EXPECT_EQ(RefusalOf(client->ReceiveHeader(network::ServerModelRefused)),
              network::kModelRemoved);
  }
  EXPECT_EQ(Fetch(bob, hash).refusal, network::kModelRemoved);
  EXPECT_FALSE(std::filesystem::exists(server.dir() / FolderModelStore::kFolder /
                                       HexEncode(hash)));

  alice.Disconnect();
  bob.Disconnect();
  ASSERT_TRUE(server.Restart());
  TestClient again(server.port(), 0), other(server.port(), 1);
  LogInTwo(again, "Alice", other, "Bob");
  again.Send(network::BuildClientModelSharing());
  other.Send(network::BuildClientModelSharing());
  // Worn again: not asked for, refused.
  again.Send(Wear(hash));
  EXPECT_EQ(RefusalOf(again.ReceiveHeader(network::ServerModelRefused)), network::kModelRemoved);
  EXPECT_EQ(Fetch(other, hash).refusal, network::kModelRemoved);
}

// The folder store alone: least recently used out first, nothing kept that
// does not hash to its name, and what it holds found again after a restart.
TEST(FolderModelStore, EvictsTheLeastRecentlyUsedAndKeepsOnlyWhatHashesToItsName) {
  TempDir dir;
  const std::string folder = (dir.path() / "store").string();
  const std::string a = Noise(1000, 5), b = Noise(1000, 6), c = Noise(1000, 7);
  {
    FolderModelStore store(folder, 2500);
    EXPECT_FALSE(store.Put(ModelHash(a), b));
    EXPECT_TRUE(store.Put(ModelHash(a), a));
    EXPECT_TRUE(store.Put(ModelHash(b), b));
    ASSERT_TRUE(store.Read(ModelHash(a), 0, 10));  // a is now the more recent
    EXPECT_TRUE(store.Put(ModelHash(c), c));
    EXPECT_FALSE(store.Size(ModelHash(b)));
    EXPECT_EQ(store.Size(ModelHash(a)), 1000u);
    EXPECT_EQ(*store.Read(ModelHash(c), 990, 100), c.substr(990));
    EXPECT_FALSE(store.Put(ModelHash(Noise(3000, 8)), Noise(3000, 8)));  // larger than all
    EXPECT_TRUE(store.Remove(ModelHash(c)));
    EXPECT_FALSE(store.Put(ModelHash(c), c));
  }
  FolderModelStore store(folder, 2500);
  EXPECT_EQ(store.Size(ModelHash(a)), 1000u);
  EXPECT_TRUE(store.Refused(ModelHash(c)));
  EXPECT_EQ(store.total_bytes(), 1000u);
}

}  // namespace
}  // namespace qln::test
