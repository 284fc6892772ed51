/*
 * Holds unacknowledged messages in sending order, with an index from packet id to list position.
 * Each change must keep both in step, and stored positions must survive other entries' removal.
 */
#include "mqtt/outgoing_session.hpp"

#include <iterator>
#include <utility>

namespace mqtt {

const OutgoingSession::Message* OutgoingSession::Find(std::uint16_t packet_id) const {
  const auto it = by_id_.find(packet_id);
  return it == by_id_.end() ? nullptr : &*it->second;
}

void OutgoingSession::Add(Message m) {
  const std::uint16_t id = m.packet_id;
  order_.push_back(std::move(m));
  by_id_[id] = std::prev(order_.end());
}

void OutgoingSession::Release(std::uint16_t packet_id) {
  if (const auto it = by_id_.find(packet_id); it != by_id_.end()) it->second->released = true;
}

// Copies the token out before erasing its message; an unknown or already acknowledged id yields
// nullopt.
std::optional<Token> OutgoingSession::Acknowledge(std::uint16_t packet_id) {
  const auto it = by_id_.find(packet_id);
  if (it == by_id_.end()) return std::nullopt;
  Token t = it->second->token;
  order_.erase(it->second);
  by_id_.erase(it);
  return t;
}

std::vector<std::uint16_t> OutgoingSession::Resume(bool session_present,
                                                   const std::function<std::uint16_t()>& next_id) {
  std::vector<std::uint16_t> ids;
  ids.reserve(order_.size());
  // Old ids go first: if 5 and 9 become 1 and 2, a late acknowledgement for 5 must find nothing.
  if (!session_present) by_id_.clear();
  for (auto it = order_.begin(); it != order_.end(); ++it) {
    if (session_present) {
      it->duplicate = true;
    } else {
      it->duplicate = false;
      // Without the old session, a released message starts over as a fresh PUBLISH.
      it->released = false;
      it->packet_id = next_id();
      by_id_[it->packet_id] = it;
    }
    ids.push_back(it->packet_id);
  }
  return ids;
}

void OutgoingSession::Fail(const support::Error& err) {
  // Tokens end oldest first.
  for (const Message& m : order_) m.token.Complete(err);
  order_.clear();
  by_id_.clear();
}

}  // namespace mqtt
