#include "platform/http/server/connection.hpp"

#include <sys/socket.h>
#include <sys/time.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <exception>
#include <limits>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include <boost/asio/buffer.hpp>
#include <boost/asio/error.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/basic_parser.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/read.hpp>

#include "platform/http/server/fields.hpp"
#include "platform/http/server/framing.hpp"
#include "platform/http/server/response.hpp"
#include "platform/log/log.hpp"
#include "platform/text/text.hpp"

namespace platform::http {

namespace {

namespace asio = boost::asio;
namespace bhttp = boost::beast::http;
using boost::system::error_code;

// An unread request body up to this size is read and dropped so the connection can be reused.
constexpr std::size_t kMaxDiscard = 64 * 1024;
// A chunked body is read to its end before the answer up to this size. A proxy that streams
// the body on ends its client's connection when the answer is done before the body went out.
constexpr std::size_t kMaxChunkedReadAhead = 4 << 20;

// A read's outcome as the parser knows it: end of stream is eof, the rest system errors.
error_code ReadError(int err) {
  if (err == 0) return {};
  if (err == kEndOfStream) return asio::error::eof;
  return error_code(err, boost::system::system_category());
}

// Answers held back for one send go out before the connection reads, waits or ends. A failed
// send is met again by the next write or read.
void SendHeldAnswers(int fd, std::string& held, Clock::time_point deadline) {
  if (held.empty()) return;
  Pieces pieces;
  pieces.Add(held);
  (void)Send(fd, pieces, deadline);
  held.clear();
}

// Whether `text`, a request from its line on, holds the empty line that ends its header,
// looking from the line end at or after `from`: the one scan for a header's end, whether the
// loop's reads look for it as bytes come or a served request looks behind itself.
bool HeaderEnds(std::string_view text, std::size_t from) {
  for (std::size_t i = text.find('\n', from); i != std::string_view::npos; i = text.find('\n', i + 1)) {
    if (i + 1 < text.size() && text[i + 1] == '\n') return true;
    if (i + 2 < text.size() && text[i + 1] == '\r' && text[i + 2] == '\n') return true;
  }
  return false;
}

// Whether `buffered` holds a whole request header after the empty lines a client may send
// before it: so the request is served without a read.
bool HoldsHeader(std::string_view buffered) {
  buffered.remove_prefix(LeadingEmptyLines(buffered));
  return HeaderEnds(buffered, 0);
}

// The connection's socket as a synchronous stream for the parser, bound to one deadline. The
// answers the connection holds go out before it reads.
class DeadlineReader {
 public:
  DeadlineReader(int fd, Clock::time_point deadline, std::string& held, const Clock::time_point& write_deadline)
      : fd_(fd), deadline_(deadline), held_(held), write_deadline_(write_deadline) {}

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
    SendHeldAnswers(fd_, held_, write_deadline_);
    used_ = true;
    int err = 0;
    const std::size_t n = ReadSome(fd_, iov, count, deadline_, false, err);
    ec = ReadError(err);
    return n;
  }

  template <class MutableBufferSequence>
  std::size_t read_some(const MutableBufferSequence& buffers) {
    error_code ec;
    std::size_t n = read_some(buffers, ec);
    if (ec) throw boost::system::system_error(ec);
    return n;
  }

  // Whether it read from the socket at all.
  bool used() const { return used_; }

 private:
  const int fd_;
  const Clock::time_point deadline_;
  std::string& held_;
  const Clock::time_point& write_deadline_;
  bool used_ = false;
};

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
  std::optional<std::string> decoded = text::PercentDecode(path);
  if (!decoded) return false;
  url.path = std::move(*decoded);
  url.raw_path = std::string(path);
  url.raw_query = std::string(query);
  return true;
}

// A parse failure the client caused with its bytes, as opposed to the stream ending early.
bool IsMalformed(const error_code& ec) {
  return ec.category() == bhttp::make_error_code(bhttp::error::bad_method).category() &&
         ec != bhttp::error::end_of_stream && ec != bhttp::error::partial_message;
}

// The request's line and fields go straight into the server's own record, and body bytes are
// counted and dropped as they are parsed: nothing is stored twice.
class Parser final : public bhttp::basic_parser<true> {
 public:
  Parser() { headers->Reserve(kExpectedFields); }

