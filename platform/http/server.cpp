#include "platform/http/server.hpp"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/types.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <climits>
#include <condition_variable>
#include <cstdio>
#include <ctime>
#include <exception>
#include <fstream>
#include <limits>
#include <stdexcept>
#include <mutex>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include <boost/asio/buffer.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/post.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>

#include "platform/http/inprocess.hpp"
#include "platform/log/log.hpp"

namespace platform::http {

const Error ErrServerClosed = NewError("http: Server closed");

namespace {

namespace asio = boost::asio;
namespace bhttp = boost::beast::http;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;
using boost::system::error_code;

const Error ErrBodyNotAllowed = NewError("http: request method or response status code does not allow body");
const Error ErrContentLength = NewError("http: wrote more than the declared Content-Length");

// Body bytes held back so that a short answer can go out with a Content-Length.
constexpr std::size_t kBufferBeforeChunking = 2048;
// Once the framing is chosen, answer bytes are still gathered up to this size until a flush or
// the handler's end, so that a page rendered in several writes leaves in one send.
constexpr std::size_t kBufferBeforeSending = 16 * 1024;
// An unread request body up to this size is read and dropped so the connection can be reused.
constexpr std::size_t kMaxDiscard = 64 * 1024;
// How many leading body bytes the content type is detected from.
constexpr std::size_t kSniffLength = 512;
// After our last byte, how long unread input is drained so that the close does not reset the
// connection before the client has read the answer.
constexpr std::chrono::milliseconds kLinger{500};

// ---- response helpers ---------------------------------------------------------------------

// RFC 9110 5.6.2: token characters.
bool IsTokenChar(unsigned char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos;
}

bool IsToken(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) {
    return IsTokenChar(static_cast<unsigned char>(c));
  });
}

// "Name: value" CRLF. A raw CR or LF in a value would end the field and let the value smuggle
// in headers of its own; every control byte but tab becomes a space.
void AppendField(std::string& out, std::string_view name, std::string_view value) {
  out += name;
  out += ": ";
  const std::size_t start = out.size();
  out += value;
  for (std::size_t i = start; i < out.size(); ++i) {
    auto u = static_cast<unsigned char>(out[i]);
    if ((u < 0x20 && u != '\t') || u == 0x7F) out[i] = ' ';
  }
  out += "\r\n";
}

// RFC 9110 5.6.7: IMF-fixdate, always in English and GMT. The text changes once a second, so
// each thread keeps the last one.
std::string_view HTTPDate() {
  static constexpr const char* kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                            "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  thread_local std::time_t last = -1;
  thread_local char text[64];
  thread_local std::size_t length = 0;
  const std::time_t now = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now());
  if (now != last) {
    std::tm tm{};
    gmtime_r(&now, &tm);
    const int n = std::snprintf(text, sizeof text, "%s, %02d %s %04d %02d:%02d:%02d GMT",
                                kDays[tm.tm_wday % 7], tm.tm_mday, kMonths[tm.tm_mon % 12],
                                tm.tm_year + 1900, tm.tm_hour, tm.tm_min, tm.tm_sec);
    length = n > 0 ? static_cast<std::size_t>(n) : 0;
    last = now;
  }
  return std::string_view(text, length);
}

// Bytes that no text file holds.
bool IsBinaryByte(unsigned char c) {
  return c <= 0x08 || c == 0x0B || (c >= 0x0E && c <= 0x1A) || (c >= 0x1C && c <= 0x1F);
}

// Well-formed UTF-8 (RFC 3629); a sequence cut off by the end of a truncated sample counts.
bool IsUTF8(std::string_view s, bool truncated) {
  std::size_t i = 0;
  while (i < s.size()) {
    auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      ++i;
      continue;
    }
    std::size_t len;
    unsigned lo = 0x80, hi = 0xBF;  // range of the second byte
    if (c >= 0xC2 && c <= 0xDF) {
      len = 2;
    } else if (c >= 0xE0 && c <= 0xEF) {
      len = 3;
      if (c == 0xE0) lo = 0xA0;
      if (c == 0xED) hi = 0x9F;
    } else if (c >= 0xF0 && c <= 0xF4) {
      len = 4;
      if (c == 0xF0) lo = 0x90;
      if (c == 0xF4) hi = 0x8F;
    } else {
      return false;
    }
    for (std::size_t k = 1; k < len; ++k) {
      if (i + k >= s.size()) return truncated;
      auto b = static_cast<unsigned char>(s[i + k]);
      unsigned min = k == 1 ? lo : 0x80, max = k == 1 ? hi : 0xBF;
      if (b < min || b > max) return false;
    }
    i += len;
  }
  return true;
}

