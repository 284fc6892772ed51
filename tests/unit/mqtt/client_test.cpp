// The client against a broker played by the test itself on a loopback socket: concurrent
// publishing from many threads, subscriptions renewed after reconnecting, and the errors a
// caller gets at once without a connection.

#include "mqtt/client.hpp"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "../support/test_queue.hpp"
#include "mqtt/packet.hpp"
#include "support/log.hpp"
#include "support/sync.hpp"

namespace mqtt {
namespace {

// A listening socket on a free loopback port; returns it and sets `port`.
int ListenOnLoopback(int backlog, int& port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  EXPECT_EQ(::listen(fd, backlog), 0);
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  port = ntohs(a.sin_port);
  return fd;
}

// Accepts one connection, answers its CONNECT, then collects every PUBLISH until the client
// sends DISCONNECT or closes. With `stall` it reads nothing for that long after the CONNACK, so
// that the client's socket buffer fills up.
class OneShotBroker {
 public:
  explicit OneShotBroker(std::chrono::milliseconds stall = {})
      : stall_(stall), listen_(ListenOnLoopback(1, port_)) {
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
          std::this_thread::sleep_for(stall_);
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

  const std::chrono::milliseconds stall_;
  int port_ = 0;  // set by the initializer of `listen_`, so declared before it
  int listen_ = -1;
  std::thread thread_;
  std::vector<std::pair<std::string, std::string>> published_;  // written by the thread only
};

// Reads the CONNECT of each of two connections, notes its protocol level and hangs up without
// answering: by an orderly close, or with `reset` by a reset, as old brokers refuse a level.
class HangUpBroker {
 public:
  explicit HangUpBroker(bool reset) : reset_(reset), listen_(ListenOnLoopback(2, port_)) {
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
  int port_ = 0;  // set by the initializer of `listen_`, so declared before it
  int listen_ = -1;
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

// Options for a client of a broker on a loopback port.
ClientOptions LoopbackOptions(int port, std::string client_id) {
  ClientOptions o;
  o.broker = ":" + std::to_string(port);
  o.client_id = std::move(client_id);
  return o;
}

TEST(Client, PublishFromManyThreadsDeliversEveryMessageWhole) {
  OneShotBroker broker;
  Client client(LoopbackOptions(broker.Port(), "many"));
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

// Against a broker that stalls, the socket fills up and packets from several threads pile up in
// the client: each must still arrive whole, once, and in the order its thread published it.
TEST(Client, PublishIntoAFullSocketKeepsEveryThreadsOrder) {
  OneShotBroker broker(std::chrono::milliseconds(300));
  Client client(LoopbackOptions(broker.Port(), "full"));
  ASSERT_TRUE(client.Connect().Wait().IsOk());

  constexpr int kThreads = 4;
  constexpr int kEach = 1500;
  std::vector<std::vector<Token>> tokens(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) {
        // Without waiting for the tokens, and in sizes that do not divide the socket's buffer.
        std::string payload = std::to_string(i) + ":";
        payload.resize(payload.size() + static_cast<std::size_t>((i * 7919) % 9000), 'x');
        tokens[t].push_back(client.Publish("t/" + std::to_string(t), 0, false, payload));
      }
    });
  }
  for (auto& th : threads) th.join();
  for (const auto& per_thread : tokens) {
    for (const Token& tok : per_thread) EXPECT_TRUE(tok.Wait().IsOk());
  }
  client.Disconnect(std::chrono::milliseconds(5000));
  broker.Join();

  ASSERT_EQ(broker.Published().size(), static_cast<std::size_t>(kThreads * kEach));
  std::map<std::string, int> next;
  for (const auto& [topic, payload] : broker.Published()) {
    const int seq = std::stoi(payload);
    ASSERT_EQ(seq, next[topic]) << topic;
    ++next[topic];
    const std::size_t colon = payload.find(':');
    EXPECT_EQ(payload.size() - colon - 1, static_cast<std::size_t>((seq * 7919) % 9000));
  }
}

// One connection to ScriptedBroker, as its script sees it.
class Peer {
 public:
  explicit Peer(int fd) : fd_(fd) {}

