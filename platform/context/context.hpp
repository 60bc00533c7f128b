#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <type_traits>
#include <typeinfo>
#include <utility>

#include "platform/error/error.hpp"

namespace platform::context {

// Returned by Err once the request that a context belongs to has been given up (its client
// went away).
extern const Error ErrCanceled;

// Tells whether the work a context belongs to was given up. The HTTP server supplies one per
// connection; it is asked only when a caller calls Err, so it must be cheap and thread-safe.
class Cancellation {
 public:
  virtual ~Cancellation() = default;
  virtual bool Canceled() const = 0;
};

// An immutable chain of key/value pairs plus an optional cancellation source. Extending a
// context makes a new one that shares everything before it. A key matches only a key of the
// same type and equal value, so keys of different units never collide; a value is found only
// when it was stored with the type asked for.
class Context {
 public:
  Context() = default;  // the background context: no values, never canceled

  Context WithCancellation(std::shared_ptr<const Cancellation> cancellation) const;

  template <class K, class V>
  Context WithValue(K key, V value) const;

  // The value stored under `key` nearest to this context, when it has type V; else null.
  template <class V, class K>
  const V* Value(const K& key) const;

  // ErrCanceled once the cancellation source says so; null otherwise.
  Error Err() const;

  // A readable description of the chain, for log lines.
  std::string String() const;

 private:
  struct Node {
    virtual ~Node() = default;
    virtual bool HasKey(const std::type_info& type, const void* key) const = 0;
    virtual const void* ValueAs(const std::type_info& type) const = 0;
    virtual std::string Describe() const = 0;
    std::shared_ptr<const Node> parent;
  };
  template <class K, class V>
  struct Entry;

  const void* Find(const std::type_info& key_type, const void* key, const std::type_info& value_type) const;

  std::shared_ptr<const Node> node_;
  std::shared_ptr<const Cancellation> cancellation_;
};

namespace detail {
template <class T>
std::string Describe(const T& v) {
  if constexpr (std::is_enum_v<T>) {
    return std::to_string(static_cast<long long>(v));
  } else if constexpr (std::is_convertible_v<const T&, std::string_view>) {
    return std::string(std::string_view(v));
  } else if constexpr (requires { std::string_view(v.name); }) {
    return std::string(std::string_view(v.name));
  } else {
    return std::string("<") + typeid(T).name() + ">";
  }
}
}  // namespace detail

template <class K, class V>
struct Context::Entry final : Context::Node {
  Entry(K k, V v) : key(std::move(k)), value(std::move(v)) {}
  bool HasKey(const std::type_info& type, const void* k) const override {
    return type == typeid(K) && *static_cast<const K*>(k) == key;
  }
  const void* ValueAs(const std::type_info& type) const override {
    return type == typeid(V) ? &value : nullptr;
  }
  std::string Describe() const override {
    return ".WithValue(" + detail::Describe(key) + ", " + detail::Describe(value) + ")";
  }
  K key;
  V value;
};

template <class K, class V>
Context Context::WithValue(K key, V value) const {
  auto entry = std::make_shared<Entry<K, V>>(std::move(key), std::move(value));
  entry->parent = node_;
  Context next = *this;
  next.node_ = std::move(entry);
  return next;
}

template <class V, class K>
const V* Context::Value(const K& key) const {
  return static_cast<const V*>(Find(typeid(K), &key, typeid(V)));
}

}  // namespace platform::context
