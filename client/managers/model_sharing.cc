/*
 * Moves model bundles between this client and the server in both directions. Outward, Attach
 * stores the sender and Wear records the worn model's hash, without which Take answers no request
 * for that bundle. Inward, Resolve opens a fetch on the main thread, Take gathers its pieces on
 * the network thread, Arrived unpacks the whole, and TakeChanged later lists the result. The sets
 * under mutex_ are the handover between the two threads: ResourceManager's shared list is changed
 * in Resolve and TakeChanged, not where pieces arrive.
 */
#include "client/managers/model_sharing.h"

#include <filesystem>
#include <system_error>
#include <utility>

#include "client/base/resource_manager.h"
#include "client/network/client.h"
#include "network/header.h"
#include "network/logger.h"
#include "network/text.h"

namespace fs = std::filesystem;

namespace {

// The installed model file a model name leads to, empty when none.
std::string ModelPathOf(const std::string& model_name) {
  const std::string resolved = WideToUtf8(ResourceManager::ResolveModelName(Utf8ToWide(model_name)));
  return ResourceManager::GetModelInfo(resolved).get<std::string>("modelpath", "");
}

}  // namespace

ModelSharing::ModelSharing(std::string cache_dir, std::string hash_file)
    : cache_dir_(std::move(cache_dir)), hashes_(std::move(hash_file)) {}

std::string ModelSharing::FolderOf(const std::string& hash) const {
  return (fs::path(cache_dir_) / HexEncode(hash)).string();
}

std::string ModelSharing::HashOfInstalled(const std::string& model_name) {
  const std::string path = ModelPathOf(model_name);
  return path.empty() ? std::string() : hashes_.HashOf(path);
}

void ModelSharing::Attach(network::Client& client, const std::string& own_model) {
  std::weak_ptr<network::Session> session = client.GetSession();
  // Weak, like the session: the handler does not keep this object alive, and send_, which is kept
  // here, does not prolong a session that has ended.
  std::weak_ptr<ModelSharing> self = weak_from_this();
  client.SetModelHandler([self](const network::Command& command) {
    if (auto alive = self.lock()) alive->Take(command);
  });
  Attach(
      [session](const network::Command& command) {
        if (auto alive = session.lock()) alive->Send(command);
      },
      own_model);
}

void ModelSharing::Attach(const Send& send, const std::string& own_model) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    send_ = send;
    // A hash left in here would make Resolve believe its pieces are still coming and never ask
    // over the new session. failed_ and unknown_ are kept.
    fetching_.clear();
  }
  // Outside the lock, because Wear takes mutex_ itself and a std::mutex cannot be locked twice by
  // one thread.
  send(network::BuildClientModelSharing());
  Wear(own_model, send);
}

void ModelSharing::Wear(const std::string& model_name, const Send& send) {
  const std::string path = model_name.empty() ? std::string() : ModelPathOf(model_name);
  const std::string hash = path.empty() ? std::string() : hashes_.HashOf(path);
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // Wearing the same bundle again keeps the packed copy; another hash, or none, drops it.
    if (hash != own_hash_) own_bundle_.reset();
    own_hash_ = hash;
    own_model_path_ = path;
  }
  if (hash.empty()) return;
  // After the model name, so a server that records both has them in order.
  send(network::BuildClientAccountField(network::FieldModelHash, hash));
}

// Goes from cheap to costly: the sets first, then the cache folder, then hashing the installed
// model, and a fetch last. The disk work is done with mutex_ released, so the lock is taken afresh
// before the fetch state is read.
std::string ModelSharing::Resolve(const std::string& model_name, const std::string& hash) {
  if (hash.size() != network::kModelHashBytes) return model_name;
  const std::string shared = ResourceManager::SharedModelName(HexEncode(hash));
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (listed_.count(hash)) return shared;
    if (failed_.count(hash)) return model_name;
  }
  // Fetched in an earlier run: it was checked when it was written.
  std::error_code error;
  // symlink_status does not follow links, so a link in the folder's place does not count as a
  // directory.
  if (fs::is_directory(fs::symlink_status(FolderOf(hash), error)) &&
      ResourceManager::AddSharedModel(HexEncode(hash), FolderOf(hash))) {
    std::lock_guard<std::mutex> lock(mutex_);
    listed_.insert(hash);
    return shared;
  }
  if (HashOfInstalled(model_name) == hash) return model_name;
  std::lock_guard<std::mutex> lock(mutex_);
  if (!send_ || fetching_.count(hash)) return model_name;
  // With kRetryAfter at 30 s, a hash reported unknown at second 100 is not asked for at 129 but is
  // at 130.
  const auto unknown = unknown_.find(hash);
  if (unknown != unknown_.end() &&
      std::chrono::steady_clock::now() - unknown->second < kRetryAfter) {
    return model_name;
  }
  Logger::Info("Fetching shared model %s for %s", HexEncode(hash), LogText(model_name));
  // The empty entry made here marks the hash as under way, so later calls stop at the count above.
  Ask(hash, fetching_[hash]);
  return model_name;
}

void ModelSharing::Ask(const std::string& hash, Fetch& fetch) {
  // The first piece says how large the whole is; then a few ahead.
  if (fetch.total == 0) {
    if (fetch.asked == 0) {
      send_(network::BuildClientModelRequest(hash, 0));
      fetch.asked = network::kModelPieceBytes;
    }
    return;
  }
  // With P for the piece size: after a full first piece, P bytes are held and ahead is 5P, so
  // offsets P, 2P, 3P and 4P are asked for. Each further full piece moves the window by P and lets
  // one more request out.
  const std::uint64_t ahead =
      static_cast<std::uint64_t>(fetch.bytes.size()) + kWindow * network::kModelPieceBytes;
  while (fetch.asked < fetch.total && fetch.asked < ahead) {
    send_(network::BuildClientModelRequest(hash, fetch.asked));
    fetch.asked += network::kModelPieceBytes;
  }
}

