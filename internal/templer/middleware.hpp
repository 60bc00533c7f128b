#pragma once

#include <string>

#include "platform/context/context.hpp"
#include "platform/http/http.hpp"

namespace templer {

// The request-context key type of this unit; its value 0 keys the request path as received.
enum class ctxKey : int {};

// Stores the request path, as received, in the context and calls `next` with that request.
platform::http::Handler Middleware(platform::http::Handler next);

// The stored request path without its leading "/"; empty, with an Error line, when missing.
std::string Path(const platform::context::Context& ctx);

}  // namespace templer
