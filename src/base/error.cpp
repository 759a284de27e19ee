/*
 * Represents an error as an immutable linked chain of nodes, with a message, an optional sentinel
 * address and a shared link to the cause in each. Wrapping moves the cause's chain under a new
 * node, and an error without a node means no error. Matching walks from the outermost node inwards
 * and compares addresses, not message texts.
 */
#include "velk/base/error.hpp"

namespace velk {

namespace {
const std::string kEmpty;
}

// The node keeps the sentinel's address, so the sentinel must outlive every error made from it.
Error::Error(const Sentinel& sentinel)
    : node_(std::make_shared<const Node>(std::string(sentinel.Text()), &sentinel, nullptr)) {}

Error Error::New(std::string message) {
  return Error(std::make_shared<const Node>(std::move(message), nullptr, nullptr));
}

Error Error::Wrap(Error cause, std::string message) {
  return Error(std::make_shared<const Node>(std::move(message), nullptr, std::move(cause.node_)));
}

Error Error::WrapAs(const Sentinel& sentinel, Error cause, std::string message) {
  return Error(std::make_shared<const Node>(std::move(message), &sentinel, std::move(cause.node_)));
}

const std::string& Error::Message() const noexcept {
  return node_ ? node_->message : kEmpty;
}

Error Error::Unwrap() const {
  return node_ ? Error(node_->cause) : Error();
}

bool Error::Is(const Sentinel& sentinel) const noexcept {
  for (const Node* n = node_.get(); n != nullptr; n = n->cause.get()) {
    if (n->sentinel == &sentinel) return true;
  }
  return false;
}

bool Error::Is(const Error& target) const noexcept {
  if (!target.node_) return !node_;
  // A bare sentinel target matches by sentinel identity; anything else by value identity.
  const Node* t = target.node_.get();
  // Errors built separately from one sentinel have different nodes, so comparing nodes would miss
  // them.
  if (t->sentinel != nullptr && t->cause == nullptr) return Is(*t->sentinel);
  for (const Node* n = node_.get(); n != nullptr; n = n->cause.get()) {
    if (n == t) return true;
  }
  return false;
}

}  // namespace velk