std::string_view DetectContentType(std::string_view body) {
  const bool truncated = body.size() > kSniffLength;
  std::string_view data = body.substr(0, kSniffLength);
  std::size_t start = data.find_first_not_of("\t\n\x0c\r ");
  std::string_view rest = start == std::string_view::npos ? std::string_view() : data.substr(start);
  static constexpr std::string_view kTags[] = {
      "<!doctype html", "<html", "<head",  "<script", "<iframe", "<h1", "<div", "<font",
      "<table",         "<a",    "<style", "<title",  "<b",      "<body", "<br", "<p"};
  for (std::string_view tag : kTags) {
    if (rest.size() > tag.size() && EqualFold(rest.substr(0, tag.size()), tag) &&
        (rest[tag.size()] == ' ' || rest[tag.size()] == '>')) {
      return "text/html; charset=utf-8";
    }
  }
  if (rest.starts_with("<!--")) return "text/html; charset=utf-8";
  const bool binary = std::any_of(data.begin(), data.end(), [](char c) {
    return IsBinaryByte(static_cast<unsigned char>(c));
  });
  if (!binary && IsUTF8(data, truncated)) return "text/plain; charset=utf-8";
  return "application/octet-stream";
}

std::optional<std::uint64_t> ParseLength(std::string_view s) {
  if (s.empty() || s.size() > 18) return std::nullopt;
  std::uint64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + static_cast<std::uint64_t>(c - '0');
  }
  return v;
}

// Origin-form, asterisk-form or absolute-form (RFC 9112 3.2); the path must decode.
bool DecodeTarget(std::string_view target, URL& url) {
  if (target == "*") {
    url.path = "*";
    return true;
  }
  std::string_view path = target;
  if (!target.starts_with('/')) {
    auto scheme_end = target.find("://");
    if (scheme_end == std::string_view::npos || scheme_end == 0) return false;
    std::string_view rest = target.substr(scheme_end + 3);
    auto slash = rest.find_first_of("/?");
    path = slash == std::string_view::npos ? std::string_view() : rest.substr(slash);
  }
  std::string_view query;
  if (auto q = path.find('?'); q != std::string_view::npos) {
    query = path.substr(q + 1);
    path = path.substr(0, q);
  }
  if (path.empty()) path = "/";
  std::string decoded;
  if (!UnescapePath(path, decoded)) return false;
  url.path = std::move(decoded);
  url.raw_path = std::string(path);
  url.raw_query = std::string(query);
  return true;
}

int SystemBacklog() {
  std::ifstream in("/proc/sys/net/core/somaxconn");
  long n = 0;
  if (in >> n && n > 0) return static_cast<int>(std::min<long>(n, std::numeric_limits<int>::max()));
  return SOMAXCONN;
}

bool IsTemporaryAcceptError(const error_code& ec) {
  if (ec.category() != boost::system::system_category()) return false;
  switch (ec.value()) {
    case EMFILE: case ENFILE: case ENOBUFS: case ENOMEM:
    case ECONNABORTED: case EPROTO: case EINTR: case EAGAIN:
      return true;
    default:
      return false;
  }
}

// ---- connection ---------------------------------------------------------------------------

// The connection's descriptor as the request contexts and the server see it. The connection
// thread closes the descriptor only under the lock, so a peek never reaches a reused number.
class ConnState final : public context::Cancellation {
 public:
  explicit ConnState(int fd) : fd_(fd), accepted_(Clock::now()) {}

  // The peer closed when a non-blocking peek reads end of stream or fails for good.
  bool Canceled() const override {
    std::lock_guard lock(mu_);
    if (closed_) return true;
    char c;
    ssize_t n = ::recv(fd_, &c, 1, MSG_PEEK | MSG_DONTWAIT);
    if (n > 0) return false;
    if (n == 0) return true;
    return errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR;
  }

  template <class F>
  void Close(F close) {
    std::lock_guard lock(mu_);
    if (closed_) return;
    closed_ = true;
    close();
  }

  // Wakes whatever the connection waits for; the connection thread then closes.
  void Cut() {
    std::lock_guard lock(mu_);
    if (!closed_) ::shutdown(fd_, SHUT_RDWR);
  }

  int fd() const { return fd_; }
  // Taken before the connection waits for its thread, which under load can take a while.
  Clock::time_point accepted() const { return accepted_; }

 private:
  mutable std::mutex mu_;
  const int fd_;
  const Clock::time_point accepted_;
  bool closed_ = false;
};

struct Shared {
  explicit Shared(ServerOptions o) : options(std::move(o)) {}
  const ServerOptions options;
  std::mutex mu;
  std::condition_variable drained;
  std::set<std::shared_ptr<ConnState>> conns;
};

