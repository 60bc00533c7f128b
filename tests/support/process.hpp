#pragma once

#include <sys/types.h>

#include <chrono>
#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace testsupport {

// A free loopback TCP port below the kernel's range for connecting sockets, kept from other
// tests' picks for about a minute for a server that binds it with SO_REUSEADDR; 0 when none
// was found.
int FreePort();

// An environment value that removes the variable instead of setting it.
inline constexpr const char* kUnset = "\x01unset";

// A child process started with a given environment, its standard output and error going to
// files in a fresh temporary folder. Killed (by its PID) when this object goes, which also
// checks that the TEST_PW it was given appears in none of its output.
class Process {
 public:
  // `program` is a path; `args` follow it on the command line. A `listener` of 0 or more is
  // passed as a service manager passes a listening socket: as descriptor 3, with LISTEN_FDS=1
  // and LISTEN_PID the child's own.
  Process(const std::string& program, const std::map<std::string, std::string>& env,
          const std::vector<std::string>& args = {}, int listener = -1);
  ~Process();
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;

  pid_t Pid() const { return pid_; }
  std::string Stderr() const;
  std::string Stdout() const;
  // Waits until standard error holds `text`; false after the time-out or when the process ended.
  bool WaitForStderr(const std::string& text, std::chrono::milliseconds timeout = std::chrono::seconds(20));
  // Waits for the process to end and returns its exit status (-1 after the time-out).
  int Wait(std::chrono::milliseconds timeout = std::chrono::seconds(20));
  void Kill();
  // Sends `sig` to the process, unless it was reaped.
  void Signal(int sig);

 private:
  pid_t pid_ = -1;
  bool reaped_ = false;
  int exit_status_ = -1;
  std::string secret_;
  std::string dir_;
};

// Waits until `proc` logged "Server started" and answers `probe` on `port` (with any status: the
// log line comes before the listener); false when either does not happen in time.
bool WaitServing(Process& proc, int port, std::string_view probe = "/robots.txt");

// A "Name:" line of /proc/PID/status as a number (Threads, VmRSS or VmHWM in KiB); -1 when
// there is none.
long StatusField(pid_t pid, const std::string& name);

// The bytes of the file at `path`; empty when it cannot be read.
std::string ReadFile(const std::string& path);

// `s` in single quotes for a shell command line.
std::string ShellQuote(std::string_view s);

// Runs `command` with /bin/sh and gives its standard output; `status` gets pclose's status.
std::string RunCommand(const std::string& command, int& status);

// Lines of `text` that contain `needle`.
std::vector<std::string> LinesWith(const std::string& text, const std::string& needle);

}  // namespace testsupport
