#include "platform/http/server/response.hpp"

#include <cstdio>
#include <utility>

#include "platform/http/server/fields.hpp"
#include "platform/http/server/sniff.hpp"
#include "platform/log/log.hpp"
#include "platform/text/text.hpp"

namespace platform::http {

namespace {

const Error ErrBodyNotAllowed = NewError("http: request method or response status code does not allow body");
const Error ErrContentLength = NewError("http: wrote more than the declared Content-Length");

// Body bytes held back so that a short answer can go out with a Content-Length.
constexpr std::size_t kBufferBeforeChunking = 2048;
// Once the framing is chosen, answer bytes are still gathered up to this size until a flush or
// the handler's end, so that a page rendered in several writes leaves in one send.
constexpr std::size_t kBufferBeforeSending = 16 * 1024;

}  // namespace

Headers& Response::Header() {
  // Changes after the status go nowhere, but the handler still sees the fields it set.
  if (std::exchange(header_moved_, false)) header_ = snapshot_;
  return header_;
}

void Response::WriteHeader(int status) {
  if (wrote_header_) return;
  if (status < 100 || status > 999) {
    log::Error("invalid response status", "status", status);
    status = 500;
  }
  wrote_header_ = true;
  status_ = status;
  snapshot_ = std::move(header_);
  header_moved_ = true;
  body_allowed_ = !CarriesNoBody(status_);
  if (snapshot_.Has("Content-Length")) {
    declared_length_ = ParseLength(snapshot_.Get("Content-Length"));
    if (!declared_length_) snapshot_.Del("Content-Length");
  }
  snapshot_.Del("Transfer-Encoding");  // the framing is the server's choice
  for (const auto& [name, value] : snapshot_.Fields()) {
    if (text::EqualFold(name, "Connection") && text::EqualFold(value, "close")) close_ = true;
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
  return Transmit(false, bytes, true);
}

Error Response::WriteImmutable(std::string_view bytes, std::uint64_t identity) {
  if (!wrote_header_) WriteHeader(200);
  // Pipelined answers go out together in one gathered send, which costs less than a sendfile each.
  const bool batched = keep_ || (held_ != nullptr && !held_->empty());
  if (regions_ == nullptr || batched || bytes.size() < Regions::kMinBody || write_err_ || head_ready_ ||
      written_ > 0 || !body_allowed_ || head_request_ || declared_length_ != bytes.size()) {
    return Write(bytes);
  }
  written_ = bytes.size();
  PrepareHead(false, bytes);
  if (Clock::now() >= write_deadline_) {
    write_err_ = NewError("write tcp: i/o timeout");
  } else {
    int err = 0;
    const std::size_t sent = regions_->Send(fd_, head_, bytes, identity, err);
    if (err) {
      write_err_ = NewError("write tcp: " + SystemMessage(err));
    } else if (sent < head_.size() + bytes.size()) {
      // The socket took part of it: the rest from the bytes themselves, waiting as any answer.
      Pieces rest;
      if (sent < head_.size()) {
        rest.Add(std::string_view(head_).substr(sent));
        rest.Add(bytes);
      } else {
        rest.Add(bytes.substr(sent - head_.size()));
      }
      write_err_ = Send(fd_, rest, write_deadline_);
    }
  }
  head_.clear();
  if (write_err_) close_ = true;
  return write_err_;
}

Error Response::Flush() {
  if (!wrote_header_) WriteHeader(200);
  if (write_err_) return write_err_;
  if (!head_ready_) PrepareHead(false);
  return Transmit(false, {}, false);  // the handler wants its bytes on the wire now
}

void Response::Finish() {
  if (!wrote_header_) WriteHeader(200);
  if (write_err_) return;
  if (!head_ready_) PrepareHead(true);
  Transmit(true, {}, true);
  // A body shorter than its declared length leaves the client waiting for the rest.
  if (declared_length_ && body_allowed_ && !head_request_ && written_ < *declared_length_) {
    close_ = true;
  }
}

void Response::PrepareHead(bool final, std::string_view more) {
  head_ready_ = true;
  if (draining_ && draining_->load(std::memory_order_relaxed)) close_ = true;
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
  const std::string_view reason = text::StatusText(status_);
  head_.reserve(256);
  head_ = "HTTP/1.1 ";
  head_ += std::to_string(status_);
  head_ += ' ';
  if (reason.empty()) {
    head_ += "status code ";
    head_ += std::to_string(status_);
  } else {
    head_ += reason;
  }
  head_ += "\r\n";
  bool has_date = false, has_type = false, connection_done = connection.empty();
  for (const auto& [name, value] : snapshot_.Fields()) {
    if (!text::IsToken(name)) continue;
    if (!connection.empty() && text::EqualFold(name, "Connection")) {
      if (!connection_done) AppendField(head_, name, connection);
      connection_done = true;
      continue;
    }
    has_date = has_date || text::EqualFold(name, "Date");
    has_type = has_type || text::EqualFold(name, "Content-Type");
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

Error Response::Transmit(bool last, std::string_view more, bool may_hold) {
  Pieces pieces;
  if (held_) pieces.Add(*held_);
  const std::size_t first = pieces.count;  // this answer's pieces from here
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
  if (may_hold && keep_ && !close_ && pieces.Size() <= kMaxHeld) {
    for (std::size_t i = first; i < pieces.count; ++i) {
      held_->append(static_cast<const char*>(pieces.iov[i].iov_base), pieces.iov[i].iov_len);
    }
  } else if (pieces.count > 0) {
    err = Send(fd_, pieces, write_deadline_);
    if (held_) held_->clear();
  }
  head_.clear();
  pending_.clear();
  if (err) {
    write_err_ = err;
    close_ = true;
  }
  return err;
}

}  // namespace platform::http