class Connection;

class Response final : public ResponseWriter {
 public:
  Response(Connection& conn, bool head, int version, bool close)
      : conn_(conn), head_request_(head), version_(version), close_(close) {}

  Headers& Header() override { return header_; }
  void WriteHeader(int status) override;
  Error Write(std::string_view bytes) override;
  Error Flush() override;

  // After the handler returned: sends what is left and ends the body.
  void Finish();
  // The status and fields are fixed (they may still wait in the buffer with the first bytes).
  bool HeadReady() const { return head_ready_; }
  bool MustClose() const { return close_; }
  bool WriteFailed() const { return static_cast<bool>(write_err_); }

 private:
  enum class Framing { kNone, kLength, kChunked, kUntilClose };

  // `more` continues the body after pending_: large writes go out from the caller's bytes.
  void PrepareHead(bool final, std::string_view more = {});
  Error Transmit(bool last, std::string_view more = {});

  Connection& conn_;
  const bool head_request_;
  const int version_;
  bool close_;

  Headers header_;    // the handler's, changeable until WriteHeader
  Headers snapshot_;  // what WriteHeader saw
  int status_ = 0;
  bool wrote_header_ = false;
  bool body_allowed_ = true;
  std::optional<std::uint64_t> declared_length_;
  std::uint64_t written_ = 0;

  bool head_ready_ = false;
  Framing framing_ = Framing::kNone;
  std::string head_;     // serialised status line and fields not yet on the wire
  std::string pending_;  // body bytes not yet on the wire
  Error write_err_;
};

// ---- socket I/O within deadlines -----------------------------------------------------------

// Every operation first tries the socket without blocking and waits only when it would block:
// most reads and writes complete at once, and a wait costs one poll with no timer to arm.

error_code SystemError(int err) { return error_code(err, boost::system::system_category()); }

// Waits until `fd` is ready for `events` or `deadline` passes (timed_out).
error_code WaitReady(int fd, short events, Clock::time_point deadline) {
  for (;;) {
    const auto now = Clock::now();
    if (now >= deadline) return asio::error::timed_out;
    const auto left = std::chrono::duration_cast<std::chrono::nanoseconds>(deadline - now).count();
    timespec ts{};
    ts.tv_sec = static_cast<time_t>(left / 1000000000);
    ts.tv_nsec = static_cast<long>(left % 1000000000);
    pollfd p{fd, events, 0};
    const int r = ::ppoll(&p, 1, &ts, nullptr);
    if (r > 0) {
      if (p.revents & POLLNVAL) return SystemError(EBADF);
      return {};  // ready, hung up or failed: the next attempt tells which
    }
    if (r < 0 && errno != EINTR) return SystemError(errno);
  }
}

// One recvmsg into the buffers; -1 with errno set on failure, as recv.
ssize_t Receive(int fd, iovec* iov, std::size_t iovcnt, int flags) {
  msghdr msg{};
  msg.msg_iov = iov;
  msg.msg_iovlen = iovcnt;
  return ::recvmsg(fd, &msg, flags);
}

// Whether a receive that returned `n` settled the read: bytes, the end of the stream (eof) or a
// failure. False when it is to be tried again (errno EAGAIN or EINTR).
bool Settled(ssize_t n, std::size_t& got, error_code& ec) {
  got = 0;
  if (n > 0) {
    got = static_cast<std::size_t>(n);
    ec = {};
    return true;
  }
  if (n == 0) {
    ec = asio::error::eof;
    return true;
  }
  if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK) return false;
  ec = SystemError(errno);
  return true;
}

// One read of what is there, waiting for input until `deadline`; end of stream is eof.
std::size_t ReadSome(int fd, iovec* iov, std::size_t iovcnt, Clock::time_point deadline,
                     bool wait_first, error_code& ec) {
  if (wait_first) {
    if ((ec = WaitReady(fd, POLLIN, deadline))) return 0;
  }
  for (;;) {
    // Past the deadline nothing more is read, even when input is waiting.
    if (Clock::now() >= deadline) {
      ec = asio::error::timed_out;
      return 0;
    }
    std::size_t got = 0;
    if (Settled(Receive(fd, iov, iovcnt, MSG_DONTWAIT), got, ec)) return got;
    if (errno == EINTR) continue;
    if ((ec = WaitReady(fd, POLLIN, deadline))) return 0;
  }
}

