// The Server program: no arguments, config.json and qln_log.txt in the
// working directory. Exit status 0 when stopped (a signal, our client gone),
// 1 when it could not start or its loop failed, so a service manager
// restarts it.
#include <signal.h>
#include <unistd.h>

#include <boost/asio/signal_set.hpp>
#include <algorithm>
#include <exception>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>

#include "network/crash_report.h"
#include "network/local_server_marker.h"
#include "network/local_server_report.h"
#include "network/logger.h"
#include "network/server_signer.h"
#include "server/accounts/account_database.h"
#include "server/accounts/account_file.h"
#include "server/content/model_exchange.h"
#include "server/content/model_store.h"
#include "server/operator/admin_commands.h"
#include "server/operator/admin_socket.h"
#include "server/world/moderation.h"
#include "server/world/world.h"
#include "server/net/client_watcher.h"
#include "server/cluster/cluster_lists.h"
#include "server/cluster/cluster_relay.h"
#include "server/cluster/world_seal.h"
#include "server/net/descriptors.h"
#include "server/operator/load_report.h"
#include "server/net/server.h"
#include "server/protocol/server_command_handler.h"
#include "server/net/server_config.h"

namespace {

const char kVersion[] = "Quillane Server 0.1.1 Build 3";
// The lasting key clients recognise this server by, in the working folder.
const char kServerKeyFile[] = "server_key";

// SIGINT and SIGTERM wait until the event loop can take them: blocked during
// start-up (key generation takes a while) and delivered to the loop after.
void BlockStopSignals(int how) {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  pthread_sigmask(how, &set, nullptr);
}

}  // namespace

