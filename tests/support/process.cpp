#include "tests/support/process.hpp"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <random>
#include <sstream>
#include <thread>

#include "tests/support/client.hpp"

extern char** environ;

namespace testsupport {

std::string ShellQuote(std::string_view s) {
  std::string out = "'";
  for (char c : s) {
    if (c == '\'') {
      out += "'\\''";
    } else {
      out += c;
    }
  }
  return out + "'";
}

std::string RunCommand(const std::string& command, int& status) {
  std::string out;
  FILE* p = popen(command.c_str(), "r");
  if (p == nullptr) {
    status = -1;
    return out;
  }
  char buf[4096];
  std::size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  status = pclose(p);
  return out;
}

long StatusField(pid_t pid, const std::string& name) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind(name + ":", 0) == 0) return std::stol(line.substr(name.size() + 1));
  }
  return -1;
}

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

namespace {

// The first port of the range the kernel hands to connecting sockets and to binds to port 0.
int EphemeralLow() {
  std::ifstream in("/proc/sys/net/ipv4/ip_local_port_range");
  int low = 0;
  in >> low;
  return low > 27000 ? low : 61000;
}

// A loopback socket bound to `port`, listening when `backlog` is 0 or more; -1 when the port is
// held. Without `reuse` a port that any socket holds, in TIME_WAIT too, counts as held.
int BindLoopback(int port, bool reuse, int backlog) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  const int one = 1;
  if (reuse) ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<std::uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || (backlog >= 0 && ::listen(fd, backlog) != 0)) {
    ::close(fd);
    return -1;
  }
  return fd;
}

}  // namespace

int FreePort() {
  // A port merely free when asked is soon another's: a connection's source port, a parallel
  // test's pick, a fixture server's. So it comes from below the kernel's range for connecting
  // sockets and above the fixture servers' ports (20000 to 25999), is checked free of every
  // socket, and its listener takes one connection and closes its side first: the port stays in
  // TIME_WAIT for a minute, which fails other tests' checks, while a server that sets
  // SO_REUSEADDR (the programs, Apache, nginx) binds it.
  constexpr int kFirst = 26000;
  const int low = EphemeralLow();
  thread_local std::mt19937 pick{std::random_device{}()};
  for (int attempt = 0; attempt < 1000; ++attempt) {
    const int port = std::uniform_int_distribution<int>(kFirst, low - 1)(pick);
    const int check = BindLoopback(port, false, -1);
    if (check < 0) continue;
    ::close(check);
    const int listener = BindLoopback(port, true, 1);
    if (listener < 0) continue;
    const int client = Connect(port);
    const int accepted = client < 0 ? -1 : ::accept(listener, nullptr, nullptr);
    if (accepted >= 0) ::close(accepted);
    if (client >= 0) {
      char byte = 0;
      (void)::recv(client, &byte, 1, 0);  // the accepted side's end, so that it closed first
      ::close(client);
    }
    ::close(listener);
    return port;
  }
  return 0;
}

Process::Process(const std::string& program, const std::map<std::string, std::string>& env,
                 const std::vector<std::string>& args, int listener) {
  char tmpl[] = "/tmp/site-test-XXXXXX";
  dir_ = ::mkdtemp(tmpl);
  // Build the environment before forking: only async-signal-safe calls after fork.
  std::vector<std::string> vars;
  for (char** e = environ; *e != nullptr; ++e) {
    std::string entry = *e;
    const std::string name = entry.substr(0, entry.find('='));
    if (env.count(name) == 0) vars.push_back(entry);
  }
  for (const auto& [k, v] : env) {
    if (v == kUnset) continue;
    vars.push_back(k + "=" + v);
    if (k == "TEST_PW") secret_ = v;
  }
  // The child writes its own pid into LISTEN_PID, which takes no allocation.
  char listen_pid[32] = "LISTEN_PID=";
  if (listener >= 0) vars.push_back("LISTEN_FDS=1");
  std::vector<char*> envp;
  for (auto& v : vars) envp.push_back(v.data());
  if (listener >= 0) envp.push_back(listen_pid);
  envp.push_back(nullptr);
  const std::string out = dir_ + "/stdout";
  const std::string err = dir_ + "/stderr";
  std::string prog = program;
  std::vector<std::string> words = args;
  std::vector<char*> argv = {prog.data()};
  for (std::string& w : words) argv.push_back(w.data());
  argv.push_back(nullptr);

  pid_ = ::fork();
  if (pid_ == 0) {
    int o = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    int e = ::open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ::dup2(o, 1);
    ::dup2(e, 2);
    if (listener >= 0) {
      if (listener == 3) {
        ::fcntl(3, F_SETFD, 0);
      } else {
        ::dup2(listener, 3);
      }
      char digits[16];
      int n = 0;
      for (pid_t pid = ::getpid(); pid > 0; pid /= 10) digits[n++] = static_cast<char>('0' + pid % 10);
      char* at = listen_pid + 11;
      while (n > 0) *at++ = digits[--n];
      *at = 0;
    }
    ::execve(prog.c_str(), argv.data(), envp.data());
    ::_exit(127);
  }
}

Process::~Process() {
  Kill();
  // The content server password must never show in anything the program writes.
  if (!secret_.empty()) {
    EXPECT_EQ(Stderr().find(secret_), std::string::npos) << "TEST_PW appears on standard error";
    EXPECT_EQ(Stdout().find(secret_), std::string::npos) << "TEST_PW appears on standard output";
  }
  std::string cmd = "rm -rf '" + dir_ + "'";
  if (std::system(cmd.c_str()) != 0) {}
}

void Process::Kill() {
  if (pid_ > 0 && !reaped_) {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
    reaped_ = true;
  }
}

void Process::Signal(int sig) {
  if (pid_ > 0 && !reaped_) ::kill(pid_, sig);
}

std::string Process::Stderr() const { return ReadFile(dir_ + "/stderr"); }
std::string Process::Stdout() const { return ReadFile(dir_ + "/stdout"); }

bool Process::WaitForStderr(const std::string& text, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    if (Stderr().find(text) != std::string::npos) return true;
    if (!reaped_) {
      int status = 0;
      if (::waitpid(pid_, &status, WNOHANG) == pid_) {
        reaped_ = true;
        exit_status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        return Stderr().find(text) != std::string::npos;
      }
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

int Process::Wait(std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    if (reaped_) return exit_status_;
    int status = 0;
    if (::waitpid(pid_, &status, WNOHANG) == pid_) {
      reaped_ = true;
      return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return -1;
}

bool WaitServing(Process& proc, int port, std::string_view probe) {
  if (!proc.WaitForStderr("Server started")) return false;
  for (int i = 0; i < 500; ++i) {
    if (Request(port, "GET", probe).status != 0) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

std::vector<std::string> LinesWith(const std::string& text, const std::string& needle) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    if (line.find(needle) != std::string::npos) lines.push_back(line);
  }
  return lines;
}

}  // namespace testsupport
