#include "platform/log/log.hpp"

#include <limits.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <limits>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include "platform/blocking/blocking.hpp"
#include "platform/text/text.hpp"

namespace platform::log {
namespace {

std::atomic<int> threshold{static_cast<int>(Level::Info)};

std::mutex sink_mutex;
Sink custom_sink;  // guarded by sink_mutex
std::atomic<bool> has_custom_sink{false};

// What standard error is, learnt at its first line. A pipe takes a write of up to PIPE_BUF
// bytes whole, and so does a local stream socket on Linux (one buffer per write of that
// size); a file or a terminal takes every write whole (the kernel holds the file's lock for
// the write). Only pipes and sockets can make a writer wait.
struct Stderr {
  bool may_stall = false;
  std::size_t whole_max = std::numeric_limits<std::size_t>::max();
  bool socket = false;
};
const Stderr& StderrKind() {
  static const Stderr kind = [] {
    Stderr k;
    struct stat st {};
    if (::fstat(STDERR_FILENO, &st) != 0) return k;
    k.socket = S_ISSOCK(st.st_mode);
    k.may_stall = S_ISFIFO(st.st_mode) || k.socket;
    if (k.may_stall) k.whole_max = PIPE_BUF;
    return k;
  }();
  return kind;
}

// Every write holds whole lines. A thread that batches (an event loop's) writes its own batch,
// with no lock or counter shared on the way; the lines of other threads go out through one
// writer at a time (below). A line longer than a pipe takes whole is the exception: the kernel
// may split it, so it is written alone, after the writes in flight on other threads ended and
// while new ones wait on `long_mu`.
struct ThreadWriter;
std::mutex long_mu;                 // held while a long line is written
std::atomic<bool> long_active{false};
std::mutex registry_mu;             // guards `registry`
std::vector<ThreadWriter*>& Registry() {
  static auto* const threads = new std::vector<ThreadWriter*>;  // never destroyed: threads log while the process exits
  return *threads;
}
// Set once when the kernel cannot refuse a pipe write instead of waiting.
std::atomic<bool> pipe_nowait_unsupported{false};

constexpr std::size_t kBatchMax = 64 * 1024;

struct alignas(64) ThreadWriter {
  ThreadWriter() {
    std::lock_guard lock(registry_mu);
    Registry().push_back(this);
  }
  ~ThreadWriter() {
    Flush();
    std::lock_guard lock(registry_mu);
    auto& r = Registry();
    r.erase(std::find(r.begin(), r.end(), this));
  }
  void Flush();

