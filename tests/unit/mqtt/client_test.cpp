// The client against a broker played by the test itself on a loopback socket: concurrent
// publishing from many threads, and the errors a caller gets at once without a connection.

#include "mqtt/client.hpp"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <map>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "mqtt/packet.hpp"

namespace mqtt {
namespace {

// Accepts one connection, answers its CONNECT, then collects every PUBLISH until the client
// sends DISCONNECT or closes.
class OneShotBroker {
 public:
  OneShotBroker() {
    listen_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::bind(listen_, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    EXPECT_EQ(::listen(listen_, 1), 0);
    socklen_t len = sizeof a;
    ::getsockname(listen_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this] { Serve(); });
  }
  ~OneShotBroker() {
    ::shutdown(listen_, SHUT_RDWR);
    Join();
    ::close(listen_);
  }

  int Port() const { return port_; }
  // Valid once the client has disconnected (after Disconnect returned and the thread saw it).
  void Join() {
    if (thread_.joinable()) thread_.join();
  }
  const std::vector<std::pair<std::string, std::string>>& Published() const { return published_; }

 private:
  void Serve() {
    const int c = ::accept(listen_, nullptr, nullptr);
    if (c < 0) return;
    std::string buf;
    char chunk[65536];
    bool connected = false;
    for (;;) {
      FrameResult fr = NextFrame(buf);
      if (fr.status == FrameStatus::kFrame) {
        const Frame f = fr.frame;
        if (f.Type() == PacketType::kConnect && !connected) {
          connected = true;
          const char ack[] = {0x20, 0x02, 0x00, 0x00};
          EXPECT_EQ(::write(c, ack, sizeof ack), 4);
        } else if (f.Type() == PacketType::kPublish) {
          auto p = DecodePublish(f);
          EXPECT_TRUE(p.ok());
          if (p.ok()) published_.emplace_back(std::string(p->topic), std::string(p->payload));
        } else if (f.Type() == PacketType::kDisconnect) {
          break;
        }
        buf.erase(0, fr.consumed);
        continue;
      }
      ASSERT_NE(fr.status, FrameStatus::kMalformed);
      const ssize_t n = ::read(c, chunk, sizeof chunk);
      if (n <= 0) break;
      buf.append(chunk, static_cast<std::size_t>(n));
    }
    ::close(c);
  }

  int listen_ = -1;
  int port_ = 0;
  std::thread thread_;
  std::vector<std::pair<std::string, std::string>> published_;  // written by the thread only
};

// Reads the CONNECT of each of two connections, notes its protocol level and hangs up without
// answering: by an orderly close, or with `reset` by a reset, as old brokers refuse a level.
class HangUpBroker {
 public:
  explicit HangUpBroker(bool reset) : reset_(reset) {
    listen_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::bind(listen_, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    EXPECT_EQ(::listen(listen_, 2), 0);
    socklen_t len = sizeof a;
    ::getsockname(listen_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this] {
      for (int i = 0; i < 2; ++i) Serve();
    });
  }
  ~HangUpBroker() {
    Stop();
    ::close(listen_);
  }

  int Port() const { return port_; }
  // Stops accepting (a client that did not retry leaves the thread waiting) and joins.
  void Stop() {
    ::shutdown(listen_, SHUT_RDWR);
    if (thread_.joinable()) thread_.join();
  }
  // Valid after Stop.
  const std::vector<int>& Levels() const { return levels_; }

 private:
  void Serve() {
    const int c = ::accept(listen_, nullptr, nullptr);
    if (c < 0) return;
    std::string buf;
    char chunk[4096];
    for (;;) {
      FrameResult fr = NextFrame(buf);
      if (fr.status == FrameStatus::kFrame) {
        // The protocol name (length-prefixed) is followed by the level.
        const std::string_view body = fr.frame.body;
        const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(body[i]); };
        const std::size_t name = std::size_t{byte(0)} << 8 | byte(1);
        EXPECT_GT(body.size(), 2 + name);
        if (body.size() > 2 + name) levels_.push_back(byte(2 + name));
        break;
      }
      const ssize_t n = ::read(c, chunk, sizeof chunk);
      if (n <= 0) break;
      buf.append(chunk, static_cast<std::size_t>(n));
    }
    if (reset_) {
      const linger hard_close{1, 0};
      ::setsockopt(c, SOL_SOCKET, SO_LINGER, &hard_close, sizeof hard_close);
    }
    ::close(c);
  }

