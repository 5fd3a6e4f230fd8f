// The lists of a world, shared by its fronts: bans (banned_users.txt and the
// server's banishments), invitations (allowed_users.txt), mutes and kicks.
// Every change Moderation makes on this front is written to the bucket
// "qln_<world>_lists" (key "ban.HEX" and so on, the value sealed with the
// world key like an account record) and published on "qln.<world>.lists";
// the other fronts apply it at once, writing a list's line into their own
// file, and enforce it. A kick is only published.
//
// When the link comes up the front reads the bucket and merges it with what
// it holds: what only one side holds is kept (a ban the world lifted after
// this front's file was last written is lifted here too), and where both
// hold a key the newer wins, a file's lines dated by the file. Changes made
// while NATS was away are written then, unless the bucket has a newer one.
//
// Event-loop thread only.
#pragma once

#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "network/logger.h"
#include "server/cluster/cluster_connection.h"
#include "server/world/moderation.h"

class ClusterLists {
 public:
  using Applied = std::function<void(const std::vector<Moderation::Change>&)>;

  // `applied` hears each change from another front that changed something here.
  ClusterLists(ClusterConnection& link, Moderation& moderation, boost::asio::io_context& io_context,
               Applied applied);
  ~ClusterLists();
  // Once the link has been started.
  void Start();

 private:
  using Change = Moderation::Change;
  void Share(const Change& change);
  // Into the bucket; false when it cannot be reached.
  bool Write(const Change& change);
  // Reads the bucket and merges it; false when it could not be read.
  bool Load();
  void ArmRetry();
  void OnMessage(const std::string& data);
  // Applies the changes heard or read that are newer than what is known of their keys.
  void Take(const std::vector<Change>& changes);
  std::string Context(const std::string& key) const;
  // The change a bucket value holds, if a front of this world wrote it for this key.
  std::optional<Change> Opened(const std::string& key, const std::string& value);

  ClusterConnection& link_;
  Moderation& moderation_;
  Applied applied_;
  boost::asio::steady_timer retry_;
  bool loaded_ = false;
  std::map<std::string, uint64_t> stamps_;  // key → the newest change known
  std::vector<Change> pending_;             // not in the bucket yet
  LogThrottle refused_log_{1, 5};
};
