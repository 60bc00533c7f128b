#pragma once

#include <chrono>
#include <concepts>
#include <functional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "platform/error/error.hpp"

// The process-wide structured logger. One record is one line:
//   YYYY/MM/DD HH:MM:SS LEVEL message key=value key="quoted value" ...
// The thread that logs a line writes it, whole lines in one write, so concurrent records never
// interleave and no thread waits for another's line.
namespace platform::log {

enum class Level : int { Debug = -4, Info = 0, Warn = 4, Error = 8 };

// The threshold: records below it are dropped. Info until changed.
void SetLevel(Level level);
Level GetLevel();
bool Enabled(Level level);

// Where finished lines (with their line feed) go. The default writes them to standard error.
// Tests swap it; passing an empty function restores the default.
using Sink = std::function<void(std::string_view line)>;
void SetSink(Sink sink);

// Batching of the calling thread's lines, for an event loop: while on, its lines to standard
// error wait in the thread's own buffer and go out together, whole and in order, at Flush (or
// when the buffer fills). The loop flushes before every wait and turns batching off before it
// hands itself to another thread; turning it off flushes.
void SetBatching(bool on);
void Flush();

// Formatting of one value, as it appears after "key=". Exposed for the types below and tests.
void AppendQuotedIfNeeded(std::string& out, std::string_view text);
std::string FormatDuration(std::chrono::nanoseconds d);
void AppendDuration(std::string& out, std::chrono::nanoseconds d);

namespace detail {

template <class T>
concept HasString = requires(const T& v) {
  { v.String() } -> std::convertible_to<std::string>;
};

template <class T>
void AppendText(std::string& out, const T& v);

template <class T>
std::string Text(const T& v) {
  std::string s;
  AppendText(s, v);
  return s;
}

template <class T>
void AppendText(std::string& out, const T& v) {
  if constexpr (std::is_same_v<T, bool>) {
    out += v ? "true" : "false";
  } else if constexpr (std::is_convertible_v<const T&, std::string_view>) {
    out += std::string_view(v);
  } else if constexpr (std::is_integral_v<T>) {
    out += std::to_string(v);
  } else if constexpr (std::is_floating_point_v<T>) {
    out += std::to_string(v);
  } else if constexpr (std::is_same_v<T, ::platform::Error>) {
    out += v ? std::string_view(v.Text()) : std::string_view("<nil>");
  } else if constexpr (requires { typename T::rep; typename T::period; }) {
    AppendDuration(out, std::chrono::duration_cast<std::chrono::nanoseconds>(v));
  } else if constexpr (HasString<T>) {
    out += v.String();
  } else if constexpr (requires { v.begin(); v.end(); }) {
    out += '[';
    bool first = true;
    for (const auto& e : v) {
      if (!first) out += ' ';
      first = false;
      AppendText(out, e);
    }
    out += ']';
  } else {
    static_assert(sizeof(T) == 0, "no log text for this type");
  }
}

void Emit(Level level, std::string_view msg, std::string& attrs);

inline void AppendPairs(std::string&) {}

// One key or value as it appears in the line: text is looked at where it lies, a duration is
// never quoted, anything else is formatted first.
template <class T>
void AppendItem(std::string& out, const T& v) {
  if constexpr (std::is_convertible_v<const T&, std::string_view>) {
    AppendQuotedIfNeeded(out, std::string_view(v));
  } else if constexpr (requires { typename T::rep; typename T::period; }) {
    AppendDuration(out, std::chrono::duration_cast<std::chrono::nanoseconds>(v));
  } else {
    AppendQuotedIfNeeded(out, Text(v));
  }
}

template <class K, class V, class... Rest>
void AppendPairs(std::string& out, const K& key, const V& value, const Rest&... rest) {
  out += ' ';
  AppendItem(out, key);
  out += '=';
  AppendItem(out, value);
  AppendPairs(out, rest...);
}

template <class... KV>
void Log(Level level, std::string_view msg, const KV&... kv) {
  static_assert(sizeof...(KV) % 2 == 0, "keys and values alternate");
  if (!Enabled(level)) return;
  std::string attrs;
  attrs.reserve(128);  // one allocation for a usual line, not one per doubling
  AppendPairs(attrs, kv...);
  Emit(level, msg, attrs);
}

}  // namespace detail

template <class... KV>
void Debug(std::string_view msg, const KV&... kv) { detail::Log(Level::Debug, msg, kv...); }
template <class... KV>
void Info(std::string_view msg, const KV&... kv) { detail::Log(Level::Info, msg, kv...); }
template <class... KV>
void Warn(std::string_view msg, const KV&... kv) { detail::Log(Level::Warn, msg, kv...); }
template <class... KV>
void Error(std::string_view msg, const KV&... kv) { detail::Log(Level::Error, msg, kv...); }

// Ends the process at start-up with status 1, the error's text alone on standard error: for a
// fault that no request could ever be served around (a broken built-in tree, a refused route).
[[noreturn]] void Fatal(const platform::Error& err);

}  // namespace platform::log
