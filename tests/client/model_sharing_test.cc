// The client's fetching of shared models, fed the server's answers by hand:
// a bundle that arrives whole and checks out is unpacked and listed, one
// that does not is never asked for again, and a removal takes it away.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "client/base/model_bundle.h"
#include "client/base/resource_manager.h"
#include "client/managers/model_sharing.h"
#include "network/header.h"
#include "network/text.h"
#include "tests/support/test_support.h"
#include "tools/model_gen/gen_model.h"

namespace {

namespace fs = std::filesystem;

// Packs a small model with one texture and returns the bundle's bytes. Each stream is a temporary
// that closes at the end of its statement, so the files are complete on disk before Pack reads
// them.
std::string RoseBundle() {
  qln::test::TempDir dir;
  model_gen::GenModel model = model_gen::BuildHumanoid(false);
  model.textures = {"rose.bmp"};
  std::ofstream(dir.path() / "rose.pmx", std::ios::binary) << model_gen::WritePmx(model);
  std::ofstream(dir.path() / "rose.bmp", std::ios::binary)
      << model_gen::WriteBmp(model_gen::BuildBodyTexture(false));
  std::ofstream(dir.path() / "info.json") << R"({"name": "char:Rose:Quillane式"})";
  return *model_bundle::Pack((dir.path() / "rose.pmx").string());
}

// A ModelSharing with a cache of its own and no network: what it sends lands in `sent`, and the
// test plays the server through Answer. `dir` must stay declared before `models`, whose paths are
// built from it. The callback keeps `this`, so a Fetcher must not be copied or moved.
struct Fetcher {
  qln::test::TempDir dir;
  std::shared_ptr<ModelSharing> models = std::make_shared<ModelSharing>(
      (dir.path() / "cache" / "models").string(), (dir.path() / "hashes.txt").string());
  std::vector<network::Command> sent;

  Fetcher() {
    models->Attach([this](const network::Command& command) { sent.push_back(command); }, "");
    // Drops whatever attaching itself sent, so Asked reports only what later calls caused.
    sent.clear();
  }
  // The offsets asked for since the last call.
  std::vector<std::uint32_t> Asked() {
    // Every recorded command must be a model request. Clearing `sent` afterwards makes an empty
    // result mean that nothing new was requested since the last call.
    std::vector<std::uint32_t> offsets;
    for (const auto& command : sent) {
      std::string hash;
      std::uint32_t offset = 0;
      EXPECT_EQ(command.header, network::ClientModelRequest);
      network::ParseModelOffset(command.body, hash, offset);
      offsets.push_back(offset);
    }
    sent.clear();
    return offsets;
  }
  // Cuts one piece out of the bundle as the server would: at most kModelPieceBytes from `offset`,
  // shorter at the end. The size announced is that of the bytes passed in, even when `hash`
  // belongs to other bytes. An offset beyond the end makes substr throw.
  void Answer(const std::string& hash, const std::string& bundle, std::uint32_t offset) {
    models->Take(network::BuildServerModelPiece(
        {hash, static_cast<std::uint32_t>(bundle.size()), offset,
         bundle.substr(offset, network::kModelPieceBytes)}));
  }
};

TEST(ModelSharing, AFetchedModelIsListedWhenItChecksOutAndTakenAwayWhenRemoved) {
  const std::string bundle = RoseBundle();
  const std::string hash = model_bundle::Hash(bundle);
  const std::string shared = ResourceManager::SharedModelName(HexEncode(hash));
  Fetcher f;
  EXPECT_EQ(f.models->Resolve("char:Rose:Quillane式", hash), "char:Rose:Quillane式");
  EXPECT_EQ(f.Asked(), std::vector<std::uint32_t>{0});
  EXPECT_EQ(f.models->Resolve("char:Rose:Quillane式", hash), "char:Rose:Quillane式");
  EXPECT_TRUE(f.Asked().empty());  // asked once
  // The first piece tells the size; then a few ahead, each answered in turn.
  std::uint32_t at = 0;
  // The request for offset 0 was already consumed by Asked above, so it is put in by hand. Each
  // answer may release further requests, which join the back, and the loop ends once no request is
  // outstanding.
  std::vector<std::uint32_t> queue = {0};
  while (!queue.empty()) {
    at = queue.front();
    queue.erase(queue.begin());
    f.Answer(hash, bundle, at);
    for (std::uint32_t offset : f.Asked()) queue.push_back(offset);
    EXPECT_LE(queue.size(), ModelSharing::kWindow);
  }
  // This call also empties the list of changes: the same single hash is expected again after the
  // removal below, not two.
  EXPECT_EQ(f.models->TakeChanged(), std::vector<std::string>{hash});
  EXPECT_EQ(f.models->Resolve("char:Rose:Quillane式", hash), shared);
  EXPECT_EQ(WideToUtf8(ResourceManager::ResolveModelName(Utf8ToWide(shared))), shared);
  EXPECT_TRUE(fs::exists(f.dir.path() / "cache" / "models" / HexEncode(hash) / "rose.bmp"));

  // After the removal Resolve falls back to the name it was given and sends no request, although
  // the files are gone from the cache.
  f.models->Take(network::BuildServerModelRefused(hash, network::kModelRemoved, "removed"));
  EXPECT_EQ(f.models->TakeChanged(), std::vector<std::string>{hash});
  EXPECT_EQ(f.models->Resolve("char:Rose:Quillane式", hash), "char:Rose:Quillane式");
  EXPECT_TRUE(f.Asked().empty());
  EXPECT_FALSE(fs::exists(f.dir.path() / "cache" / "models" / HexEncode(hash)));
}

TEST(ModelSharing, AHashThatDoesNotCheckOutOrIsRefusedIsNotAskedForAgain) {
  const std::string bundle = RoseBundle();
  struct Case {
    const char* what;
    std::string sent;  // what arrives for the bundle's hash, whole
    int refusal;       // or the server's refusal (-1: none)
  } cases[] = {
      {"mismatch", bundle.substr(0, bundle.size() - 1) + "?", -1},
      {"not a bundle", std::string(bundle.size(), 'x'), -1},
      {"too large", "", network::kModelTooLarge},
      {"nobody offers it", "", network::kModelUnknown},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // The hash of what arrives, so only unpacking can refuse "not a bundle".
    const std::string hash =
        c.sent.empty() || c.sent[0] != 'x' ? model_bundle::Hash(bundle) : model_bundle::Hash(c.sent);
    // A fresh Fetcher for each case, because three of the four use the same hash and a refusal
    // remembered from one would suppress the request the next one expects.
    Fetcher f;
    f.models->Resolve("char:Rose", hash);
    ASSERT_EQ(f.Asked().size(), 1u);
    if (c.refusal >= 0) {
      f.models->Take(network::BuildServerModelRefused(
          hash, static_cast<network::ModelRefusal>(c.refusal), "no"));
    } else {
      std::vector<std::uint32_t> queue = {0};
      while (!queue.empty()) {
        const std::uint32_t at = queue.front();
        queue.erase(queue.begin());
        f.Answer(hash, c.sent, at);
        for (std::uint32_t offset : f.Asked()) queue.push_back(offset);
      }
    }
    // A failed fetch reports no change, keeps the given name, and leaves no folder behind under
    // the hash.
    EXPECT_TRUE(f.models->TakeChanged().empty());
    EXPECT_EQ(f.models->Resolve("char:Rose", hash), "char:Rose");
    EXPECT_TRUE(f.Asked().empty());
    EXPECT_FALSE(fs::exists(f.dir.path() / "cache" / "models" / HexEncode(hash)));
  }
}

}  // namespace
