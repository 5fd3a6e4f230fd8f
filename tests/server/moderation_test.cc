// Private worlds and the operator's commands: allowed_users.txt and
// banned_users.txt as files of their own, and the real server driven by the
// real qln-admin with real clients.
#include <signal.h>
#include <sys/stat.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <utility>
#include <vector>

#include "network/admin_request.h"
#include "network/header.h"
#include "network/logger.h"
#include "network/text.h"
#include "server/world/moderation.h"
#include "server/world/user_list.h"
#include "tests/server/harness.h"
#include "tests/server/test_keys.h"
#include "tests/support/nats_server.h"

namespace qln::test {
namespace {

std::string Fingerprint(int key) {
  return Encrypter::GetHash(Base64Decode(kTestKeys[key].public_key));
}
std::string Hex(int key) { return HexEncode(Fingerprint(key)); }

void WriteText(const std::filesystem::path& path, const std::string& text) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
}

TEST(UserList, ReadsNamesSkipsCommentsAndBadLinesAndKeepsThemWhenWriting) {
  TempDir dir;
  const auto path = dir.path() / "allowed_users.txt";
  const std::string text = "# friends\n" + Hex(0) + "  alice smith \n\n" +
                           "not-a-key bob\n" + Hex(1).substr(0, 127) + "\n" +
                           "  " + Hex(2) + "\n";
  WriteText(path, text);
  UserList list(path);
  ASSERT_TRUE(list.Refresh());
  EXPECT_FALSE(list.Refresh());  // unchanged on disk
  ASSERT_EQ(list.entries().size(), 2u);
  ASSERT_TRUE(list.Find(Fingerprint(0)));
  EXPECT_EQ(list.Find(Fingerprint(0))->text, "alice smith");
  EXPECT_EQ(list.Find(Fingerprint(2))->text, "");
  EXPECT_FALSE(list.Find(Fingerprint(1)));  // a digit short

  struct stat before {};
  ::stat(path.c_str(), &before);
  // A second link keeps the old file's inode taken, so a new file cannot reuse it.
  std::filesystem::create_hard_link(path, dir.path() / "old_allowed_users.txt");
  list.Set(Fingerprint(3), "dave");
  list.Set(Fingerprint(0), "alice");
  EXPECT_TRUE(list.Remove(Fingerprint(2)));
  EXPECT_FALSE(list.Remove(Fingerprint(2)));
  struct stat after {};
  ::stat(path.c_str(), &after);
  EXPECT_NE(before.st_ino, after.st_ino);  // a new file renamed over the old one
  EXPECT_EQ(ReadFile(path), "# friends\n" + Hex(0) + " alice\n\nnot-a-key bob\n" +
                                Hex(1).substr(0, 127) + "\n" + Hex(3) + " dave\n");
  EXPECT_FALSE(std::filesystem::exists(path.string() + ".tmp"));

  // An edit by hand is seen, and a missing file is an empty list.
  UserList other(path);
  other.Refresh();
  WriteText(path, Hex(1) + "\n");
  EXPECT_TRUE(other.Refresh());
  EXPECT_TRUE(other.Find(Fingerprint(1)));
  std::filesystem::remove(path);
  EXPECT_TRUE(other.Refresh());
  EXPECT_TRUE(other.entries().empty());
}

// What editors and scripts leave in a list: a byte-order mark, commas, a
// rewrite in place of the same size right after a read, and a FIFO or a
// folder in the file's place, which must never hold the server up.
TEST(UserList, ReadsWhatEditorsWriteAndOnlyRegularFiles) {
  TempDir dir;
  const auto path = dir.path() / "banned_users.txt";
  WriteText(path, "\xEF\xBB\xBF" + Hex(0) + " alice\n" + Hex(1) + ", bob\n" + Hex(2) + ",carol\n");
  UserList list(path);
  ASSERT_TRUE(list.Refresh());
  ASSERT_EQ(list.entries().size(), 3u);
  EXPECT_EQ(list.Find(Fingerprint(0))->text, "alice");
  EXPECT_EQ(list.Find(Fingerprint(1))->text, "bob");
  EXPECT_EQ(list.Find(Fingerprint(2))->text, "carol");

  // The same size, the same inode, within the same clock tick.
  {
    std::fstream in_place(path, std::ios::in | std::ios::out | std::ios::binary);
    in_place.seekp(3);
    in_place << Hex(3);
  }
  EXPECT_TRUE(list.Refresh());
  EXPECT_TRUE(list.Find(Fingerprint(3)));
  EXPECT_FALSE(list.Find(Fingerprint(0)));
  EXPECT_FALSE(list.Refresh());  // read again while recent, but nothing changed

  for (const char* what : {"fifo", "folder"}) {
    SCOPED_TRACE(what);
    std::filesystem::remove_all(path);
    if (std::string(what) == "fifo") {
      ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0);
    } else {
      std::filesystem::create_directory(path);
    }
    EXPECT_FALSE(list.Refresh());  // returns at once, keeping what it had
    EXPECT_EQ(list.entries().size(), 3u);
    EXPECT_TRUE(list.Find(Fingerprint(3)));
  }
}

