#pragma once

#include <dirent.h>
#include <sys/resource.h>
#include <sys/types.h>
#include <unistd.h>

#include <chrono>
#include <map>
#include <string>
#include <thread>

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

// Open descriptors of a process.
inline int FdCount(pid_t pid) {
  const std::string dir = "/proc/" + std::to_string(pid) + "/fd";
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return -1;
  int n = 0;
  while (dirent* e = ::readdir(d)) {
    if (e->d_name[0] != '.') ++n;
  }
  ::closedir(d);
  return n;
}

// What the descriptors of a process are, for failure messages: "socket:[..] anon_inode:[eventfd] ...".
inline std::string FdTargets(pid_t pid) {
  const std::string dir = "/proc/" + std::to_string(pid) + "/fd";
  std::string out;
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return out;
  while (dirent* e = ::readdir(d)) {
    if (e->d_name[0] == '.') continue;
    char target[256];
    const ssize_t n = ::readlink((dir + "/" + e->d_name).c_str(), target, sizeof target - 1);
    if (n > 0) out += std::string(e->d_name) + "=" + std::string(target, static_cast<size_t>(n)) + " ";
  }
  ::closedir(d);
  return out;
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
