#include "internal/components/images/service.hpp"

#include <openssl/evp.h>

#include <string>

#include "platform/http/http.hpp"
#include "platform/text/text.hpp"

namespace images {
std::string ImageVersion(std::string_view etag) {
  etag = platform::http::OpaqueTag(etag);
  if (etag.empty()) return {};
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  EVP_Digest(etag.data(), etag.size(), digest, &n, EVP_sha256(), nullptr);
  return platform::text::Hex(digest, 6);
}

std::string SrcSet(std::string_view src) {
  const std::string_view param = src.find('?') == std::string_view::npos ? "?w=" : "&w=";
  std::string out;
  for (const int w : kWidths) {
    if (!out.empty()) out += ", ";
    const std::string n = std::to_string(w);
    out.append(src).append(param).append(n).append(" ").append(n).append("w");
  }
  return out;
}

namespace {

std::string address(std::string_view imageBaseURL, std::string_view uid, std::string_view query,
                    std::string_view etag) {
  std::string out(imageBaseURL);
  out.append("/").append(uid).append(query);
  if (const std::string v = ImageVersion(etag); !v.empty()) {
    out.append(query.empty() ? "?" : "&").append(kVersionParam).append("=").append(v);
  }
  return out;
}

}  // namespace

std::string Address(std::string_view imageBaseURL, std::string_view uid, std::string_view etag) {
  return address(imageBaseURL, uid, "", etag);
}

std::string CardAddress(std::string_view imageBaseURL, std::string_view uid, std::string_view etag) {
  return address(imageBaseURL, uid, "?card", etag);
}

}  // namespace images