TEST(Moderation, BansEndAndAnInviteWorldRefusesWhomItDoesNotList) {
  TempDir dir;
  WriteText(dir.path() / Moderation::kBannedFile,
            Hex(0) + " 2000-01-01T00:00:00Z old ban\n" + Hex(1) + " 2200-01-01T00:00:00Z later\n" +
                Hex(2) + " for good\n");
  WriteText(dir.path() / Moderation::kAllowedFile, Hex(0) + "\n" + Hex(1) + "\n" + Hex(2) + "\n");
  Moderation invite(Moderation::Access::kInvite, dir.path());
  EXPECT_FALSE(invite.RefusalFor(Fingerprint(0)));  // that ban is over
  const auto later = invite.RefusalFor(Fingerprint(1));
  ASSERT_TRUE(later);
  EXPECT_EQ(later->code, network::kReasonBanned);
  EXPECT_EQ(later->text, "You are banned from this world until 2200-01-01T00:00:00Z.");
  ASSERT_TRUE(invite.RefusalFor(Fingerprint(2)));
  EXPECT_EQ(invite.RefusalFor(Fingerprint(2))->text, "You are banned from this world.");
  const auto stranger = invite.RefusalFor(Fingerprint(3));
  ASSERT_TRUE(stranger);
  EXPECT_EQ(stranger->code, network::kReasonNotInvited);
  EXPECT_EQ(stranger->text,
            "This world is private. Ask its operator to add your key: " + Hex(3));

  Moderation open(Moderation::Access::kOpen, dir.path());
  EXPECT_FALSE(open.RefusalFor(Fingerprint(3)));
  const auto until = open.Ban(Fingerprint(3), 30, "carol");
  const std::string line = ReadFile(dir.path() / Moderation::kBannedFile);
  EXPECT_NE(line.find(Hex(3) + " " + Moderation::TimeText(until) + " carol\n"), std::string::npos)
      << line;
  EXPECT_TRUE(open.RefusalFor(Fingerprint(3)));
  EXPECT_TRUE(open.Unban(Fingerprint(3)));
  EXPECT_FALSE(open.RefusalFor(Fingerprint(3)));

  EXPECT_EQ(Moderation::ParseAccess("invite"), Moderation::Access::kInvite);
  EXPECT_EQ(Moderation::ParseAccess("open"), Moderation::Access::kOpen);
  EXPECT_FALSE(Moderation::ParseAccess("Invite"));
}