  // Nonzero while this thread writes outside `long_mu` (a count: a write may log within).
  std::atomic<int> writing{0};
  bool batching = false;
  bool flushing = false;
  bool line_busy = false;  // `line` is being written: a line logged meanwhile takes its own
  std::string line;   // the line being made
  std::string batch;  // lines waiting for Flush
  std::string out;    // the batch being written
};
thread_local ThreadWriter tl_writer;

// Writes all of `text`, waiting as long as it takes.
void WriteAll(std::string_view text) {
  while (!text.empty()) {
    ssize_t n = ::write(STDERR_FILENO, text.data(), text.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return;
    }
    text.remove_prefix(static_cast<size_t>(n));
  }
}

bool Writable() {
  pollfd p{STDERR_FILENO, POLLOUT, 0};
  return ::poll(&p, 1, 0) == 1 && (p.revents & POLLOUT);
}

// One write that does not wait: what it took, or -1 when it would have waited.
ssize_t TryWrite(const Stderr& kind, std::string_view text) {
  for (;;) {
    ssize_t n;
    if (kind.socket) {
      n = ::send(STDERR_FILENO, text.data(), text.size(), MSG_DONTWAIT);
      if (n < 0 && errno == ENOTSOCK) n = ::write(STDERR_FILENO, text.data(), text.size());
    } else if (!pipe_nowait_unsupported.load(std::memory_order_relaxed)) {
      iovec iov{const_cast<char*>(text.data()), text.size()};
      n = ::pwritev2(STDERR_FILENO, &iov, 1, -1, RWF_NOWAIT);
      if (n < 0 && (errno == EOPNOTSUPP || errno == EINVAL)) {
        pipe_nowait_unsupported.store(true, std::memory_order_relaxed);
        continue;
      }
    } else {
      if (!Writable()) return -1;
      n = ::write(STDERR_FILENO, text.data(), text.size());
    }
    if (n >= 0) return n;
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) return -1;
    return static_cast<ssize_t>(text.size());  // a failed stderr drops the line, as before
  }
}

// Writes whole lines held in `text`, at most kind.whole_max bytes, with one write where the
// file takes it. A pipe or socket that is full would hold this thread, which may be an event
// loop's: the wait is announced with WillBlock.
void WriteWhole(ThreadWriter& w, std::string_view text) {
  const Stderr& kind = StderrKind();
  bool waited = false;
  for (;;) {
    // Dekker's order: either a long writer sees this write in flight, or this one sees it.
    w.writing.fetch_add(1, std::memory_order_seq_cst);
    if (long_active.load(std::memory_order_seq_cst)) {
      w.writing.fetch_sub(1, std::memory_order_release);
      std::lock_guard lock(long_mu);
      if (kind.may_stall && !Writable()) WillBlock();
      return WriteAll(text);
    }
    if (!kind.may_stall || waited) {
      WriteAll(text);
      w.writing.fetch_sub(1, std::memory_order_release);
      return;
    }
    const ssize_t n = TryWrite(kind, text);
    if (n > 0) text.remove_prefix(static_cast<std::size_t>(n));
    w.writing.fetch_sub(1, std::memory_order_release);
    if (text.empty()) return;
    WillBlock();
    waited = true;
  }
}

// A line the kernel may split: written alone.
void WriteLong(ThreadWriter& self, std::string_view text) {
  const Stderr& kind = StderrKind();
  std::lock_guard lock(long_mu);
  long_active.store(true, std::memory_order_seq_cst);
  {
    std::lock_guard registry_lock(registry_mu);
    bool blocked = false;
    for (ThreadWriter* t : Registry()) {
      for (int spins = 0; t != &self && t->writing.load(std::memory_order_acquire) > 0; ++spins) {
        // A write in flight that takes longer than a moment waits for a full pipe.
        if (spins < 64) {
          std::this_thread::yield();
          continue;
        }
        if (!blocked) WillBlock();
        blocked = true;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
    }
  }
  if (kind.may_stall && !Writable()) WillBlock();
  WriteAll(text);
  long_active.store(false, std::memory_order_release);
}

// Lines of `text` in writes of at most whole_max bytes, each of whole lines.
void WriteLines(ThreadWriter& w, std::string_view text) {
  const std::size_t max = StderrKind().whole_max;
  while (!text.empty()) {
    if (text.size() <= max) return WriteWhole(w, text);
    std::size_t end = text.rfind('\n', max - 1);
    if (end == std::string_view::npos) {  // the first line alone is too long
      end = text.find('\n', max);
      const std::size_t n = end == std::string_view::npos ? text.size() : end + 1;
      WriteLong(w, text.substr(0, n));
      text.remove_prefix(n);
      continue;
    }
    WriteWhole(w, text.substr(0, end + 1));
    text.remove_prefix(end + 1);
  }
}

// Lines of threads that do not batch go out through one writer at a time, in the order they
// were handed in. A thread that finds no writer at work becomes it and writes until nothing is
// left; one that finds a writer leaves its line to it. So under load many lines share one
// write() instead of queueing for the file.
class SharedWriter {
 public:
  static SharedWriter& Get() {
    // Never destroyed: threads may still log while the process exits.
    static SharedWriter* const writer = [] {
      auto* w = new SharedWriter;
      // At exit the thread's own writer may be gone already: one that lives on writes.
      std::atexit([] { Get().Flush(*new ThreadWriter); });
      return w;
    }();
    return *writer;
  }

  void Put(ThreadWriter& self, std::string_view line) {
    std::unique_lock lock(mu_);
    // A writer that cannot keep up (a stalled pipe) holds the others back, as one write would.
    if (pending_.size() >= kMaxPending) {
      lock.unlock();
      WillBlock();
      lock.lock();
    }
    room_.wait(lock, [&] { return pending_.size() < kMaxPending; });
    pending_.append(line);
    if (!writing_) Drain(self, lock);
  }

  // Waits for the writer at work, then writes what is left. A writer stuck on a stalled stderr
  // does not keep the process from ending.
  void Flush(ThreadWriter& self) {
    std::unique_lock lock(mu_);
    if (done_.wait_for(lock, std::chrono::seconds(1), [&] { return !writing_; })) Drain(self, lock);
  }

 private:
  static constexpr std::size_t kMaxPending = 1 << 20;

  void Drain(ThreadWriter& self, std::unique_lock<std::mutex>& lock) {
    writing_ = true;
    while (!pending_.empty()) {
      batch_.swap(pending_);
      lock.unlock();
      room_.notify_all();
      WriteLines(self, batch_);
      batch_.clear();
      lock.lock();
    }
    writing_ = false;
    done_.notify_all();
  }

  std::mutex mu_;
  std::condition_variable room_;
  std::condition_variable done_;
  std::string pending_;   // guarded by mu_
  bool writing_ = false;  // guarded by mu_
  std::string batch_;     // the writer's alone
};

void ThreadWriter::Flush() {
  if (flushing) return;  // a line logged while the batch is written: the loop below takes it
  flushing = true;
  while (!batch.empty()) {
    out.swap(batch);
    WriteLines(*this, out);
    out.clear();
  }
  if (out.capacity() > kBatchMax) out.shrink_to_fit();
  flushing = false;
}

std::string_view LevelText(Level level) {
  switch (level) {
    case Level::Debug: return "DEBUG";
    case Level::Info: return "INFO";
    case Level::Warn: return "WARN";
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

// Non-ASCII code points that are not printable: controls, format characters, separators,
// private use and unassigned specials. Out of line, so that the ASCII loop of NeedsQuoting, which
// every request's log line runs, keeps its values in registers.
[[gnu::noinline]] bool IsUnicodePrint(int32_t r) {
  if (r < 0xA0) return false;
  if (text::IsUnicodeSpace(static_cast<char32_t>(r))) return false;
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

// Writes backwards, ending at `end`: the digits of v below `prec` as a fraction (trailing zeros
// dropped, no point when none is left), then the integer part; returns the text's first byte.
char* PutNumber(char* end, uint64_t v, int prec) {
  bool print = false;
  for (int i = 0; i < prec; ++i) {
    const auto digit = static_cast<char>(v % 10);
    print = print || digit != 0;
    if (print) *--end = static_cast<char>('0' + digit);
    v /= 10;
  }
  if (print) *--end = '.';
  do {
    *--end = static_cast<char>('0' + v % 10);
    v /= 10;
  } while (v > 0);
  return end;
}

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

void AppendDuration(std::string& out, std::chrono::nanoseconds d) {
  const int64_t ns = d.count();
  if (ns == 0) {
    out += "0s";
    return;
  }
  const bool neg = ns < 0;
  uint64_t u = neg ? 0 - static_cast<uint64_t>(ns) : static_cast<uint64_t>(ns);
  // Written from the back: "-" and at most 2562047h59m59.999999999s.
  char buf[40];
  char* const end = buf + sizeof buf;
  char* p = end;
  const auto put = [&](std::string_view unit) {
    p -= unit.size();
    std::memcpy(p, unit.data(), unit.size());
  };
  if (u < 1'000'000'000) {
    if (u < 1'000) {
      put("ns");
      p = PutNumber(p, u, 0);
    } else if (u < 1'000'000) {
      put("\u00b5s");
      p = PutNumber(p, u, 3);
    } else {
      put("ms");
      p = PutNumber(p, u, 6);
    }
  } else {
    const uint64_t seconds = u / 1'000'000'000;
    put("s");
    p = PutNumber(p, seconds % 60 * 1'000'000'000 + u % 1'000'000'000, 9);
    if (seconds >= 60) {
      put("m");
      p = PutNumber(p, seconds / 60 % 60, 0);
      if (seconds >= 3600) {
        put("h");
        p = PutNumber(p, seconds / 3600, 0);
      }
    }
  }
  if (neg) *--p = '-';
  out.append(p, static_cast<std::size_t>(end - p));
}

std::string FormatDuration(std::chrono::nanoseconds d) {
  std::string out;
  AppendDuration(out, d);
  return out;
}

namespace detail {

void Emit(Level level, std::string_view msg, std::string& attrs) {
  ThreadWriter& w = tl_writer;
  std::string own;
  std::string& line = w.batching ? w.batch : w.line_busy ? own : w.line;
  if (&line == &w.line) line.clear();
  const std::size_t start = line.size();
  line += Stamp();
  line += LevelText(level);
  line += ' ';
  line += msg;
  line += attrs;
  line += '\n';

  if (has_custom_sink.load(std::memory_order_acquire)) {
    std::lock_guard lock(sink_mutex);
    if (custom_sink) {
      custom_sink(std::string_view(line).substr(start));
      line.resize(start);
      return;
    }
  }
  if (&line == &w.batch) {
    if (line.size() >= kBatchMax) w.Flush();
    return;
  }
  const bool busy = std::exchange(w.line_busy, true);
  SharedWriter::Get().Put(w, line);
  w.line_busy = busy;
}

}  // namespace detail

void SetBatching(bool on) {
  ThreadWriter& w = tl_writer;
  if (on == w.batching) return;
  if (!on) w.Flush();
  w.batching = on;
}

void Flush() { tl_writer.Flush(); }

void Fatal(const platform::Error& err) {
  std::fprintf(stderr, "%s\n", err.Text().c_str());
  std::exit(1);
}

}  // namespace platform::log