  bhttp::verb method = bhttp::verb::unknown;
  std::string method_text;
  std::string target;
  unsigned version = 11;
  std::shared_ptr<Headers> headers = std::make_shared<Headers>();
  std::size_t dropped = 0;  // body bytes parsed so far

 private:
  // About as many fields as a browser sends: room for them at once.
  static constexpr std::size_t kExpectedFields = 16;
  static constexpr std::size_t kMaxFieldPart = 0xFFFF;

  void on_request_impl(bhttp::verb m, boost::beast::string_view m_text, boost::beast::string_view t, int v,
                       error_code&) override {
    method = m;
    method_text.assign(m_text.data(), m_text.size());
    target.assign(t.data(), t.size());
    version = static_cast<unsigned>(v);
  }
  void on_response_impl(int, boost::beast::string_view, int, error_code& ec) override {
    ec = bhttp::error::bad_version;  // a request parser never sees a status line
  }
  void on_field_impl(bhttp::field, boost::beast::string_view name_text, boost::beast::string_view value,
                     error_code& ec) override {
    // A name or value of 64 KiB or more is answered as the too-large header it is, as the
    // library's own field store refuses it.
    if (name_text.size() + 2 > kMaxFieldPart || value.size() + 2 > kMaxFieldPart) {
      ec = bhttp::error::header_limit;
      return;
    }
    headers->Add(std::string_view(name_text.data(), name_text.size()), std::string_view(value.data(), value.size()));
  }
  void on_header_impl(error_code&) override {}
  void on_body_init_impl(const boost::optional<std::uint64_t>&, error_code&) override {}
  std::size_t on_body_impl(boost::beast::string_view body, error_code&) override {
    dropped += body.size();
    return body.size();
  }
  void on_chunk_header_impl(std::uint64_t, boost::beast::string_view, error_code&) override {}
  std::size_t on_chunk_body_impl(std::uint64_t, boost::beast::string_view body, error_code&) override {
    dropped += body.size();
    return body.size();
  }
  void on_finish_impl(error_code&) override {}
};

enum class BodyEnd { kDone, kTooLarge, kMalformed, kBroken };

// Reads and drops body bytes until the body ends or more than `limit` bytes in all went.
BodyEnd DropBody(Parser& parser, DeadlineReader& reader, boost::beast::flat_buffer& buffer, std::size_t limit) {
  while (!parser.is_done()) {
    error_code ec;
    bhttp::read_some(reader, buffer, parser, ec);
    if (ec) return IsMalformed(ec) ? BodyEnd::kMalformed : BodyEnd::kBroken;
    if (parser.dropped > limit) return BodyEnd::kTooLarge;
  }
  return BodyEnd::kDone;
}

// Whether the parser takes `line` (a request line with its line end) as the start of a request.
bool ParsableLine(std::string_view line, std::size_t limit) {
  Parser probe;
  probe.header_limit(static_cast<std::uint32_t>(std::min<std::size_t>(limit, std::numeric_limits<std::uint32_t>::max())));
  std::string header(line);
  header += "\r\n";  // the parser reads a start line only within a whole header
  error_code ec;
  probe.put(asio::buffer(header), ec);
  return !ec || ec == bhttp::error::need_more;
}

}  // namespace

#ifndef NDEBUG
thread_local RouteNote* tl_route_note = nullptr;
#endif

struct Connection::Buffer : boost::beast::flat_buffer {};

Connection::Connection(std::shared_ptr<Connections> conns, std::shared_ptr<ClientSocket> socket, bool on_loop)
    : conns_(std::move(conns)),
      socket_(std::move(socket)),
      fd_(socket_->fd()),
      buffer_(std::make_unique<Buffer>()),
      on_loop_(on_loop) {}

Connection::~Connection() { CloseNow(); }

bool Connection::Buffered() const { return buffer_->size() > 0; }

void Connection::Shed() {
  if (buffer_->size() == 0) buffer_->shrink_to_fit();
}

void Connection::SendHeld() { SendHeldAnswers(fd_, held_, write_deadline_); }

void Connection::CloseNow() {
  SendHeld();
  socket_->Close();
}

Connection::Next Connection::Close() {
  CloseNow();
  return Next::kClosed;
}