// What a front hands to the world: each change once, whoever made it (an
// operator's command, an edit by hand, the server's banishment); what comes
// from the world is written to the files and not handed back.
TEST(Moderation, EveryChangeIsSharedOnceAndOnesFromTheWorldAreWrittenNotSharedBack) {
  using Kind = Moderation::Change::Kind;
  TempDir dir;
  WriteText(dir.path() / Moderation::kBannedFile, Hex(0) + " alice\n");
  Moderation moderation(Moderation::Access::kOpen, dir.path());
  std::vector<Moderation::Change> shared;
  moderation.SetShare([&](const Moderation::Change& change) { shared.push_back(change); });
  const auto take = [&] { return std::exchange(shared, {}); };

  moderation.Ban(Fingerprint(1), 0, "bob");
  auto changes = take();
  ASSERT_EQ(changes.size(), 1u);
  EXPECT_EQ(changes[0].Key(), "ban." + Hex(1));
  EXPECT_EQ(changes[0].text, "bob");
  EXPECT_FALSE(changes[0].lifted);

  // Alice taken out by hand, through a rename as editors do.
  WriteText(dir.path() / "edit.txt", Hex(1) + " bob\n");
  std::filesystem::rename(dir.path() / "edit.txt", dir.path() / Moderation::kBannedFile);
  EXPECT_TRUE(moderation.Refresh());
  changes = take();
  ASSERT_EQ(changes.size(), 1u);
  EXPECT_EQ(changes[0].Key(), "ban." + Hex(0));
  EXPECT_TRUE(changes[0].lifted);

  // From the world: into allowed_users.txt, nothing handed back.
  EXPECT_TRUE(moderation.Apply({Kind::kAllow, Fingerprint(2), false, "carol"}));
  EXPECT_FALSE(moderation.Apply({Kind::kAllow, Fingerprint(2), false, "carol"}));
  EXPECT_EQ(ReadFile(dir.path() / Moderation::kAllowedFile), Hex(2) + " carol\n");
  EXPECT_FALSE(moderation.Refresh());
  EXPECT_TRUE(take().empty());

  // Many at once, as a front joining a world takes them: one write, the
  // comment and the other lines kept, a user's line changed where it stood.
  const auto other = [](char c) { return std::string(64, c); };
  WriteText(dir.path() / "edit.txt",
            "# ours\n" + Hex(1) + " bob\n" + HexEncode(other('d')) + " dave\n");
  std::filesystem::rename(dir.path() / "edit.txt", dir.path() / Moderation::kBannedFile);
  moderation.Refresh();
  take();
  const auto applied = moderation.ApplyAll({
      {Kind::kBan, Fingerprint(1), false, "bob again"},
      {Kind::kBan, other('d'), true},
      {Kind::kBan, other('e'), false, "erin"},
      {Kind::kBan, other('f'), true},  // not there: nothing to do
  });
  EXPECT_EQ(applied.size(), 3u);
  EXPECT_EQ(ReadFile(dir.path() / Moderation::kBannedFile),
            "# ours\n" + Hex(1) + " bob again\n" + HexEncode(other('e')) + " erin\n");
  EXPECT_TRUE(take().empty());

  // The server's banishment is a ban of the same store, lifted by unban.
  moderation.Banish(Fingerprint(3), std::chrono::seconds(60));
  EXPECT_TRUE(moderation.IsBanished(Fingerprint(3)));
  ASSERT_TRUE(moderation.RefusalFor(Fingerprint(3)));
  EXPECT_EQ(moderation.RefusalFor(Fingerprint(3))->text, Moderation::kBanishedText);
  EXPECT_TRUE(moderation.Unban(Fingerprint(3)));
  EXPECT_FALSE(moderation.RefusalFor(Fingerprint(3)));
  changes = take();
  ASSERT_EQ(changes.size(), 2u);
  EXPECT_EQ(changes[0].Key(), "banish." + Hex(3));
  EXPECT_TRUE(changes[1].lifted);
  EXPECT_FALSE(moderation.Unban(Fingerprint(3)));

  // What goes over NATS reads back, and nothing else does.
  Moderation::Change mute{Kind::kMute, Fingerprint(1), false, "",
                          Moderation::Clock::from_time_t(2000000000), 42};
  const auto back = Moderation::Change::Decode(mute.Encode());
  ASSERT_TRUE(back);
  EXPECT_EQ(back->Key(), mute.Key());
  EXPECT_EQ(back->until, mute.until);
  EXPECT_EQ(back->stamp, 42u);
  Moderation::Change forever{Kind::kBan, Fingerprint(1), false, "bob"};
  EXPECT_EQ(Moderation::Change::Decode(forever.Encode())->until,
            Moderation::Clock::time_point::max());
  Moderation::Change two_lines{Kind::kBan, Fingerprint(1), false, "bob\n" + Hex(2)};
  Moderation::Change short_key{Kind::kBan, "short", false, "bob"};
  for (const auto& bad : {two_lines.Encode(), short_key.Encode(), mute.Encode() + "x",
                          mute.Encode().substr(0, 10), std::string("\x09") + mute.Encode().substr(1)}) {
    EXPECT_FALSE(Moderation::Change::Decode(bad)) << HexEncode(bad);
  }
}

const char kInvite[] = R"({"port": %PORT%, "access": "invite"})";

