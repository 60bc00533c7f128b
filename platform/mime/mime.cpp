#include "platform/mime/mime.hpp"

#include <utility>

#include "platform/text/text.hpp"

namespace platform::mime {

std::string_view TypeByExtension(std::string_view name) {
  static constexpr std::pair<std::string_view, std::string_view> kTypes[] = {
      {".css", "text/css; charset=utf-8"},       {".js", "text/javascript; charset=utf-8"},
      {".mjs", "text/javascript; charset=utf-8"}, {".html", "text/html; charset=utf-8"},
      {".htm", "text/html; charset=utf-8"},      {".txt", "text/plain; charset=utf-8"},
      {".json", "application/json"},             {".xml", "text/xml; charset=utf-8"},
      {".png", "image/png"},                     {".jpg", "image/jpeg"},
      {".jpeg", "image/jpeg"},                   {".gif", "image/gif"},
      {".webp", "image/webp"},                   {".avif", "image/avif"},
      {".svg", "image/svg+xml"},                 {".woff2", "font/woff2"},
      {".woff", "font/woff"},                    {".pdf", "application/pdf"},
      {".wasm", "application/wasm"},
  };
  const size_t dot = name.rfind('.');
  if (dot == std::string_view::npos) return {};
  for (const auto& [ext, type] : kTypes) {
    if (text::EqualFold(ext, name.substr(dot))) return type;
  }
  return {};
}

}  // namespace platform::mime
