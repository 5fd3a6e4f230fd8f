#include "network/session.h"

#include <gtest/gtest.h>

#include <future>
#include <random>
#include <thread>

#include "network/header.h"
#include "network/read_window.h"
#include "tests/support/test_support.h"

namespace network {
namespace {

using boost::asio::ip::tcp;
using qln::test::WaitFor;

class TestSession : public Session {
 public:
  using Session::Session;
  void Start() override { BeginRead(); }
};

// Commands a handler received, readable from the test thread.
class Inbox {
 public:
  CommandHandlerPtr Handler() {
    return std::make_shared<CommandHandler>([this](Command command) {
      std::lock_guard<std::mutex> lock(mutex_);
      commands_.push_back(std::move(command));
    });
  }
  std::size_t size() {
    std::lock_guard<std::mutex> lock(mutex_);
    return commands_.size();
  }
  std::vector<Command> commands() {
    std::lock_guard<std::mutex> lock(mutex_);
    return commands_;
  }

 private:
  std::mutex mutex_;
  std::vector<Command> commands_;
};

std::size_t Count(const std::string& text, const std::string& part) {
  std::size_t n = 0;
  for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

// A started server-side session on 127.0.0.1 and the socket or session on
// the other end; the event loop runs on its own thread like the client's.
class Rig {
 public:
  Rig() {
    acceptor_.open(tcp::v4());
    acceptor_.bind(tcp::endpoint(boost::asio::ip::address_v4::loopback(), 0));
    acceptor_.listen();
    runner_ = std::thread([this] { io_.run(); });
    server_ = std::make_shared<TestSession>(io_);
    server_->SetHandler(server_inbox_.Handler());
  }

  ~Rig() {
    OnLoop([this] {
      boost::system::error_code ignored;
      server_->socket().close(ignored);
      if (client_) client_->socket().close(ignored);
      raw_.close(ignored);
    });
    work_.reset();
    io_.stop();
    runner_.join();
  }

  // Runs `f` on the event loop thread and waits for it.
  void OnLoop(const std::function<void()>& f) {
    std::promise<void> done;
    boost::asio::post(io_, [&] {
      f();
      done.set_value();
    });
    done.get_future().wait();
  }

  void AcceptServer() {
    std::promise<boost::system::error_code> accepted;
    acceptor_.async_accept(server_->socket(),
                           [&](const boost::system::error_code& e) { accepted.set_value(e); });
    auto result = accepted.get_future();
    connect_();
    if (result.get()) throw std::runtime_error("accept failed");
    OnLoop([this] { server_->Start(); });
  }

  void ConnectRaw() {
    connect_ = [this] { raw_.connect(acceptor_.local_endpoint()); };
    AcceptServer();
  }

  void ConnectSession() {
    client_ = std::make_shared<TestSession>(io_);
    client_->SetHandler(client_inbox_.Handler());
    connect_ = [this] { client_->socket().connect(acceptor_.local_endpoint()); };
    AcceptServer();
    OnLoop([this] { client_->Start(); });
  }

  void WriteRaw(const std::string& bytes) { boost::asio::write(raw_, boost::asio::buffer(bytes)); }


  boost::asio::io_context io_;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work_ =
      boost::asio::make_work_guard(io_);
  tcp::acceptor acceptor_{io_};
  std::thread runner_;
  std::function<void()> connect_;
  tcp::socket raw_{io_};
  std::shared_ptr<TestSession> server_, client_;
  Inbox server_inbox_, client_inbox_;
};

// Two threads send on one encrypted session at once: every frame must be
// encrypted in the order it is written, or the receiver decodes garbage.
TEST(Session, ConcurrentEncryptedSendsArriveIntactAndInOrder) {
  Rig rig;
  rig.ConnectSession();
  // The core of the key exchange: the server's common key moves to the client.
  rig.server_->encrypter().SetPublicKey(rig.client_->encrypter().GetPublicKey());
  rig.client_->encrypter().SetCryptedKey(rig.server_->encrypter().GetCryptedKey());
  rig.client_->EnableEncryption();

  const int per_thread = 300;
  const auto body = [](int t, int i) {
    // Small, stuffed and compressed bodies mixed.
    return std::to_string(t) + ":" + std::to_string(i) + std::string(i % 3 == 0 ? 200 : 5, '~');
  };
  std::vector<std::thread> senders;
  for (int t = 0; t < 2; ++t) {
    senders.emplace_back([&, t] {
      for (int i = 0; i < per_thread; ++i) rig.client_->Send(BuildClientJSON(body(t, i)));
    });
  }
  for (auto& s : senders) s.join();
  rig.server_->Send(BuildServerReadLimit(500));

  ASSERT_TRUE(WaitFor([&] { return rig.server_inbox_.size() == 2 * per_thread; }));
  int next[2] = {0, 0};
  for (const Command& c : rig.server_inbox_.commands()) {
    ASSERT_EQ(c.header, ClientJSON);
    EXPECT_TRUE(c.encrypted);
    EXPECT_EQ(c.session.lock(), rig.server_);
    const int t = c.body[0] - '0';
    ASSERT_TRUE(t == 0 || t == 1) << testing::PrintToString(c.body.substr(0, 8));
    EXPECT_EQ(c.body, body(t, next[t]++));
  }
  // Encrypted frames are decrypted although the server still sends plain.
  EXPECT_FALSE(rig.server_->IsEncrypted());
  ASSERT_TRUE(WaitFor([&] { return rig.client_inbox_.size() == 1; }));
  EXPECT_FALSE(rig.client_inbox_.commands()[0].encrypted);
  EXPECT_EQ(rig.client_inbox_.commands()[0].body, BuildServerReadLimit(500).body);
}

// The server's load report adds up what its sessions read and wrote.
TEST(Session, TrafficCountAddsEveryFrameReadAndWritten) {
  Rig rig;
  auto traffic = std::make_shared<TrafficCount>();
  rig.server_->CountTraffic(traffic);
  rig.ConnectSession();
  std::size_t to_server = 0, to_client = 0;
  for (int i = 0; i < 3; ++i) {
    const Command json = BuildClientJSON(std::string(50 * i, 'x'));
    to_server += SerializeFrame(json, nullptr).size();
    rig.client_->Send(json);
  }
  const Command limit = BuildServerReadLimit(500);
  to_client += SerializeFrame(limit, nullptr).size();
  rig.server_->Send(limit);
  // The two writes must not overlap on the socket.
  ASSERT_TRUE(WaitFor([&] { return rig.client_inbox_.size() == 1; }));
  rig.server_->SyncSend(limit);
  to_client += SerializeFrame(limit, nullptr).size();

  ASSERT_TRUE(WaitFor([&] { return rig.server_inbox_.size() == 3 && rig.client_inbox_.size() == 2; }));
  ASSERT_TRUE(WaitFor([&] { return traffic->written == to_client; }));
  EXPECT_EQ(traffic->read, to_server);
}

TEST(Session, ConnectionLostIsDeliveredOnceWithTheId) {
  for (const int id : {0, 7}) {
    SCOPED_TRACE(id);
    Rig rig;
    rig.ConnectSession();
    rig.server_->set_id(id);
    rig.OnLoop([&] { rig.client_->Close(); });
    ASSERT_TRUE(WaitFor([&] { return rig.server_inbox_.size() == 1; }));
    const Command lost = rig.server_inbox_.commands()[0];
    EXPECT_EQ(lost.header, ConnectionLost);
    EXPECT_EQ(lost.body, BuildConnectionLost(id).body);
    EXPECT_TRUE(lost.session.expired());
    EXPECT_FALSE(rig.server_->online());

    // Later errors, and sends on the failed session, deliver nothing more.
    rig.OnLoop([&] { rig.server_->HandleError(boost::asio::error::connection_reset); });
    rig.server_->Send(BuildServerFull());
    rig.OnLoop([] {});  // the frame is queued now
    ASSERT_TRUE(WaitFor([&] { return rig.server_->queued_bytes() == 0; }));
    rig.OnLoop([] {});
    EXPECT_EQ(rig.server_inbox_.size(), 1u);
  }
}

TEST(Session, BadFramesAreLoggedAndDroppedWhileTheSessionGoesOn) {
  Rig rig;
  rig.ConnectRaw();
  const std::size_t log_mark = qln::test::ReadFile("qln_log.txt").size();
  const std::string good = SerializeFrame(BuildClientJSON("ok"), nullptr);
  using namespace std::string_literals;
  const std::string stream = "a~~"s + "\xF0\x00\x05xyz~"s + "\xF1~"s + good;
  rig.WriteRaw(stream.substr(0, 7));  // the rest arrives in a later read
  rig.WriteRaw(stream.substr(7));

  ASSERT_TRUE(WaitFor([&] { return rig.server_inbox_.size() == 2; }));
  const auto commands = rig.server_inbox_.commands();
  EXPECT_EQ(commands[0].header, 'a');
  EXPECT_EQ(commands[0].body, "");
  EXPECT_EQ(commands[1].header, ClientJSON);
  EXPECT_EQ(commands[1].body, "ok");
  EXPECT_TRUE(rig.server_->online());

  const std::string log = qln::test::ReadFile("qln_log.txt").substr(log_mark);
  EXPECT_EQ(Count(log, "ERROR: Too short data\n"), 2u) << log;  // "~~" and "\xF1"
  EXPECT_EQ(Count(log, "ERROR: "), 3u) << log;

  // Every frame counts towards the read rate, bad ones included.
  double average = 0;
  rig.OnLoop([&] { average = rig.server_->GetReadByteAverage(); });
  const double total = static_cast<double>(stream.size() - 5);  // five delimiters
  EXPECT_GT(average, 0.0);
  EXPECT_LE(average, total);
}

TEST(Session, ReceiveBufferHoldsOneMebibyteWithoutADelimiter) {
  struct Case {
    std::size_t size;
    bool fits;
  };
  for (const Case c : {Case{kMaxReceiveBuffer, true}, Case{kMaxReceiveBuffer + 1, false}}) {
    SCOPED_TRACE(c.size);
    Rig rig;
    rig.ConnectRaw();
    rig.WriteRaw(std::string(c.size, 'a'));
    if (c.fits) {
      rig.WriteRaw("~");
      ASSERT_TRUE(WaitFor([&] { return rig.server_inbox_.size() == 1; }));
      EXPECT_EQ(rig.server_inbox_.commands()[0].body.size(), c.size - 1);
      EXPECT_TRUE(rig.server_->online());
    } else {
      ASSERT_TRUE(WaitFor([&] { return rig.server_inbox_.size() == 1; }));
      EXPECT_EQ(rig.server_inbox_.commands()[0].header, ConnectionLost);
      EXPECT_FALSE(rig.server_->online());
      EXPECT_NE(qln::test::ReadFile("qln_log.txt").find("ERROR: Receive buffer exceeded"),
                std::string::npos);
    }
  }
}

TEST(Session, SendQueueLimitReportsOnceAndKeepsTheFrames) {
  Rig rig;
  rig.ConnectSession();
  int exceeded = 0;
  rig.client_->SetSendQueueLimit(1500, [&] { ++exceeded; });
  std::vector<std::string> bodies;
  for (unsigned i = 0; i < 4; ++i) {
    std::mt19937 random(i);
    std::string body(1000, '\0');
    for (char& c : body) c = static_cast<char>(random());  // incompressible
    bodies.push_back(body);
  }
  // Queued from the loop thread, so no write can complete in between: the
  // third frame finds two frames (over 1500 bytes) waiting.
  rig.OnLoop([&] {
    for (const std::string& body : bodies) rig.client_->Send(BuildClientJSON(body));
  });
  ASSERT_TRUE(WaitFor([&] { return rig.server_inbox_.size() == 4; }));
  ASSERT_TRUE(WaitFor([&] { return rig.client_->queued_bytes() == 0; }));
  rig.OnLoop([] {});
  EXPECT_EQ(exceeded, 1);
  for (int i = 0; i < 4; ++i) EXPECT_EQ(rig.server_inbox_.commands()[i].body, bodies[i]);
}

TEST(Session, SyncSendWritesAtOnceAndPrintsWriteErrors) {
  Rig rig;
  rig.ConnectSession();
  rig.client_->SyncSend(BuildClientKeyReceived());
  ASSERT_TRUE(WaitFor([&] { return rig.server_inbox_.size() == 1; }));
  EXPECT_EQ(rig.server_inbox_.commands()[0].header, ClientKeyReceived);

  rig.OnLoop([&] { rig.client_->Close(); });
  testing::internal::CaptureStdout();
  rig.client_->SyncSend(BuildClientKeyReceived());
  const std::string out = testing::internal::GetCapturedStdout();
  EXPECT_EQ(out.rfind("write: ", 0), 0u) << out;
  EXPECT_EQ(out.back(), '\n');
}

TEST(ReadWindow, HalvesTheCountOnceTheWindowIsTenSecondsOld) {
  struct Step {
    std::int64_t bytes, now;
    std::int64_t count, start;  // expected afterwards
    double average;             // at `now`
  };
  const std::vector<Step> steps = {
      {10000, 1000, 10000, 1000, 2000.0},   // a young window divides by five seconds
      {0, 1004, 10000, 1000, 2000.0},
      {0, 1005, 10000, 1000, 2000.0},
      {0, 1009, 10000, 1000, 10000.0 / 9},
      {0, 1010, 5000, 1005, 1000.0},        // ten seconds: halve, move to half way
      {100, 1100, 2550, 1053, 2550.0 / 47}, // after a silence: half the silence
      {0, 1110, 1275, 1082, 1275.0 / 28},
  };
  ReadWindow window(1000);
  EXPECT_EQ(window.Average(1000), 0.0);
  EXPECT_EQ(window.Average(990), 0.0);
  for (const Step& s : steps) {
    window.Add(s.bytes, s.now);
    EXPECT_EQ(window.bytes(), s.count) << s.now;
    EXPECT_EQ(window.start(), s.start) << s.now;
    EXPECT_DOUBLE_EQ(window.Average(s.now), s.average) << s.now;
  }
  // A burst followed by silence: each later frame lowers the average.
  double last = window.Average(1110);
  for (std::int64_t now = 1120; now <= 1160; now += 10) {
    window.Add(1, now);
    EXPECT_LT(window.Average(now), last);
    last = window.Average(now);
  }
}

}  // namespace
}  // namespace network
