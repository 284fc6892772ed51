#include "mqtt/client.hpp"

#include <fmt/chrono.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <optional>
#include <random>
#include <set>
#include <thread>
#include <vector>

#include "mqtt/asio.hpp"
#include "mqtt/outgoing_session.hpp"
#include "mqtt/packet.hpp"
#include "mqtt/transport.hpp"
#include "mqtt/url.hpp"
#include "support/log.hpp"

namespace mqtt {

namespace {

namespace log = support::log;
using support::Error;
using support::Result;
using Clock = std::chrono::steady_clock;

const char* ProcessEnv(const char* name) { return std::getenv(name); }

constexpr std::size_t kReadChunk = 64 * 1024;
// The most bytes of queued packets joined into one write.
constexpr std::size_t kWriteBatch = 64 * 1024;
// Above this much memory held by packets waiting to be sent, the client reads nothing more
// until the broker has taken some: every message read may queue an acknowledgement, and a
// broker that sends without reading would otherwise grow the queue without bound. Then the
// ping goes unanswered too, and the keep-alive ends the connection.
constexpr std::size_t kMaxQueued = 1024 * 1024;
// The most messages kept for acknowledgement across connections. A broker that never
// acknowledges would otherwise take every packet id, and none would be left to find for the
// next message or subscription; below 65535 so that subscriptions still get theirs.
constexpr std::size_t kMaxKept = 65000;
// A connection the broker closes sooner than this after accepting it counts as taken back;
// after kTakenBackTolerated of them in a row the reconnection delay grows as after a failure.
constexpr auto kTakenBackWithin = std::chrono::seconds(5);
constexpr int kTakenBackTolerated = 3;

// The broker closed the connection before it answered the CONNECT: an old broker may do so
// when it does not speak the protocol level that was offered.
constexpr support::Sentinel ErrClosedBeforeConnack{
    "connection closed by the broker before CONNACK"};

}  // namespace

// The connection's state machine. Everything below "Owned by the io thread" is touched only by
// handlers and coroutines on `ioc_`, which runs on `thread_`; the public operations post to it.
//
//   kIdle --Connect--> kConnecting --CONNACK 0--> kConnected --loss--> kReconnecting
//     ^                     |                         |                   |   (timer, then
//     +---- failure --------+<------ Disconnect ------+<------------------+    kConnecting)
//
// Every connection gets a new generation number; coroutines of an older generation find
// `gen_` changed when they resume and end without touching the state. The filters the broker
// granted are remembered until Disconnect and sent again in one SUBSCRIBE whenever a CONNACK
// says the broker kept no session. With keep_unacknowledged the QoS 1 and 2 messages waiting
// for their acknowledgement live in `kept_` rather than `inflight_`, outlive the connection,
// and are sent again from there after the next CONNACK.
class Client::Impl : public std::enable_shared_from_this<Impl> {
 public:
  explicit Impl(ClientOptions options)
      : opts_(std::move(options)),
        work_(asio::make_work_guard(ioc_)),
        keepalive_timer_(ioc_),
        reconnect_timer_(ioc_),
        drained_timer_(ioc_),
        reconnect_delay_(opts_.first_reconnect_delay) {
    const std::string address = CompleteBrokerAddress(opts_.broker);
    auto parsed = ParseUrl(address);
    if (parsed) {
      url_ = std::move(*parsed);
    } else {
      // The address may carry a password in its user information: never log it.
      log::Errorf("Failed to parse {:?} broker address: {}", RedactAddress(address),
                  parsed.error().Text());
    }
    rbuf_.resize(kReadChunk);
  }

  void Start() {
    thread_ = std::thread([this] {
      for (;;) {
        try {
          ioc_.run();
          break;
        } catch (const std::exception& e) {
          // A throwing message handler must not take the connection thread down with it.
          log::Warnf("client thread: {}", e.what());
        }
      }
      finished_.Close();
    });
  }

  // Closes everything and lets the pending operations end, so that nothing of the client is
  // left behind; a name lookup that does not return soon is abandoned.
  void Stop() {
    asio::post(ioc_, [this] {
      stopping_ = true;
      state_ = State::kIdle;
      reconnect_timer_.cancel();
      Close();
    });
    work_.reset();
    if (!finished_.Wait(support::After(std::chrono::seconds(2)))) ioc_.stop();
    if (thread_.joinable()) thread_.join();
    // Here rather than in the closing handler, which a stopped io_context may never have run;
    // the thread is gone, so nothing else touches them.
    kept_.Fail(Error::New("disconnected"));
  }

  bool OnClientThread() const { return std::this_thread::get_id() == thread_.get_id(); }

  Token Connect() {
    Token t;
    asio::post(ioc_, [self = shared_from_this(), t] { self->StartConnect(t); });
    return t;
  }

  void Disconnect(std::chrono::milliseconds quiesce) {
    Token done;
    asio::post(ioc_,
               [self = shared_from_this(), done, quiesce] { self->DoDisconnect(done, quiesce); });
    if (OnClientThread()) return;
    // The quiesce timer ends it; the margin only guards against a client thread held up by
    // a handler.
    done.WaitUntil(support::After(quiesce + std::chrono::seconds(5)));
  }

  Token Publish(std::string_view topic, std::uint8_t qos, bool retained, std::string_view payload) {
    if (!connected_.load(std::memory_order_acquire))
      return Token::Failed(Error::New("not connected"));
    if (qos > 2) return Token::Failed(Error::Format("invalid QoS {}", qos));
    if (topic.empty() || topic.size() > 65535 ||
        topic.find_first_of("+#") != std::string_view::npos ||
        topic.find('\0') != std::string_view::npos) {
      return Token::Failed(Error::Format("invalid topic {:?}", topic));
    }
    if (2 + topic.size() + 2 + payload.size() > kMaxRemainingLength) {
      return Token::Failed(Error::New("payload too large"));
    }
    Token t;
    asio::post(ioc_, [self = shared_from_this(), t, topic = std::string(topic), qos, retained,
                      payload = std::string(payload)] {
      self->DoPublish(t, topic, qos, retained, payload);
    });
    return t;
  }