int main() {
  BlockStopSignals(SIG_BLOCK);
  try {
    Logger::Info("%s", kVersion);
    InstallCrashReport();
    // A damaged key stops the start (caught below): a new one would make
    // every client that knows this server refuse it.
    ServerSigner signer = ServerSigner::LoadOrCreate(kServerKeyFile);
    Logger::Info("Server key: %s", signer.Fingerprint());
    // Tested before the slower start-up steps: a client that has already
    // died by the end of them must still be seen as ours, so the watcher
    // stops us instead of running stand-alone.
    // Only the marker our starter named counts: another client's marker on
    // this machine says nothing about a server started by hand.
    const std::string marker = WatchedLocalServerMarker();
    const bool with_client = LocalServerMarkerExists(marker);
    ServerConfig config = ServerConfig::Load();
    // A client's local server listens where its client says (loopback
    // unless its user chose otherwise), not where a copied config.json says.
    const char* client_address = std::getenv(kLocalServerAddressVariable);
    if (with_client && client_address && *client_address) config.bind_address = client_address;
    const char* client_port = std::getenv(kLocalServerPortVariable);
    if (with_client && client_port && std::string(client_port) == "0") config.port = 0;
    const int descriptors = RaiseDescriptorLimit();
    Logger::SetMaxBytes(config.max_log_bytes);
    std::unique_ptr<network::Server> listening;
    try {
      listening = std::make_unique<network::Server>(config.port, config.bind_address);
    } catch (const std::exception& e) {
      ReportToStarter("failed " + std::to_string(config.port) + " " + e.what());
      throw;
    }
    network::Server& server = *listening;
    Logger::Info("Listening on %s:%d", config.bind_address, server.port());
    ReportToStarter("listening " + std::to_string(server.port()));
    server.SetMaxTotalReadAverage(config.max_total_read_average);
    server.SetMaxSessionReadAverage(config.max_session_read_average);
    server.SetMinSessionReadAverage(config.min_session_read_average);
    server.SetMaxMessageBytes(config.max_json_bytes);
    network::Server::Limits limits;
    limits.handshake_timeout = config.handshake_timeout;
    limits.idle_timeout = config.idle_timeout;
    limits.max_sessions_per_address = config.max_sessions_per_address;
    limits.max_unproven_per_address = config.max_unproven_per_address;
    limits.max_unfinished_sessions = config.max_unfinished_sessions > 0
                                         ? config.max_unfinished_sessions
                                         : DefaultMaxUnfinishedSessions(descriptors);
    limits.max_connects_per_minute = config.max_connects_per_minute;
    limits.max_sessions_per_key = config.max_sessions_per_key;
    limits.ban_seconds = config.ban_seconds;
    server.SetLimits(limits);
    AccountDatabase accounts(config.max_accounts);
    AccountFile account_file(server.io_context(), accounts);
    std::unique_ptr<WorldSeal> seal;
    std::unique_ptr<ClusterConnection> link;
    std::unique_ptr<ClusterAccountStore> world_accounts;
    if (!config.nats_url.empty()) {
      seal = std::make_unique<WorldSeal>(WorldSeal::Load(config.world_key_file));
      // Named by its key, unique however the machines are named; a presence
      // list of every user a front can hold fits the cap.
      ClusterConnection::Caps caps;
      caps.max_message_bytes =
          static_cast<std::size_t>(std::max(config.max_json_bytes, 0)) + 4 * 65536 + 4096;
      caps.bytes_per_second = std::max(config.nats_front_bytes_per_second, 0);
      ClusterConnection::Security security;
      security.insecure = config.nats_insecure;
      security.ca_file = config.nats_ca_file;
      security.cert_file = config.nats_cert_file;
      security.key_file = config.nats_key_file;
      link = std::make_unique<ClusterConnection>(server.io_context(), config.nats_url,
                                                 config.world_name, signer.Fingerprint(),
                                                 config.nats_replicas, *seal, caps, security);
      world_accounts = std::make_unique<ClusterAccountStore>(*link);
    }
    if (!link) {
      account_file.Load();
      account_file.Start();
    }
    AccountStore& account_store =
        link ? static_cast<AccountStore&>(*world_accounts) : accounts;
    World world(server, account_store, config.interest_radius);
    world.SetVoice(config.voice_radius, config.voice_max_speakers);
    world.SetPositionRings(config.position_rings, config.position_rate);
    ServerCommandHandler handler(server, account_store, world, signer, config.max_json_bytes);
    FolderModelStore model_store(FolderModelStore::kFolder, config.max_model_store_bytes);
    ModelLimits model_limits;
    model_limits.max_model_bytes = config.max_model_bytes;
    model_limits.max_uploads_per_hour = config.max_model_uploads_per_hour;
    model_limits.bytes_per_second = config.model_bytes_per_second;
    ModelExchange models(server, model_store, model_limits);
    handler.SetModelExchange(&models);
    handler.SetVoiceBudget(config.voice_bytes_per_second);
    server.SetDatagramHandler(handler.AsDatagramHandler());
    handler.AcceptProtocolV1(config.allow_protocol_v1);
    handler.AcceptProtocolV2(config.allow_protocol_v2);
    const auto access = Moderation::ParseAccess(config.access);
    if (!access) {
      // A typo must not open a private world.
      Logger::Error("access \"%s\" is neither \"open\" nor \"invite\": the world is private",
                    LogText(config.access, 64));
    }
    Moderation moderation(access.value_or(Moderation::Access::kInvite));
    if (moderation.access() == Moderation::Access::kInvite) {
      Logger::Info("Access: invite, %d users in %s", moderation.allowed_count(),
                   Moderation::kAllowedFile);
    }
    if (moderation.banned_count() > 0) {
      Logger::Info("%d users in %s", moderation.banned_count(), Moderation::kBannedFile);
    }
    // The server's banishments are bans of the same store as the operator's.
    server.SetKeyBans(&moderation);
    world.SetModeration(&moderation);
    AdminCommands admin(server, account_store, world, moderation, config.max_json_bytes);
    std::unique_ptr<ClusterRelay> relay;
    std::unique_ptr<ClusterLists> lists;
    if (link) {
      Logger::Info("Cluster mode: world %s, front %s, interest radius %d", config.world_name,
                   link->front(), config.interest_radius);
      relay = std::make_unique<ClusterRelay>(*link, *world_accounts, world, server.io_context());
      relay->Start();
      lists = std::make_unique<ClusterLists>(
          *link, moderation, server.io_context(),
          [&admin](const std::vector<Moderation::Change>& changes) { admin.Applied(changes); });
      lists->Start();
    } else if (config.interest_radius > 0) {
      Logger::Info("Interest radius %d", config.interest_radius);
    }
    admin.SetModelExchange(&models);
    admin.StartWatching();
    std::unique_ptr<AdminSocket> admin_socket;
    try {
      admin_socket = std::make_unique<AdminSocket>(
          server.io_context(), ".",
          [&admin](const std::vector<std::string>& words) { return admin.Run(words); });
    } catch (const std::exception& e) {
      Logger::Error("No admin socket, qln-admin cannot reach this server: %s", e.what());
    }
    LoadReport load_report(server, world);
    load_report.Start();

    std::unique_ptr<ClientWatcher> watcher;  // started with signals still blocked
    if (with_client) {
      watcher = std::make_unique<ClientWatcher>(marker, [&server] { server.Stop(); });
    } else {
      Logger::Info("Stand-alone Mode");
    }
    if (config.allow_protocol_v2) {
      Logger::Error(
          "allow_protocol_v2 is on: protocol version 2 clients cannot tell this server from "
          "an impostor");
    }
    if (config.allow_protocol_v1) {
      Logger::Error(
          "allow_protocol_v1 is on: protocol version 1 logins can be impersonated by anyone "
          "who knows a user's fingerprint");
    }
    Logger::Info("Descriptor limit: %d, unfinished sessions: at most %d, signing threads: %d",
                 descriptors, limits.max_unfinished_sessions,
                 ServerCommandHandler::SigningThreads());

    boost::asio::signal_set signals(server.io_context(), SIGINT, SIGTERM);
    signals.async_wait([&](const boost::system::error_code& error, int) {
      if (!error) server.Stop();
    });
    BlockStopSignals(SIG_UNBLOCK);

    // Returns once a signal or the watcher (our client has gone) stopped it.
    server.Start(handler.AsHandler());
    if (!link) account_file.Save();
    load_report.Log();
    Logger::Info("Stop Server");
  } catch (const std::exception& e) {
    Logger::Error("%s", e.what());
    Logger::Info("Stop Server");
    return 1;
  }
  return 0;
}
