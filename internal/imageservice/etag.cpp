#include "internal/imageservice/etag.hpp"

#include <openssl/evp.h>

#include "platform/http/http.hpp"
#include "platform/text/text.hpp"

namespace imageservice {

using platform::http::OpaqueTag;
using platform::http::Weakless;

std::string ETagOf(std::string_view bytes) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  EVP_Digest(bytes.data(), bytes.size(), digest, &n, EVP_sha256(), nullptr);
  return "\"" + platform::text::Hex(digest, n / 2) + "\"";
}

bool SameTag(std::string_view a, std::string_view b) { return Weakless(a) == Weakless(b); }

std::string VariantETag(std::string_view source_etag, std::string_view variant) {
  std::string tag = source_etag.starts_with("W/") ? "W/\"" : "\"";
  tag += OpaqueTag(source_etag);
  tag += '-';
  tag += variant;
  tag += '"';
  return tag;
}

std::string SourceETagIn(std::string_view field, std::string_view variant) {
  const std::string suffix = "-" + std::string(variant);
  std::string found;
  platform::text::AnyListElement(field, [&](std::string_view item) {
    const bool weak = item.starts_with("W/");
    const std::string_view opaque = OpaqueTag(item);
    if (opaque.size() <= suffix.size() || !opaque.ends_with(suffix) || opaque == item) return false;
    found = std::string(weak ? "W/\"" : "\"") + std::string(opaque.substr(0, opaque.size() - suffix.size())) + "\"";
    return true;
  });
  return found;
}

}  // namespace imageservice
