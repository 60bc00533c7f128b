#include "platform/webdav/client/impl.hpp"

#include <curl/curl.h>

#include <chrono>
#include <cstring>
#include <string>
#include <string_view>
#include <utility>

#include "platform/blocking/blocking.hpp"
#include "platform/text/text.hpp"
#include "platform/webdav/url.hpp"

namespace platform::webdav {

namespace {

// RFC 4918 9.1: the six properties a listing needs, in this order.
constexpr char kPropfindBody[] =
    "<?xml version=\"1.0\" encoding=\"UTF-8\"?>"
    "<d:propfind xmlns:d=\"DAV:\"><d:prop>"
    "<d:displayname/><d:resourcetype/><d:getcontentlength/><d:getcontenttype/><d:getetag/><d:getlastmodified/>"
    "</d:prop></d:propfind>";

// Before the first challenge the client offers both schemes, so that libcurl sends the first
// request without credentials and answers whichever challenge comes back.
constexpr unsigned long kEitherScheme = CURLAUTH_BASIC | CURLAUTH_DIGEST;

// The most a file read reserves up front from the server's announced length.
constexpr curl_off_t kMaxReserve = 16 << 20;

// A header line's text without its line end and the blanks around it.
std::string_view TrimLine(std::string_view s) {
  while (!s.empty() && (s.back() == '\r' || s.back() == '\n')) s.remove_suffix(1);
  return text::TrimOWS(s);
}

// Failures that mean a kept-alive connection was closed by the server before it answered.
bool DeadConnection(CURLcode rc) {
  return rc == CURLE_SEND_ERROR || rc == CURLE_RECV_ERROR || rc == CURLE_GOT_NOTHING || rc == CURLE_HTTP2_STREAM ||
         rc == CURLE_HTTP2;
}

// Failures that end a body early; a listing then keeps what it read.
bool BodyCutOff(CURLcode rc) {
  return rc == CURLE_PARTIAL_FILE || rc == CURLE_RECV_ERROR || rc == CURLE_HTTP2_STREAM || rc == CURLE_HTTP2 ||
         rc == CURLE_GOT_NOTHING;
}

}  // namespace

std::size_t Transfer::OnHeader(char* data, std::size_t size, std::size_t n, void* ud) {
  auto* t = static_cast<Transfer*>(ud);
  const std::size_t len = size * n;
  t->header_bytes += len;
  std::string_view line(data, len);
  if (text::HasPrefixFold(line, "http/")) {
    // "HTTP/1.1 404 Not Found": the reason phrase of the latest status line.
    t->reason.clear();
    t->content_type.clear();
    t->etag.clear();
    const auto sp = line.find(' ');
    if (sp != std::string_view::npos) {
      const auto sp2 = line.find(' ', sp + 1);
      if (sp2 != std::string_view::npos) t->reason = std::string(TrimLine(line.substr(sp2 + 1)));
    }
  } else if (text::HasPrefixFold(line, "content-type:")) {
    t->content_type = std::string(TrimLine(line.substr(std::strlen("content-type:"))));
  } else if (text::HasPrefixFold(line, "etag:")) {
    t->etag = std::string(TrimLine(line.substr(std::strlen("etag:"))));
  } else if (text::HasPrefixFold(line, "www-authenticate:")) {
    // RFC 9110 11.6.1: the challenge starts with the scheme's name.
    const std::string_view value = TrimLine(line.substr(std::strlen("www-authenticate:")));
    if (text::HasPrefixFold(value, "digest")) t->challenges |= CURLAUTH_DIGEST;
    if (text::HasPrefixFold(value, "basic")) t->challenges |= CURLAUTH_BASIC;
  }
  return len;
}

std::size_t Transfer::OnBody(char* data, std::size_t size, std::size_t n, void* ud) {
  auto* t = static_cast<Transfer*>(ud);
  const std::size_t len = size * n;
  long status = 0;
  curl_easy_getinfo(t->easy, CURLINFO_RESPONSE_CODE, &status);
  // Bodies of challenges and failures are dropped.
  if (status < t->success_lo || status > t->success_hi) return len;
  if (t->parser != nullptr) {
    t->parser->Feed(data, len);
  } else {
    if (t->body.empty()) {
      // The announced length, so that the content is copied once, not again on every growth;
      // a length beyond any page's is not trusted.
      curl_off_t announced = -1;
      if (curl_easy_getinfo(t->easy, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &announced) == CURLE_OK &&
          announced > 0 && announced <= kMaxReserve) {
        t->body.reserve(static_cast<std::size_t>(announced));
      }
    }
    t->body.append(data, len);
  }
  return len;
}

void Client::Impl::Learn(const Transfer& t) {
  if (t.header_bytes > 0) answered.store(true, std::memory_order_relaxed);
  if (scheme.load(std::memory_order_relaxed) != 0) return;
  unsigned long offered = t.challenges;
  long avail = 0;
  if (curl_easy_getinfo(t.easy, CURLINFO_HTTPAUTH_AVAIL, &avail) == CURLE_OK) {
    offered |= static_cast<unsigned long>(avail);
  }
  // The scheme libcurl itself prefers when both are offered.
  if (offered & CURLAUTH_DIGEST) {
    scheme.store(CURLAUTH_DIGEST);
  } else if (offered & CURLAUTH_BASIC) {
    scheme.store(CURLAUTH_BASIC);
  }
}

void Client::Impl::LearnFirst(Method method) {
  // RFC 9113 8.1: a server may answer before the request's body has arrived, and then reset the
  // stream. Apache does so with its challenge to a PROPFIND over HTTP/2, and libcurl reports the
  // stream as broken, the challenge unread, on every attempt alike: so a request with a body is
  // never the one that meets the first challenge where HTTP/2 may be spoken (TLS only). Only a
  // client that was never answered pays.
  if (method != Method::Propfind || answered.load(std::memory_order_relaxed) || http1_only.load() ||
      !base.starts_with("https://")) {
    return;
  }
  Perform(Method::Options, "options", "/", 200, 299);
}

std::unique_ptr<Client::Impl::Request> Client::Impl::NewRequest(Method method, const char* op, std::string path,
                                                             long lo, long hi, std::string_view if_none_match) const {
  auto r = std::make_unique<Request>();
  if (!if_none_match.empty()) {
    r->conditional.reset(curl_slist_append(nullptr, ("If-None-Match: " + std::string(if_none_match)).c_str()));
  }
  r->method = method;
  r->op = op;
  r->address = url::Join(base, path);
  r->path = std::move(path);
  r->lo = lo;
  r->hi = hi;
  return r;
}

Error Client::Impl::Failure(const Request& r, CURLcode rc) const {
  return NewError(std::string(r.op) + " " + r.path + ": " + curl_easy_strerror(rc));
}

void Client::Impl::Prepare(CURL* h, Request& r) {
  r.parser.reset();
  if (r.method == Method::Propfind) r.parser.emplace(r.path);
  r.t = Transfer{};
  r.t.easy = h;
  r.t.success_lo = r.lo;
  r.t.success_hi = r.hi;
  r.t.parser = r.parser ? &*r.parser : nullptr;
  r.error[0] = '\0';

  curl_easy_setopt(h, CURLOPT_URL, r.address.c_str());
  curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
  switch (r.method) {
    case Method::Options:
      curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, "OPTIONS");
      curl_easy_setopt(h, CURLOPT_HTTPHEADER, options_headers);
      break;
    case Method::Propfind:
      curl_easy_setopt(h, CURLOPT_POSTFIELDS, kPropfindBody);
      curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE, static_cast<long>(sizeof kPropfindBody - 1));
      curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, "PROPFIND");
      curl_easy_setopt(h, CURLOPT_HTTPHEADER, propfind_headers);
      break;
    case Method::Get:
      curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, nullptr);
      curl_easy_setopt(h, CURLOPT_HTTPHEADER, r.conditional.get());
      break;
  }
  const unsigned long learnt = scheme.load();
  curl_easy_setopt(h, CURLOPT_HTTPAUTH, static_cast<long>(learnt != 0 ? learnt : kEitherScheme));
  r.offered_http2 = !http1_only.load();
  curl_easy_setopt(h, CURLOPT_HTTP_VERSION,
                   r.offered_http2 ? static_cast<long>(CURL_HTTP_VERSION_2TLS) : static_cast<long>(CURL_HTTP_VERSION_1_1));
  curl_easy_setopt(h, CURLOPT_FRESH_CONNECT, r.attempt > 0 ? 1L : 0L);
  curl_easy_setopt(h, CURLOPT_HEADERDATA, &r.t);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &r.t);
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, r.error);
}