  Token SubscribeMultiple(const std::map<std::string, std::uint8_t>& filters,
                          MessageHandler handler, std::size_t max_payload) {
    if (filters.empty()) return Token::Failed(Error::New("no topic filters to subscribe to"));
    for (const auto& [filter, qos] : filters) {
      if (Error e = ValidateFilter(filter)) return Token::Failed(e);
      if (qos > 2) return Token::Failed(Error::Format("invalid QoS {} for {:?}", qos, filter));
    }
    if (!connected_.load(std::memory_order_acquire))
      return Token::Failed(Error::New("not connected"));
    Token t;
    asio::post(ioc_, [self = shared_from_this(), t, filters, handler = std::move(handler),
                      max_payload] { self->DoSubscribe(t, filters, handler, max_payload); });
    return t;
  }

  void AddRoute(const std::string& filter, MessageHandler handler) {
    asio::post(ioc_, [self = shared_from_this(), filter, handler = std::move(handler)] {
      self->SetRoute(filter, handler, Client::kNoPayloadLimit);
    });
  }

  void SetIdleHandler(std::function<void()> idle) {
    asio::post(ioc_, [self = shared_from_this(), idle = std::move(idle)] { self->idle_ = idle; });
  }

  void SetConnectedHandler(std::function<void(bool)> connected) {
    asio::post(ioc_, [self = shared_from_this(), connected = std::move(connected)] {
      self->connected_handler_ = connected;
    });
  }

  bool IsConnected() const { return connected_.load(std::memory_order_acquire); }

  void StopAcknowledging(bool withdraw_waiting) {
    acknowledging_.store(false, std::memory_order_relaxed);
    if (withdraw_waiting) withdrawn_.store(true, std::memory_order_relaxed);
  }

  Token Heartbeat() {
    Token t;
    asio::post(ioc_, [t] { t.Complete(); });
    return t;
  }

 private:
  enum class State { kIdle, kConnecting, kConnected, kReconnecting };

  struct Outgoing {
    std::string bytes;
    std::optional<Token> written;  // completed once the bytes are written
    std::function<void()> after;   // run once the bytes are written
  };

  // Where the messages on a filter go, and the largest payload taken there.
  struct Route {
    std::string filter;
    MessageHandler handler;
    std::size_t max_payload = Client::kNoPayloadLimit;
    // Where in `filter` the part that topics are matched against begins: past "$share/GROUP/"
    // for a shared subscription, whose messages come with the topic they were published on.
    std::size_t match_from = 0;
  };

  // A SUBSCRIBE waiting for its SUBACK: the filters in the order sent, each with its QoS. A
  // renewal after a reconnection has no caller waiting, so no token.
  struct PendingSubscribe {
    std::optional<Token> token;
    std::vector<std::pair<std::string, std::uint8_t>> filters;
  };

  // A packet waiting for the resent messages before it: a kept message by its id (encoded when
  // it goes, so that it is not held twice), or, with id 0, the packet itself.
  struct Held {
    std::uint16_t kept_id = 0;
    Outgoing out;
  };

  // ---- connecting ------------------------------------------------------------------------

  void StartConnect(const Token& t) {
    if (state_ == State::kConnected) return t.Complete();
    if (state_ == State::kConnecting)
      return t.Complete(Error::New("connection attempt in progress"));
    if (!url_) return t.Complete(Error::New("no servers defined to connect to"));
    stopping_ = false;
    reconnect_timer_.cancel();
    reconnect_delay_ = opts_.first_reconnect_delay;
    taken_back_ = 0;
    state_ = State::kConnecting;
    asio::co_spawn(ioc_, ConnectFlow(t, /*reconnecting=*/false), asio::detached);
  }

  asio::awaitable<void> ConnectFlow(Token t, bool reconnecting) {
    auto self = shared_from_this();
    const std::uint64_t gen = ++gen_;
    log::Debugf("connecting to {}", url_->Redacted());
    Error err;
    bool session_present = false;
    try {
      const Result<ConnackPacket> ack = co_await Establish(gen);
      if (ack) {
        session_present = ack->session_present;
      } else {
        err = ack.error();
      }
    } catch (const std::exception& e) {
      // Last guard: failures come back as errors; anything thrown all the same (out of memory)
      // must still end the attempt and its token, which nobody else would complete.
      err = Error::New(e.what());
    }
    if (gen != gen_ || stopping_) {
      // Disconnect (or destruction) came first; it has closed the attempt.
      t.Complete(err ? err : Error::New("disconnected"));
      co_return;
    }
    if (err) {
      log::Debugf("connecting to {} failed: {}", url_->Redacted(), err.Text());
      if (reconnecting) {
        state_ = State::kReconnecting;
        ScheduleReconnect();
      } else {
        state_ = State::kIdle;
        // A Connect called while reconnecting has ended the reconnection with its failure.
        kept_.Fail(Error::New("connection lost"));
      }
      t.Complete(err);
      co_return;
    }
    state_ = State::kConnected;
    connected_.store(true, std::memory_order_release);
    connected_at_ = Clock::now();
    ping_outstanding_ = false;
    log::Debugf("connected to {}", url_->Redacted());
    asio::co_spawn(ioc_, ReadLoop(gen, transport_), asio::detached);
    if (opts_.keep_alive.count() > 0) asio::co_spawn(ioc_, KeepAlive(gen), asio::detached);
    // Before anything else, so that the broker gets the messages in the order they were first
    // sent, ahead of what the connected handler and the callers publish now.
    if (!kept_.Empty()) ResendKept(session_present);
    // A broker that kept no session for us (a clean session, or a broker restarted without its
    // store) has forgotten every subscription: without renewing them nothing would arrive any
    // more, and nothing would say so. A kept session still holds them, and sending them again
    // would only make the broker resend its retained messages.
    if (!session_present) RenewSubscriptions();
    // The QoS 2 messages received but not yet released belong to the session: a kept one may
    // send them again (then only acknowledged), a new one starts its packet ids afresh, and an
    // id remembered from before would swallow a new message.
    if (!session_present) qos2_received_.clear();
    if (connected_handler_) connected_handler_(session_present);
    t.Complete();
  }

