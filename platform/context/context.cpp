#include "platform/context/context.hpp"

#include <vector>

namespace platform::context {

const Error ErrCanceled = NewError("context canceled");

Context Context::WithCancellation(std::shared_ptr<const Cancellation> cancellation) const {
  Context next = *this;
  next.cancellation_ = std::move(cancellation);
  return next;
}

const void* Context::Find(const std::type_info& key_type, const void* key,
                          const std::type_info& value_type) const {
  for (const Node* n = node_.get(); n != nullptr; n = n->parent.get()) {
    // The nearest entry under the key decides, even when its value has another type.
    if (n->HasKey(key_type, key)) return n->ValueAs(value_type);
  }
  return nullptr;
}

Error Context::Err() const {
  if (cancellation_ && cancellation_->Canceled()) return ErrCanceled;
  return Error();
}

std::string Context::String() const {
  std::vector<const Node*> chain;
  for (const Node* n = node_.get(); n != nullptr; n = n->parent.get()) chain.push_back(n);
  std::string out = cancellation_ ? "context.Background.WithCancel" : "context.Background";
  for (auto it = chain.rbegin(); it != chain.rend(); ++it) out += (*it)->Describe();
  return out;
}

}  // namespace platform::context
