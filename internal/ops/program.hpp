#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "internal/ops/ops.hpp"
#include "internal/settings/settings.hpp"
#include "platform/http/http.hpp"
#include "platform/http/ops.hpp"
#include "platform/http/run.hpp"
#include "platform/webdav/client.hpp"

// What both programs build around their own handler at start: the content server's client, the
// server core SERVER_THREADS chose, and with OPS_ADDR the ops listener beside the main one.
namespace ops {

// The content server's client, asked once now (its connection probe), so that a wrong origin
// or password shows among the first lines of the log; it serves whatever the probe said.
std::shared_ptr<platform::webdav::Client> ContentClient(const settings::Settings& s);

// A program as it hands itself over to be served.
struct Program {
  std::int64_t port = 0;  // the main listener's, on every interface
  platform::http::Handler handler = {};
  // With OPS_ADDR, every answer is counted by its class: the names, and which one an answer has.
  std::vector<std::string> route_classes = {};
  platform::http::RequestMeter::Classify classify = {};
  // What the ops listener reports besides the meter and the open connections.
  Sources sources = {};
};

// The main listener of `p` on the core SERVER_THREADS chose, and with OPS_ADDR the ops listener
// that reads its meter and its open connections.
platform::http::Listeners Assemble(const settings::Settings& s, Program p);

}  // namespace ops
