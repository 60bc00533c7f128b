// detectLanguage: any "Accept-Language" value gives a supported language, the default for
// an empty one, and a tag the header names first when it is supported.
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz/check.hpp"
#include "internal/components/translate/resource.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using fuzzsupport::Check;
  static const auto service = translate::New();
  const std::string_view header(reinterpret_cast<const char*>(data), size);
  const std::string lang = service->detectLanguage(header);
  Check(service->Supports(lang), "a supported language", lang);
  if (header.empty()) Check(lang == "de", "the default for no header", lang);
  if (header.starts_with("en,") || header == "en") Check(lang == "en", "the first tag when supported", header);
  return 0;
}
