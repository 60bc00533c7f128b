#include "platform/http/run.hpp"

#include "platform/log/log.hpp"

namespace platform::http {

int Run(Server& server) {
  log::SetLevel(log::Level::Debug);
  log::Info("Server started", "addr", server.Options().addr);
  const Error err = server.ListenAndServe();
  log::Error("Server failed to start", "error", err);
  return 1;
}

}  // namespace platform::http