Connection::Next Connection::Linger() {
  SendHeld();
  if (on_loop_) {
    // The loop drains what comes and closes at the end or after the linger time; no thread waits.
    ::shutdown(fd_, SHUT_WR);
    return Next::kLinger;
  }
  DrainAfterShutdown(fd_, Clock::now() + kLinger);
  return Close();
}

bool Connection::DrainLinger() {
  char scratch[16384];
  for (;;) {
    const ssize_t n = ::recv(fd_, scratch, sizeof scratch, MSG_DONTWAIT);
    if (n > 0) continue;
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return false;
    CloseNow();  // the peer closed or the connection failed
    return true;
  }
}

Connection::Next Connection::Reject(int status, std::string_view body) {
  std::string out = "HTTP/1.1 " + std::to_string(status) + " " + std::string(text::StatusText(status)) + "\r\n";
  AppendField(out, "Date", HTTPDate());
  out += "Content-Type: text/plain; charset=utf-8\r\nConnection: close\r\n\r\n";
  out += body;
  write_deadline_ = Clock::now() + conns_->options.write_timeout;
  Pieces pieces;
  pieces.Add(held_);  // the answers to the requests before it go first, in the same send
  pieces.Add(out);
  const Error err = Send(fd_, pieces, write_deadline_);
  held_.clear();
  return err ? Close() : Linger();
}

void Connection::Run() {
  const ServerOptions& opt = conns_->options;
  bool idle_by_timeout = false;
  if (opt.idle_timeout.count() > 0) {
    const auto us = std::chrono::duration_cast<std::chrono::microseconds>(opt.idle_timeout).count();
    timeval tv{static_cast<time_t>(us / 1000000), static_cast<suseconds_t>(us % 1000000)};
    idle_by_timeout = ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv) == 0;
  }
  // The first request's read limit runs from the accept.
  Clock::time_point read_deadline = socket_->accepted() + opt.read_timeout;
  for (bool first = true;; first = false) {
    if (!first) {
      if (buffer_->size() == 0) {
        // A kept-alive client rarely has its next request out yet: wait before reading.
        const Clock::time_point idle_deadline = Clock::now() + opt.idle_timeout;
        const auto space = buffer_->prepare(4096);
        iovec iov{space.data(), space.size()};
        int err = 0;
        std::size_t n = idle_by_timeout ? ReadIdle(fd_, iov, idle_deadline, err)
                                        : ReadSome(fd_, &iov, 1, idle_deadline, true, err);
        if (err) return CloseNow();
        buffer_->commit(n);
      }
      read_deadline = Clock::now() + opt.read_timeout;
    }
    const Next next = ServeOne(read_deadline);
    if (next == Next::kLinger || next == Next::kClosed) return;
  }
}

// Finds the end of the request line in the buffer, dropping the empty lines before it, and
// checks its version in place, once per request; false while the line's end has not arrived.
bool Connection::FindRequestLine() {
  if (line_ != Line::kAwaited) return true;
  auto* data = static_cast<char*>(buffer_->data().data());
  buffer_->consume(LeadingEmptyLines(std::string_view(data, buffer_->size())));
  data = static_cast<char*>(buffer_->data().data());
  const std::string_view text(data, buffer_->size());
  const auto lf = text.find('\n');
  if (lf == std::string_view::npos) return false;
  const std::size_t end = lf > 0 && text[lf - 1] == '\r' ? lf - 1 : lf;
  line_ = CheckVersion(std::span<char>(data, end)) == VersionCheck::kTooNew ? Line::kTooNew : Line::kPass;
  return true;
}