TEST(PrivateWorld, OnlyListedKeysGetInAndEditsCountWhileRunning) {
  ServerProcess server(kInvite);
  // A line that cannot be read lets nobody in, and the one after it counts.
  WriteText(server.dir() / "allowed_users.txt", "# club\nalice's key\n" + Hex(0) + " alice\n");
  TestClient alice(server.port(), 0);
  EXPECT_GT(alice.LogIn("alice"), 0);
  EXPECT_TRUE(server.WaitForLog("ERROR: allowed_users.txt line 2 skipped: not a fingerprint"))
      << server.Log();

  TestClient stranger(server.port(), 1);
  const int reserved = stranger.Handshake();
  EXPECT_EQ(reserved, 0);  // no command 3
  const auto [code, text] = ReasonAndClose(stranger);
  EXPECT_EQ(code, network::kReasonNotInvited);
  EXPECT_EQ(text, "This world is private. Ask its operator to add your key: " + Hex(1));
  // Nothing of the refused key was kept: no account to ban by id.
  ASSERT_TRUE(SocketReady(server));
  EXPECT_EQ(Admin(server, "ban " + std::to_string(stranger.id())).status, 1);

  // Added by hand while running: in at the next attempt.
  WriteText(server.dir() / "allowed_users.txt", Hex(0) + " alice\n" + Hex(1) + " bob\n");
  TestClient bob(server.port(), 1);
  EXPECT_GT(bob.LogIn("bob"), 0);

  // Taken off by hand: out within a few seconds, with the reason.
  WriteText(server.dir() / "allowed_users.txt", Hex(0) + " alice\n");
  const auto [code2, text2] = ReasonAndClose(bob);
  EXPECT_EQ(code2, network::kReasonNotInvited);
  // Alice stayed.
  alice.Send(network::BuildClientJSON("{}"));
  alice.ReceiveHeader(network::ServerJSON);
}

// A ban written by hand while users keep logging in: the logins read the
// file first, and the users already in are sent out all the same.
TEST(PrivateWorld, AListEditedWhileUsersLogInIsEnforced) {
  ServerProcess server;
  TestClient bob(server.port(), 1);
  ASSERT_GT(bob.LogIn("bob"), 0);
  WriteText(server.dir() / "banned_users.txt", Hex(1) + " bob\n");
  std::vector<std::unique_ptr<TestClient>> arriving;
  for (int key : {2, 3, 0}) {
    arriving.push_back(std::make_unique<TestClient>(server.port(), key));
    EXPECT_GT(arriving.back()->LogIn(), 0);
  }
  const auto [code, text] = ReasonAndClose(bob);
  EXPECT_EQ(code, network::kReasonBanned);
  EXPECT_TRUE(server.WaitForLog("banned_users.txt changed: 1 users"));
}

// A FIFO in the place of a list holds nothing up: users log in, and the
// server says why it did not read it.
TEST(PrivateWorld, AFifoInPlaceOfAListIsRefused) {
  ServerProcess server;
  ASSERT_EQ(::mkfifo((server.dir() / "banned_users.txt").c_str(), 0600), 0);
  TestClient alice(server.port(), 0);
  EXPECT_GT(alice.LogIn("alice"), 0);
  EXPECT_TRUE(server.WaitForLog(
      "ERROR: banned_users.txt is not a regular file, keeping the 0 users read before\n"));
  alice.Send(network::BuildClientJSON("{}"));
  alice.ReceiveHeader(network::ServerJSON);
}

TEST(PrivateWorld, AMistypedAccessSettingKeepsTheWorldPrivate) {
  ServerProcess server(R"({"port": %PORT%, "access": "invited"})");
  TestClient stranger(server.port(), 1);
  EXPECT_EQ(stranger.Handshake(), 0);
  EXPECT_EQ(ReasonAndClose(stranger).first, network::kReasonNotInvited);
  EXPECT_NE(server.Log().find("ERROR: access \"invited\" is neither"), std::string::npos);
}

