#include "platform/http/encoding.hpp"

#include <optional>

#include "platform/text/text.hpp"

namespace platform::http {
namespace {

// RFC 9110 12.4.2: qvalue = ( "0" [ "." 0*3DIGIT ] ) / ( "1" [ "." 0*3("0") ] ), in thousandths.
std::optional<int> ParseQ(std::string_view s) {
  if (s.empty() || (s[0] != '0' && s[0] != '1')) return std::nullopt;
  int q = (s[0] - '0') * 1000;
  if (s.size() == 1) return q;
  if (s[1] != '.' || s.size() > 5) return std::nullopt;
  int scale = 100;
  for (char c : s.substr(2)) {
    if (c < '0' || c > '9' || (q == 1000 && c != '0')) return std::nullopt;
    q += (c - '0') * scale;
    scale /= 10;
  }
  return q;
}

// One element of the list: its coding and weight; nullopt for a malformed weight.
struct Element {
  std::string_view coding;
  int q = 1000;
};
std::optional<Element> ParseElement(std::string_view item) {
  std::size_t semi = item.find(';');
  Element e{text::TrimOWS(item.substr(0, semi)), 1000};
  if (text::EqualFold(e.coding, "x-gzip")) e.coding = "gzip";  // RFC 9110 8.4.1.3
  while (semi != std::string_view::npos) {
    item.remove_prefix(semi + 1);
    semi = item.find(';');
    const std::string_view param = text::TrimOWS(item.substr(0, semi));
    const std::size_t eq = param.find('=');
    if (eq != std::string_view::npos && text::EqualFold(text::TrimOWS(param.substr(0, eq)), "q")) {
      const std::optional<int> q = ParseQ(text::TrimOWS(param.substr(eq + 1)));
      if (!q) return std::nullopt;
      e.q = *q;
    }
  }
  return e;
}

}  // namespace

std::string_view ChooseEncoding(const Headers& request, std::span<const std::string_view> offered) {
  // Weights by offer (then identity, then "*"), -1 while the header does not name it.
  constexpr std::size_t kMax = 8;
  int weight[kMax + 2];
  for (int& w : weight) w = -1;
  const std::size_t n = offered.size() < kMax ? offered.size() : kMax;
  const std::size_t identity = n, star = n + 1;

  bool any = false;
  for (std::string_view line : request.Values("Accept-Encoding")) {
    while (true) {
      const std::size_t comma = line.find(',');
      const std::string_view item = text::TrimOWS(line.substr(0, comma));
      if (!item.empty()) {
        if (const std::optional<Element> e = ParseElement(item); e && !e->coding.empty()) {
          any = true;
          std::size_t slot = kMax + 2;
          if (e->coding == "*") {
            slot = star;
          } else if (text::EqualFold(e->coding, kIdentity)) {
            slot = identity;
          } else {
            std::size_t i = 0;
            for (std::string_view o : offered) {
              if (i < n && text::EqualFold(e->coding, o)) slot = i;
              ++i;
            }
          }
          // The first element naming a coding decides its weight.
          if (slot < kMax + 2 && weight[slot] < 0) weight[slot] = e->q;
        }
      }
      if (comma == std::string_view::npos) break;
      line.remove_prefix(comma + 1);
    }
  }
  if (!any) return kIdentity;

  std::string_view best = kIdentity;
  int best_q = 0;
  std::size_t i = 0;
  for (std::string_view o : offered) {
    if (i >= n) break;
    const int q = weight[i] >= 0 ? weight[i] : weight[star] >= 0 ? weight[star] : 0;
    if (q > best_q) {
      best = o;
      best_q = q;
    }
    ++i;
  }
  // Identity is weighed only when named, itself or by "*"; unnamed it is the last resort.
  const int identity_q = weight[identity] >= 0 ? weight[identity] : weight[star];
  if (identity_q > best_q) return kIdentity;
  return best;
}

}  // namespace platform::http