  // Dials and sends CONNECT at level 4; a refusal (or a close before the CONNACK) gets one more
  // try at level 3. On success returns the broker's accepting CONNACK, `transport_` is the
  // connection and `rbuf_` holds what followed the CONNACK.
  asio::awaitable<Result<ConnackPacket>> Establish(std::uint64_t gen) {
    Error last;
    if (!tls_ && IsTlsScheme(url_->scheme)) {
      auto tls = MakeTlsContext(opts_.tls);
      if (!tls) co_return tls.error();
      tls_ = std::move(*tls);
    }
    for (const std::uint8_t level : {std::uint8_t{4}, std::uint8_t{3}}) {
      auto made = MakeTransport(ioc_, *url_, &ProcessEnv, tls_);
      if (!made) co_return made.error();
      std::shared_ptr<Transport> t = std::move(*made);
      attempt_ = t;
      auto timed_out = std::make_shared<bool>(false);
      asio::steady_timer timer(ioc_);
      timer.expires_after(opts_.connect_timeout);
      timer.async_wait([timed_out, t](const boost::system::error_code& ec) {
        if (ec) return;
        *timed_out = true;
        t->Close();
      });
      const Result<ConnackPacket> ack = co_await Handshake(*t, level);
      timer.cancel();
      attempt_.reset();
      Error err = ack.error();
      // Decided before a time-out replaces the error: only a close seen as such is retried.
      const bool closed_early = err.Is(ErrClosedBeforeConnack);
      if (*timed_out) err = Error::New("connect timeout");
      if (gen != gen_ || stopping_) {
        t->Close();
        co_return err ? err : Error::New("disconnected");
      }
      // Without an error `ack` holds the broker's answer.
      if (!err && ack->return_code == 0) {
        transport_ = t;
        co_return *ack;
      }
      t->Close();
      if (err && !closed_early) co_return err;
      last = err ? err : Error::New(ConnackReason(ack->return_code));
      if (level == 4) {
        log::Debugf("MQTT 3.1.1 connect failed ({}), trying MQTT 3.1", last.Text());
      }
    }
    co_return last;
  }

  ConnectPacket ConnectFields(std::uint8_t level) const {
    ConnectPacket p;
    p.protocol_level = level;
    p.clean_session = opts_.clean_session;
    p.keep_alive = static_cast<std::uint16_t>(opts_.keep_alive.count());
    p.client_id = opts_.client_id;
    // User information in the broker address wins over the options.
    std::string_view user = opts_.user_name;
    std::string_view pass = opts_.password;
    if (url_->has_user) {
      user = url_->user;
      if (url_->has_password) pass = url_->password;
    }
    p.has_user_name = !user.empty();
    p.user_name = user;
    p.has_password = p.has_user_name && !pass.empty();
    p.password = pass;
    if (opts_.will) {
      p.has_will = true;
      p.will_topic = opts_.will->topic;
      p.will_payload = opts_.will->payload;
      p.will_qos = opts_.will->qos;
      p.will_retain = opts_.will->retained;
    }
    return p;
  }

  // Dials through `t`, sends the CONNECT at protocol `level` and reads the broker's answer.
  asio::awaitable<Result<ConnackPacket>> Handshake(Transport& t, std::uint8_t level) {
    const Error dialled = co_await t.Connect();
    if (dialled) co_return dialled;
    std::string pkt;
    if (Error bad = EncodeConnect(pkt, ConnectFields(level))) co_return bad;
    const Error sent = co_await t.Write(asio::buffer(pkt));
    if (sent) co_return sent;
    last_sent_ = Clock::now();
    co_return co_await ReadConnack(t);
  }

  // The first packet from the broker, which must be a CONNACK; ErrClosedBeforeConnack when the
  // broker hangs up (orderly or by a reset) before sending it.
  asio::awaitable<Result<ConnackPacket>> ReadConnack(Transport& t) {
    rstart_ = rend_ = 0;
    for (;;) {
      FrameResult fr = NextFrame(Pending(), opts_.max_incoming_packet);
      if (fr.status == FrameStatus::kMalformed) co_return fr.error;
      if (fr.status == FrameStatus::kFrame) {
        rstart_ += fr.consumed;
        if (fr.frame.Type() != PacketType::kConnack) {
          co_return Error::Format("expected CONNACK, got packet type {}",
                                  static_cast<int>(fr.frame.Type()));
        }
        co_return DecodeConnack(fr.frame);
      }
      const Result<std::size_t> n = co_await t.ReadSome(ReadSpace(fr.needed));
      if (!n) {
        const Error err = n.error();
        if (err.Is(support::ErrEof) || err.Is(ErrConnectionReset)) co_return ErrClosedBeforeConnack;
        co_return err;
      }
      rend_ += *n;
    }
  }

  void ScheduleReconnect() {
    // A little jitter keeps many clients of one broker from coming back at the same instant.
    std::uniform_real_distribution<double> jitter(1.0, 1.1);
    auto delay =
        std::chrono::duration_cast<std::chrono::milliseconds>(reconnect_delay_ * jitter(rng_));
    delay = std::min(delay, opts_.max_reconnect_delay);
    reconnect_delay_ = std::min(reconnect_delay_ * 2, opts_.max_reconnect_delay);
    log::Debugf("reconnecting in {}", delay);
    reconnect_timer_.expires_after(delay);
    reconnect_timer_.async_wait([self = shared_from_this()](const boost::system::error_code& ec) {
      if (ec || self->state_ != State::kReconnecting || self->stopping_) return;
      self->state_ = State::kConnecting;
      asio::co_spawn(self->ioc_, self->ConnectFlow(Token(), /*reconnecting=*/true), asio::detached);
    });
  }

  // ---- reading -----------------------------------------------------------------------------

  std::string_view Pending() const {
    return std::string_view(rbuf_.data() + rstart_, rend_ - rstart_);
  }