  // The client's next packet: its type and body. None when the client closed the connection,
  // or sent nothing for 20 s.
  std::optional<std::pair<PacketType, std::string>> Next() {
    std::uint8_t header = 0;
    return Next(header);
  }

  // The same, also giving the packet's first byte, with its flags.
  std::optional<std::pair<PacketType, std::string>> Next(std::uint8_t& header) {
    for (;;) {
      const FrameResult fr = NextFrame(buf_);
      if (fr.status == FrameStatus::kFrame) {
        std::pair<PacketType, std::string> p{fr.frame.Type(), std::string(fr.frame.body)};
        header = fr.frame.header;
        buf_.erase(0, fr.consumed);
        return p;
      }
      EXPECT_NE(fr.status, FrameStatus::kMalformed);
      pollfd pfd{fd_, POLLIN, 0};
      if (fr.status == FrameStatus::kMalformed || ::poll(&pfd, 1, 20'000) != 1) return {};
      char chunk[4096];
      const ssize_t n = ::read(fd_, chunk, sizeof chunk);
      if (n <= 0) return {};
      buf_.append(chunk, static_cast<std::size_t>(n));
    }
  }

  void Send(std::string_view bytes) {
    EXPECT_EQ(::write(fd_, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
  }

  // Reads the CONNECT and accepts it, saying whether a session was kept.
  void Accept(bool session_present) {
    const auto p = Next();
    EXPECT_TRUE(p && p->first == PacketType::kConnect);
    Send(std::string{0x20, 0x02, session_present ? '\x01' : '\x00', 0x00});
  }

  void Publish(std::string_view topic, std::string_view payload) {
    Send(PublishBytes(topic, payload));
  }

  static std::string PublishBytes(std::string_view topic, std::string_view payload,
                                  std::uint8_t qos = 0, std::uint16_t id = 0, bool dup = false) {
    PublishPacket p;
    p.topic = topic;
    p.payload = payload;
    p.qos = qos;
    p.packet_id = id;
    p.dup = dup;
    std::string bytes;
    EXPECT_TRUE(EncodePublish(bytes, p).IsOk());
    return bytes;
  }

 private:
  const int fd_;
  std::string buf_;
};

// Serves one connection after another, the n-th by the n-th script; the connection closes when
// its script returns. Scripts run on the broker's thread. Destroying the broker ends a script
// still waiting for the client, so that a failing test does not hang.
class ScriptedBroker {
 public:
  using Script = std::function<void(Peer&)>;

  explicit ScriptedBroker(std::vector<Script> scripts)
      : scripts_(std::move(scripts)), listen_(ListenOnLoopback(1, port_)) {
    thread_ = std::thread([this] {
      for (const Script& script : scripts_) {
        const int c = ::accept(listen_, nullptr, nullptr);
        if (c < 0) break;
        Serving(c);
        Peer peer(c);
        script(peer);
        Serving(-1);
        ::close(c);
      }
      done_.Close();
    });
  }
  ~ScriptedBroker() {
    {
      const std::lock_guard<std::mutex> hold(mu_);
      stopping_ = true;
      if (current_ >= 0) ::shutdown(current_, SHUT_RDWR);
    }
    ::shutdown(listen_, SHUT_RDWR);
    thread_.join();
    ::close(listen_);
  }

  int Port() const { return port_; }
  // Whether every script has run by `deadline`.
  bool WaitDone(support::Deadline deadline) const { return done_.Wait(deadline); }

 private:
  // Notes the connection being served (-1: none); one accepted while stopping ends at once.
  void Serving(int fd) {
    const std::lock_guard<std::mutex> hold(mu_);
    current_ = fd;
    if (stopping_ && fd >= 0) ::shutdown(fd, SHUT_RDWR);
  }

  const std::vector<Script> scripts_;
  int port_ = 0;  // set by the initializer of `listen_`, so declared before it
  int listen_ = -1;
  std::mutex mu_;
  int current_ = -1;       // protected by mu_
  bool stopping_ = false;  // protected by mu_
  support::Signal done_;
  std::thread thread_;
};

// A SUBSCRIBE body as "filter:qos" words, and its packet id.
std::pair<std::uint16_t, std::string> ReadSubscribe(std::string_view body) {
  const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(body[i]); };
  const auto id = static_cast<std::uint16_t>(byte(0) << 8 | byte(1));
  std::string words;
  for (std::size_t i = 2; i + 2 < body.size();) {
    const std::size_t n = std::size_t{byte(i)} << 8 | byte(i + 1);
    if (!words.empty()) words += ' ';
    words += std::string(body.substr(i + 2, n)) + ':' + std::to_string(byte(i + 2 + n));
    i += 3 + n;
  }
  return {id, words};
}

std::string Suback(std::uint16_t id, std::string codes) {
  return std::string{static_cast<char>(0x90), static_cast<char>(2 + codes.size()),
                     static_cast<char>(id >> 8), static_cast<char>(id & 0xff)} +
         codes;
}

// Each packet a script read, in a word or two: "SUBSCRIBE a/#:1 b:0", "PUBLISH p/1",
// "DISCONNECT"; a missing packet as "nothing".
class Transcript {
 public:
  // Reads the next packet, notes it, and answers a SUBSCRIBE with `suback_codes`.
  void Take(Peer& peer, const std::string& suback_codes = "") {
    const auto p = peer.Next();
    if (!p) return Note("nothing");
    const auto& [type, body] = *p;
    if (type == PacketType::kSubscribe) {
      const auto [id, words] = ReadSubscribe(body);
      Note("SUBSCRIBE " + words);
      peer.Send(Suback(id, suback_codes));
    } else if (type == PacketType::kPublish) {
      const std::size_t n = std::size_t{static_cast<unsigned char>(body[0])} << 8 |
                            static_cast<unsigned char>(body[1]);
      Note("PUBLISH " + body.substr(2, n));
    } else if (type == PacketType::kDisconnect) {
      Note("DISCONNECT");
    } else if (type == PacketType::kPuback || type == PacketType::kPubrec ||
               type == PacketType::kPubcomp) {
      const char* name = type == PacketType::kPuback   ? "PUBACK "
                         : type == PacketType::kPubrec ? "PUBREC "
                                                       : "PUBCOMP ";
      const auto id =
          static_cast<unsigned char>(body[0]) << 8 | static_cast<unsigned char>(body[1]);
      Note(name + std::to_string(id));
    } else {
      Note("packet type " + std::to_string(static_cast<int>(type)));
    }
  }

  std::vector<std::string> Lines() {
    const std::lock_guard<std::mutex> hold(mu_);
    return lines_;
  }

  // Safe from any thread: the client's handlers note what they see in the same transcript.
  void Note(std::string line) {
    const std::lock_guard<std::mutex> hold(mu_);
    lines_.push_back(std::move(line));
  }

 private:
  std::mutex mu_;
  std::vector<std::string> lines_;
};

class CaptureErrors final : public support::log::Logger {
 public:
  CaptureErrors() { support::log::SetLogger(this); }
  ~CaptureErrors() override { support::log::SetLogger(nullptr); }
  bool Enabled(support::log::Kind kind) const override {
    return kind == support::log::Kind::kError;
  }
  void Write(support::log::Kind, std::string_view text) override {
    const std::lock_guard<std::mutex> hold(mu_);
    lines_.emplace_back(text);
  }
  std::vector<std::string> Lines() {
    const std::lock_guard<std::mutex> hold(mu_);
    return lines_;
  }

 private:
  std::mutex mu_;
  std::vector<std::string> lines_;
};

// A broker that comes back without a session for the client (restarted without its store, or
// a clean session) has forgotten the subscriptions; without renewing them nothing arrives any
// more. The client sends the granted filters again in one SUBSCRIBE; with a kept session, and
// after the caller's own Disconnect, it sends none.
TEST(Client, SubscriptionsAreRenewedAfterReconnectingWithoutASession) {
  Transcript seen;
  const std::vector<ScriptedBroker::Script> scripts = {
      [&](Peer& peer) {
        peer.Accept(false);
        seen.Take(peer, {'\x01', '\x00'});  // the caller's first request: both granted
        seen.Take(peer, {'\x80'});          // its second: refused, so never renewed
      },
      [&](Peer& peer) {
        // Back without a session: the renewal, of which "b" is refused this time.
        peer.Accept(false);
        seen.Take(peer, {'\x01', '\x80'});
        peer.Publish("a/x", "after");
        seen.Take(peer);  // the caller's answer, once "after" arrived
      },
      [&](Peer& peer) {
        // A kept session: the caller's publish is the first packet, no SUBSCRIBE before it.
        peer.Accept(true);
        peer.Publish("a/x", "kept");
        seen.Take(peer);
      },
      [&](Peer& peer) {
        peer.Accept(true);
        peer.Publish("a/x", "again");
        seen.Take(peer);  // the caller's Disconnect
      },
      [&](Peer& peer) {
        // Connected anew by the caller, without a session: nothing is renewed.
        peer.Accept(false);
        seen.Take(peer);
        seen.Take(peer);
      },
  };
  ScriptedBroker broker(scripts);
  CaptureErrors errors;
  {
    ClientOptions o;
    o.broker = ":" + std::to_string(broker.Port());
    o.client_id = "renew";
    o.first_reconnect_delay = std::chrono::milliseconds(10);
    support::testing::TestQueue<std::string> messages;
    Client client(o);
    const MessageHandler handler = [&](const Message& m) { messages.Push(std::string(m.payload)); };
    const auto next_message = [&] {
      std::string m;
      EXPECT_TRUE(messages.Pop(m, support::After(std::chrono::seconds(20))));
      return m;
    };

    ASSERT_TRUE(client.Connect().Wait().IsOk());
    ASSERT_EQ(client.SubscribeMultiple({{"a/#", 1}, {"b", 0}}, handler).Wait().Text(), "");
    EXPECT_EQ(client.SubscribeMultiple({{"c", 0}}, handler).Wait().Text(),
              "subscription to \"c\" refused by the broker");
    EXPECT_EQ(next_message(), "after");
    EXPECT_TRUE(client.Publish("p/1", 0, false, "x").Wait().IsOk());
    EXPECT_EQ(next_message(), "kept");
    EXPECT_TRUE(client.Publish("p/2", 0, false, "x").Wait().IsOk());
    EXPECT_EQ(next_message(), "again");
    client.Disconnect(std::chrono::milliseconds(1000));
    ASSERT_TRUE(client.Connect().Wait().IsOk());
    EXPECT_TRUE(client.Publish("p/3", 0, false, "x").Wait().IsOk());
    client.Disconnect(std::chrono::milliseconds(1000));
    EXPECT_TRUE(broker.WaitDone(support::After(std::chrono::seconds(20))));
  }
  const std::vector<std::string> want = {
      "SUBSCRIBE a/#:1 b:0", "SUBSCRIBE c:0",  // the caller's requests
      "SUBSCRIBE a/#:1 b:0", "PUBLISH p/1",    // no session: renewed
      "PUBLISH p/2",                           // kept session: nothing renewed
      "DISCONNECT",                            // the caller's
      "PUBLISH p/3",         "DISCONNECT",     // connected anew: nothing renewed
  };
  EXPECT_EQ(seen.Lines(), want);
  EXPECT_EQ(errors.Lines(),
            (std::vector<std::string>{"subscription to \"b\" refused by the broker"}));
}

// A program that buffers its output until the idle handler and is killed before must find the
// messages again in its kept session: the broker hears of a QoS 1 or 2 message only once the
// idle handler has run after its batch. A message on a shared subscription goes to that
// route. A handler that stops acknowledging leaves its message, and all after it, with the
// broker.
TEST(Client, MessagesAreAcknowledgedAfterTheIdleHandler) {
  Transcript seen;
  const std::vector<ScriptedBroker::Script> scripts = {[&](Peer& peer) {
    peer.Accept(true);
    // One write, so that the client reads the four as one batch.
    peer.Send(Peer::PublishBytes("a/1", "one", 1, 7) + Peer::PublishBytes("a/2", "two", 2, 8) +
              Peer::PublishBytes("s/x", "shared", 1, 9) + Peer::PublishBytes("a/3", "stop", 1, 10));
    for (int i = 0; i < 4; ++i) seen.Take(peer);
  }};
  ScriptedBroker broker(scripts);
  {
    ClientOptions o;
    o.broker = ":" + std::to_string(broker.Port());
    o.client_id = "acks";
    o.auto_reconnect = false;
    support::testing::TestQueue<std::string> messages;
    Client client(o);
    client.AddRoute("a/#", [&](const Message& m) {
      seen.Note(std::string(m.payload));
      if (m.payload == "stop") client.StopAcknowledging();
      messages.Push(std::string(m.payload));
    });
    client.AddRoute("$share/g/s/#", [&](const Message& m) {
      seen.Note("routed " + std::string(m.topic));
      messages.Push(std::string(m.payload));
    });
    client.SetIdleHandler([&] {
      // Time for an acknowledgement sent too early to reach the broker first.
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      seen.Note("idle");
    });
    ASSERT_TRUE(client.Connect().Wait().IsOk());
    std::string m;
    for (const char* want : {"one", "two", "shared", "stop"}) {
      ASSERT_TRUE(messages.Pop(m, support::After(std::chrono::seconds(20))));
      EXPECT_EQ(m, want);
    }
    client.Disconnect(std::chrono::milliseconds(1000));
    EXPECT_TRUE(broker.WaitDone(support::After(std::chrono::seconds(20))));
  }
  // A batch cut in two by the socket has an idle call for each part; the first is the one that
  // matters.
  std::vector<std::string> lines = seen.Lines();
  const auto first_idle = std::find(lines.begin(), lines.end(), "idle");
  if (first_idle != lines.end()) {
    lines.erase(std::remove(first_idle + 1, lines.end(), "idle"), lines.end());
  }
  const std::vector<std::string> want = {"one",      "two",      "routed s/x", "stop",      "idle",
                                         "PUBACK 7", "PUBREC 8", "PUBACK 9",   "DISCONNECT"};
  EXPECT_EQ(lines, want);
}

// A QoS 2 message repeated before its release is only acknowledged again, also after a
// reconnection whose session the broker kept; a new session starts its packet ids afresh, so
// an id remembered from the old one must not swallow a new message.
TEST(Client, Qos2MessageIsDeliveredOnceWithinItsSession) {
  Transcript seen;
  const auto publish = [](Peer& peer, std::string_view payload, bool dup) {
    peer.Send(Peer::PublishBytes("q/1", payload, 2, 5, dup));
  };
  const std::vector<ScriptedBroker::Script> scripts = {
      [&](Peer& peer) {
        peer.Accept(false);
        publish(peer, "one", false);
        seen.Take(peer);  // the PUBREC; the connection ends before the release
      },
      [&](Peer& peer) {
        peer.Accept(true);
        publish(peer, "one", true);
        seen.Take(peer);
      },
      [&](Peer& peer) {
        peer.Accept(false);
        publish(peer, "two", false);
        seen.Take(peer);
        seen.Take(peer);  // the caller's Disconnect
      },
  };
  ScriptedBroker broker(scripts);
  std::vector<std::string> delivered;
  {
    ClientOptions o;
    o.broker = ":" + std::to_string(broker.Port());
    o.client_id = "qos2";
    o.first_reconnect_delay = std::chrono::milliseconds(10);
    support::testing::TestQueue<std::string> messages;
    Client client(o);
    client.AddRoute("q/#", [&](const Message& m) { messages.Push(std::string(m.payload)); });
    ASSERT_TRUE(client.Connect().Wait().IsOk());
    std::string m;
    ASSERT_TRUE(messages.Pop(m, support::After(std::chrono::seconds(20))));
    EXPECT_EQ(m, "one");
    ASSERT_TRUE(messages.Pop(m, support::After(std::chrono::seconds(20))));
    EXPECT_EQ(m, "two");
    client.Disconnect(std::chrono::milliseconds(1000));
    EXPECT_TRUE(broker.WaitDone(support::After(std::chrono::seconds(20))));
    EXPECT_FALSE(messages.TryPop(m)) << m;
  }
  const std::vector<std::string> want = {"PUBREC 5", "PUBREC 5", "PUBREC 5", "DISCONNECT"};
  EXPECT_EQ(seen.Lines(), want);
}

// Plays the broker's side of QoS 1 and 2 and notes each packet the client sent as
// "PUBLISH m/1 q1", with " dup" for the DUP flag and " new id" for a message that came back
// under another packet id than it first had, or as "PUBREL m/2" (named by the message of its
// id), "DISCONNECT", "nothing".
class Exchange {
 public:
  // Reads the next packet, notes it and, with `answer`, acknowledges it as a broker does.
  // Returns false once the client sent DISCONNECT or nothing.
  bool Take(Peer& peer, bool answer = true) {
    std::uint8_t header = 0;
    const auto p = peer.Next(header);
    if (!p) {
      Note("nothing");
      return false;
    }
    const auto& [type, body] = *p;
    const auto id_at = [&](std::size_t i) {
      return static_cast<std::uint16_t>(static_cast<unsigned char>(body[i]) << 8 |
                                        static_cast<unsigned char>(body[i + 1]));
    };
    if (type == PacketType::kPublish) {
      const std::size_t n = id_at(0);
      const std::string topic = body.substr(2, n);
      const int qos = (header >> 1) & 3;
      std::string line = "PUBLISH " + topic + " q" + std::to_string(qos);
      if ((header & 0x08) != 0) line += " dup";
      if (qos > 0) {
        const std::uint16_t id = id_at(2 + n);
        if (const auto it = first_id_.find(topic); it != first_id_.end() && it->second != id) {
          line += " new id";
        }
        first_id_.emplace(topic, id);
        topic_of_[id] = topic;
        if (answer) peer.Send(Ack(qos == 1 ? 0x40 : 0x50, id));
      }
      Note(line);
    } else if (type == PacketType::kPubrel) {
      const std::uint16_t id = id_at(0);
      Note("PUBREL " + topic_of_[id]);
      if (answer) peer.Send(Ack(0x70, id));
    } else if (type == PacketType::kDisconnect) {
      Note("DISCONNECT");
      return false;
    } else {
      Note("packet type " + std::to_string(static_cast<int>(type)));
    }
    return true;
  }

  // Answers everything until the client disconnects.
  void AnswerAll(Peer& peer) {
    while (Take(peer)) {
    }
  }

  std::vector<std::string> Lines() {
    const std::lock_guard<std::mutex> hold(mu_);
    return lines_;
  }

 private:
  static std::string Ack(int header, std::uint16_t id) {
    return std::string{static_cast<char>(header), 0x02, static_cast<char>(id >> 8),
                       static_cast<char>(id & 0xff)};
  }
  void Note(std::string line) {
    const std::lock_guard<std::mutex> hold(mu_);
    lines_.push_back(std::move(line));
  }
  std::map<std::string, std::uint16_t> first_id_;  // used by the broker's thread only
  std::map<std::uint16_t, std::string> topic_of_;  // used by the broker's thread only
  std::mutex mu_;
  std::vector<std::string> lines_;
};

// Options for a client that keeps unacknowledged messages and comes back quickly.
ClientOptions KeepingOptions(int port) {
  ClientOptions o = LoopbackOptions(port, "keep");
  o.keep_unacknowledged = true;
  o.first_reconnect_delay = std::chrono::milliseconds(10);
  return o;
}

// Messages the broker had not acknowledged when the connection broke go out again first on the
// next one, before what the connected handler publishes: with their ids and DUP to a broker
// that kept the session (a QoS 2 message it had taken as its PUBREL), as new messages to one
// that did not. Their tokens end with the acknowledgements on the new connection.
TEST(Client, UnacknowledgedMessagesAreSentAgainAfterReconnecting) {
  struct Row {
    bool session_present;
    std::vector<std::string> want;
  };
  const std::vector<Row> rows = {
      {true,
       {"PUBLISH birth q1", "PUBLISH m/1 q1", "PUBLISH m/2 q2", "PUBREL m/2",  // first connection
        "PUBLISH m/1 q1 dup", "PUBREL m/2", "PUBLISH birth q1 new id", "DISCONNECT"}},
      {false,
       {"PUBLISH birth q1", "PUBLISH m/1 q1", "PUBLISH m/2 q2", "PUBREL m/2",
        "PUBLISH m/1 q1 new id", "PUBLISH m/2 q2 new id", "PUBLISH birth q1 new id", "PUBREL m/2",
        "DISCONNECT"}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.session_present ? "session present" : "no session");
    Exchange seen;
    const std::vector<ScriptedBroker::Script> scripts = {
        [&](Peer& peer) {
          peer.Accept(false);
          seen.Take(peer);                  // birth: acknowledged
          seen.Take(peer, /*answer=*/false);  // m/1: no PUBACK
          seen.Take(peer);                  // m/2: PUBREC
          seen.Take(peer, /*answer=*/false);  // its PUBREL: no PUBCOMP, and the connection ends
        },
        [&](Peer& peer) {
          peer.Accept(row.session_present);
          seen.AnswerAll(peer);
        },
    };
    ScriptedBroker broker(scripts);
    Client client(KeepingOptions(broker.Port()));
    client.SetConnectedHandler([&](bool) { client.Publish("birth", 1, false, "b"); });
    ASSERT_TRUE(client.Connect().Wait().IsOk());
    const Token first = client.Publish("m/1", 1, false, "one");
    const Token second = client.Publish("m/2", 2, false, "two");
    EXPECT_TRUE(first.WaitUntil(support::After(std::chrono::seconds(20))));
    EXPECT_TRUE(second.WaitUntil(support::After(std::chrono::seconds(20))));
    EXPECT_EQ(first.Error().Text(), "");
    EXPECT_EQ(second.Error().Text(), "");
    client.Disconnect(std::chrono::milliseconds(1000));
    EXPECT_TRUE(broker.WaitDone(support::After(std::chrono::seconds(20))));
    EXPECT_EQ(seen.Lines(), row.want);
  }
}

// A backlog larger than the send queue takes goes out as the writes make room, still in order
// and ahead of what was published after the reconnection, while the acknowledgements are read.
TEST(Client, ResentBacklogLargerThanTheSendQueueKeepsItsOrder) {
  constexpr int kMessages = 40;  // of 64 KiB each: more than twice the send queue's bound
  Exchange seen;
  const std::vector<ScriptedBroker::Script> scripts = {
      [&](Peer& peer) {
        peer.Accept(false);
        for (int i = 0; i < kMessages; ++i) seen.Take(peer, /*answer=*/false);
      },
      [&](Peer& peer) {
        peer.Accept(true);
        seen.AnswerAll(peer);
      },
  };
  ScriptedBroker broker(scripts);
  Client client(KeepingOptions(broker.Port()));
  std::atomic<int> connections{0};
  client.SetConnectedHandler([&](bool) {
    if (connections++ > 0) client.Publish("after", 0, false, "x");
  });
  ASSERT_TRUE(client.Connect().Wait().IsOk());
  std::vector<Token> tokens;
  for (int i = 0; i < kMessages; ++i) {
    tokens.push_back(client.Publish("m/" + std::to_string(i), 1, false, std::string(65536, 'p')));
  }
  for (const Token& t : tokens) {
    ASSERT_TRUE(t.WaitUntil(support::After(std::chrono::seconds(20))));
    EXPECT_EQ(t.Error().Text(), "");
  }
  client.Disconnect(std::chrono::milliseconds(1000));
  EXPECT_TRUE(broker.WaitDone(support::After(std::chrono::seconds(20))));

  std::vector<std::string> want;
  for (int i = 0; i < kMessages; ++i) want.push_back("PUBLISH m/" + std::to_string(i) + " q1");
  for (int i = 0; i < kMessages; ++i) want.push_back("PUBLISH m/" + std::to_string(i) + " q1 dup");
  want.insert(want.end(), {"PUBLISH after q0", "DISCONNECT"});
  EXPECT_EQ(seen.Lines(), want);
}

// Without the option a lost connection ends the tokens of unacknowledged messages, and nothing
// is sent again, even to a broker that kept the session.
TEST(Client, UnacknowledgedMessagesAreLostWithTheConnectionByDefault) {
  Exchange seen;
  const std::vector<ScriptedBroker::Script> scripts = {
      [&](Peer& peer) {
        peer.Accept(false);
        seen.Take(peer, /*answer=*/false);
      },
      [&](Peer& peer) {
        peer.Accept(true);
        seen.AnswerAll(peer);
      },
  };
  ScriptedBroker broker(scripts);
  ClientOptions o = KeepingOptions(broker.Port());
  o.keep_unacknowledged = false;
  Client client(o);
  ASSERT_TRUE(client.Connect().Wait().IsOk());
  EXPECT_EQ(client.Publish("m/1", 1, false, "one").Wait().Text(), "connection lost");
  const auto deadline = support::After(std::chrono::seconds(20));
  Token next;
  do {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    next = client.Publish("m/2", 1, false, "two");  // "not connected" until it is back
  } while (next.Wait().Text() == "not connected" && support::Clock::now() < deadline);
  EXPECT_EQ(next.Error().Text(), "");
  client.Disconnect(std::chrono::milliseconds(1000));
  EXPECT_TRUE(broker.WaitDone(support::After(std::chrono::seconds(20))));
  EXPECT_EQ(seen.Lines(), (std::vector<std::string>{"PUBLISH m/1 q1", "PUBLISH m/2 q1",
                                                    "DISCONNECT"}));
}

// Kept messages end with an error as soon as the client will not reconnect, however that comes
// about: none is left waiting for ever.
TEST(Client, KeptMessagesEndWhenTheClientWillNotReconnect) {
  enum class End { kDisconnectWhileAway, kDisconnectWhileConnected, kNoAutoReconnect, kDestroy };
  struct Row {
    const char* name;
    End end;
    const char* want;
  };
  const std::vector<Row> rows = {
      {"Disconnect while reconnecting", End::kDisconnectWhileAway, "disconnected"},
      {"Disconnect with the acknowledgement withheld", End::kDisconnectWhileConnected,
       "disconnected"},
      {"no automatic reconnection", End::kNoAutoReconnect, "connection lost"},
      {"destruction while reconnecting", End::kDestroy, "disconnected"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    Exchange seen;
    const bool stay = row.end == End::kDisconnectWhileConnected;
    ScriptedBroker broker({[&](Peer& peer) {
      peer.Accept(false);
      seen.Take(peer, /*answer=*/false);
      if (stay) seen.Take(peer);  // until the DISCONNECT
    }});
    ClientOptions o = KeepingOptions(broker.Port());
    // Far enough that the client is still waiting to reconnect when the test ends it.
    o.first_reconnect_delay = std::chrono::minutes(1);
    o.auto_reconnect = row.end != End::kNoAutoReconnect;
    std::optional<Client> client(std::in_place, o);
    ASSERT_TRUE(client->Connect().Wait().IsOk());
    const Token t = client->Publish("m/1", 1, false, "one");
    if (!stay) {
      EXPECT_TRUE(broker.WaitDone(support::After(std::chrono::seconds(20))));
      const auto deadline = support::After(std::chrono::seconds(20));
      while (client->IsConnected() && support::Clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
      }
      // Kept while a reconnection is due.
      if (o.auto_reconnect) {
        EXPECT_FALSE(t.Done().IsClosed());
      }
    }
    if (row.end == End::kDisconnectWhileAway || stay) {
      client->Disconnect(std::chrono::milliseconds(200));
    } else if (row.end == End::kDestroy) {
      client.reset();
    }
    ASSERT_TRUE(t.WaitUntil(support::After(std::chrono::seconds(20))));
    EXPECT_EQ(t.Error().Text(), row.want);
    client.reset();
  }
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
