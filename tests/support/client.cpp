#include "tests/support/client.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "platform/text/text.hpp"

namespace testsupport {

std::string Response::Header(std::string_view name, bool* found) const {
  for (const auto& [k, v] : headers) {
    if (platform::text::EqualFold(k, name)) {
      if (found) *found = true;
      return v;
    }
  }
  if (found) *found = false;
  return "";
}

bool Response::HasHeader(std::string_view name) const {
  bool found = false;
  Header(name, &found);
  return found;
}

int ListenLoopback(int& port, int backlog) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  const int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, backlog) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    ::close(fd);
    return -1;
  }
  port = ntohs(addr.sin_port);
  return fd;
}

int Connect(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

Client::Client(int port, ClientOptions options) : timeout_ms_(options.timeout_ms) {
  fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // Set before connecting, so that the window the server sees is the small one from the start.
  if (options.receive_buffer > 0) {
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &options.receive_buffer, sizeof options.receive_buffer);
  }
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) Close();
}

Client::~Client() { Close(); }

void Client::Close() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

bool Client::Send(std::string_view bytes) {
  if (fd_ < 0) return false;
  while (!bytes.empty()) {
    const ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

bool Client::Fill() {
  if (fd_ < 0) return false;
  pollfd p{fd_, POLLIN, 0};
  if (::poll(&p, 1, timeout_ms_) <= 0) return false;
  char chunk[65536];
  const ssize_t n = ::recv(fd_, chunk, sizeof chunk, 0);
  if (n > 0) {
    buf_.append(chunk, static_cast<size_t>(n));
    return true;
  }
  if (n == 0 || errno == ECONNRESET) eof_ = true;
  return false;
}

bool Client::Need(std::size_t n) {
  while (buf_.size() < n) {
    if (!Fill()) return false;
  }
  return true;
}

Response Client::Read(bool head) {
  Response res;
  if (fd_ < 0) {
    res.error = "connect failed";
    return res;
  }
  size_t end;
  while ((end = buf_.find("\r\n\r\n")) == std::string::npos) {
    if (!Fill()) {
      res.error = buf_.empty() ? "no answer" : "incomplete header";
      return res;
    }
  }
  raw_head_ = buf_.substr(0, end + 4);
  std::string_view block(raw_head_.data(), end + 2);
  size_t line_end = block.find("\r\n");
  const std::string_view status_line = block.substr(0, line_end);
  if (!status_line.starts_with("HTTP/1.") || status_line.size() < 12) {
    res.error = "bad status line";
    return res;
  }
  res.status = std::atoi(std::string(status_line.substr(9, 3)).c_str());
  block.remove_prefix(line_end + 2);
  while (!block.empty()) {
    line_end = block.find("\r\n");
    const std::string_view line = block.substr(0, line_end);
    const size_t colon = line.find(':');
    if (colon == std::string_view::npos) {
      res.error = "bad header line";
      return res;
    }
    std::string_view value = line.substr(colon + 1);
    while (!value.empty() && value.front() == ' ') value.remove_prefix(1);
    res.headers.emplace_back(line.substr(0, colon), value);
    block.remove_prefix(line_end + 2);
  }
  buf_.erase(0, end + 4);

  if (head || res.status < 200 || res.status == 204 || res.status == 304) return res;
  if (platform::text::EqualFold(res.Header("Transfer-Encoding"), "chunked")) {
    res.chunked = true;
    for (;;) {
      while ((end = buf_.find("\r\n")) == std::string::npos) {
        if (!Fill()) {
          res.error = "cut chunked body";
          return res;
        }
      }
      const size_t size = std::strtoul(buf_.c_str(), nullptr, 16);
      buf_.erase(0, end + 2);
      if (!Need(size + 2)) {
        res.error = "cut chunk";
        return res;
      }
      res.body.append(buf_, 0, size);
      buf_.erase(0, size + 2);
      if (size == 0) return res;
    }
  }
  if (res.HasHeader("Content-Length")) {
    size_t size = std::strtoul(res.Header("Content-Length").c_str(), nullptr, 10);
    if (!Need(size)) {
      res.error = "cut body";
      size = buf_.size();
    }
    res.body = buf_.substr(0, size);
    buf_.erase(0, size);
    return res;
  }
  // A body without length ends with the close only.
  while (Fill()) {
  }
  if (!eof_) res.error = "no close after a body without length";
  res.body = std::move(buf_);
  buf_.clear();
  return res;
}

bool Client::WaitFor(std::string_view text) {
  while (buf_.find(text) == std::string::npos) {
    if (!Fill()) return false;
  }
  return true;
}

bool Client::ClosedByServer() {
  while (Fill()) {
  }
  return eof_ && buf_.empty();
}

Response Exchange(int port, std::string_view raw, bool head, int timeout_ms) {
  Client client(port, ClientOptions{.timeout_ms = timeout_ms});
  client.Send(raw);
  return client.Read(head);
}

Response Request(int port, std::string_view method, std::string_view target,
                 const std::vector<std::string>& extra_headers) {
  std::string raw;
  raw.append(method).append(" ").append(target).append(" HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n");
  for (const auto& h : extra_headers) raw.append(h).append("\r\n");
  raw.append("\r\n");
  return Exchange(port, raw, method == "HEAD");
}

}  // namespace testsupport