Connection::Next Connection::ServeOne(Clock::time_point read_deadline) {
  const ServerOptions& opt = conns_->options;
  Parser parser;
  parser.header_limit(static_cast<std::uint32_t>(
      std::min<std::size_t>(opt.max_header_bytes, std::numeric_limits<std::uint32_t>::max())));
  parser.body_limit(boost::none);  // bodies are counted while discarding

  DeadlineReader reader(fd_, read_deadline, held_, write_deadline_);
  struct NoteRead {
    const DeadlineReader& reader;
    bool& out;
    ~NoteRead() { out = reader.used(); }
  } note_read{reader, read_socket_};
  // The request line, unless the loop's reads found it already.
  while (!FindRequestLine() && buffer_->size() < opt.max_header_bytes) {
    error_code ec;
    const std::size_t n = reader.read_some(buffer_->prepare(4096), ec);
    if (ec) return Close();  // end of stream, timeout or a broken socket: nobody to answer
    buffer_->commit(n);
  }
  // What was found is this request's; the next one is read afresh.
  const Line line = std::exchange(line_, Line::kAwaited);
  const bool oversized = std::exchange(oversized_, false);
  scanned_ = 0;
  if (line == Line::kTooNew) return Reject(505, "505 HTTP Version Not Supported");
  // A header past the limit, whether the loop saw it without its end or the parser counted it.
  error_code ec;
  if (!oversized) bhttp::read_header(reader, *buffer_, parser, ec);
  if (oversized || ec == bhttp::error::header_limit) return Reject(431, "431 Request Header Fields Too Large");
  // End of stream, timeout or a broken socket: nobody to answer.
  if (ec) return IsMalformed(ec) ? Reject(400, "400 Bad Request") : Close();
  write_deadline_ = Clock::now() + opt.write_timeout;

  const unsigned version = parser.version;  // 1.0 or 1.1: other minor versions read as 1.1
  const Headers& headers = *parser.headers;
  // RFC 9112 3.2: an HTTP/1.1 request without Host is answered with 400.
  if (version >= 11 && !headers.Has("Host")) return Reject(400, "400 Bad Request: missing required Host header");

  if (const Refusal refusal = CheckFraming(headers, static_cast<int>(version % 10)); refusal.status != 0) {
    return Reject(refusal.status, refusal.body);
  }
  auto url = std::make_shared<URL>();
  if (!DecodeTarget(parser.target, *url)) return Reject(400, "400 Bad Request");
  // Named members only: the defaults would allocate a URL and fields to be replaced at once.
  Request req{.method = std::move(parser.method_text),
              .url = std::move(url),
              .header = parser.headers,
              .ctx = context::Context().WithCancellation(socket_),
              .proto_major = 1,
              .proto_minor = static_cast<int>(version % 10),
              .path_values = {}};
#ifndef NDEBUG
  if (tl_route_note) {
    std::lock_guard lock(tl_route_note->mu);
    tl_route_note->route = req.method + " " + req.url->path;
  }
#endif

  bool close = !parser.keep_alive() || conns_->Draining().load(std::memory_order_relaxed);
  if (!parser.is_done()) {
    // Expect: 100-continue is answered with the final answer alone; the client then sends the
    // body or not, so the connection ends after the answer. A body too large to drop leaves the
    // connection unusable after the answer too.
    const bool expects_continue = text::EqualFold(headers.Get("Expect"), "100-continue");
    auto length = parser.content_length();
    if (expects_continue || (length && *length > kMaxDiscard)) {
      close = true;
    } else if (parser.chunked()) {
      // RFC 9112 7.1: a chunked body is read (and dropped) before the answer, so that a
      // malformed chunk is refused before any byte of an answer went out.
      switch (DropBody(parser, reader, *buffer_, kMaxChunkedReadAhead)) {
        case BodyEnd::kDone: break;
        case BodyEnd::kTooLarge: close = true; break;
        case BodyEnd::kMalformed: return Reject(400, "400 Bad Request");
        case BodyEnd::kBroken: return Close();
      }
    }
  }

  // The next request is in whole already (pipelined): on a loop, this answer may wait to go out
  // with its. The loop sends it before a handler's wait hands the loop on.
  const bool keep = on_loop_ && parser.is_done() &&
                    HoldsHeader(std::string_view(static_cast<const char*>(buffer_->data().data()), buffer_->size()));
  Response res(fd_, write_deadline_, parser.method == bhttp::verb::head, static_cast<int>(version), close,
               &conns_->Draining(), &held_, keep, on_loop_ ? Regions::ForThread() : nullptr);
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
  if (threw) return res.HeadReady() ? Close() : Reject(500, "500 Internal Server Error");

  res.Finish();
  if (res.WriteFailed()) return Close();
  if (res.MustClose()) return Linger();

  // Handlers never read bodies: drop what the client sent so the next request can be read.
  switch (DropBody(parser, reader, *buffer_, kMaxDiscard)) {
    case BodyEnd::kDone: return Buffered() ? Next::kNext : Next::kIdle;
    case BodyEnd::kTooLarge: return Linger();
    case BodyEnd::kMalformed: case BodyEnd::kBroken: return Close();
  }
  return Close();
}