// Each branch parses the body before touching shared state, so a malformed one is dropped with the
// fetches as they were.
void ModelSharing::Take(const network::Command& command) {
  try {
    if (command.header == network::ServerModelWant) {
      std::string hash;
      std::uint32_t offset = 0;
      network::ParseModelOffset(command.body, hash, offset);
      std::lock_guard<std::mutex> lock(mutex_);
      if (hash != own_hash_ || !send_) return;
      if (!own_bundle_) own_bundle_ = model_bundle::Pack(own_model_path_);
      // The hash was taken when the model was put on, so the packed bytes are checked against it
      // again. An offset equal to the size passes and yields an empty piece; a larger one would
      // make substr throw.
      if (!own_bundle_ || model_bundle::Hash(*own_bundle_) != hash || offset > own_bundle_->size()) {
        Logger::Error("Cannot send the model %s the server asked for", HexEncode(hash));
        return;
      }
      send_(network::BuildClientModelPiece({hash, static_cast<std::uint32_t>(own_bundle_->size()),
                                            offset,
                                            own_bundle_->substr(offset, network::kModelPieceBytes)}));
    } else if (command.header == network::ServerModelPiece) {
      network::ModelPiece piece;
      network::ParseModelPiece(command.body, piece);
      std::lock_guard<std::mutex> lock(mutex_);
      const auto found = fetching_.find(piece.hash);
      if (found == fetching_.end()) return;
      Fetch& fetch = found->second;
      // Pieces are only appended, so one that repeats or skips bytes is ignored.
      if (piece.offset != fetch.bytes.size()) return;
      if (fetch.total == 0) {
        // Checked before the reserve below, so an announced size over the limit allocates nothing.
        // Zero is refused because a total of 0 means "not known yet" in Fetch.
        if (piece.total == 0 || piece.total > ModelBundleLimits{}.bytes) {
          Logger::Error("Refused shared model %s: %d bytes", HexEncode(piece.hash), piece.total);
          failed_.insert(piece.hash);
          fetching_.erase(found);
          return;
        }
        fetch.total = piece.total;
        fetch.bytes.reserve(piece.total);
      }
      // With a total of 100 and 90 bytes held, 10 more complete the bundle and 11 fail it.
      if (piece.total != fetch.total || fetch.bytes.size() + piece.bytes.size() > fetch.total) {
        failed_.insert(piece.hash);
        fetching_.erase(found);
        return;
      }
      fetch.bytes += piece.bytes;
      if (fetch.bytes.size() < fetch.total) return Ask(piece.hash, fetch);
      // Moved out first, since the erase destroys the Fetch that `fetch` refers to.
      const std::string bundle = std::move(fetch.bytes);
      const std::string hash = piece.hash;
      fetching_.erase(found);
      Arrived(hash, bundle);
    } else if (command.header == network::ServerModelRefused) {
      std::string hash, text;
      std::uint8_t why = 0;
      network::ParseServerModelRefused(command.body, hash, why, text);
      std::lock_guard<std::mutex> lock(mutex_);
      Logger::Info("Shared model %s refused: %s", HexEncode(hash), LogText(text));
      fetching_.erase(hash);
      // Unknown is the one answer that expires; other refusals last for this run.
      if (why == network::kModelUnknown) {
        unknown_[hash] = std::chrono::steady_clock::now();
      } else {
        failed_.insert(hash);
      }
      if (why == network::kModelRemoved) {
        removed_.insert(hash);
        // A model that arrived but was not yet listed must not be listed by the next TakeChanged.
        unpacked_.erase(hash);
      }
    }
  } catch (const network::MalformedBody& e) {
    Logger::Error("Dropped a model command %d: %s", command.header, e.what());
  }
}

void ModelSharing::Arrived(const std::string& hash, const std::string& bundle) {
  if (model_bundle::Hash(bundle) != hash) {
    Logger::Error("Refused shared model %s: it does not hash to its name", HexEncode(hash));
    failed_.insert(hash);
    return;
  }
  // Unpack returns the reason it failed, empty on success.
  const std::string why = model_bundle::Unpack(bundle, FolderOf(hash));
  if (!why.empty()) {
    Logger::Error("Refused shared model %s: %s", HexEncode(hash), why);
    failed_.insert(hash);
    return;
  }
  Logger::Info("Installed shared model %s (%d bytes)", HexEncode(hash), bundle.size());
  unpacked_.insert(hash);
}

std::vector<std::string> ModelSharing::TakeChanged() {
  std::set<std::string> unpacked, removed;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // Swapping empties both sets at once, so each hash is handled by one call and the disk work
    // below runs without holding up the network thread.
    unpacked.swap(unpacked_);
    removed.swap(removed_);
  }
  std::vector<std::string> changed;
  for (const std::string& hash : unpacked) {
    if (!ResourceManager::AddSharedModel(HexEncode(hash), FolderOf(hash))) continue;
    std::lock_guard<std::mutex> lock(mutex_);
    listed_.insert(hash);
    changed.push_back(hash);
  }
  for (const std::string& hash : removed) {
    // Off the list before its folder goes, so no listed model points at files being deleted.
    // Should the deletion fail, failed_ still holds the hash and Resolve returns before it looks
    // at the folder.
    ResourceManager::RemoveSharedModel(HexEncode(hash));
    std::error_code error;
    fs::remove_all(FolderOf(hash), error);
    std::lock_guard<std::mutex> lock(mutex_);
    listed_.erase(hash);
    changed.push_back(hash);
  }
  return changed;
}