void Client::Impl::Detach(CURL* h) {
  curl_easy_setopt(h, CURLOPT_HEADERDATA, nullptr);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, nullptr);
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, nullptr);
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, nullptr);
}

bool Client::Impl::Conclude(CURL* h, Request& r, CURLcode rc, Result& out) {
  long status = 0;
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
  long connects = 0;
  curl_easy_getinfo(h, CURLINFO_NUM_CONNECTS, &connects);
  Learn(r.t);
  Transfer& t = r.t;

  if (rc != CURLE_OK && r.offered_http2 && !r.fell_back) {
    // A server that breaks the HTTP/2 rules is asked again over HTTP/1.1, and from then on
    // only so; a stream the server merely reset is not such a breach.
    // libcurl reports an HTTP/2 connection that the server broke off without a word as an
    // empty reply; one server does so with the first of several streams that open a new
    // connection behind a Digest challenge, and over HTTP/1.1 the same exchange works. An
    // empty reply on a connection this request opened itself is as broken over HTTP/1.1, so
    // offering only HTTP/1.1 from then on costs such a server nothing. This holds for a
    // request that met it when sent again too: the other streams of the broken connection
    // are sent again on a new one, which can meet the same fate before the first of them
    // has told the client to fall back.
    const bool silent_new_connection = rc == CURLE_GOT_NOTHING && t.header_bytes == 0 && connects > 0;
    if (rc == CURLE_HTTP2 || (rc == CURLE_HTTP2_STREAM && std::strstr(r.error, "PROTOCOL_ERROR") != nullptr) ||
        silent_new_connection) {
      http1_only.store(true);
      r.fell_back = true;
      ++r.attempt;
      return false;
    }
  }
  if (rc != CURLE_OK && r.attempt == 0) {
    // The server may close an idle kept-alive connection at any moment; a request that met
    // such a connection and got no answer at all is sent once more on a new one. An HTTP/2
    // server may also reset a stream before it answers, on any connection (RFC 9113 8.7:
    // such a request was not processed); both requests only read.
    if (t.header_bytes == 0 && (connects == 0 || rc == CURLE_HTTP2_STREAM) && DeadConnection(rc)) {
      ++r.attempt;
      return false;
    }
  }

  auto& parser = r.parser;
  if (parser) parser->Finish();
  if (parser && parser->NotACollection()) {
    out.err = NewError(std::string(r.op) + " " + r.path + ": 405 " + std::string(text::StatusText(405)), 405);
  } else if (rc != CURLE_OK && !(parser && status == r.lo && BodyCutOff(rc))) {
    out.err = Failure(r, rc);
  } else if (r.conditional && status == 304) {
    out.not_modified = true;
    out.etag = std::move(t.etag);
  } else if (status < r.lo || status > r.hi) {
    std::string reason = t.reason.empty() ? std::string(text::StatusText(static_cast<int>(status))) : t.reason;
    std::string text = std::string(r.op) + " " + r.path + ": " + std::to_string(status);
    if (!reason.empty()) text += " " + reason;
    out.err = NewError(std::move(text), static_cast<int>(status));
  } else if (parser) {
    out.entries = std::move(parser->Entries());
  } else {
    out.body = std::move(t.body);
    out.content_type = std::move(t.content_type);
    out.etag = std::move(t.etag);
  }
  Count(h, status, out.err);
  return true;
}

