#include "tests/support/client.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cctype>
#include <cstdlib>

namespace testsupport {
namespace {

bool EqualFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) return false;
  }
  return true;
}

// Reads more bytes into `buf`; false on close, error or time-out.
bool ReadMore(int fd, std::string& buf, int timeout_ms) {
  pollfd p{fd, POLLIN, 0};
  if (::poll(&p, 1, timeout_ms) <= 0) return false;
  char chunk[16384];
  ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
  if (n <= 0) return false;
  buf.append(chunk, static_cast<size_t>(n));
  return true;
}

}  // namespace

std::string Response::Header(std::string_view name, bool* found) const {
  for (const auto& [k, v] : headers) {
    if (EqualFold(k, name)) {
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

Response Exchange(int port, std::string_view raw, bool head, int timeout_ms) {
  Response res;
  const int fd = Connect(port);
  if (fd < 0) {
    res.error = "connect failed";
    return res;
  }
  for (size_t off = 0; off < raw.size();) {
    ssize_t n = ::send(fd, raw.data() + off, raw.size() - off, MSG_NOSIGNAL);
    if (n <= 0) break;
    off += static_cast<size_t>(n);
  }

  std::string buf;
  size_t header_end;
  while ((header_end = buf.find("\r\n\r\n")) == std::string::npos) {
    if (!ReadMore(fd, buf, timeout_ms)) {
      ::close(fd);
      res.error = buf.empty() ? "no answer" : "incomplete header";
      return res;
    }
  }
  const std::string head_text = buf.substr(0, header_end);
  std::string rest = buf.substr(header_end + 4);
  size_t line_end = head_text.find("\r\n");
  const std::string status_line = head_text.substr(0, line_end);
  if (status_line.size() >= 12) res.status = std::atoi(status_line.c_str() + 9);
  while (line_end != std::string::npos) {
    size_t next = head_text.find("\r\n", line_end + 2);
    std::string line = head_text.substr(line_end + 2, next == std::string::npos ? std::string::npos : next - line_end - 2);
    size_t colon = line.find(':');
    if (colon != std::string::npos) {
      size_t v = colon + 1;
      while (v < line.size() && line[v] == ' ') ++v;
      res.headers.emplace_back(line.substr(0, colon), line.substr(v));
    }
    line_end = next;
  }

  const bool no_body = head || res.status == 204 || res.status == 304 || (res.status >= 100 && res.status < 200);
  if (no_body) {
    ::close(fd);
    return res;
  }
  if (EqualFold(res.Header("Transfer-Encoding"), "chunked")) {
    res.chunked = true;
    size_t pos = 0;
    for (;;) {
      size_t crlf;
      while ((crlf = rest.find("\r\n", pos)) == std::string::npos) {
        if (!ReadMore(fd, rest, timeout_ms)) { res.error = "cut chunked body"; ::close(fd); return res; }
      }
      const size_t size = std::strtoul(rest.c_str() + pos, nullptr, 16);
      pos = crlf + 2;
      if (size == 0) break;
      while (rest.size() < pos + size + 2) {
        if (!ReadMore(fd, rest, timeout_ms)) { res.error = "cut chunk"; ::close(fd); return res; }
      }
      res.body.append(rest, pos, size);
      pos += size + 2;
    }
  } else if (res.HasHeader("Content-Length")) {
    const size_t want = std::strtoul(res.Header("Content-Length").c_str(), nullptr, 10);
    while (rest.size() < want) {
      if (!ReadMore(fd, rest, timeout_ms)) { res.error = "cut body"; break; }
    }
    res.body = rest.substr(0, want);
  } else {
    while (ReadMore(fd, rest, timeout_ms)) {}
    res.body = rest;
  }
  ::close(fd);
  return res;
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
