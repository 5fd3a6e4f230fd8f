// The stand-alone server's accounts on disk (accounts.dat in its folder), so
// ids, keys, names, trips and models outlive a restart and an id given once
// is never given to anyone else. Written a moment after a change through a
// temporary file, then renamed over the old one (a crash leaves the old copy
// whole), and when the server stops. Logins, addresses and UDP ports belong
// to sessions and are not kept. A world on NATS keeps its accounts there
// instead.
//
// Event-loop thread only.
#pragma once

#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <cstdint>
#include <string>

#include "server/accounts/account_database.h"

class AccountFile {
 public:
  static constexpr const char* kFileName = "accounts.dat";
  static constexpr std::chrono::seconds kWriteAfter{2};

  AccountFile(boost::asio::io_context& io_context, AccountDatabase& accounts,
              std::string path = kFileName);
  // Reads the file into the accounts; none is no accounts yet. Throws
  // std::runtime_error for a file that cannot be read or is damaged: an
  // empty database would hand the ids out again to other people.
  void Load();
  // Writes the accounts a moment after they change, until the loop stops.
  void Start();
  // Writes them now if they changed; false (logged) when that failed.
  bool Save();

 private:
  void Arm();

  AccountDatabase& accounts_;
  std::string path_;
  boost::asio::steady_timer timer_;
  uint64_t saved_ = 0;  // the database's changes() when last written
};