// The wait for a kept-alive client's next request as one blocking read, bounded by the socket's
// receive timeout (set to the idle limit): no poll to arm and tear down for every request.
std::size_t ReadIdle(int fd, asio::mutable_buffer buffer, Clock::time_point deadline, error_code& ec) {
  iovec iov{buffer.data(), buffer.size()};
  std::size_t got = 0;
  if (Settled(Receive(fd, &iov, 1, 0), got, ec)) return got;
  if (errno != EINTR) {
    ec = asio::error::timed_out;  // the receive timeout passed
    return 0;
  }
  return ReadSome(fd, &iov, 1, deadline, true, ec);  // interrupted: wait out the rest
}

// The connection's socket as a synchronous stream for the parser, bound to one deadline.
class DeadlineReader {
 public:
  DeadlineReader(int fd, Clock::time_point deadline, bool wait_first = false)
      : fd_(fd), deadline_(deadline), wait_first_(wait_first) {}

  template <class MutableBufferSequence>
  std::size_t read_some(const MutableBufferSequence& buffers, error_code& ec) {
    constexpr std::size_t kMaxIov = 16;
    iovec iov[kMaxIov];
    std::size_t count = 0;
    std::size_t total = 0;
    for (auto it = asio::buffer_sequence_begin(buffers);
         it != asio::buffer_sequence_end(buffers) && count < kMaxIov; ++it) {
      asio::mutable_buffer b(*it);
      if (b.size() == 0) continue;
      iov[count].iov_base = b.data();
      iov[count].iov_len = b.size();
      total += b.size();
      ++count;
    }
    if (total == 0) {
      ec = {};
      return 0;
    }
    const bool wait_first = wait_first_;
    wait_first_ = false;
    return ReadSome(fd_, iov, count, deadline_, wait_first, ec);
  }

  template <class MutableBufferSequence>
  std::size_t read_some(const MutableBufferSequence& buffers) {
    error_code ec;
    std::size_t n = read_some(buffers, ec);
    if (ec) throw boost::system::system_error(ec);
    return n;
  }

 private:
  const int fd_;
  const Clock::time_point deadline_;
  bool wait_first_;
};

// The few pieces of one answer write (head, chunk size, buffered and caller's bytes, chunk end,
// last chunk), gathered without an allocation.
struct Pieces {
  std::array<iovec, 6> iov{};
  std::size_t count = 0;
  void Add(std::string_view s) {
    if (!s.empty()) iov[count++] = {const_cast<char*>(s.data()), s.size()};
  }
};

class Connection {
 public:
  Connection(std::shared_ptr<Shared> shared, std::shared_ptr<ConnState> state)
      : shared_(std::move(shared)), state_(std::move(state)), fd_(state_->fd()) {}
  ~Connection() { CloseNow(); }

  void Run();
  Error Send(Pieces& pieces);

 private:
  // Runs one parser read; the parser's field store takes no name or value of 64 KiB or more
  // and throws from inside the read, which is answered as the too-large header it is.
  template <class Read>
  static error_code Parse(Read read);

  // Reads, answers and finishes one request; false when the connection is done.
  bool ServeOne(Clock::time_point read_deadline);
  void Reject(int status, std::string_view body);
  void Linger();
  void CloseNow();

  std::shared_ptr<Shared> shared_;
  std::shared_ptr<ConnState> state_;
  const int fd_;
  boost::beast::flat_buffer buffer_;
  Clock::time_point write_deadline_;
};

template <class Read>
error_code Connection::Parse(Read read) {
  error_code ec;
  try {
    read(ec);
  } catch (const std::length_error&) {
    return bhttp::error::header_limit;
  }
  return ec;
}

Error Connection::Send(Pieces& pieces) {
  const std::span<iovec> iov(pieces.iov.data(), pieces.count);
  // Past the deadline nothing more goes out, even when the socket would still take it.
  if (Clock::now() >= write_deadline_) return NewError("write tcp: i/o timeout");
  std::size_t first = 0;
  for (bool retry = false; first < iov.size(); retry = true) {
    if (retry && Clock::now() >= write_deadline_) {
      return NewError("write tcp: " + error_code(asio::error::timed_out).message());
    }
    msghdr msg{};
    msg.msg_iov = iov.data() + first;
    msg.msg_iovlen = std::min<std::size_t>(iov.size() - first, IOV_MAX);
    ssize_t n = ::sendmsg(fd_, &msg, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno != EAGAIN && errno != EWOULDBLOCK) {
        return NewError("write tcp: " + SystemError(errno).message());
      }
      if (error_code ec = WaitReady(fd_, POLLOUT, write_deadline_)) {
        return NewError("write tcp: " + ec.message());
      }
      continue;
    }
    auto sent = static_cast<std::size_t>(n);
    while (first < iov.size() && sent >= iov[first].iov_len) {
      sent -= iov[first].iov_len;
      ++first;
    }
    if (sent > 0) {
      iov[first].iov_base = static_cast<char*>(iov[first].iov_base) + sent;
      iov[first].iov_len -= sent;
    }
  }
  return {};
}

