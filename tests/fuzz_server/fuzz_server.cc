// Arbitrary bytes through a server session's frame path and the command
// handler, as if they had arrived on the socket. The first byte picks how far
// the session's key exchange has come (bits 0-1) and whether every frame
// counts as having arrived encrypted (bit 2), so that the handlers behind the
// key proof are reached with the fuzzer's bytes as the decrypted text; bit 3
// picks protocol version 1 instead of 3 (where command 2 must carry a
// signature). The rest is the received stream.
#include <fcntl.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "network/framing.h"
#include "network/header.h"
#include "server/accounts/account_database.h"
#include "server/net/server.h"
#include "server/protocol/server_command_handler.h"

namespace {

using ServerSession = network::Server::ServerSession;

// The server logs every command to standard output; libFuzzer reports on
// standard error, so the log lines go to qln_log.txt only.
bool QuietStandardOutput() {
  const int null = ::open("/dev/null", O_WRONLY);
  if (null >= 0) ::dup2(null, 1);
  return true;
}

struct Harness {
  bool quiet = QuietStandardOutput();
  network::Server server{0};
  AccountDatabase accounts;
  ServerSigner signer;
  World world{server, accounts};
  ServerCommandHandler handler{server, accounts, world, signer};
  int32_t user = accounts.RegisterPublicKey("fuzz user key");
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static Harness* harness = new Harness;
  if (size == 0) return 0;
  auto session = std::make_shared<ServerSession>(harness->server.io_context());
  // Broadcast without SO_BROADCAST: the UDP test datagrams of command 8 are
  // refused locally instead of reaching whatever listens on the fuzzed port.
  session->set_global_ip_address("255.255.255.255");
  switch (data[0] % 4) {
    case 0: break;
    case 1: session->set_id(harness->user); session->handshake().KeySent(); break;
    case 2:
      session->set_id(harness->user);
      session->handshake().KeySent();
      session->handshake().Encrypted();
      break;
    case 3: session->set_id(harness->user); session->handshake().Prove(); break;
  }
  const bool as_encrypted = (data[0] & 4) != 0;
  // Without command 8 the session speaks the newest version.
  if (data[0] & 8) session->handshake().AcceptFingerprint(network::kProtocolVersion1);
  session->handshake().ExpectProof("fuzz proof message");
  network::FrameCutter cutter;
  for (const std::string& frame : cutter.Feed(reinterpret_cast<const char*>(data + 1), size - 1)) {
    if (frame.empty()) continue;
    network::Command command;
    try {
      command = session->Deserialize(frame);
      command.encrypted = command.encrypted || as_encrypted;
    } catch (const network::MalformedFrame&) {
      continue;
    }
    harness->handler.Handle(std::move(command), session);
  }
  // The session's own end, as its connection would deliver it.
  harness->handler.Handle(network::BuildConnectionLost(session->id()), session);
  harness->server.io_context().poll();
  harness->server.io_context().restart();
  return 0;
}