TEST(AdminTool, ListKickMuteAndSayAgainstARealServer) {
  ServerProcess server;
  TestClient alice(server.port(), 0), bob(server.port(), 1);
  LogInTwo(alice, "alice", bob, "bob");
  ASSERT_TRUE(SocketReady(server));

  const AdminResult list = Admin(server, "list");
  EXPECT_EQ(list.status, 0) << list.err;
  EXPECT_EQ(list.out.substr(0, list.out.find('\n')), "id\tname\taddress\tlogin\tfingerprint");
  EXPECT_NE(list.out.find("\n1\talice\t127.0.0.1\t"), std::string::npos) << list.out;
  EXPECT_NE(list.out.find("\t" + Hex(1) + "\n"), std::string::npos) << list.out;

  // say: every card sees id 0, the server's own, in the chat card's form.
  EXPECT_EQ(Admin(server, "say 'Closing at \"ten\"'").status, 0);
  for (TestClient* client : {&alice, &bob}) {
    const network::Command said = client->ReceiveHeader(network::ServerJSON);
    std::string info, json;
    network::ParseServerJSON(said.body, info, json);
    EXPECT_EQ(info.substr(0, 10), "{\"id\":\"0\",");
    EXPECT_EQ(json, R"({"type":"chat","text":"Closing at \"ten\""})");
  }
  EXPECT_TRUE(server.WaitForLog("INFO: Say: Closing at \"ten\""));

  // mute: told once, messages dropped, positions still relayed.
  EXPECT_EQ(Admin(server, "mute 2 5").status, 0);
  const network::Command notice = bob.ReceiveHeader(network::ServerJSON);
  std::string info, text;
  network::ParseServerJSON(notice.body, info, text);
  EXPECT_EQ(info.substr(0, 10), "{\"id\":\"0\",");
  EXPECT_EQ(text, R"({"type":"chat","text":"The operator has muted you for 5 minutes: )"
                  R"(your messages are not delivered."})");
  alice.skipped.clear();
  bob.Send(network::BuildClientJSON(R"({"type":"chat","text":"shout"})"));
  bob.Send(network::BuildClientPlayerPosition(1, 2, 3, 4, 5));
  alice.ReceiveHeader(network::ServerPlayerPosition);
  for (const auto& skipped : alice.skipped) EXPECT_NE(skipped.header, network::ServerJSON);
  alice.Send(network::BuildClientJSON(R"({"type":"chat","text":"hi"})"));
  bob.ReceiveHeader(network::ServerJSON);  // he still hears the others
  EXPECT_TRUE(server.WaitForLog("INFO: Mute User: 2 (bob) for 5 minutes by the operator"));
  // Lifted: told so, and heard again.
  EXPECT_EQ(Admin(server, "unmute 2").status, 0);
  bob.ReceiveHeader(network::ServerJSON);
  EXPECT_EQ(Admin(server, "unmute 2").status, 1);
  bob.Send(network::BuildClientJSON(R"({"type":"chat","text":"sorry"})"));
  std::string json;
  for (int i = 0; i < 3 && json != R"({"type":"chat","text":"sorry"})"; ++i) {
    network::ParseServerJSON(alice.ReceiveHeader(network::ServerJSON).body, info, json);
  }
  EXPECT_EQ(json, R"({"type":"chat","text":"sorry"})");  // after her own "hi"

  // kick: the reason, the close, the logout; the others stay.
  EXPECT_EQ(Admin(server, "kick 2").status, 0);
  const auto [kick_code, kick_text] = ReasonAndClose(bob);
  EXPECT_EQ(kick_code, network::kReasonKicked);
  EXPECT_EQ(kick_text, "You were removed from this world by its operator.");
  EXPECT_TRUE(server.WaitForLog("INFO: Kick User: 2 (bob) by the operator"));
  EXPECT_TRUE(server.WaitForLog("INFO: Logout User: 2"));
  EXPECT_EQ(Admin(server, "kick 2").status, 1);  // gone now
  const AdminResult after = Admin(server, "list");
  EXPECT_EQ(after.out.find("\tbob\t"), std::string::npos) << after.out;
}

