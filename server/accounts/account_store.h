// What the command handling asks of the accounts: the in-memory
// AccountDatabase of a server alone, or ClusterAccountStore, the bucket a
// world shares between its fronts. Event-loop thread only.
#pragma once

#include <cstdint>
#include <string>

class AccountStore {
 public:
  virtual ~AccountStore() = default;

  virtual void LogIn(int32_t id) = 0;
  virtual void LogOut(int32_t id) = 0;
  virtual void SetIPAddress(int32_t id, const std::string& text) = 0;
  virtual void SetUDPPort(int32_t id, uint16_t port) = 0;
  // A login with where it came from: one change of the account, where each
  // change is a round trip (a world's bucket).
  virtual void LogInFrom(int32_t id, const std::string& address, uint16_t udp_port) {
    LogIn(id);
    SetIPAddress(id, address);
    SetUDPPort(id, udp_port);
  }
  // Values outside the length limits are ignored.
  virtual void SetName(int32_t id, const std::string& text) = 0;
  virtual void SetTrip(int32_t id, const std::string& text) = 0;
  virtual void SetModelName(int32_t id, const std::string& text) = 0;
  // The SHA-256 of the model's bundle (32 bytes); other sizes are ignored.
  virtual void SetModelHash(int32_t id, const std::string& hash) = 0;
  // A command 17 body; false (and nothing applied) when it ends inside an entry.
  virtual bool ApplyAccountUpdate(int32_t id, const std::string& body) = 0;

  // 0 when the fingerprint is unknown.
  virtual int32_t GetUserIdByFingerprint(const std::string& fingerprint) const = 0;
  // The id of the key's fingerprint, or a new user "???" under `reserved`
  // (from ReserveId); 0 when no account can be made now.
  virtual int32_t RegisterPublicKey(const std::string& public_key, int32_t reserved) = 0;
  // An id for a user that does not exist yet; 0 when none can be taken now.
  virtual int32_t ReserveId() = 0;
  virtual std::string GetPublicKey(int32_t id) const = 0;
  // The name the user gave, empty when none (or no such user).
  virtual std::string GetName(int32_t id) const = 0;
  virtual uint32_t GetRevision(int32_t id) const = 0;
  // Command 11 body with the fields stamped after known.
  virtual std::string GetUserData(int32_t id, uint32_t known) const = 0;
};
