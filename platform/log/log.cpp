#include "platform/log/log.hpp"

#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <ctime>
#include <mutex>

#include "platform/blocking/blocking.hpp"

namespace platform::log {
namespace {

std::atomic<int> threshold{static_cast<int>(Level::Info)};

std::mutex sink_mutex;
Sink custom_sink;  // guarded by sink_mutex
std::atomic<bool> has_custom_sink{false};

void WriteStderr(std::string_view text) {
  while (!text.empty()) {
    ssize_t n = ::write(STDERR_FILENO, text.data(), text.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return;
    }
    text.remove_prefix(static_cast<size_t>(n));
  }
}

// Lines for stderr go out through one writer at a time, in the order they were handed in. A
// thread that finds no writer at work becomes it and writes until nothing is left; one that
// finds a writer leaves its line to it. So no line ever mixes with another, whatever its
// length, and under load many lines share one write() instead of queueing for the file.
class StderrWriter {
 public:
  static StderrWriter& Get() {
    // Never destroyed: threads may still log while the process exits.
    static StderrWriter* const writer = [] {
      auto* w = new StderrWriter;
      std::atexit([] { Get().Flush(); });
      return w;
    }();
    return *writer;
  }

  void Put(std::string_view line) {
    std::unique_lock lock(mu_);
    // A writer that cannot keep up (a stalled pipe) holds the others back, as one write would.
    if (pending_.size() >= kMaxPending) {
      lock.unlock();
      Blocking blocking;
      lock.lock();
    }
    room_.wait(lock, [&] { return pending_.size() < kMaxPending; });
    pending_.append(line);
    if (!writing_) Drain(lock);
  }

  // Waits for the writer at work, then writes what is left. A writer stuck on a stalled stderr
  // does not keep the process from ending.
  void Flush() {
    std::unique_lock lock(mu_);
    if (done_.wait_for(lock, std::chrono::seconds(1), [&] { return !writing_; })) Drain(lock);
  }

 private:
  static constexpr std::size_t kMaxPending = 1 << 20;

  void Drain(std::unique_lock<std::mutex>& lock) {
    writing_ = true;
    while (!pending_.empty()) {
      batch_.swap(pending_);
      lock.unlock();
      room_.notify_all();
      // A pipe or socket that is full would hold this thread: it may be an event loop's.
      if (may_stall_ && !Writable()) Blocking blocking;
      WriteStderr(batch_);
      batch_.clear();
      lock.lock();
    }
    writing_ = false;
    done_.notify_all();
  }

  static bool Writable() {
    pollfd p{STDERR_FILENO, POLLOUT, 0};
    return ::poll(&p, 1, 0) == 1 && (p.revents & POLLOUT);
  }

