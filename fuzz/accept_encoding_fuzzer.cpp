// ChooseEncoding: any Accept-Encoding value (one line per "\n" of the input) gives one of the
// offered codings or identity, and identity when nothing is sent.
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz/check.hpp"
#include "platform/http/encoding.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using fuzzsupport::Check;
  std::string_view input(reinterpret_cast<const char*>(data), size);
  platform::http::Headers h;
  while (!input.empty()) {
    const std::size_t nl = input.find('\n');
    h.Add("Accept-Encoding", input.substr(0, nl));
    input = nl == std::string_view::npos ? std::string_view() : input.substr(nl + 1);
  }
  const std::string_view got = platform::http::ChooseEncoding(h, {"br", "gzip"});
  Check(got == "br" || got == "gzip" || got == "identity", "an offered coding or identity", got);
  if (size == 0) Check(got == "identity", "identity without a header", got);
  const std::string_view only_gzip = platform::http::ChooseEncoding(h, {"gzip"});
  Check(only_gzip == "gzip" || only_gzip == "identity", "gzip or identity", only_gzip);
  if (got == "gzip") Check(only_gzip == "gzip", "gzip stays chosen when br is not offered", only_gzip);
  return 0;
}