void Connection::CloseNow() {
  state_->Close([fd = fd_] { ::close(fd); });
}

void Connection::Linger() {
  ::shutdown(fd_, SHUT_WR);
  DeadlineReader reader(fd_, Clock::now() + kLinger);
  char scratch[16384];
  for (;;) {
    error_code ec;
    reader.read_some(asio::buffer(scratch), ec);
    if (ec) break;
  }
  CloseNow();
}

void Connection::Reject(int status, std::string_view body) {
  std::string out = "HTTP/1.1 " + std::to_string(status) + " " + std::string(StatusText(status)) +
                    "\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: close\r\n\r\n";
  out += body;
  write_deadline_ = Clock::now() + shared_->options.write_timeout;
  Pieces pieces;
  pieces.Add(out);
  if (Send(pieces)) {
    CloseNow();
    return;
  }
  Linger();
}

void Connection::Run() {
  const ServerOptions& opt = shared_->options;
  const int one = 1;
  ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);  // fails harmlessly off TCP
  bool idle_by_timeout = false;
  if (opt.idle_timeout.count() > 0) {
    const auto us = std::chrono::duration_cast<std::chrono::microseconds>(opt.idle_timeout).count();
    timeval tv{static_cast<time_t>(us / 1000000), static_cast<suseconds_t>(us % 1000000)};
    idle_by_timeout = ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv) == 0;
  }
  // The first request's read limit runs from the accept.
  Clock::time_point read_deadline = state_->accepted() + opt.read_timeout;
  for (bool first = true;; first = false) {
    if (!first) {
      if (buffer_.size() == 0) {
        // A kept-alive client rarely has its next request out yet: wait before reading.
        const Clock::time_point idle_deadline = Clock::now() + opt.idle_timeout;
        error_code ec;
        std::size_t n = 0;
        if (idle_by_timeout) {
          n = ReadIdle(fd_, buffer_.prepare(4096), idle_deadline, ec);
        } else {
          DeadlineReader reader(fd_, idle_deadline, true);
          n = reader.read_some(buffer_.prepare(4096), ec);
        }
        if (ec) return CloseNow();
        buffer_.commit(n);
      }
      read_deadline = Clock::now() + opt.read_timeout;
    }
    if (!ServeOne(read_deadline)) return;
  }
}

bool Connection::ServeOne(Clock::time_point read_deadline) {
  const ServerOptions& opt = shared_->options;
  bhttp::request_parser<bhttp::buffer_body> parser;
  parser.header_limit(static_cast<std::uint32_t>(
      std::min<std::size_t>(opt.max_header_bytes, std::numeric_limits<std::uint32_t>::max())));
  parser.body_limit(boost::none);  // bodies are counted while discarding

  DeadlineReader reader(fd_, read_deadline);
  error_code ec = Parse([&](error_code& e) { bhttp::read_header(reader, buffer_, parser, e); });
  if (ec) {
    if (ec == bhttp::error::header_limit) {
      Reject(431, "431 Request Header Fields Too Large");
    } else if (ec.category() == bhttp::make_error_code(bhttp::error::bad_method).category() &&
               ec != bhttp::error::end_of_stream && ec != bhttp::error::partial_message) {
      Reject(400, "400 Bad Request");
    } else {
      CloseNow();  // end of stream, timeout or a broken socket: nobody to answer
    }
    return false;
  }
  write_deadline_ = Clock::now() + opt.write_timeout;

  const auto& msg = parser.get();
  const unsigned version = msg.version();  // the parser takes 1.0 and 1.1 only
  // RFC 9112 3.2: an HTTP/1.1 request without Host is answered with 400.
  if (version >= 11 && msg.find(bhttp::field::host) == msg.end()) {
    Reject(400, "400 Bad Request: missing required Host header");
    return false;
  }

  Request req;
  if (!DecodeTarget(msg.target(), *req.url)) {
    Reject(400, "400 Bad Request");
    return false;
  }
  req.method = std::string(msg.method_string());
  auto headers = std::make_shared<Headers>();
  for (const auto& field : msg) headers->Add(field.name_string(), field.value());
  req.header = headers;
  req.proto_major = 1;
  req.proto_minor = static_cast<int>(version % 10);
  req.ctx = context::Context().WithCancellation(state_);

  bool close = !msg.keep_alive();
  if (!parser.is_done()) {
    // A body too large to drop, or one the client holds back for a 100 Continue that never
    // comes, leaves the connection unusable after the answer.
    auto length = parser.content_length();
    if ((length && *length > kMaxDiscard) || EqualFold(msg[bhttp::field::expect], "100-continue")) {
      close = true;
    }
  }

  Response res(*this, msg.method() == bhttp::verb::head, static_cast<int>(version), close);
  bool threw = false;
  try {
    opt.handler(res, req);
  } catch (const std::exception& e) {
    log::Error("handler failed", "path", req.url->path, "err", e.what());
    threw = true;
  } catch (...) {
    log::Error("handler failed", "path", req.url->path, "err", "unknown exception");
    threw = true;
  }
  if (threw) {
    if (res.HeadReady()) {
      CloseNow();
    } else {
      Reject(500, "500 Internal Server Error");
    }
    return false;
  }

  res.Finish();
  if (res.WriteFailed()) {
    CloseNow();
    return false;
  }
  if (res.MustClose()) {
    Linger();
    return false;
  }

  // Handlers never read bodies: drop what the client sent so the next request can be read.
  std::size_t dropped = 0;
  char scratch[8192];
  while (!parser.is_done()) {
    parser.get().body().data = scratch;
    parser.get().body().size = sizeof scratch;
    ec = Parse([&](error_code& e) { bhttp::read(reader, buffer_, parser, e); });
    if (ec == bhttp::error::need_buffer) ec = {};
    if (ec) {
      CloseNow();
      return false;
    }
    dropped += sizeof scratch - parser.get().body().size;
    if (dropped > kMaxDiscard) {
      Linger();
      return false;
    }
  }
  return true;
}

