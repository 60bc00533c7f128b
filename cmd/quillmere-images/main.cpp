#include <csignal>

#include "internal/imageservice/service.hpp"
#include "platform/log/log.hpp"

int main() {
  // A client that goes away mid-answer must cost one failed write, not the process.
  std::signal(SIGPIPE, SIG_IGN);

  auto srv = imageservice::NewServer();
  platform::log::SetLevel(platform::log::Level::Debug);
  platform::log::Info("Server started", "addr", srv->Options().addr);
  const platform::Error err = srv->ListenAndServe();
  platform::log::Error("Server failed to start", "error", err);
  return 1;
}
