#include "platform/http/run.hpp"

#include <pthread.h>
#include <signal.h>
#include <systemd/sd-daemon.h>

#include <atomic>
#include <cstring>
#include <thread>

#include "platform/http/http.hpp"
#include "platform/log/log.hpp"

namespace platform::http {

namespace {

sigset_t StopSignals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGINT);
  return set;
}

// The first listening TCP socket the service manager passed, or -1 when it passed none (or
// none that serves).
int PassedListener() {
  const int n = sd_listen_fds(1);
  for (int fd = SD_LISTEN_FDS_START; fd < SD_LISTEN_FDS_START + n; ++fd) {
    if (sd_is_socket(fd, AF_UNSPEC, SOCK_STREAM, 1) > 0) return fd;
  }
  if (n != 0) log::Error("no listening TCP socket among the passed ones", "passed", n);
  return -1;
}

Error ListenOrAdopt(Server& server) {
  const int fd = PassedListener();
  if (fd < 0) return server.Listen();
  if (Error err = server.Adopt(fd)) return err;
  log::Info("serving on the passed socket", "port", server.Port());
  return {};
}

}  // namespace

void HoldStopSignals() {
  const sigset_t set = StopSignals();
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

int Run(Listeners& listeners, RunOptions options) {
  log::SetLevel(log::Level::Debug);
  std::thread ops;
  if (listeners.ops) {
    if (const Error err = listeners.ops->Listen()) {
      log::Error("ops listener failed", "addr", listeners.ops->Options().addr, "error", err);
    } else {
      const std::string& addr = listeners.ops->Options().addr;
      if (LoopbackOnly(addr)) {
        log::Info("ops listener started", "addr", addr);
      } else {
        log::Warn("ops listener started beyond loopback: health and metrics are public", "addr", addr);
      }
      ops = std::thread([&] { listeners.ops->Serve(); });
    }
  }

  std::atomic<bool> served{false}, stopping{false};
  std::thread stopper;
  if (options.shutdown_grace.count() > 0) {
    stopper = std::thread([&] {
      const sigset_t set = StopSignals();
      int sig = 0;
      sigwait(&set, &sig);
      if (served.load()) return;  // woken by Run itself, serving is over
      stopping.store(true);
      log::Info("shutting down", "signal", sigabbrev_np(sig), "grace", options.shutdown_grace);
      listeners.main->Drain();
    });
  }

  log::Info("Server started", "addr", listeners.main->Options().addr);
  Error err = ListenOrAdopt(*listeners.main);
  if (!err) err = listeners.main->Serve();
  int status = 1;
  if (stopping.load() && err == ErrServerClosed) {
    const bool idle = listeners.main->WaitIdle(std::chrono::steady_clock::now() + options.shutdown_grace);
    log::Info("Server stopped", "connections", idle ? "none left" : "cut at the grace's end");
    status = 0;
  } else {
    log::Error("Server failed to start", "error", err);
  }
  if (stopper.joinable()) {
    served.store(true);
    if (!stopping.load()) pthread_kill(stopper.native_handle(), SIGTERM);
    stopper.join();
  }
  if (ops.joinable()) {
    listeners.ops->Close();
    ops.join();
  }
  return status;
}

}  // namespace platform::http
