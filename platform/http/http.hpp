#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/context/context.hpp"
#include "platform/error/error.hpp"

// The handler-facing HTTP types. The server behind them is in server.hpp; nothing here names
// the library that speaks the protocol.
namespace platform::http {

// Header fields in arrival (or setting) order; names compare without regard to case.
class Headers {
 public:
  // The first value of the field; empty when absent.
  std::string_view Get(std::string_view name) const;
  bool Has(std::string_view name) const;
  std::vector<std::string_view> Values(std::string_view name) const;
  // Replaces every value of the field with one.
  void Set(std::string_view name, std::string_view value);
  void Add(std::string_view name, std::string_view value);
  void Del(std::string_view name);
  // Room for `n` fields, for a writer that knows about how many will come.
  void Reserve(std::size_t n) { fields_.reserve(n); }

  const std::vector<std::pair<std::string, std::string>>& Fields() const { return fields_; }

 private:
  std::vector<std::pair<std::string, std::string>> fields_;
};

// The request target. Shared by every copy of a request (see Request::WithContext), so that a
// wrapper that rewrites `path` in place is seen by the wrappers outside it.
struct URL {
  std::string path;       // percent-decoded
  std::string raw_path;   // as received, still encoded; stale once `path` is rewritten
  std::string raw_query;  // as received, without "?"
};

// The encoded form of the URL's path: the received form while it still decodes to `path`,
// else `path` percent-encoded. Cleaning redirects look at this form, so "%2E%2E" is a name
// until a wrapper decodes it into the path.
std::string EscapedPath(const URL& url);

struct Request {
  std::string method;
  std::shared_ptr<URL> url = std::make_shared<URL>();
  std::shared_ptr<const Headers> header = std::make_shared<Headers>();
  context::Context ctx;
  int proto_major = 1;
  int proto_minor = 1;
  // Set by the router: the decoded text of each braced segment of the matched pattern.
  std::vector<std::pair<std::string, std::string>> path_values;

  std::string_view PathValue(std::string_view name) const;
  void SetPathValue(std::string_view name, std::string_view value);

  // A copy that carries `ctx` and shares the URL record and headers with this request.
  Request WithContext(context::Context next) const;
};

class ResponseWriter {
 public:
  virtual ~ResponseWriter() = default;
  // The header fields to send; changes after the status went out have no effect.
  virtual Headers& Header() = 0;
  // Sends the status line and headers; only the first call counts.
  virtual void WriteHeader(int status) = 0;
  // Writes body bytes, sending status 200 first when no status was sent.
  virtual Error Write(std::string_view bytes) = 0;
  // Pushes everything written so far to the client.
  virtual Error Flush() = 0;
  // Writes body bytes that `identity` names: the server may keep a copy in kernel pages and
  // send it from there for every later answer with the same identity. An identity is never
  // given to other bytes: the address of bytes that live as long as the process (files compiled
  // into the executable), or one from NewImmutableIdentity. A writer that wraps another
  // forwards this to it.
  virtual Error WriteImmutable(std::string_view bytes, std::uint64_t identity) {
    (void)identity;
    return Write(bytes);
  }
};

// An identity for WriteImmutable of bytes that live less than the process (a cache's answer):
// unique in the process, and never an address (its top bit is set).
std::uint64_t NewImmutableIdentity();

// RFC 9110 6.4.1: 1xx, 204 and 304 answers carry no content, whatever the handler writes.
constexpr bool CarriesNoBody(int status) { return status < 200 || status == 204 || status == 304; }

// RFC 9110 13.1.2: whether an If-None-Match field value names `etag` ("*" names every current
// representation); entity tags compare weakly there, so a "W/" prefix on either side is ignored.
bool NoneMatch(std::string_view if_none_match, std::string_view etag);

// RFC 9110 13.2.2: whether the client's copy of a GET's answer is current, so that 304 answers
// it: If-None-Match decides when the request has it, If-Modified-Since only without it (and only
// when the answer has a modification time).
bool NotModified(const Headers& request, std::string_view etag,
                 std::optional<std::chrono::sys_seconds> modified);

// RFC 9110 8.8.3: an entity tag without its weakness indicator "W/", as the weak comparison
// sees it.
std::string_view Weakless(std::string_view etag);
// The opaque-tag: the characters inside the quotes of a tag without "W/" (a tag without
// quotes as it is).
std::string_view OpaqueTag(std::string_view etag);

// Whether a listener on `addr` ("host:port") is reached from this machine alone: its host a
// loopback address (127.0.0.0/8, ::1) or a name that resolves to loopback addresses only. An
// empty host, which listens on every interface, is not.
bool LoopbackOnly(std::string_view addr);

using Handler = std::function<void(ResponseWriter&, Request&)>;
using Middleware = std::function<Handler(Handler)>;

// A plain-text error answer: "Content-Type: text/plain; charset=utf-8", "X-Content-Type-Options:
// nosniff", the status and `text` followed by a line feed.
void WriteError(ResponseWriter& w, std::string_view text, int status);

// RFC 3986 path percent-encoding: every byte outside unreserved characters, sub-delims, ":",
// "@" and "/" becomes %XX.
std::string EscapePath(std::string_view path);
// Percent-encodes one path segment: as EscapePath, and "/" too.
std::string EscapePathSegment(std::string_view segment);

// Lexical path cleaning: one slash for a run, "." removed, ".." removes the element before it,
// a rooted ".." at the start dropped, an unrooted one kept, no trailing slash but for "/", "."
// for an empty result.
std::string CleanPath(std::string_view path);

// The redirect reply: "Location" is `url` with its path part cleaned (a trailing slash kept)
// and bytes outside printable ASCII percent-encoded; for GET and HEAD a "Content-Type" when
// none was set; for GET then a one-link HTML body.
void Redirect(ResponseWriter& w, const Request& r, std::string_view url, int status);

}  // namespace platform::http
