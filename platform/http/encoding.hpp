#pragma once

#include <initializer_list>
#include <span>
#include <string_view>

#include "platform/http/http.hpp"

namespace platform::http {

inline constexpr std::string_view kIdentity = "identity";

// The content coding to answer with (RFC 9110 12.5.3): of `offered`, in the server's order of
// preference, the one that the request's Accept-Encoding lines weigh highest, ties going to the
// earlier offer; names compare in any case, "x-gzip" counts as "gzip", "*" weighs every coding
// it does not name, a malformed weight drops its element. "identity" when the header is
// absent or empty, when it weighs identity above every offer, or when it accepts none of them:
// a client that refuses even identity still gets the bytes as they are.
std::string_view ChooseEncoding(const Headers& request, std::span<const std::string_view> offered);
inline std::string_view ChooseEncoding(const Headers& request, std::initializer_list<std::string_view> offered) {
  return ChooseEncoding(request, std::span<const std::string_view>(offered.begin(), offered.size()));
}

}  // namespace platform::http
