#pragma once

#include "platform/http/http.hpp"

namespace platform::http {

// Logs Info "request" with the method, the path and the duration after `next` has answered.
// The path is read afterwards, so a wrapper inside that rewrites it in place is seen.
Handler LogRequests(Handler next);

}  // namespace platform::http
