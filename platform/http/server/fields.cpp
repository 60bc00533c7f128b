#include "platform/http/server/fields.hpp"

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <ctime>
#include <string>

#ifdef __SSE2__
#include <emmintrin.h>
#endif

#include "platform/text/text.hpp"

namespace platform::http {

namespace {

bool IsControl(unsigned char u) { return (u < 0x20 && u != '\t') || u == 0x7F; }

// Where the first control byte of `s` is (s.size() when there is none): sixteen bytes a step,
// as almost every value has none and every answer writes a few hundred bytes of them.
std::size_t FirstControl(std::string_view s) {
#ifdef __SSE2__
  const __m128i space = _mm_set1_epi8(0x20), tab = _mm_set1_epi8('\t'), del = _mm_set1_epi8(0x7F);
  const __m128i flip = _mm_set1_epi8(static_cast<char>(0x80));
  const auto hits = [&](const char* p) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
    // Unsigned v < 0x20, as a signed compare of both with the top bit flipped.
    const __m128i low = _mm_cmplt_epi8(_mm_xor_si128(v, flip), _mm_xor_si128(space, flip));
    return _mm_movemask_epi8(_mm_or_si128(_mm_andnot_si128(_mm_cmpeq_epi8(v, tab), low), _mm_cmpeq_epi8(v, del)));
  };
  if (s.size() < 16) {
    // A short value in a block of spaces: one step, no byte-by-byte tail.
    char block[16];
    std::memset(block, ' ', sizeof block);
    std::memcpy(block, s.data(), s.size());
    const int mask = hits(block);
    return mask != 0 ? static_cast<std::size_t>(__builtin_ctz(mask)) : s.size();
  }
  std::size_t i = 0;
  for (; i + 16 <= s.size(); i += 16) {
    if (const int mask = hits(s.data() + i)) return i + static_cast<std::size_t>(__builtin_ctz(mask));
  }
  if (i < s.size()) {
    // The last sixteen bytes; those before `i` were clean already.
    const std::size_t last = s.size() - 16;
    if (const int mask = hits(s.data() + last)) return last + static_cast<std::size_t>(__builtin_ctz(mask));
  }
  return s.size();
#else
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (IsControl(static_cast<unsigned char>(s[i]))) return i;
  }
  return s.size();
#endif
}

}  // namespace

void AppendField(std::string& out, std::string_view name, std::string_view value) {
  // One growth and plain copies: a head is a handful of these, on every answer.
  const std::size_t at = out.size();
  out.resize(at + name.size() + value.size() + 4);
  char* p = out.data() + at;
  std::memcpy(p, name.data(), name.size());
  p += name.size();
  *p++ = ':';
  *p++ = ' ';
  char* const copied = p;
  std::memcpy(p, value.data(), value.size());
  p += value.size();
  *p++ = '\r';
  *p = '\n';
  for (std::size_t i = FirstControl(value); i < value.size(); ++i) {
    if (IsControl(static_cast<unsigned char>(value[i]))) copied[i] = ' ';
  }
}

// The text changes once a second, so each thread keeps the last one.
std::string_view HTTPDate() {
  thread_local std::time_t last = -1;
  thread_local char kept[64];
  thread_local std::size_t length = 0;
  const auto now = std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now());
  if (const std::time_t seconds = std::chrono::system_clock::to_time_t(now); seconds != last) {
    const std::string date = text::FormatHTTPDate(now);
    length = std::min(date.size(), sizeof kept);
    std::memcpy(kept, date.data(), length);
    last = seconds;
  }
  return std::string_view(kept, length);
}

std::optional<std::uint64_t> ParseLength(std::string_view s) {
  if (s.size() > 18) return std::nullopt;
  const auto n = text::ParseWhole(s, 0, INT64_MAX);
  if (!n) return std::nullopt;
  return static_cast<std::uint64_t>(*n);
}

}  // namespace platform::http
