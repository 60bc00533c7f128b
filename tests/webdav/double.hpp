#pragma once

#include <atomic>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

// A scripted plain-HTTP/1.1 server on a loopback port, for faults a real WebDAV server does not
// make on demand. Each connection is served by a thread of its own, so a script may block.
namespace webdavtest {

class Double {
 public:
  struct Reply {
    std::string raw;     // written as is; empty: nothing is written
    bool close = true;   // close the connection after it
    bool stall = false;  // write nothing and hold the connection open
  };
  // connection: 0 for the first accepted connection; index: the request's number on it.
  using Script = std::function<Reply(int connection, int index, const std::string& request)>;

  explicit Double(Script script);
  ~Double();
  Double(const Double&) = delete;
  Double& operator=(const Double&) = delete;

  // http://127.0.0.1:PORT/dav
  std::string BaseURL() const;
  // Every request so far, head and body, in the order they arrived.
  std::vector<std::string> Requests() const;
  int Connections() const { return connections_.load(); }

 private:
  bool WaitReadable(int fd);
  void Accept();
  void Serve(int fd, int connection);
  bool ReadRequest(int fd, std::string& buffer, std::string& request);
  bool Fill(int fd, std::string& buffer);

  Script script_;
  int listener_ = -1;
  int port_ = 0;
  int stop_[2] = {-1, -1};
  std::thread accepter_;
  std::vector<std::thread> workers_;  // touched by the accepter only, joined after it
  std::atomic<int> connections_{0};
  mutable std::mutex mu_;
  std::vector<std::string> requests_;
};

}  // namespace webdavtest