  // Room for the next read, given `needed`, the size of the packet under way when known. A
  // read takes at most one chunk, or as many bytes as have arrived of a large packet, and no
  // more than that packet still lacks: the buffer grows with the bytes the broker actually
  // sends, at most doubling what it holds, never by what a header merely announces, and one
  // read never brings more small packets than one chunk holds. The buffer shrinks back to one
  // chunk once a large packet is done.
  asio::mutable_buffer ReadSpace(std::size_t needed) {
    if (rstart_ == rend_) {
      rstart_ = rend_ = 0;
      if (rbuf_.size() > kReadChunk) {
        rbuf_.resize(kReadChunk);
        rbuf_.shrink_to_fit();
      }
    }
    const std::size_t have = rend_ - rstart_;
    std::size_t step = std::max(kReadChunk, have);
    if (needed > have) step = std::min(step, std::max(needed - have, kReadChunk));
    const std::size_t want = have + step;
    if (rbuf_.size() - rstart_ < want || (rbuf_.size() - rend_ < kReadChunk / 4 && rstart_ > 0)) {
      std::memmove(rbuf_.data(), rbuf_.data() + rstart_, have);
      rstart_ = 0;
      rend_ = have;
    }
    if (rbuf_.size() < want) rbuf_.resize(want);
    return asio::buffer(rbuf_.data() + rend_, std::min(rbuf_.size() - rend_, step));
  }

  asio::awaitable<void> ReadLoop(std::uint64_t gen, std::shared_ptr<Transport> t) {
    auto self = shared_from_this();
    try {
      for (;;) {
        bool delivered = false;
        std::size_t needed = 0;
        for (;;) {
          if (skip_left_ > 0) {
            const std::size_t n = std::min(skip_left_, rend_ - rstart_);
            rstart_ += n;
            skip_left_ -= n;
            if (skip_left_ > 0) break;
          }
          FrameResult fr = NextFrame(Pending(), opts_.max_incoming_packet);
          if (fr.status == FrameStatus::kMalformed) {
            Lost(gen, fr.error.Text());
            co_return;
          }
          if (fr.status == FrameStatus::kNeedMore) {
            // A message that will be skipped all the same is discarded as it arrives, rather
            // than held whole first.
            if (fr.needed > early_skip_size_ &&
                static_cast<PacketType>(static_cast<std::uint8_t>(Pending()[0]) >> 4) ==
                    PacketType::kPublish) {
              const PublishHeadResult h = PeekPublishHead(Pending(), opts_.max_incoming_packet);
              if (h.status == FrameStatus::kMalformed) {
                Lost(gen, h.error.Text());
                co_return;
              }
              if (h.status == FrameStatus::kFrame && SkipEarly(h.head)) continue;
            }
            needed = fr.needed;
            break;
          }
          rstart_ += fr.consumed;
          if (Error e = Handle(fr.frame, delivered)) {
            Lost(gen, e.Text());
            co_return;
          }
          if (gen != gen_) co_return;
        }
        if (delivered && idle_) idle_();
        // The messages are out of the handlers' hands (the idle handler writes what they
        // buffered): only now may the broker forget them.
        if (withdrawn_.load(std::memory_order_relaxed)) acks_.clear();
        if (!acks_.empty()) Send(std::exchange(acks_, {}));
        if (queued_ > kMaxQueued) {
          log::Debugf("the broker takes nothing of the {} bytes waiting to be sent: reading paused",
                      queued_);
          while (queued_ > kMaxQueued) {
            drained_timer_.expires_at(Clock::time_point::max());
            boost::system::error_code ec;
            co_await drained_timer_.async_wait(asio::redirect_error(asio::use_awaitable, ec));
            if (gen != gen_) co_return;
          }
        }
        const Result<std::size_t> n = co_await t->ReadSome(ReadSpace(needed));
        if (!n) {
          Lost(gen, n.error().Text(), /*closed_by_broker=*/true);
          co_return;
        }
        if (gen != gen_) co_return;
        rend_ += *n;
      }
    } catch (const std::exception& e) {
      // Last guard: reads report failures as errors, so only a throwing idle handler (or
      // running out of memory) gets here; it ends the connection as a loss does.
      Lost(gen, e.what());
    }
  }

  Error Handle(const Frame& f, bool& delivered) {
    switch (f.Type()) {
      case PacketType::kPublish: {
        auto p = DecodePublish(f);
        if (!p) return p.error();
        if (p->qos == 2 && qos2_received_.count(p->packet_id) != 0) {
          // A repeated QoS 2 message that was delivered already: only acknowledge again.
          Acknowledge(2, p->packet_id);
          return {};
        }
        if (Admit(p->topic, p->payload.size())) {
          Deliver(*p);
          delivered = true;
        }
        // A message not acknowledged was not taken: the broker sends it again, also to this
        // client, which must then deliver it.
        if (!acknowledging_.load(std::memory_order_relaxed)) return {};
        if (p->qos == 2) qos2_received_.insert(p->packet_id);
        Acknowledge(p->qos, p->packet_id);
        return {};
      }
      case PacketType::kPuback:
      case PacketType::kPubcomp: {
        auto id = DecodeAck(f);
        if (!id) return id.error();
        if (auto it = inflight_.find(*id); it != inflight_.end()) {
          it->second.Complete();
          inflight_.erase(it);
        } else if (const std::optional<Token> kept = kept_.Acknowledge(*id)) {
          kept->Complete();
        }
        return {};
      }
      case PacketType::kPubrec: {
        auto id = DecodeAck(f);
        if (!id) return id.error();
        kept_.Release(*id);
        Send(EncodeAckBytes(PacketType::kPubrel, *id));
        return {};
      }
      case PacketType::kPubrel: {
        auto id = DecodeAck(f);
        if (!id) return id.error();
        qos2_received_.erase(*id);
        Send(EncodeAckBytes(PacketType::kPubcomp, *id));
        return {};
      }
      case PacketType::kSuback: {
        auto s = DecodeSuback(f);
        if (!s) {
          // The request it answers learns what was wrong, not only that the connection ended.
          if (f.body.size() >= 2) {
            const auto id = static_cast<std::uint16_t>((static_cast<std::uint8_t>(f.body[0]) << 8) |
                                                       static_cast<std::uint8_t>(f.body[1]));
            FailSubscribe(id, s.error());
          }
          return s.error();
        }
        auto it = subscribing_.find(s->packet_id);
        if (it == subscribing_.end()) return {};
        PendingSubscribe pending = std::move(it->second);
        subscribing_.erase(it);
        Subscribed(pending, s->return_codes);
        return {};
      }
      case PacketType::kUnsuback: {
        auto id = DecodeAck(f);
        if (!id) return id.error();
        return {};
      }
      case PacketType::kPingresp: {
        if (Error e = DecodePingresp(f)) return e;
        ping_outstanding_ = false;
        return {};
      }
      default:
        return Error::Format("unexpected packet type {} from the broker",
                             static_cast<int>(f.Type()));
    }
  }

