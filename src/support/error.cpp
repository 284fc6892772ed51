#include "support/error.hpp"

namespace support {

// Exactly one of `sentinel` and `text` is meaningful: a sentinel node prints the sentinel's
// text; any other node prints its own text, which already contains the cause's text.
struct Error::Node {
  const Sentinel* sentinel = nullptr;
  std::string text;
  Error cause;
};

Error::Error(const Sentinel& s) : node_(std::make_shared<const Node>(Node{&s, {}, {}})) {}

Error Error::New(std::string text) {
  return Error(std::make_shared<const Node>(Node{nullptr, std::move(text), {}}));
}

Error Error::Wrap(std::string_view prefix) const {
  if (!node_) return {};
  std::string text;
  text.reserve(prefix.size() + 2 + 16);
  text.append(prefix);
  text.append(": ");
  text.append(Text());
  return Error(std::make_shared<const Node>(Node{nullptr, std::move(text), *this}));
}

Error Error::WrapAs(std::string text) const {
  if (!node_) return {};
  return Error(std::make_shared<const Node>(Node{nullptr, std::move(text), *this}));
}

bool Error::Is(const Sentinel& s) const {
  for (const Node* n = node_.get(); n != nullptr; n = n->cause.node_.get()) {
    if (n->sentinel == &s) return true;
  }
  return false;
}

std::string Error::Text() const {
  if (!node_) return {};
  if (node_->sentinel) return std::string(node_->sentinel->Text());
  return node_->text;
}

Error Error::Unwrap() const { return node_ ? node_->cause : Error(); }

}  // namespace support
