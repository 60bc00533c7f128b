#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "platform/webdav/client.hpp"

// The deployment settings that both programs read from the environment, once, at start.
namespace settings {

// A variable of the environment; empty when unset.
std::string Env(const char* name);

// The content server's origin: "CONTENT_ORIGIN" when set, else the built-in value.
std::string ContentOrigin();

// The WebDAV client of the content collection: CONTENT_ORIGIN + the collection path, the user
// "test", the password from "TEST_PW" and the extra authorities of "CONTENT_CA_FILE". Sends
// nothing yet.
std::shared_ptr<platform::webdav::Client> NewContentClient();

// A port setting: a decimal integer with an optional sign. A parse failure (no digits,
// trailing text, out of range) counts as 0, and 0 means `fallback`.
std::int64_t ParsePort(std::string_view value, std::int64_t fallback);

}  // namespace settings
