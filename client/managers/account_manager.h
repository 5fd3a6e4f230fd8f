// The user's account: display name, trip key, model, reported UDP port, last
// server address and the RSA key pair that identifies the user. Kept in
// account.xml in the working directory; that file holds the private key, so
// it is written owner-only and replaced atomically.
#pragma once

#include <cstdint>
#include <string>

#include "client/managers/manager_accessor.h"

class AccountManager {
 public:
  explicit AccountManager(const ManagerAccessorPtr& manager_accessor);

  // Reads the file (a missing one counts as empty), fills in defaults, makes
  // a fresh key pair when either key is missing, then saves it back; later
  // changes are saved there too. A file
  // that cannot be read is logged and set aside under a new name so the old
  // key survives, and the account starts from the defaults.
  void Load(const std::string& filename);

  // Writes the seven elements atomically with mode 0600. Errors are logged;
  // returns false when the file could not be written.
  bool Save(const std::string& filename) const;

  // Body of ClientAccountUpdate: name, trip and model name when they fit
  // (left out, not cut, when too long or empty), then the UDP port.
  std::string Serialize() const;

  std::string GetPublicKey() const { return public_key_; }
  std::string GetPrivateKey() const { return private_key_; }
  std::string GetName() const { return name_; }
  // False while the name is the default one nobody chose ("???") or empty.
  bool HasName() const;
  std::string GetTrip() const { return trip_; }
  std::string GetModelName() const { return model_name_; }
  std::string GetHost() const { return host_; }
  std::uint16_t GetUdpPort() const { return udp_port_; }

  // A change is written to the file Load read at once, so a crash or a kill
  // loses none of them.
  void SetName(const std::string& name) { Change(name_, name); }
  void SetTrip(const std::string& trip) { Change(trip_, trip); }
  void SetModelName(const std::string& model_name) { Change(model_name_, model_name); }
  void SetHost(const std::string& host) { Change(host_, host); }

 private:
  void Reset();
  template <class T>
  void Change(T& field, const T& value) {
    if (field == value) return;
    field = value;
    if (!filename_.empty()) Save(filename_);
  }

  std::string filename_;  // empty until Load

  ManagerAccessorPtr manager_accessor_;
  std::string public_key_;   // X.509 SubjectPublicKeyInfo, DER
  std::string private_key_;  // PKCS#8 PrivateKeyInfo, DER
  std::string name_;         // UTF-8
  std::string trip_;
  std::string model_name_;
  std::string host_;
  std::uint16_t udp_port_;
};

// The name the system knows the user by: the full name from the password
// database's comment field (up to its first comma), else the login name; cut
// to the 32 bytes a name may have. Empty when neither is known.
std::string SystemUserName();
// The same from the two fields of a password entry.
std::string SystemUserName(const std::string& gecos, const std::string& login);