  // Remembers each filter the broker granted, to renew it after a reconnection, and ends the
  // request: the caller's token gets the first refusal. A renewal has no caller, so its refusal
  // is logged with the same text; the refused filter stays remembered and is tried again after
  // the next reconnection.
  void Subscribed(const PendingSubscribe& pending, const std::vector<std::uint8_t>& codes) {
    Error err;
    if (codes.size() != pending.filters.size()) {
      err = Error::Format("SUBACK with {} return codes for {} topic filters", codes.size(),
                          pending.filters.size());
    } else {
      for (std::size_t i = 0; i < codes.size(); ++i) {
        const auto& [filter, qos] = pending.filters[i];
        if (codes[i] != 0x80) {
          subscriptions_[filter] = qos;
        } else if (!err) {
          err = Error::Format("subscription to {:?} refused by the broker", filter);
        }
      }
    }
    if (pending.token) {
      pending.token->Complete(err);
    } else if (err) {
      log::Errorf("{}", err.Text());
    }
  }

  // Ends the request `id` with `err`, which names its filters; a renewal has no caller, so the
  // error is logged.
  void FailSubscribe(std::uint16_t id, const Error& err) {
    auto it = subscribing_.find(id);
    if (it == subscribing_.end()) return;
    const PendingSubscribe pending = std::move(it->second);
    subscribing_.erase(it);
    std::string names;
    for (const auto& [filter, qos] : pending.filters) {
      names += fmt::format("{}{:?}", names.empty() ? "" : ", ", filter);
    }
    const Error named = err.Wrap(fmt::format("subscribing to {}", names));
    if (pending.token) {
      pending.token->Complete(named);
    } else {
      log::Errorf("{}", named.Text());
    }
  }

  // Whether a message on `topic` with a payload of `size` bytes is delivered. Skipped are those
  // whose topic MQTT forbids (invalid UTF-8, NUL, control characters: shown raw they could
  // drive a terminal, and no client could have published them) and those larger than the user
  // allows. The connection stays: a retained message would only come back on the next one.
  bool Admit(std::string_view topic, std::size_t size) {
    if (Error bad = ValidateTopicName(topic)) {
      ++invalid_topics_;
      log::Warnf("skipped a message from the broker: {} ({} skipped for their topic so far)",
                 bad.Text(), invalid_topics_);
      return false;
    }
    if (size > opts_.max_message_size) {
      if (opts_.on_skipped_large_message) {
        opts_.on_skipped_large_message(topic, size);
      } else {
        log::Warnf("skipped a message of {} bytes on {:?}: larger than {} bytes", size, topic,
                   opts_.max_message_size);
      }
      return false;
    }
    if (const Route* r = RouteOf(topic); r != nullptr && size > r->max_payload) {
      log::Debugf("skipped a message of {} bytes on {:?}: its subscription takes at most {} bytes",
                  size, topic, r->max_payload);
      return false;
    }
    return true;
  }

  // The route of the first filter that matches `topic`; null for none.
  const Route* RouteOf(std::string_view topic) const {
    for (const Route& r : routes_) {
      if (TopicMatches(std::string_view(r.filter).substr(r.match_from), topic)) return &r;
    }
    return nullptr;
  }

  // Acknowledges a message that was delivered or skipped, so that the broker does not send it
  // again. The acknowledgement leaves once the batch of messages read together has been
  // delivered and the idle handler has run (see ReadLoop): a program that buffers its output
  // until then and is killed before would otherwise lose messages the broker has forgotten.
  // All of them wait, also those of skipped and repeated messages, so that they leave in the
  // order the messages came.
  void Acknowledge(std::uint8_t qos, std::uint16_t packet_id) {
    if (qos == 1) EncodeAck(acks_, PacketType::kPuback, packet_id);
    if (qos == 2) EncodeAck(acks_, PacketType::kPubrec, packet_id);
  }

  // For a message whose head has arrived and whose payload is still on its way: when it is not
  // to be delivered (see Admit, and a repeated QoS 2 message), acknowledges it and discards its
  // bytes from here on, as they arrive. Returns whether it does.
  bool SkipEarly(const PublishHead& h) {
    if (h.qos == 2 && qos2_received_.count(h.packet_id) != 0) {
      Acknowledge(2, h.packet_id);
    } else if (Admit(h.topic, h.payload_size)) {
      return false;
    } else if (acknowledging_.load(std::memory_order_relaxed)) {
      if (h.qos == 2) qos2_received_.insert(h.packet_id);
      Acknowledge(h.qos, h.packet_id);
    }
    skip_left_ = h.packet_size;
    return true;
  }

  // Every message goes to the handler of the first matching filter, once, even when several
  // filters match it.
  void Deliver(const PublishPacket& p) {
    const Route* r = RouteOf(p.topic);
    if (r == nullptr) return;
    Message m{p.topic, p.payload, p.qos, p.retain, p.dup};
    try {
      r->handler(m);
    } catch (const std::exception& e) {
      // The connection goes on: one failing message must not stop the ones after it.
      log::Warnf("message handler for {:?}: {}", p.topic, e.what());
    }
  }

  // ---- writing -----------------------------------------------------------------------------

  // The memory a queued packet holds, roughly: a queue of tiny acknowledgements costs more in
  // its entries than in their bytes.
  static std::size_t QueuedSize(const std::string& bytes) {
    return bytes.size() + sizeof(Outgoing);
  }

  static std::string EncodeAckBytes(PacketType type, std::uint16_t id) {
    std::string out;
    EncodeAck(out, type, id);
    return out;
  }

