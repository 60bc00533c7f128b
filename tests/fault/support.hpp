#pragma once

#include <dirent.h>
#include <sys/resource.h>
#include <sys/types.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <map>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "tests/support/client.hpp"
#include "tests/support/process.hpp"

// What the fault tests share: the real binary, and the figures of a process read from /proc.
namespace faulttest {

// Under AddressSanitizer freed memory sits in a quarantine of up to 256 MiB instead of being
// reused, so resident size says nothing about what the program holds.
#if defined(__SANITIZE_ADDRESS__)
inline constexpr bool kRssMeaningful = false;
#else
inline constexpr bool kRssMeaningful = true;
#endif

inline const std::string kBinary = std::string(SITE_BINARY_DIR) + "/quillmere-ch";

// The open descriptors of a process, each with what it refers to ("socket:[123]", "/dev/null";
// empty for one that closed while it was looked at); nullopt when the process is gone.
inline std::optional<std::vector<std::pair<std::string, std::string>>> Descriptors(pid_t pid) {
  const std::string dir = "/proc/" + std::to_string(pid) + "/fd";
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return std::nullopt;
  std::vector<std::pair<std::string, std::string>> out;
  while (dirent* e = ::readdir(d)) {
    if (e->d_name[0] == '.') continue;
    char target[256];
    const ssize_t n = ::readlink((dir + "/" + e->d_name).c_str(), target, sizeof target - 1);
    out.emplace_back(e->d_name, std::string(target, n > 0 ? static_cast<size_t>(n) : 0));
  }
  ::closedir(d);
  return out;
}

// Open descriptors of a process.
inline int FdCount(pid_t pid) {
  const auto fds = Descriptors(pid);
  return fds ? static_cast<int>(fds->size()) : -1;
}

// What the descriptors of a process are, for failure messages: "socket:[..] anon_inode:[eventfd] ...".
inline std::string FdTargets(pid_t pid) {
  std::string out;
  for (const auto& [fd, target] : Descriptors(pid).value_or(std::vector<std::pair<std::string, std::string>>{})) {
    if (!target.empty()) out += fd + "=" + target + " ";
  }
  return out;
}

// How many of a process's descriptors are TCP connections to loopback port `port` (its
// kept connections to a server, as opposed to its clients' connections).
inline int SocketsTo(pid_t pid, int port) {
  std::set<std::string> inodes;  // of the connections whose remote port is `port`
  for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
    std::ifstream in(table);
    std::string line;
    std::getline(in, line);  // the heading
    while (std::getline(in, line)) {
      std::istringstream fields(line);
      std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout, inode;
      fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >> timeout >> inode;
      const auto colon = remote.rfind(':');
      if (colon != std::string::npos && std::stoi(remote.substr(colon + 1), nullptr, 16) == port) inodes.insert(inode);
    }
  }
  const auto fds = Descriptors(pid);
  if (!fds) return -1;
  return static_cast<int>(std::count_if(fds->begin(), fds->end(), [&](const auto& fd) {
    const std::string& t = fd.second;
    return t.starts_with("socket:[") && inodes.contains(t.substr(8, t.size() - 9));
  }));
}

using testsupport::StatusField;

// Waits until a figure settles at or below `level` (threads and descriptors go back when
// their connections end, a little after the answer).
template <class F>
long SettleTo(F figure, long level, std::chrono::seconds within = std::chrono::seconds(10)) {
  const auto end = std::chrono::steady_clock::now() + within;
  long v = figure();
  while (v > level && std::chrono::steady_clock::now() < end) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    v = figure();
  }
  return v;
}


// Raises this process's descriptor limit to its hard limit, at most `want`.
inline rlim_t RaiseFdLimit(rlim_t want) {
  rlimit rl{};
  ::getrlimit(RLIMIT_NOFILE, &rl);
  rl.rlim_cur = std::min(want, rl.rlim_max);
  ::setrlimit(RLIMIT_NOFILE, &rl);
  return rl.rlim_cur;
}

}  // namespace faulttest
