#include "platform/html/component.hpp"

#include <algorithm>
#include <array>
#include <cstring>

#ifdef __SSE2__
#include <emmintrin.h>
#endif

namespace platform::html {

Error RenderBuffer::Write(std::string_view bytes) {
  while (!err_ && !bytes.empty()) {
    const std::size_t n = std::min(bytes.size(), kSize - used_);
    std::memcpy(data_.data() + used_, bytes.data(), n);
    used_ += n;
    bytes.remove_prefix(n);
    if (used_ == kSize) Flush();
  }
  return err_;
}

Error RenderBuffer::Flush() {
  if (err_ || used_ == 0) return err_;
  err_ = dest_->Write(std::string_view(data_.data(), used_));
  used_ = 0;
  return err_;
}

void RenderBuffer::Reset(Writer* dest) {
  dest_ = dest;
  used_ = 0;
  err_ = Error();
}

BufferPool::Lease BufferPool::Get(Writer& dest) {
  std::unique_ptr<RenderBuffer> buf;
  {
    std::lock_guard lock(mu_);
    if (!free_.empty()) {
      buf = std::move(free_.back());
      free_.pop_back();
    } else {
      ++made_;
    }
  }
  if (!buf) buf = std::make_unique<RenderBuffer>();
  buf->Reset(&dest);
  return Lease(*this, std::move(buf));
}

void BufferPool::put(std::unique_ptr<RenderBuffer> buf) {
  buf->Reset(nullptr);
  std::lock_guard lock(mu_);
  free_.push_back(std::move(buf));
}

std::size_t BufferPool::Made() const {
  std::lock_guard lock(mu_);
  return made_;
}

BufferPool& BufferPool::Default() {
  static BufferPool pool;
  return pool;
}

namespace {

// The key of the children slot in the request context.
// The type alone is the key; the name is for the context's description.
struct childrenKey {
  std::string_view name = "children";
  bool operator==(const childrenKey&) const { return true; }
};

using slotPtr = std::shared_ptr<ChildrenSlot>;

ChildrenSlot* slotOf(const context::Context& ctx) {
  const slotPtr* slot = ctx.Value<slotPtr>(childrenKey{});
  return slot ? slot->get() : nullptr;
}

// Which bytes escaping replaces.
constexpr std::array<bool, 256> special = [] {
  std::array<bool, 256> t{};
  for (unsigned char c : {'&', '\'', '<', '>', '"'}) t[c] = true;
  return t;
}();

// The five replacements.
std::string_view replacement(char c) {
  switch (c) {
    case '&': return "&amp;";
    case '\'': return "&#39;";
    case '<': return "&lt;";
    case '>': return "&gt;";
    case '"': return "&#34;";
    default: return {};
  }
}

// The index of the first byte at or after `from` that escaping replaces; text.size() for none.
// Sixteen bytes at a time where the processor allows, as most text has nothing to replace.
std::size_t nextSpecial(std::string_view text, std::size_t from) {
  std::size_t i = from;
#ifdef __SSE2__
  const __m128i amp = _mm_set1_epi8('&'), apos = _mm_set1_epi8('\''), lt = _mm_set1_epi8('<'),
                gt = _mm_set1_epi8('>'), quot = _mm_set1_epi8('"');
  for (; i + 16 <= text.size(); i += 16) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(text.data() + i));
    const __m128i hit = _mm_or_si128(
        _mm_or_si128(_mm_cmpeq_epi8(v, amp), _mm_cmpeq_epi8(v, apos)),
        _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(v, lt), _mm_cmpeq_epi8(v, gt)), _mm_cmpeq_epi8(v, quot)));
    if (const int mask = _mm_movemask_epi8(hit)) return i + static_cast<std::size_t>(__builtin_ctz(mask));
  }
#endif
  for (; i < text.size(); ++i) {
    if (special[static_cast<unsigned char>(text[i])]) return i;
  }
  return text.size();
}

bool equalFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

}  // namespace

context::Context WithChildren(const context::Context& ctx, Component child) {
  if (ChildrenSlot* slot = slotOf(ctx)) {
    slot->Put(std::move(child));
    return ctx;
  }
  auto slot = std::make_shared<ChildrenSlot>();
  slot->Put(std::move(child));
  return ctx.WithValue(childrenKey{}, std::move(slot));
}

Component TakeChildren(const context::Context& ctx) {
  ChildrenSlot* slot = slotOf(ctx);
  return slot ? slot->Take() : Component();
}

std::string Escape(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    if (special[static_cast<unsigned char>(c)]) {
      out += replacement(c);
    } else {
      out += c;
    }
  }
  return out;
}

namespace {

// Runs between special bytes go out in one write each.
template <class Out>
Error writeEscaped(Out& out, std::string_view text) {
  std::size_t start = 0;
  for (std::size_t i = nextSpecial(text, 0); i < text.size(); i = nextSpecial(text, i + 1)) {
    if (i > start) {
      if (Error err = out.Put(text.substr(start, i - start))) return err;
    }
    if (Error err = out.Put(replacement(text[i]))) return err;
    start = i + 1;
  }
  if (start < text.size()) return out.Put(text.substr(start));
  return Error();
}

struct anyWriter {
  Writer& w;
  Error Put(std::string_view b) { return w.Write(b); }
};

}  // namespace

Error WriteEscaped(Writer& w, std::string_view text) {
  if (RenderBuffer* buf = w.AsRenderBuffer()) return writeEscaped(*buf, text);
  anyWriter out{w};
  return writeEscaped(out, text);
}

std::string_view SafeURL(std::string_view url) {
  const std::size_t colon = url.find(':');
  if (colon == std::string_view::npos) return url;
  if (url.substr(0, colon).find('/') != std::string_view::npos) return url;
  const std::string_view scheme = url.substr(0, colon);
  for (std::string_view allowed : {"http", "https", "mailto", "tel", "ftp", "ftps"}) {
    if (equalFold(scheme, allowed)) return url;
  }
  return kUnsafeURL;
}

Component Raw(std::string html) {
  return [html = std::move(html)](const context::Context&, Writer& w) { return w.Write(html); };
}

Component RawRef(std::string_view html) {
  return [html](const context::Context&, Writer& w) { return w.Write(html); };
}

}  // namespace platform::html