  void Send(std::string bytes, std::optional<Token> written = std::nullopt,
            std::function<void()> after = nullptr) {
    queued_ += QueuedSize(bytes);
    queue_.push_back(Outgoing{std::move(bytes), std::move(written), std::move(after)});
    if (!writing_ && transport_) {
      writing_ = true;
      asio::co_spawn(ioc_, WriteLoop(gen_, transport_), asio::detached);
    }
  }

  // Writes the queue out in order. What was queued while a write was under way leaves together
  // in the next write, up to kWriteBatch bytes: publishers that measure at the same moment send
  // in a burst, and one system call per burst costs less than one per packet. A stream may cut
  // packets anywhere, WebSocket frames included, so the broker sees the same packets.
  asio::awaitable<void> WriteLoop(std::uint64_t gen, std::shared_ptr<Transport> t) {
    auto self = shared_from_this();
    std::vector<Outgoing> batch;
    std::string joined;
    while (gen == gen_ && !queue_.empty()) {
      batch.clear();
      joined.clear();
      std::size_t size = 0;
      do {
        size += queue_.front().bytes.size();
        queued_ -= QueuedSize(queue_.front().bytes);
        batch.push_back(std::move(queue_.front()));
        queue_.pop_front();
        // A packet with something to run once it is written (a DISCONNECT that then closes)
        // ends the batch, so that nothing queued behind it leaves before that has run.
      } while (!batch.back().after && !queue_.empty() &&
               size + queue_.front().bytes.size() <= kWriteBatch);
      if (batch.size() > 1) {
        joined.reserve(size);
        for (const Outgoing& o : batch) joined += o.bytes;
      }
      const std::string& bytes = batch.size() > 1 ? joined : batch.front().bytes;
      const Error err = co_await t->Write(asio::buffer(bytes));
      if (err) {
        for (const Outgoing& o : batch) {
          if (o.written) o.written->Complete(Error::New("connection lost"));
        }
        if (gen == gen_) Lost(gen, err.Text(), /*closed_by_broker=*/true);
        co_return;
      }
      last_sent_ = Clock::now();
      if (queued_ <= kMaxQueued) drained_timer_.cancel();
      for (const Outgoing& o : batch) {
        if (o.written) o.written->Complete();
        if (o.after) o.after();
      }
      if (gen == gen_ && !held_.empty()) FeedHeld();
    }
    if (gen == gen_) writing_ = false;
  }

  std::uint16_t NextPacketId() {
    do {
      ++next_id_;
    } while (next_id_ == 0 || inflight_.count(next_id_) != 0 || subscribing_.count(next_id_) != 0 ||
             kept_.Has(next_id_));
    return next_id_;
  }

  void DoPublish(const Token& t, const std::string& topic, std::uint8_t qos, bool retained,
                 const std::string& payload) {
    if (state_ != State::kConnected) {
      // Handed over while connected, and the connection went before it was written: a caller
      // that asked to keep what is unacknowledged gets it sent after the reconnection, behind
      // what was sent before it, rather than an error that would let newer messages overtake it.
      const bool reconnecting = state_ == State::kReconnecting || state_ == State::kConnecting;
      if (!(opts_.keep_unacknowledged && qos > 0 && reconnecting && kept_.Size() < kMaxKept)) {
        return t.Complete(Error::New("not connected"));
      }
      kept_.Add({topic, payload, qos, retained, NextPacketId(), t});
      return;
    }
    PublishPacket p;
    p.topic = topic;
    p.payload = payload;
    p.qos = qos;
    p.retain = retained;
    std::string bytes;
    if (qos > 0) {
      if (opts_.keep_unacknowledged && kept_.Size() >= kMaxKept) {
        return t.Complete(Error::New("too many messages waiting for acknowledgement"));
      }
      p.packet_id = NextPacketId();
      if (Error err = EncodePublish(bytes, p)) return t.Complete(err);
      if (opts_.keep_unacknowledged) {
        kept_.Add({topic, payload, qos, retained, p.packet_id, t});
        // Behind resent messages still waiting for room, it is encoded again when it goes.
        if (!held_.empty()) {
          held_.push_back(Held{p.packet_id, {}});
          return;
        }
      } else {
        inflight_.emplace(p.packet_id, t);
      }
      Send(std::move(bytes));
    } else {
      if (Error err = EncodePublish(bytes, p)) return t.Complete(err);
      SendAfterHeld(Outgoing{std::move(bytes), t, nullptr});
    }
  }

  // Queues `o` behind the resent messages still held back, or at once when there are none.
  void SendAfterHeld(Outgoing o) {
    if (held_.empty()) return Send(std::move(o.bytes), std::move(o.written), std::move(o.after));
    held_.push_back(Held{0, std::move(o)});
  }

  // Sends every kept message again on the connection just accepted, oldest first.
  void ResendKept(bool session_present) {
    const std::vector<std::uint16_t> ids =
        kept_.Resume(session_present, [this] { return NextPacketId(); });
    log::Debugf("sending {} unacknowledged messages again", ids.size());
    for (const std::uint16_t id : ids) held_.push_back(Held{id, {}});
    FeedHeld();
  }

  // Moves held packets into the send queue, in order, while it stays within kMaxQueued (one
  // packet always goes into an empty queue). Resending a large backlog at once would pause
  // reading, and with it the acknowledgements that make room, for as long as the broker takes
  // to read it all; fed as the writes free room, the backlog leaves at the same pace, and every
  // write tops the queue up again.
  void FeedHeld() {
    while (!held_.empty()) {
      Held& h = held_.front();
      if (h.kept_id == 0) {
        if (queued_ > 0 && queued_ + QueuedSize(h.out.bytes) > kMaxQueued) return;
        Outgoing o = std::move(h.out);
        held_.pop_front();
        Send(std::move(o.bytes), std::move(o.written), std::move(o.after));
        continue;
      }
      const OutgoingSession::Message* m = kept_.Find(h.kept_id);
      std::string bytes;
      if (m == nullptr) {
        // Acknowledged before it was sent again: only a confused broker does that.
      } else if (m->released) {
        EncodeAck(bytes, PacketType::kPubrel, m->packet_id);
      } else {
        // The header of a PUBLISH takes at most 9 bytes beside the topic and the payload.
        const std::size_t size = m->topic.size() + m->payload.size() + 9 + sizeof(Outgoing);
        if (queued_ > 0 && queued_ + size > kMaxQueued) return;
        PublishPacket p;
        p.topic = m->topic;
        p.payload = m->payload;
        p.qos = m->qos;
        p.retain = m->retained;
        p.dup = m->duplicate;
        p.packet_id = m->packet_id;
        // It was encoded once already, so this does not fail.
        (void)EncodePublish(bytes, p);
      }
      held_.pop_front();
      if (!bytes.empty()) Send(std::move(bytes));
    }
  }

