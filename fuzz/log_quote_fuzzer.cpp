// The logger's quoting: a value never breaks its line, a bare value needs no quotes, and a
// quoted one reads back to exactly the bytes logged.
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz/check.hpp"
#include "platform/log/log.hpp"

namespace {

void AppendUTF8(std::string& out, std::uint32_t r) {
  if (r < 0x80) {
    out += static_cast<char>(r);
  } else if (r < 0x800) {
    out += static_cast<char>(0xC0 | (r >> 6));
    out += static_cast<char>(0x80 | (r & 0x3F));
  } else if (r < 0x10000) {
    out += static_cast<char>(0xE0 | (r >> 12));
    out += static_cast<char>(0x80 | ((r >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (r & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (r >> 18));
    out += static_cast<char>(0x80 | ((r >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((r >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (r & 0x3F));
  }
}

// Reads a quoted value back; false on an escape the quoting never writes.
bool Unquote(std::string_view q, std::string& out) {
  if (q.size() < 2 || q.front() != '"' || q.back() != '"') return false;
  q = q.substr(1, q.size() - 2);
  for (std::size_t i = 0; i < q.size(); ++i) {
    if (q[i] == '"') return false;
    if (q[i] != '\\') {
      out += q[i];
      continue;
    }
    if (++i >= q.size()) return false;
    const char e = q[i];
    const std::string_view simple = "\"\\abfnrtv";
    const std::string_view value = "\"\\\a\b\f\n\r\t\v";
    if (auto k = simple.find(e); k != std::string_view::npos) {
      out += value[k];
      continue;
    }
    const int digits = e == 'x' ? 2 : e == 'u' ? 4 : e == 'U' ? 8 : 0;
    if (digits == 0 || i + digits >= q.size()) return false;
    std::uint32_t v = 0;
    for (int d = 1; d <= digits; ++d) {
      const char h = q[i + d];
      v = v * 16 + static_cast<std::uint32_t>(h >= 'a' ? h - 'a' + 10 : h >= 'A' ? h - 'A' + 10 : h - '0');
    }
    i += digits;
    if (e == 'x') {
      out += static_cast<char>(v);
    } else {
      AppendUTF8(out, v);
    }
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using fuzzsupport::Check;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  std::string out;
  platform::log::AppendQuotedIfNeeded(out, text);
  for (char c : out) {
    const auto u = static_cast<unsigned char>(c);
    Check(u >= 0x20 && u != 0x7F, "no control byte in a logged value", out);
  }
  if (out == text) {
    Check(!text.empty() && text.find_first_of(" =\"") == std::string_view::npos, "a bare value needs no quotes", text);
  } else {
    std::string back;
    Check(Unquote(out, back), "quoted form reads back", out);
    Check(back == text, "quoted form keeps the bytes", out);
  }

  // A whole record is one line, whatever its key and value hold.
  static std::string line;
  static int lines = 0;
  platform::log::SetSink([](std::string_view l) {
    line = std::string(l);
    ++lines;
  });
  lines = 0;
  platform::log::Info("fuzz", text, text);
  platform::log::SetSink(nullptr);
  Check(lines == 1 && line.ends_with('\n'), "one record, one line feed");
  Check(line.find('\n') == line.size() - 1, "no line feed inside a record", line);
  return 0;
}
