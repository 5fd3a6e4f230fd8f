// Where the server keeps the keys it banishes for sending too much. The
// server only asks and tells; the store is the world's list of bans
// (Moderation), so the operator sees and lifts them there and every front of
// a world refuses them alike. Without one, banishment bans no key.
#pragma once

#include <chrono>
#include <string>

class KeyBans {
 public:
  virtual ~KeyBans() = default;
  // The key (its SHA-512 fingerprint) is refused for `duration`.
  virtual void Banish(const std::string& fingerprint, std::chrono::seconds duration) = 0;
  // Whether the key was banished and the time is not up.
  virtual bool IsBanished(const std::string& fingerprint) = 0;
};
