// The client's side of shared models: it tells the server it shares (29),
// names the model it wears by the hash of its bundle (field 166), sends that
// bundle when the server asks (30, 31), and fetches the models of others it
// lacks (32, 33), checks their hash, unpacks them into a cache of its own
// (cache/models/HASH/, never resources/models/) and lists them for loading.
//
// Pieces are handled on the network thread as they arrive; what the roster
// needs (which model to show) is asked on the main thread. A hash that was
// refused or did not check out is never asked for again in this run; one
// nobody offered yet is asked again only when its wearer's account changes,
// and not within kRetryAfter.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "client/base/model_bundle.h"
#include "network/command.h"

namespace network {
class Client;
}

class ModelSharing : public std::enable_shared_from_this<ModelSharing> {
 public:
  using Send = std::function<void(const network::Command&)>;
  static constexpr const char* kCacheDir = "cache/models";
  static constexpr const char* kHashFile = "cache/model_hashes.txt";
  // Pieces asked for ahead of those that arrived.
  static constexpr std::uint32_t kWindow = 4;
  static constexpr std::chrono::seconds kRetryAfter{30};

  explicit ModelSharing(std::string cache_dir = kCacheDir, std::string hash_file = kHashFile);

  // A session just encrypted: says this client shares, names the model
  // `own_model` (an installed model's name), and takes the session's model
  // commands. What was on its way over an earlier session is forgotten.
  void Attach(network::Client& client, const std::string& own_model);
  // The same over any `send`; the model commands then come through Take.
  void Attach(const Send& send, const std::string& own_model);
  // The user now wears `model_name`: its hash goes out over `send`.
  void Wear(const std::string& model_name, const Send& send);

  // The model to load for a user wearing `model_name` with bundle `hash`:
  // the installed model of that name when its hash matches, the fetched
  // one, or else `model_name` (the stand-in when not installed) while it
  // is fetched or when it is refused. Main thread.
  std::string Resolve(const std::string& model_name, const std::string& hash);
  // Hashes that arrived or were removed since the last call, now listed or
  // taken off the list: their wearers' characters are to be made again. Main thread.
  std::vector<std::string> TakeChanged();

  // The hash of an installed model's bundle, empty when it has none.
  std::string HashOfInstalled(const std::string& model_name);
  // The network thread's handler for 30, 33 and 34.
  void Take(const network::Command& command);

 private:
  struct Fetch {
    std::string bytes;
    std::uint32_t total = 0;
    std::uint32_t asked = 0;  // the next offset to ask for
  };
  void Ask(const std::string& hash, Fetch& fetch);  // mutex_ held
  void Arrived(const std::string& hash, const std::string& bundle);  // mutex_ held
  std::string FolderOf(const std::string& hash) const;

  const std::string cache_dir_;
  ModelHashCache hashes_;

  std::mutex mutex_;  // everything below
  Send send_;
  std::string own_hash_;
  std::string own_model_path_;
  std::optional<std::string> own_bundle_;  // packed at the server's first ask
  std::map<std::string, Fetch> fetching_;
  std::set<std::string> failed_;  // refused for good or did not check out
  std::map<std::string, std::chrono::steady_clock::time_point> unknown_;  // code 0, when
  std::set<std::string> unpacked_;  // arrived, to be listed on the main thread
  std::set<std::string> removed_;   // removed by the operator, to be taken off
  std::set<std::string> listed_;    // main thread's view, under the mutex too
};
