#pragma once

#include "platform/http/server.hpp"

namespace platform::http {

// A program's serving phase, once everything is built: lowers the log threshold to Debug, logs
// "Server started" with the address, serves until the listener fails, logs "Server failed to
// start" with the error, and gives the exit status (always 1: serving only ends on failure).
int Run(Server& server);

}  // namespace platform::http
