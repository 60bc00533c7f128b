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

#ifdef __SSE2__
// A bit per byte of the sixteen at `p` that escaping replaces.
inline unsigned specialMask(const char* p) {
  const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
  const __m128i hit = _mm_or_si128(
      _mm_or_si128(_mm_cmpeq_epi8(v, _mm_set1_epi8('&')), _mm_cmpeq_epi8(v, _mm_set1_epi8('\''))),
      _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(v, _mm_set1_epi8('<')), _mm_cmpeq_epi8(v, _mm_set1_epi8('>'))),
                   _mm_cmpeq_epi8(v, _mm_set1_epi8('"'))));
  return static_cast<unsigned>(_mm_movemask_epi8(hit));
}
#endif

// The index of the first byte at or after `from` that escaping replaces; text.size() for none.
// Sixteen bytes at a time where the processor allows, as most text has nothing to replace;
// the last few bytes are checked in one more block too, never byte by byte.
std::size_t nextSpecial(std::string_view text, std::size_t from) {
  std::size_t i = from;
  const std::size_t n = text.size();
#ifdef __SSE2__
  for (; i + 16 <= n; i += 16) {
    if (const unsigned mask = specialMask(text.data() + i)) return i + static_cast<std::size_t>(__builtin_ctz(mask));
  }
  if (i >= n) return n;
  unsigned mask;
  if (n >= 16) {
    // The final sixteen bytes, of which the first were already checked.
    const std::size_t at = n - 16;
    mask = specialMask(text.data() + at) >> (i - at);
  } else {
    alignas(16) char block[16] = {};
    std::memcpy(block, text.data() + i, n - i);
    mask = specialMask(block) & ((1u << (n - i)) - 1);
  }
  return mask ? i + static_cast<std::size_t>(__builtin_ctz(mask)) : n;
#else
  for (; i < n; ++i) {
    if (special[static_cast<unsigned char>(text[i])]) return i;
  }
  return n;
#endif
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

Error RenderBuffer::PutEscaped(std::string_view text) {
  std::size_t start = 0;
  for (;;) {
    const std::size_t i = nextSpecial(text, start);
    const std::size_t run = i - start;
    // The run and its replacement (at most five bytes) in one go when they fit.
    if (!err_ && run + 5 < kSize - used_) {
      std::memcpy(data_.data() + used_, text.data() + start, run);
      used_ += run;
    } else if (run > 0) {
      if (Error err = Write(text.substr(start, run))) return err;
    }
    if (i == text.size()) return err_;
    if (Error err = Put(replacement(text[i]))) return err;
    start = i + 1;
  }
}

Error WriteEscaped(Writer& w, std::string_view text) {
  if (RenderBuffer* buf = w.AsRenderBuffer()) return buf->PutEscaped(text);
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
