#include "tests/webdav/double.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>

#include "tests/support/client.hpp"

namespace webdavtest {

Double::Double(Script script) : script_(std::move(script)) {
  listener_ = testsupport::ListenLoopback(port_);
  if (pipe(stop_) != 0) std::abort();
  accepter_ = std::thread([this] { Accept(); });
}

Double::~Double() {
  (void)!write(stop_[1], "x", 1);
  accepter_.join();
  for (auto& t : workers_) t.join();
  close(listener_);
  close(stop_[0]);
  close(stop_[1]);
}

std::string Double::BaseURL() const { return "http://127.0.0.1:" + std::to_string(port_) + "/dav"; }
std::vector<std::string> Double::Requests() const {
  std::lock_guard<std::mutex> lock(mu_);
  return requests_;
}

bool Double::WaitReadable(int fd) {
  pollfd fds[2] = {{fd, POLLIN, 0}, {stop_[0], POLLIN, 0}};
  poll(fds, 2, -1);
  return (fds[1].revents & POLLIN) == 0;
}

void Double::Accept() {
  while (WaitReadable(listener_)) {
    const int fd = accept(listener_, nullptr, nullptr);
    if (fd < 0) continue;
    const int n = connections_++;
    workers_.emplace_back([this, fd, n] { Serve(fd, n); });
  }
}

void Double::Serve(int fd, int connection) {
  std::string buffer;
  for (int index = 0;; ++index) {
    std::string request;
    if (!ReadRequest(fd, buffer, request)) break;
    {
      std::lock_guard<std::mutex> lock(mu_);
      requests_.push_back(request);
    }
    const Reply reply = script_(connection, index, request);
    if (reply.stall) {
      WaitReadable(stop_[0]);
      break;
    }
    for (std::size_t off = 0; off < reply.raw.size();) {
      const ssize_t w = send(fd, reply.raw.data() + off, reply.raw.size() - off, MSG_NOSIGNAL);
      if (w <= 0) break;
      off += static_cast<std::size_t>(w);
    }
    if (reply.close) break;
  }
  close(fd);
}

bool Double::ReadRequest(int fd, std::string& buffer, std::string& request) {
  std::size_t end;
  while ((end = buffer.find("\r\n\r\n")) == std::string::npos) {
    if (!Fill(fd, buffer)) return false;
  }
  std::size_t length = 0;
  std::string head = buffer.substr(0, end);
  std::string lower = head;
  std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
  if (auto p = lower.find("\r\ncontent-length:"); p != std::string::npos) {
    length = std::stoul(lower.substr(p + 17));
  }
  while (buffer.size() < end + 4 + length) {
    if (!Fill(fd, buffer)) return false;
  }
  request = buffer.substr(0, end + 4 + length);
  buffer.erase(0, end + 4 + length);
  return true;
}

bool Double::Fill(int fd, std::string& buffer) {
  if (!WaitReadable(fd)) return false;
  char chunk[4096];
  const ssize_t n = recv(fd, chunk, sizeof chunk, 0);
  if (n <= 0) return false;
  buffer.append(chunk, static_cast<std::size_t>(n));
  return true;
}

}  // namespace webdavtest