Connection::Input Connection::Read() {
  // A request that came whole behind the last one is served without a read: bytes that came
  // since bring an edge of their own.
  if (buffer_->size() > 0 && Scan() == Input::kServe) return Input::kServe;
  const std::size_t limit = conns_->options.max_header_bytes;
  for (;;) {
    if (buffer_->size() > limit) break;
    const auto space = buffer_->prepare(std::min<std::size_t>(16384, limit + 1 - buffer_->size()));
    const ssize_t n = ::recv(fd_, space.data(), space.size(), MSG_DONTWAIT);
    if (n > 0) {
      buffer_->commit(static_cast<std::size_t>(n));
      if (static_cast<std::size_t>(n) < space.size()) break;
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
    return Input::kServe;  // the end or a failure: the serving read meets it again
  }
  return Scan();
}

Connection::Input Connection::Scan() {
  const std::size_t limit = conns_->options.max_header_bytes;
  // Past the limit without the header's end: 431. The parser, handed that much at once,
  // reads the cut-off fields as a whole header rather than refusing them.
  const auto oversized = [&] {
    if (buffer_->size() <= limit) return Input::kWait;
    oversized_ = true;
    return Input::kServe;
  };
  const bool line_came = line_ == Line::kAwaited;
  if (line_came && !FindRequestLine()) return oversized();
  const std::string_view text(static_cast<const char*>(buffer_->data().data()), buffer_->size());
  const std::size_t from = scanned_;
  scanned_ = text.size() >= 2 ? text.size() - 2 : 0;
  if (HeaderEnds(text, from > 0 ? from - 1 : 0)) return Input::kServe;
  // The request line came without the rest of the header: a line that is refused is answered
  // at once, as a reading thread would, not after a header that may never come. (A whole
  // header is parsed once, by the serving step.)
  if (line_came && (line_ == Line::kTooNew || !ParsableLine(text.substr(0, text.find('\n') + 1), limit))) {
    return Input::kServe;
  }
  return oversized();
}

bool ClientSocket::Canceled() const {
  std::lock_guard lock(mu_);
  if (closed_) return true;
  char c;
  ssize_t n = ::recv(fd_, &c, 1, MSG_PEEK | MSG_DONTWAIT);
  if (n > 0) return false;
  if (n == 0) return true;
  return errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR;
}

void ClientSocket::Close() {
  std::lock_guard lock(mu_);
  if (closed_) return;
  closed_ = true;
  ::close(fd_);
}

void ClientSocket::Cut() {
  std::lock_guard lock(mu_);
  if (!closed_) ::shutdown(fd_, SHUT_RDWR);
}

void ServeConnection(std::shared_ptr<Connections> conns, std::shared_ptr<ClientSocket> socket) {
  try {
    Connection conn(conns, socket, false);
    conn.Run();
  } catch (const std::exception& e) {
    log::Error("connection failed", "err", e.what());
  } catch (...) {
    log::Error("connection failed", "err", "unknown exception");
  }
  conns->Remove(socket);
}

void Connections::Add(std::shared_ptr<ClientSocket> socket) {
  std::lock_guard lock(mu_);
  open_.insert(std::move(socket));
}

void Connections::Remove(const std::shared_ptr<ClientSocket>& socket) {
  std::lock_guard lock(mu_);
  open_.erase(socket);
  if (open_.empty()) drained_.notify_all();
}

std::size_t Connections::Count() {
  std::lock_guard lock(mu_);
  return open_.size();
}

bool Connections::WaitEmpty(Clock::time_point deadline) {
  std::unique_lock lock(mu_);
  return drained_.wait_until(lock, deadline, [&] { return open_.empty(); });
}

void Connections::CutAndDrain() {
  std::unique_lock lock(mu_);
  for (const auto& conn : open_) conn->Cut();
  drained_.wait(lock, [&] { return open_.empty(); });
}

}  // namespace platform::http