  const bool reset_;
  int listen_ = -1;
  int port_ = 0;
  std::thread thread_;
  std::vector<int> levels_;  // written by the thread only
};

TEST(Client, BrokerHangingUpBeforeConnackIsTriedAtLevel3ThenNamed) {
  for (const bool reset : {false, true}) {
    SCOPED_TRACE(reset ? "reset" : "orderly close");
    HangUpBroker broker(reset);
    ClientOptions o;
    o.broker = ":" + std::to_string(broker.Port());
    o.client_id = "old";
    EXPECT_EQ(Client(o).Connect().Wait().Text(), "connection closed by the broker before CONNACK");
    broker.Stop();
    EXPECT_EQ(broker.Levels(), (std::vector<int>{4, 3}));
  }
}

TEST(Client, PublishFromManyThreadsDeliversEveryMessageWhole) {
  OneShotBroker broker;
  ClientOptions o;
  o.broker = ":" + std::to_string(broker.Port());
  o.client_id = "many";
  Client client(o);
  ASSERT_TRUE(client.Connect().Wait().IsOk());

  constexpr int kThreads = 8;
  constexpr int kEach = 300;
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) {
        // Payload sizes vary so that packets of different lengths interleave.
        const std::string payload(static_cast<std::size_t>(1 + (i * 37) % 3000),
                                  static_cast<char>('a' + t));
        if (!client.Publish("t/" + std::to_string(t), 0, false, payload).Wait().IsOk()) ++failures;
      }
    });
  }
  for (auto& th : threads) th.join();
  client.Disconnect(std::chrono::milliseconds(1000));
  broker.Join();

  EXPECT_EQ(failures.load(), 0);
  ASSERT_EQ(broker.Published().size(), static_cast<std::size_t>(kThreads * kEach));
  std::map<std::string, int> per_topic;
  for (const auto& [topic, payload] : broker.Published()) {
    const char want = static_cast<char>('a' + (topic.back() - '0'));
    EXPECT_EQ(payload.find_first_not_of(want), std::string::npos) << topic;
    ++per_topic[topic];
  }
  for (const auto& [topic, n] : per_topic) EXPECT_EQ(n, kEach) << topic;
}

TEST(Client, OperationsWithoutAConnectionFailAtOnce) {
  ClientOptions o;
  o.broker = "tcp://127.0.0.1:1";
  Client client(o);
  EXPECT_EQ(client.Publish("t", 0, false, "x").Error().Text(), "not connected");
  EXPECT_EQ(client.SubscribeMultiple({{"t", 0}}, [](const Message&) {}).Error().Text(),
            "not connected");
  EXPECT_EQ(client.SubscribeMultiple({{"a/#/b", 0}}, [](const Message&) {}).Error().Text(),
            "invalid topic filter \"a/#/b\": \"#\" must be the whole last level");
  EXPECT_EQ(client.Connect().Wait().Text(), "dial tcp 127.0.0.1:1: Connection refused");
  EXPECT_FALSE(client.IsConnected());
  // Disconnecting a client that never connected returns at once.
  client.Disconnect(std::chrono::milliseconds(100));
}

TEST(Client, UnknownSchemeAndUnparsableAddress) {
  ClientOptions o;
  o.broker = "gopher://h:1";
  EXPECT_EQ(Client(o).Connect().Wait().Text(),
            "unknown protocol scheme \"gopher\" in broker address");
  o.broker = "tcp://h:x";
  EXPECT_EQ(Client(o).Connect().Wait().Text(), "no servers defined to connect to");
}

}  // namespace
}  // namespace mqtt