// ---- response writer ----------------------------------------------------------------------

void Response::WriteHeader(int status) {
  if (wrote_header_) return;
  if (status < 100 || status > 999) {
    log::Error("invalid response status", "status", status);
    status = 500;
  }
  wrote_header_ = true;
  status_ = status;
  snapshot_ = header_;
  // RFC 9110 6.4.1: 1xx, 204 and 304 answers carry no content.
  body_allowed_ = !(status_ < 200 || status_ == 204 || status_ == 304);
  if (snapshot_.Has("Content-Length")) {
    declared_length_ = ParseLength(snapshot_.Get("Content-Length"));
    if (!declared_length_) snapshot_.Del("Content-Length");
  }
  snapshot_.Del("Transfer-Encoding");  // the framing is the server's choice
  for (std::string_view v : snapshot_.Values("Connection")) {
    if (EqualFold(v, "close")) close_ = true;
  }
}

Error Response::Write(std::string_view bytes) {
  if (!wrote_header_) WriteHeader(200);
  if (write_err_) return write_err_;
  if (bytes.empty()) return {};
  if (!body_allowed_) return ErrBodyNotAllowed;
  if (declared_length_ && written_ + bytes.size() > *declared_length_) return ErrContentLength;
  written_ += bytes.size();
  if (pending_.size() + bytes.size() <= kBufferBeforeChunking) {
    pending_.append(bytes);
    return {};
  }
  if (!head_ready_) PrepareHead(false, bytes);
  if (head_.size() + pending_.size() + bytes.size() <= kBufferBeforeSending) {
    pending_.append(bytes);
    return {};
  }
  return Transmit(false, bytes);
}

Error Response::Flush() {
  if (!wrote_header_) WriteHeader(200);
  if (write_err_) return write_err_;
  if (!head_ready_) PrepareHead(false);
  return Transmit(false);
}

void Response::Finish() {
  if (!wrote_header_) WriteHeader(200);
  if (write_err_) return;
  if (!head_ready_) PrepareHead(true);
  Transmit(true);
  // A body shorter than its declared length leaves the client waiting for the rest.
  if (declared_length_ && body_allowed_ && !head_request_ && written_ < *declared_length_) {
    close_ = true;
  }
}

