#pragma once

// The MQTT 3.1.1 client (with a fall-back to 3.1). One client talks to one broker over TCP, TLS,
// WebSocket, secure WebSocket or a local stream socket, optionally through a SOCKS5 proxy, keeps
// the connection alive, and reconnects by itself after a loss, subscribing again where the
// broker kept no session.
//
// Threads: the client runs one thread of its own that owns the connection; every public member
// may be called from any thread. Message handlers and the idle handler run on the client's
// thread, one call at a time, messages in the order they arrived: a handler must not wait for
// another operation of the same client.

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "mqtt/tls.hpp"
#include "mqtt/token.hpp"
#include "mqtt/will.hpp"

namespace mqtt {

struct ClientOptions {
  // The broker address as the user gave it; completed (":1884", no scheme) and parsed by the
  // client. An address that does not parse is logged and leaves the client without a broker.
  std::string broker;
  std::string client_id;
  std::string user_name;
  std::string password;
  bool clean_session = false;
  std::chrono::seconds keep_alive{30};
  std::chrono::seconds ping_timeout{10};
  // Covers resolving, dialling, the proxy, TLS and WebSocket handshakes and the CONNACK.
  std::chrono::seconds connect_timeout{30};
  bool auto_reconnect = true;
  // Keeps the QoS 1 and 2 messages the broker has not acknowledged when the connection is lost
  // (written or still waiting to be), instead of ending their tokens with "connection lost",
  // and sends them again, oldest first, on the next connection the broker accepts, before
  // anything queued after it: with their ids and DUP set when the broker kept the session (a
  // QoS 2 message whose PUBREC had arrived as its PUBREL), as new messages with new ids when it
  // did not. Their tokens end on the acknowledgement as usual, or with an error once the client
  // will not reconnect: "disconnected" after Disconnect or on destruction, "connection lost"
  // after a loss without auto_reconnect. For a caller that must not lose a message it handed
  // over; Publish without a connection still fails at once, and with "too many messages
  // waiting for acknowledgement" once 65000 are kept.
  bool keep_unacknowledged = false;
  std::chrono::milliseconds first_reconnect_delay{1000};
  std::chrono::milliseconds max_reconnect_delay{std::chrono::minutes(10)};
  // Largest packet accepted from the broker, header included; a larger one ends the connection.
  std::size_t max_incoming_packet = 268'435'460;
  // Largest message payload delivered; a larger message is acknowledged and skipped, its bytes
  // discarded as they arrive, and `on_skipped_large_message` (or, without it, a warning in the
  // log) names its topic and size. The default is the most a packet can carry.
  std::size_t max_message_size = 268'435'455;
  std::function<void(std::string_view topic, std::size_t size)> on_skipped_large_message;
  // For a broker address with a TLS scheme; loaded once, on the first connection, for all.
  TlsSettings tls;
  // Sent with every CONNECT when set.
  std::optional<Will> will;
};

// An incoming application message; the views are valid during the handler call only.
struct Message {
  std::string_view topic;
  std::string_view payload;
  std::uint8_t qos = 0;
  bool retained = false;
  bool duplicate = false;
};

using MessageHandler = std::function<void(const Message&)>;

class Client {
 public:
  static constexpr std::size_t kNoPayloadLimit = static_cast<std::size_t>(-1);

  explicit Client(ClientOptions options);
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // Starts connecting. The token ends when the connection is up or has failed; its error names
  // the reason ("not authorized", a dial error, a TLS verification failure, ...). The first
  // connection is not retried.
  Token Connect();

  // Sends DISCONNECT and closes the connection, waiting at most `quiesce` for the packets
  // already queued. Stops reconnection and forgets the subscriptions (a later Connect renews
  // none). Returns when done.
  void Disconnect(std::chrono::milliseconds quiesce);

  // Queues a PUBLISH. The token ends once the packet has been written (QoS 0) or acknowledged
  // (QoS 1 and 2); it ends at once with "not connected" when there is no connection, so a
  // caller is never held up by a missing broker. A QoS 1 or 2 message waiting for its
  // acknowledgement when the connection is lost ends with "connection lost", or, with
  // keep_unacknowledged, goes out again after the reconnection. Safe to call from many threads
  // at once.
  Token Publish(std::string_view topic, std::uint8_t qos, bool retained, std::string_view payload);

  // Subscribes to every filter of `filters` (filter to QoS) in one request, all delivering to
  // `handler`. The token's error names a filter the broker refused. The filters the broker
  // granted are subscribed again, all in one request, after each connection whose CONNACK says
  // the broker kept no session (a clean session, or a broker restarted without its store); a
  // refusal then is logged as an error, with the text the token would have had. A message on
  // these filters with a payload above `max_payload` bytes is skipped unread (its bytes are
  // discarded as they arrive): for filters where only short messages mean anything. A shared
  // subscription, "$share/GROUP/FILTER", gets the messages whose topic matches FILTER: the broker
  // sends each with the topic it was published on.
  Token SubscribeMultiple(const std::map<std::string, std::uint8_t>& filters,
                          MessageHandler handler, std::size_t max_payload = kNoPayloadLimit);

  // Routes messages on `filter` to `handler` without subscribing, for the messages a broker
  // delivers for a kept session as soon as the connection is up, before a new subscription
  // could be in place. Call before Connect for that.
  void AddRoute(const std::string& filter, MessageHandler handler);

  // Called on the client's thread after the handlers have run for every message that had
  // arrived, once no further message is waiting: the place to flush buffered output. The QoS 1
  // and 2 messages of that batch are acknowledged after it has returned (without an idle
  // handler, after their handlers), so that the broker keeps them for a kept session until then.
  void SetIdleHandler(std::function<void()> idle);

  // From here on no message is acknowledged, the one whose handler calls this included: for a
  // caller that takes no more messages and is about to disconnect, so that a kept session holds
  // them for the next connection. With `withdraw_waiting`, neither are the messages handled
  // before whose acknowledgements still wait for the idle handler to return: for a caller whose
  // buffered output of them was dropped. Safe from any thread, handlers included.
  void StopAcknowledging(bool withdraw_waiting = false);

  // Called on the client's thread after every connection the broker accepted, the first one
  // and each automatic reconnection, before the Connect token ends: the place to publish what
  // the broker must hear on each connection (a birth message, retained states it may have
  // lost). Like the other handlers it must not wait for an operation of this client. Set it
  // before Connect. It is told whether the broker kept the session (CONNACK's session present):
  // a broker that did not may also have lost what it kept retained.
  void SetConnectedHandler(std::function<void(bool session_present)> connected);

  bool IsConnected() const;

  // A token that the client's thread ends as soon as it gets to it: it shows that the thread is
  // not stuck, connected or not.
  Token Heartbeat();

 private:
  class Impl;
  std::shared_ptr<Impl> impl_;
};

}  // namespace mqtt
