// The multistatus parser over any body, fed in pieces of input-chosen sizes: no crash, no
// unbounded growth, and every entry lies in the listed folder.
#include <algorithm>
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz/check.hpp"
#include "platform/webdav/multistatus.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using fuzzsupport::Check;
  if (size == 0) return 0;
  // The first byte picks the piece size, as a network read would cut the body.
  const std::size_t piece = 1 + data[0] % 64;
  const std::string folder = "/remote.php/dav/files/test/website/";
  platform::webdav::MultistatusParser parser(folder);
  for (std::size_t at = 1; at < size; at += piece) {
    parser.Feed(reinterpret_cast<const char*>(data) + at, std::min(piece, size - at));
  }
  parser.Finish();
  std::size_t total = 0;
  for (const auto& e : parser.Entries()) {
    Check(e.path.starts_with(folder), "entry path lies in the folder", e.path);
    Check(!e.dir || e.path.ends_with('/'), "a folder's path ends in /", e.path);
    total += e.name.size() + e.path.size() + e.content_type.size() + e.etag.size() + e.modified.size();
  }
  // Text comes from the body; nothing may expand beyond a small multiple of it.
  Check(total <= 4 * size + 64 * parser.Entries().size(), "entries do not outgrow the body", std::to_string(total));
  return 0;
}