  void DoSubscribe(const Token& t, const std::map<std::string, std::uint8_t>& filters,
                   const MessageHandler& handler, std::size_t max_payload) {
    if (state_ != State::kConnected) return t.Complete(Error::New("not connected"));
    std::vector<Subscription> subs;
    PendingSubscribe pending{t, {}};
    for (const auto& [filter, qos] : filters) {
      // Routes are in place before the SUBSCRIBE leaves, so that no early message is dropped;
      // they stay across reconnections, as a kept session may go on delivering.
      SetRoute(filter, handler, max_payload);
      subs.push_back({filter, qos});
      pending.filters.emplace_back(filter, qos);
    }
    const std::uint16_t id = NextPacketId();
    std::string bytes;
    if (Error err = EncodeSubscribe(bytes, id, subs)) return t.Complete(err);
    subscribing_.emplace(id, std::move(pending));
    Send(std::move(bytes));
  }

  // Sends one SUBSCRIBE for every filter the broker granted before; their routes are still in
  // place. Runs right after the CONNACK, so the request leaves before anything a caller queues.
  void RenewSubscriptions() {
    if (subscriptions_.empty()) return;
    std::vector<Subscription> subs;
    PendingSubscribe pending;
    std::string names;
    for (const auto& [filter, qos] : subscriptions_) {
      subs.push_back({filter, qos});
      pending.filters.emplace_back(filter, qos);
      names += fmt::format("{}{:?}", names.empty() ? "" : ", ", filter);
    }
    const std::uint16_t id = NextPacketId();
    std::string bytes;
    if (Error err = EncodeSubscribe(bytes, id, subs)) {
      log::Errorf("renewing the subscriptions: {}", err.Text());
      return;
    }
    log::Debugf("renewing the subscriptions to {}", names);
    subscribing_.emplace(id, std::move(pending));
    Send(std::move(bytes));
  }

  void SetRoute(const std::string& filter, const MessageHandler& handler, std::size_t max_payload) {
    auto it = std::find_if(routes_.begin(), routes_.end(),
                           [&](const Route& r) { return r.filter == filter; });
    if (it != routes_.end()) {
      it->handler = handler;
      it->max_payload = max_payload;
    } else {
      routes_.push_back({filter, handler, max_payload, SharedFilterStart(filter)});
    }
    // A packet larger than this is looked at as soon as its head is in, to skip it unread.
    early_skip_size_ = opts_.max_message_size;
    for (const Route& r : routes_) early_skip_size_ = std::min(early_skip_size_, r.max_payload);
  }

  // ---- keep-alive, loss and disconnect --------------------------------------------------------

  asio::awaitable<void> KeepAlive(std::uint64_t gen) {
    auto self = shared_from_this();
    for (;;) {
      const auto now = Clock::now();
      Clock::time_point wake;
      if (ping_outstanding_) {
        wake = ping_sent_ + opts_.ping_timeout;
        if (now >= wake) {
          Lost(gen, "pingresp not received, disconnecting");
          co_return;
        }
      } else {
        wake = last_sent_ + opts_.keep_alive;
        if (now >= wake) {
          std::string ping;
          EncodePingreq(ping);
          ping_outstanding_ = true;
          ping_sent_ = now;
          Send(std::move(ping));
          wake = now + opts_.ping_timeout;
        }
      }
      keepalive_timer_.expires_at(wake);
      boost::system::error_code ec;
      co_await keepalive_timer_.async_wait(asio::redirect_error(asio::use_awaitable, ec));
      if (gen != gen_) co_return;
    }
  }

  // Ends the connection of generation `gen` and fails what waited on it.
  void Close() {
    ++gen_;
    connected_.store(false, std::memory_order_release);
    if (attempt_) attempt_->Close();
    if (transport_) transport_->Close();
    transport_.reset();
    keepalive_timer_.cancel();
    drained_timer_.cancel();
    writing_ = false;
    for (auto& o : queue_) {
      if (o.written) o.written->Complete(Error::New("not connected"));
    }
    queue_.clear();
    queued_ = 0;
    acks_.clear();
    // The kept messages among them stay kept, for the next connection.
    for (auto& h : held_) {
      if (h.out.written) h.out.written->Complete(Error::New("not connected"));
    }
    held_.clear();
    for (auto& [id, t] : inflight_) t.Complete(Error::New("connection lost"));
    inflight_.clear();
    // A renewal cut short is sent again after the next reconnection.
    for (auto& [id, s] : subscribing_) {
      if (s.token) s.token->Complete(Error::New("connection lost"));
    }
    subscribing_.clear();
    rstart_ = rend_ = 0;
    skip_left_ = 0;
  }

  // `closed_by_broker`: the broker ended the connection (the read failed), rather than the
  // client over something it saw or missed.
  void Lost(std::uint64_t gen, const std::string& reason, bool closed_by_broker = false) {
    if (gen != gen_ || state_ != State::kConnected) return;
    Close();
    log::Debugf("Connection lost: {}", reason);
    NoteTakenBack(closed_by_broker && Clock::now() - connected_at_ < kTakenBackWithin);
    if (opts_.auto_reconnect && !stopping_) {
      state_ = State::kReconnecting;
      ScheduleReconnect();
    } else {
      state_ = State::kIdle;
      kept_.Fail(Error::New(stopping_ ? "disconnected" : "connection lost"));
    }
  }