void Response::PrepareHead(bool final, std::string_view more) {
  head_ready_ = true;
  if (!body_allowed_) {
    framing_ = Framing::kNone;
  } else if (declared_length_) {
    framing_ = Framing::kLength;
  } else if (final) {
    framing_ = Framing::kLength;
  } else if (version_ >= 11) {
    framing_ = Framing::kChunked;
  } else {
    // RFC 9112 6.3: an HTTP/1.0 client learns the end of the body from the close.
    framing_ = Framing::kUntilClose;
    close_ = true;
  }
  std::string_view connection;
  if (close_) {
    connection = "close";
  } else if (version_ == 10) {
    connection = "keep-alive";
  }

  // Written straight into the head: the handler's fields in their order (a Connection field
  // carries the server's value at its first place), then what the server adds.
  std::string_view text = StatusText(status_);
  head_.reserve(256);
  head_ = "HTTP/1.1 ";
  head_ += std::to_string(status_);
  head_ += ' ';
  if (text.empty()) {
    head_ += "status code ";
    head_ += std::to_string(status_);
  } else {
    head_ += text;
  }
  head_ += "\r\n";
  bool has_date = false, has_type = false, connection_done = connection.empty();
  for (const auto& [name, value] : snapshot_.Fields()) {
    if (!IsToken(name)) continue;
    if (!connection.empty() && EqualFold(name, "Connection")) {
      if (!connection_done) AppendField(head_, name, connection);
      connection_done = true;
      continue;
    }
    has_date = has_date || EqualFold(name, "Date");
    has_type = has_type || EqualFold(name, "Content-Type");
    AppendField(head_, name, value);
  }
  if (!has_date) AppendField(head_, "Date", HTTPDate());
  if (body_allowed_ && !has_type && pending_.size() + more.size() > 0) {
    if (pending_.size() >= kSniffLength || more.empty()) {
      AppendField(head_, "Content-Type", DetectContentType(pending_));
    } else {
      AppendField(head_, "Content-Type",
                  DetectContentType(pending_ + std::string(more.substr(0, kSniffLength))));
    }
  }
  if (body_allowed_ && !declared_length_ && final) {
    // The whole body is known; a HEAD answer names the length a GET would get.
    AppendField(head_, "Content-Length", std::to_string(pending_.size()));
  } else if (framing_ == Framing::kChunked) {
    AppendField(head_, "Transfer-Encoding", "chunked");
  }
  if (!connection_done) AppendField(head_, "Connection", connection);
  head_ += "\r\n";
}

Error Response::Transmit(bool last, std::string_view more) {
  Pieces pieces;
  pieces.Add(head_);
  const std::size_t size = pending_.size() + more.size();
  char chunk_size[32];
  if (!head_request_ && body_allowed_ && size > 0) {
    if (framing_ == Framing::kChunked) {
      // RFC 9112 7.1: chunk = chunk-size CRLF chunk-data CRLF.
      const int n = std::snprintf(chunk_size, sizeof chunk_size, "%zx\r\n", size);
      pieces.Add(std::string_view(chunk_size, static_cast<std::size_t>(n)));
      pieces.Add(pending_);
      pieces.Add(more);
      pieces.Add("\r\n");
    } else {
      pieces.Add(pending_);
      pieces.Add(more);
    }
  }
  if (last && !head_request_ && framing_ == Framing::kChunked) {
    pieces.Add("0\r\n\r\n");  // last-chunk, no trailers
  }
  Error err;
  if (pieces.count > 0) err = conn_.Send(pieces);
  head_.clear();
  pending_.clear();
  if (err) {
    write_err_ = err;
    close_ = true;
  }
  return err;
}

void ServeConnection(std::shared_ptr<Shared> shared, std::shared_ptr<ConnState> state) {
  try {
    Connection conn(shared, state);
    conn.Run();
  } catch (const std::exception& e) {
    log::Error("connection failed", "err", e.what());
  } catch (...) {
    log::Error("connection failed", "err", "unknown exception");
  }
  std::lock_guard lock(shared->mu);
  shared->conns.erase(state);
  if (shared->conns.empty()) shared->drained.notify_all();
}

}  // namespace

namespace detail {

// One connection over a descriptor the caller made (a socket pair in the in-process entry):
// the same code the accept loop runs for every accepted socket.
void ServeDescriptor(ServerOptions options, int fd) {
  auto shared = std::make_shared<Shared>(std::move(options));
  auto state = std::make_shared<ConnState>(fd);
  {
    std::lock_guard lock(shared->mu);
    shared->conns.insert(state);
  }
  ServeConnection(shared, state);
}

}  // namespace detail

// ---- server -------------------------------------------------------------------------------

struct Server::Impl {
  explicit Impl(ServerOptions options) : shared(std::make_shared<Shared>(std::move(options))) {}

  Error TryListen(const tcp::endpoint& endpoint, bool dual_stack);

  std::shared_ptr<Shared> shared;
  asio::io_context ioc{1};
  tcp::acceptor acceptor{ioc};
  int port = 0;
  std::atomic<bool> closed{false};
};