TEST(AdminTool, BansLastAcrossARestartUntilLifted) {
  ServerProcess server;
  TestClient alice(server.port(), 0), bob(server.port(), 1);
  LogInTwo(alice, "alice", bob, "bob");
  ASSERT_TRUE(SocketReady(server));

  EXPECT_EQ(Admin(server, "ban 2").status, 0);
  const auto [code, text] = ReasonAndClose(bob);
  EXPECT_EQ(code, network::kReasonBanned);
  EXPECT_EQ(text, "You are banned from this world.");
  EXPECT_EQ(ReadFile(server.dir() / "banned_users.txt"), Hex(1) + " bob\n");
  EXPECT_TRUE(server.WaitForLog("INFO: Ban " + Hex(1) + " (user 2 (bob)) until lifted"));
  // A timed ban by fingerprint of a key the server has never seen.
  EXPECT_EQ(Admin(server, "ban " + Hex(2) + " 60").status, 0);

  ASSERT_TRUE(server.Restart());
  for (int key : {1, 2}) {
    TestClient again(server.port(), key);
    EXPECT_EQ(again.Handshake(), 0);
    EXPECT_EQ(ReasonAndClose(again).first, network::kReasonBanned) << key;
  }
  ASSERT_TRUE(SocketReady(server));
  EXPECT_EQ(Admin(server, "unban " + Hex(1)).status, 0);
  EXPECT_EQ(Admin(server, "unban " + Hex(1)).status, 1);
  TestClient back(server.port(), 1);
  EXPECT_GT(back.LogIn("bob"), 0);
}