  // Each connection that succeeds brings the reconnection delay back to the first one, unless
  // the broker keeps taking the connections back right after accepting them: two clients with
  // the same id take the connection from each other that way, forever, and every second. Then
  // the delay grows as after a failed attempt.
  void NoteTakenBack(bool taken_back) {
    taken_back_ = taken_back ? taken_back_ + 1 : 0;
    if (taken_back_ < kTakenBackTolerated) {
      reconnect_delay_ = opts_.first_reconnect_delay;
    } else if (taken_back_ == kTakenBackTolerated) {
      log::Warnf(
          "the broker keeps closing the connection right after accepting it: is another client "
          "using the id {:?}?",
          opts_.client_id);
    }
  }

  void DoDisconnect(const Token& done, std::chrono::milliseconds quiesce) {
    stopping_ = true;
    reconnect_timer_.cancel();
    // The caller ends the connection and its subscriptions with it: after a later Connect it
    // subscribes to what it then wants.
    subscriptions_.clear();
    if (state_ != State::kConnected) {
      Close();
      state_ = State::kIdle;
      kept_.Fail(Error::New("disconnected"));
      return done.Complete();
    }
    auto finish = [self = shared_from_this(), done, gen = gen_] {
      // Runs twice, once the DISCONNECT is written and when the quiesce ends: only the first
      // may end what is kept, which by the second may belong to a new connection. A loss
      // during the quiesce has ended it already.
      if (self->gen_ == gen) {
        self->Close();
        self->state_ = State::kIdle;
        // What the quiesce left unacknowledged will not be sent again.
        self->kept_.Fail(Error::New("disconnected"));
        log::Debugf("disconnected");
      }
      done.Complete();
    };
    std::string bytes;
    EncodeDisconnect(bytes);
    // Behind any resent messages still held back, which the quiesce gives their chance.
    SendAfterHeld(Outgoing{std::move(bytes), std::nullopt, finish});
    auto timer = std::make_shared<asio::steady_timer>(ioc_, quiesce);
    timer->async_wait([timer, finish](const boost::system::error_code&) { finish(); });
  }

  // Constant after construction.
  const ClientOptions opts_;
  std::optional<Url> url_;  // none when the broker address did not parse

  asio::io_context ioc_;
  asio::executor_work_guard<asio::io_context::executor_type> work_;
  std::thread thread_;
  support::Signal finished_;  // closed when the client's thread has left the io_context
  std::atomic<bool> connected_{false};

  // Owned by the io thread.
  State state_ = State::kIdle;
  std::uint64_t gen_ = 0;
  bool stopping_ = false;
  std::shared_ptr<TlsContext> tls_;       // made for the first TLS connection, used by all
  std::shared_ptr<Transport> attempt_;    // the connection being established
  std::shared_ptr<Transport> transport_;  // the established connection
  std::deque<Outgoing> queue_;
  std::size_t queued_ = 0;  // the memory `queue_` holds (QueuedSize of each)
  bool writing_ = false;
  std::string rbuf_;
  std::size_t rstart_ = 0;
  std::size_t rend_ = 0;
  std::size_t skip_left_ = 0;         // bytes of a skipped message still to discard as they arrive
  std::uint64_t invalid_topics_ = 0;  // messages skipped for their topic
  std::vector<Route> routes_;
  std::size_t early_skip_size_ = opts_.max_message_size;  // the smallest limit of any message
  std::function<void()> idle_;
  std::function<void(bool)> connected_handler_;
  std::map<std::uint16_t, PendingSubscribe> subscribing_;
  std::map<std::string, std::uint8_t> subscriptions_;  // granted filters and their QoS
  std::map<std::uint16_t, Token> inflight_;            // without keep_unacknowledged
  OutgoingSession kept_;                               // with keep_unacknowledged
  std::deque<Held> held_;  // waiting, after a reconnection, for room behind the resent messages
  std::set<std::uint16_t> qos2_received_;  // QoS 2 messages received, not yet released
  std::string acks_;  // acknowledgements of the messages read, to send after the idle handler
  std::atomic<bool> acknowledging_{true};
  std::atomic<bool> withdrawn_{false};  // the waiting acknowledgements are dropped, not sent
  std::uint16_t next_id_ = 0;
  Clock::time_point last_sent_{};
  bool ping_outstanding_ = false;
  Clock::time_point ping_sent_{};
  asio::steady_timer keepalive_timer_;
  asio::steady_timer reconnect_timer_;
  asio::steady_timer drained_timer_;  // ends the wait of a read paused by a full queue
  std::chrono::milliseconds reconnect_delay_;
  Clock::time_point connected_at_{};
  int taken_back_ = 0;  // connections in a row the broker closed right after accepting them
  std::minstd_rand rng_{std::random_device{}()};
};

Client::Client(ClientOptions options) : impl_(std::make_shared<Impl>(std::move(options))) {
  impl_->Start();
}

Client::~Client() { impl_->Stop(); }

Token Client::Connect() { return impl_->Connect(); }

void Client::Disconnect(std::chrono::milliseconds quiesce) { impl_->Disconnect(quiesce); }

Token Client::Publish(std::string_view topic, std::uint8_t qos, bool retained,
                      std::string_view payload) {
  return impl_->Publish(topic, qos, retained, payload);
}

Token Client::SubscribeMultiple(const std::map<std::string, std::uint8_t>& filters,
                                MessageHandler handler, std::size_t max_payload) {
  return impl_->SubscribeMultiple(filters, std::move(handler), max_payload);
}

void Client::AddRoute(const std::string& filter, MessageHandler handler) {
  impl_->AddRoute(filter, std::move(handler));
}

void Client::SetIdleHandler(std::function<void()> idle) { impl_->SetIdleHandler(std::move(idle)); }

void Client::SetConnectedHandler(std::function<void(bool session_present)> connected) {
  impl_->SetConnectedHandler(std::move(connected));
}

bool Client::IsConnected() const { return impl_->IsConnected(); }

void Client::StopAcknowledging(bool withdraw_waiting) {
  impl_->StopAcknowledging(withdraw_waiting);
}

Token Client::Heartbeat() { return impl_->Heartbeat(); }

}  // namespace mqtt