void Client::Impl::Count(CURL* h, long status, const Error& err) {
  curl_off_t micros = 0;
  curl_easy_getinfo(h, CURLINFO_TOTAL_TIME_T, &micros);
  latency.Observe(std::chrono::microseconds(micros));
  counts.Add(!err ? kOK : err.Code() != 0 ? kHTTPError : kTransportError);
  if (status > 0 && status < 500) {
    counts.Raise(kOutcomes, std::chrono::steady_clock::now().time_since_epoch().count());
  }
}

Client::Impl::Result Client::Impl::Perform(Method method, const char* op, std::string path, long lo, long hi,
                                           std::string_view if_none_match) {
  Result result;
  if (refused) {
    result.err = refused;
    return result;
  }
  LearnFirst(method);
  auto r = NewRequest(method, op, std::move(path), lo, hi, if_none_match);
  CURL* h = Acquire();
  if (h == nullptr) {
    result.err = Failure(*r, CURLE_FAILED_INIT);
    return result;
  }
  for (;;) {
    Prepare(h, *r);
    WillBlock();  // a round trip to the content server
    const CURLcode rc = curl_easy_perform(h);
    if (Conclude(h, *r, rc, result)) break;
  }
  Detach(h);
  Release(h);
  return result;
}

}  // namespace platform::webdav