// The accounts outlive a restart: ids, names and keys are the same when the
// users come back in another order, so a ban by id hits whom it is meant
// for; a damaged account file stops the server instead of starting empty.
TEST(AdminTool, AccountsAndTheirIdsOutliveARestart) {
  ServerProcess server;
  {
    TestClient alice(server.port(), 0), bob(server.port(), 1);
    LogInTwo(alice, "alice", bob, "bob");
  }
  const auto file = server.dir() / "accounts.dat";
  // Written a moment after the change, not only at the stop.
  ASSERT_TRUE(WaitFor([&] { return std::filesystem::exists(file); }, 10s));
  struct stat info {};
  ASSERT_EQ(::stat(file.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600u);
  ASSERT_TRUE(server.Restart());
  EXPECT_TRUE(server.WaitForLog("INFO: Accounts: 2 read from accounts.dat\n"));
  TestClient bob(server.port(), 1);
  EXPECT_EQ(bob.LogIn("bob"), 2);
  TestClient carol(server.port(), 2);
  EXPECT_EQ(carol.LogIn("carol"), 3);  // a new key never gets an old id
  ASSERT_TRUE(SocketReady(server));
  EXPECT_EQ(Admin(server, "ban 1").status, 0);
  EXPECT_EQ(ReadFile(server.dir() / "banned_users.txt"), Hex(0) + " alice\n");
  TestClient alice(server.port(), 0);
  EXPECT_EQ(alice.Handshake(), 0);
  EXPECT_EQ(ReasonAndClose(alice).first, network::kReasonBanned);

  const std::string saved = ReadFile(file);
  for (const std::string& damaged : {saved.substr(0, saved.size() - 3), std::string("junk")}) {
    server.Signal(SIGTERM);
    ASSERT_TRUE(server.WaitExit(30s));
    WriteText(file, damaged);
    EXPECT_FALSE(server.Restart());
    EXPECT_EQ(server.WaitExit(30s), 1);
    EXPECT_NE(server.Log().find("ERROR: The account file accounts.dat is damaged"),
              std::string::npos)
        << server.Log();
    EXPECT_EQ(ReadFile(file), damaged);  // nothing replaced it
    WriteText(file, saved);
    ASSERT_TRUE(server.Restart());
  }
}

TEST(AdminTool, AllowAndDenyEditTheListOfAPrivateWorld) {
  ServerProcess server(kInvite);
  ASSERT_TRUE(SocketReady(server));
  EXPECT_EQ(Admin(server, "allow " + Hex(0) + " alice from the club").status, 0);
  EXPECT_EQ(ReadFile(server.dir() / "allowed_users.txt"), Hex(0) + " alice from the club\n");
  TestClient alice(server.port(), 0);
  EXPECT_GT(alice.LogIn("alice"), 0);
  EXPECT_EQ(Admin(server, "deny " + Hex(0)).status, 0);
  EXPECT_EQ(ReasonAndClose(alice).first, network::kReasonNotInvited);
  EXPECT_EQ(ReadFile(server.dir() / "allowed_users.txt"), "");
  EXPECT_EQ(Admin(server, "deny " + Hex(0)).status, 1);
  EXPECT_TRUE(server.WaitForLog("INFO: Deny " + Hex(0) + " by the operator"));
}

TEST(AdminTool, ExitStatusesAndTheSocketsMode) {
  TempDir empty;
  const AdminResult none = RunAdmin(empty.path(), "list");
  EXPECT_EQ(none.status, 1);
  EXPECT_NE(none.err.find("qln-admin: no server is running in ."), std::string::npos) << none.err;

  ServerProcess server;
  ASSERT_TRUE(SocketReady(server));
  struct stat info {};
  ASSERT_EQ(::stat((server.dir() / network::kAdminSocketName).c_str(), &info), 0);
  EXPECT_TRUE(S_ISSOCK(info.st_mode));
  EXPECT_EQ(info.st_mode & 0777, 0600u);

  const char* bad[] = {"", "frobnicate", "kick", "kick 1 2", "list all", "ban", "unban"};
  for (const char* arguments : bad) {
    EXPECT_EQ(Admin(server, arguments).status, 2) << arguments;
  }
  // Well formed for the tool, refused by the server.
  for (const char* arguments : {"kick x", "ban 1 -5", "unban abc", "mute 1 soon"}) {
    const AdminResult result = Admin(server, arguments);
    EXPECT_EQ(result.status, 2) << arguments;
    EXPECT_NE(result.err.find("usage: qln-admin"), std::string::npos) << arguments;
  }
  EXPECT_EQ(Admin(server, "kick 7").status, 1);
  EXPECT_EQ(Admin(server, "mute 7").status, 1);
  EXPECT_EQ(RunAdmin(server.dir(), "--help").status, 0);
  // The current folder by default.
  EXPECT_EQ(RunAdmin(server.dir(), "list").status, 0);
}

// Kicks, bans and mutes act on this front's sessions; the server's messages
// are for the whole world.
TEST(AdminTool, SayReachesTheUsersOfEveryFront) {
  if (NatsServer::Program().empty()) GTEST_SKIP() << "nats-server is not installed";
  NatsServer nats;
  ASSERT_TRUE(nats.running());
  const std::string config = R"({"port": %PORT%, "world_name": "say", )" + nats.settings() + "}";
  ServerProcess a(config), b(config);
  for (ServerProcess* front : {&a, &b}) {
    ASSERT_TRUE(front->WaitForLog("INFO: Joined world say on NATS", 20s)) << front->Log();
  }
  TestClient alice(a.port(), 0), bob(b.port(), 1);
  ASSERT_GT(alice.LogIn("alice"), 0);
  ASSERT_GT(bob.LogIn("bob"), 0);
  ASSERT_TRUE(SocketReady(a));
  EXPECT_EQ(Admin(a, "say hello both").status, 0);
  for (TestClient* client : {&alice, &bob}) {
    std::string info, json;
    network::ParseServerJSON(client->ReceiveHeader(network::ServerJSON).body, info, json);
    EXPECT_EQ(info.substr(0, 10), "{\"id\":\"0\",");
    EXPECT_EQ(json, R"({"type":"chat","text":"hello both"})");
  }
}

// Connects to the admin socket without qln-admin.
int ConnectAdmin(const ServerProcess& server) {
  const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  const std::string path = (server.dir() / network::kAdminSocketName).string();
  std::snprintf(address.sun_path, sizeof address.sun_path, "%s", path.c_str());
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

TEST(AdminTool, APeerThatStallsOrFloodsTheSocketHoldsNothingUp) {
  ServerProcess server;
  ASSERT_TRUE(SocketReady(server));
  const int idle = ConnectAdmin(server);  // says nothing
  ASSERT_GE(idle, 0);
  const int flood = ConnectAdmin(server);  // no line end, ever
  ASSERT_GE(flood, 0);
  const std::string junk(network::kMaxAdminRequestBytes + 4096, 'x');
  ::send(flood, junk.data(), junk.size(), MSG_NOSIGNAL | MSG_DONTWAIT);

  EXPECT_EQ(Admin(server, "list").status, 0);
  TestClient alice(server.port(), 0);
  EXPECT_GT(alice.LogIn("alice"), 0);
  EXPECT_TRUE(server.WaitForLog("ERROR: Admin socket: a request over 65536 bytes, dropped"));
  // Both are closed by the server in the end.
  char byte;
  EXPECT_EQ(::recv(idle, &byte, 1, 0), 0);
  ::close(idle);
  ::close(flood);
  EXPECT_TRUE(server.running());
}

}  // namespace
}  // namespace qln::test