  // A file takes every write at once; a pipe or socket may not.
  const bool may_stall_ = [] {
    struct stat st {};
    return ::fstat(STDERR_FILENO, &st) == 0 && (S_ISFIFO(st.st_mode) || S_ISSOCK(st.st_mode));
  }();
  std::mutex mu_;
  std::condition_variable room_;
  std::condition_variable done_;
  std::string pending_;  // guarded by mu_
  bool writing_ = false;  // guarded by mu_
  std::string batch_;    // the writer's alone
};

std::string_view LevelText(Level level) {
  switch (level) {
    case Level::Debug: return "DEBUG";
    case Level::Info: return "INFO";
    case Level::Error: return "ERROR";
  }
  return "INFO";
}

// Decodes one UTF-8 sequence at s[i]; returns the code point and its length, or -1 and 1 for
// an invalid or truncated sequence.
std::pair<int32_t, size_t> DecodeRune(std::string_view s, size_t i) {
  const auto b0 = static_cast<unsigned char>(s[i]);
  if (b0 < 0x80) return {b0, 1};
  size_t len = 0;
  int32_t cp = 0;
  int32_t min = 0;
  if ((b0 & 0xE0) == 0xC0) { len = 2; cp = b0 & 0x1F; min = 0x80; }
  else if ((b0 & 0xF0) == 0xE0) { len = 3; cp = b0 & 0x0F; min = 0x800; }
  else if ((b0 & 0xF8) == 0xF0) { len = 4; cp = b0 & 0x07; min = 0x10000; }
  else return {-1, 1};
  if (i + len > s.size()) return {-1, 1};
  for (size_t k = 1; k < len; ++k) {
    const auto b = static_cast<unsigned char>(s[i + k]);
    if ((b & 0xC0) != 0x80) return {-1, 1};
    cp = (cp << 6) | (b & 0x3F);
  }
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return {-1, 1};
  return {cp, len};
}

bool IsUnicodeSpace(int32_t r) {
  switch (r) {
    case 0x85: case 0xA0: case 0x1680: case 0x2028: case 0x2029: case 0x202F: case 0x205F: case 0x3000:
      return true;
    default:
      return r >= 0x2000 && r <= 0x200A;
  }
}

// Non-ASCII code points that are not printable: controls, format characters, separators,
// private use and unassigned specials.
bool IsUnicodePrint(int32_t r) {
  if (r < 0xA0) return false;
  if (IsUnicodeSpace(r)) return false;
  if (r == 0xAD || (r >= 0x200B && r <= 0x200F) || (r >= 0x202A && r <= 0x202E) ||
      (r >= 0x2060 && r <= 0x206F) || r == 0xFEFF || (r >= 0xFFF9 && r <= 0xFFFB) ||
      (r >= 0xE000 && r <= 0xF8FF) || r == 0xFFFE || r == 0xFFFF || r >= 0xF0000) {
    return false;
  }
  return true;
}

bool NeedsQuoting(std::string_view s) {
  if (s.empty()) return true;
  for (size_t i = 0; i < s.size();) {
    const auto b = static_cast<unsigned char>(s[i]);
    if (b < 0x80) {
      if (b == ' ' || b == '=' || b == '"' || b < 0x20 || b == 0x7F) return true;
      ++i;
      continue;
    }
    auto [r, len] = DecodeRune(s, i);
    if (r < 0 || !IsUnicodePrint(r)) return true;
    i += len;
  }
  return false;
}

void AppendHex(std::string& out, uint32_t v, int digits) {
  static const char hex[] = "0123456789abcdef";
  for (int k = digits - 1; k >= 0; --k) out += hex[(v >> (4 * k)) & 0xF];
}

void AppendQuoted(std::string& out, std::string_view s) {
  out += '"';
  for (size_t i = 0; i < s.size();) {
    const auto b = static_cast<unsigned char>(s[i]);
    if (b < 0x80) {
      switch (b) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\a': out += "\\a"; break;
        case '\b': out += "\\b"; break;
        case '\f': out += "\\f"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        case '\v': out += "\\v"; break;
        default:
          if (b < 0x20 || b == 0x7F) {
            out += "\\x";
            AppendHex(out, b, 2);
          } else {
            out += static_cast<char>(b);
          }
      }
      ++i;
      continue;
    }
    auto [r, len] = DecodeRune(s, i);
    if (r < 0) {
      out += "\\x";
      AppendHex(out, b, 2);
    } else if (IsUnicodePrint(r)) {
      out.append(s.substr(i, len));
    } else if (r < 0x10000) {
      out += "\\u";
      AppendHex(out, static_cast<uint32_t>(r), 4);
    } else {
      out += "\\U";
      AppendHex(out, static_cast<uint32_t>(r), 8);
    }
    i += len;
  }
  out += '"';
}

// Writes the digits of v below `prec` as a fraction (trailing zeros dropped) in front of `out`.
uint64_t PrependFraction(std::string& out, uint64_t v, int prec) {
  std::string digits;
  bool print = false;
  for (int i = 0; i < prec; ++i) {
    const auto digit = static_cast<char>(v % 10);
    print = print || digit != 0;
    if (print) digits.insert(digits.begin(), static_cast<char>('0' + digit));
    v /= 10;
  }
  if (print) out.insert(0, "." + digits);
  return v;
}

void PrependInt(std::string& out, uint64_t v) { out.insert(0, std::to_string(v)); }

// "YYYY/MM/DD HH:MM:SS " in local time. The text changes once a second, so each thread keeps
// the last one: localtime_r takes the C library's time-zone lock on every call.
std::string_view Stamp() {
  thread_local std::time_t last = -1;
  thread_local char text[32];
  thread_local size_t length = 0;
  const std::time_t now = std::time(nullptr);
  if (now != last) {
    std::tm local{};
    localtime_r(&now, &local);
    length = std::strftime(text, sizeof text, "%Y/%m/%d %H:%M:%S ", &local);
    last = now;
  }
  return std::string_view(text, length);
}

}  // namespace

void SetLevel(Level level) { threshold.store(static_cast<int>(level), std::memory_order_relaxed); }
Level GetLevel() { return static_cast<Level>(threshold.load(std::memory_order_relaxed)); }
bool Enabled(Level level) { return static_cast<int>(level) >= threshold.load(std::memory_order_relaxed); }

void SetSink(Sink sink) {
  std::lock_guard lock(sink_mutex);
  has_custom_sink.store(static_cast<bool>(sink), std::memory_order_release);
  custom_sink = std::move(sink);
}

void AppendQuotedIfNeeded(std::string& out, std::string_view text) {
  if (NeedsQuoting(text)) {
    AppendQuoted(out, text);
  } else {
    out += text;
  }
}

std::string FormatDuration(std::chrono::nanoseconds d) {
  const int64_t ns = d.count();
  const bool neg = ns < 0;
  uint64_t u = neg ? 0 - static_cast<uint64_t>(ns) : static_cast<uint64_t>(ns);
  std::string out;
  if (u < 1'000'000'000) {
    if (u == 0) return "0s";
    int prec = 0;
    if (u < 1'000) {
      out = "ns";
    } else if (u < 1'000'000) {
      out = "\u00b5s";
      prec = 3;
    } else {
      out = "ms";
      prec = 6;
    }
    u = PrependFraction(out, u, prec);
    PrependInt(out, u);
  } else {
    out = "s";
    u = PrependFraction(out, u, 9);
    PrependInt(out, u % 60);
    u /= 60;
    if (u > 0) {
      out.insert(0, "m");
      PrependInt(out, u % 60);
      u /= 60;
      if (u > 0) {
        out.insert(0, "h");
        PrependInt(out, u);
      }
    }
  }
  if (neg) out.insert(0, "-");
  return out;
}

namespace detail {

void Emit(Level level, std::string_view msg, std::string& attrs) {
  std::string line;
  line.reserve(32 + msg.size() + attrs.size());
  line += Stamp();
  line += LevelText(level);
  line += ' ';
  line += msg;
  line += attrs;
  line += '\n';

  if (has_custom_sink.load(std::memory_order_acquire)) {
    std::lock_guard lock(sink_mutex);
    if (custom_sink) {
      custom_sink(line);
      return;
    }
  }
  StderrWriter::Get().Put(line);
}

}  // namespace detail
void Fatal(const platform::Error& err) {
  std::fprintf(stderr, "%s\n", err.Text().c_str());
  std::exit(1);
}

}  // namespace platform::log
