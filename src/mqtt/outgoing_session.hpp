#pragma once

// The QoS 1 and 2 messages the client sent and the broker has not acknowledged yet, kept with
// everything it takes to send them again on the next connection, in the order they were first
// sent. Used by the client's thread only.

#include <cstdint>
#include <functional>
#include <list>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "mqtt/token.hpp"
#include "support/error.hpp"

namespace mqtt {

class OutgoingSession {
 public:
  struct Message {
    std::string topic;
    std::string payload;
    std::uint8_t qos = 1;
    bool retained = false;
    std::uint16_t packet_id = 0;
    Token token;  // ended by the client once the broker has acknowledged the message
    // QoS 2: the PUBREC has arrived, so the broker holds the message and only its release is
    // still to be sent.
    bool released = false;
    // Sent before on a connection whose session the broker kept: goes out again with DUP.
    bool duplicate = false;
  };

  bool Empty() const { return order_.empty(); }
  std::size_t Size() const { return order_.size(); }
  bool Has(std::uint16_t packet_id) const { return by_id_.count(packet_id) != 0; }
  // Null for an id not kept.
  const Message* Find(std::uint16_t packet_id) const;

  // Keeps a message just sent for the first time, after every other one.
  void Add(Message m);
  // Notes the PUBREC of a QoS 2 message; an unknown id is ignored.
  void Release(std::uint16_t packet_id);
  // Forgets the message the broker has acknowledged and returns its token, for the caller to
  // end; none for an id not kept (an acknowledgement repeated by the broker).
  std::optional<Token> Acknowledge(std::uint16_t packet_id);

  // Prepares every kept message for a new connection and returns their ids, oldest first. A
  // broker that kept the session knows the ids: each message keeps its id and goes out as a
  // duplicate, a released one as its release. A broker that kept none knows nothing of them:
  // each becomes a new message with the id `next_id` gives it (asked in order, with the ids
  // already handed out taken here), released or not, since that broker may have lost what it
  // held, and a duplicate is better than a loss.
  std::vector<std::uint16_t> Resume(bool session_present,
                                    const std::function<std::uint16_t()>& next_id);

  // Ends every token with `err` and forgets every message.
  void Fail(const support::Error& err);

 private:
  std::list<Message> order_;  // oldest first
  std::map<std::uint16_t, std::list<Message>::iterator> by_id_;
};

}  // namespace mqtt
