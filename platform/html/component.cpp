#include "platform/html/component.hpp"

#include <algorithm>
#include <cstring>

#include "platform/text/text.hpp"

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

std::string Escape(std::string_view text) { return text::EscapeHTML(text); }

namespace {

// Runs between special bytes go out in one write each.
template <class Out>
Error writeEscaped(Out& out, std::string_view text) {
  std::size_t start = 0;
  for (std::size_t i = text::NextHTMLSpecial(text, 0); i < text.size(); i = text::NextHTMLSpecial(text, i + 1)) {
    if (i > start) {
      if (Error err = out.Put(text.substr(start, i - start))) return err;
    }
    if (Error err = out.Put(text::HTMLReplacement(text[i]))) return err;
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
    const std::size_t i = text::NextHTMLSpecial(text, start);
    const std::size_t run = i - start;
    // The run and its replacement (at most five bytes) in one go when they fit.
    if (!err_ && run + 5 < kSize - used_) {
      std::memcpy(data_.data() + used_, text.data() + start, run);
      used_ += run;
    } else if (run > 0) {
      if (Error err = Write(text.substr(start, run))) return err;
    }
    if (i == text.size()) return err_;
    if (Error err = Put(text::HTMLReplacement(text[i]))) return err;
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
    if (text::EqualFold(scheme, allowed)) return url;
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