Error Server::Impl::TryListen(const tcp::endpoint& endpoint, bool dual_stack) {
  const std::string& addr = shared->options.addr;
  auto fail = [&](std::string_view op, const error_code& ec) {
    error_code ignored;
    acceptor.close(ignored);
    return NewError("listen tcp " + addr + ": " + std::string(op) + ": " + ec.message());
  };
  error_code ec;
  acceptor.open(endpoint.protocol(), ec);
  if (ec) return fail("socket", ec);
  if (dual_stack) acceptor.set_option(asio::ip::v6_only(false), ec);
  if (ec) return fail("setsockopt", ec);
  acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
  if (ec) return fail("setsockopt", ec);
  acceptor.bind(endpoint, ec);
  if (ec) return fail("bind", ec);
  acceptor.listen(SystemBacklog(), ec);
  if (ec) return fail("listen", ec);
  tcp::endpoint local = acceptor.local_endpoint(ec);
  if (ec) return fail("getsockname", ec);
  port = local.port();
  return {};
}

Server::Server(ServerOptions options) : impl_(std::make_unique<Impl>(std::move(options))) {}

Server::~Server() {
  Close();
  std::unique_lock lock(impl_->shared->mu);
  for (const auto& conn : impl_->shared->conns) conn->Cut();
  impl_->shared->drained.wait(lock, [&] { return impl_->shared->conns.empty(); });
}

const ServerOptions& Server::Options() const { return impl_->shared->options; }

int Server::Port() const { return impl_->port; }

Error Server::Listen() {
  const std::string& addr = impl_->shared->options.addr;
  auto colon = addr.rfind(':');
  if (colon == std::string::npos) return NewError("listen tcp: address " + addr + ": missing port in address");
  std::string host = addr.substr(0, colon);
  const std::string port_text = addr.substr(colon + 1);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  auto port = ParseLength(port_text);
  if (!port || *port > 65535) return NewError("listen tcp: address " + port_text + ": invalid port");
  const auto port_number = static_cast<unsigned short>(*port);

  std::vector<std::pair<tcp::endpoint, bool>> candidates;  // endpoint, dual stack
  if (host.empty()) {
    // All interfaces: IPv6 with IPv4 mapped in, or IPv4 alone where there is no IPv6.
    candidates.push_back({tcp::endpoint(tcp::v6(), port_number), true});
    candidates.push_back({tcp::endpoint(tcp::v4(), port_number), false});
  } else {
    error_code ec;
    auto address = asio::ip::make_address(host, ec);
    if (!ec) {
      candidates.push_back({tcp::endpoint(address, port_number), false});
    } else {
      tcp::resolver resolver(impl_->ioc);
      auto results = resolver.resolve(host, port_text, ec);
      if (ec) return NewError("listen tcp: lookup " + host + ": " + ec.message());
      for (const auto& r : results) candidates.push_back({r.endpoint(), false});
    }
  }
  Error last;
  for (const auto& [endpoint, dual_stack] : candidates) {
    last = impl_->TryListen(endpoint, dual_stack);
    if (!last) return {};
  }
  return last;
}

Error Server::Serve() {
  Impl& im = *impl_;
  if (im.closed.load()) return ErrServerClosed;
  if (!im.acceptor.is_open()) return NewError("http: Serve called before Listen");
  std::chrono::milliseconds delay{0};
  for (;;) {
    tcp::socket peer(im.ioc);
    error_code result;
    im.acceptor.async_accept(peer, [&](error_code ec) { result = ec; });
    im.ioc.restart();
    im.ioc.run();  // also runs the acceptor close that Close posts
    if (im.closed.load()) return ErrServerClosed;
    if (result) {
      if (!IsTemporaryAcceptError(result)) return NewError("accept tcp: " + result.message());
      delay = delay.count() == 0 ? std::chrono::milliseconds(5)
                                 : std::min(delay * 2, std::chrono::milliseconds(1000));
      log::Error("accept failed", "err", result.message(), "retry", delay);
      std::this_thread::sleep_for(delay);
      continue;
    }
    delay = std::chrono::milliseconds(0);

    error_code ec;
    const int fd = peer.release(ec);
    if (ec) continue;
    auto state = std::make_shared<ConnState>(fd);
    {
      std::lock_guard lock(im.shared->mu);
      im.shared->conns.insert(state);
    }
    try {
      std::thread(ServeConnection, im.shared, state).detach();
    } catch (const std::exception& e) {
      log::Error("connection thread failed", "err", e.what());
      std::lock_guard lock(im.shared->mu);
      im.shared->conns.erase(state);
      state->Close([fd] { ::close(fd); });
    }
  }
}

Error Server::ListenAndServe() {
  if (Error err = Listen()) return err;
  return Serve();
}

void Server::Close() {
  impl_->closed.store(true);
  asio::post(impl_->ioc, [im = impl_.get()] {
    error_code ignored;
    im->acceptor.close(ignored);
  });
}

}  // namespace platform::http
