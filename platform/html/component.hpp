#pragma once

#include <array>
#include <cstddef>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "platform/context/context.hpp"
#include "platform/error/error.hpp"
#include "platform/http/http.hpp"

// Server-side HTML components: values that write markup when rendered, a pooled render buffer in
// front of the HTTP response, the per-render children slot, HTML escaping and the link URL test.
namespace platform::html {

class RenderBuffer;

// Where a component writes. A render buffer is one; anything else is the writer behind the
// outermost component of a render.
class Writer {
 public:
  virtual ~Writer() = default;
  virtual Error Write(std::string_view bytes) = 0;
  // Passes on what was written so far: a render buffer to its writer, the response to the client.
  virtual Error Flush() { return Error(); }
  // This writer as a render buffer, when it is one: an inner component writes into it.
  virtual RenderBuffer* AsRenderBuffer() { return nullptr; }
};

// The HTTP response as the writer behind a render.
class ResponseOutput final : public Writer {
 public:
  explicit ResponseOutput(http::ResponseWriter& w) : w_(w) {}
  Error Write(std::string_view bytes) override { return w_.Write(bytes); }
  Error Flush() override { return w_.Flush(); }

 private:
  http::ResponseWriter& w_;
};

// A 4096-byte buffer in front of a writer: its content goes on whenever it fills and on Flush.
// The first failure of the writer behind sticks: later writes and flushes return it and pass
// nothing on.
class RenderBuffer final : public Writer {
 public:
  static constexpr std::size_t kSize = 4096;

  Error Write(std::string_view bytes) override;
  Error Flush() override;
  RenderBuffer* AsRenderBuffer() override { return this; }
  // Points the buffer at `dest`, empty and without error.
  void Reset(Writer* dest);

  // Write, inline for the many short pieces of markup that fit.
  Error Put(std::string_view bytes) {
    if (bytes.size() < kSize - used_ && !err_) {
      std::memcpy(data_.data() + used_, bytes.data(), bytes.size());
      used_ += bytes.size();
      return Error();
    }
    return Write(bytes);
  }
  // WriteEscaped into this buffer: escapes straight into the free space, so text without
  // special bytes costs one scan and one copy.
  Error PutEscaped(std::string_view text);

 private:
  Writer* dest_ = nullptr;
  std::size_t used_ = 0;
  Error err_;
  std::array<char, kSize> data_;
};

// Render buffers shared by all threads; a buffer is made only when none is free.
class BufferPool {
 public:
  class Lease {
   public:
    Lease(BufferPool& pool, std::unique_ptr<RenderBuffer> buf) : pool_(&pool), buf_(std::move(buf)) {}
    Lease(Lease&& other) noexcept = default;
    Lease& operator=(Lease&&) = delete;
    ~Lease() {
      if (buf_) pool_->put(std::move(buf_));
    }
    RenderBuffer& operator*() const { return *buf_; }
    RenderBuffer* operator->() const { return buf_.get(); }

   private:
    BufferPool* pool_;
    std::unique_ptr<RenderBuffer> buf_;
  };

  // A buffer in front of `dest`; it goes back to the pool when the lease ends.
  Lease Get(Writer& dest);
  // How many buffers this pool has made so far.
  std::size_t Made() const;

  // The pool that every render uses.
  static BufferPool& Default();

 private:
  void put(std::unique_ptr<RenderBuffer> buf);

  mutable std::mutex mu_;
  std::vector<std::unique_ptr<RenderBuffer>> free_;
  std::size_t made_ = 0;
};

// A value that writes markup when rendered; making one writes nothing. Callables with the
// signature Error(const context::Context&, Writer&) up to kInline bytes are kept inline, so a
// component costs no allocation; larger ones go to the heap. An empty component renders nothing.
class Component {
 public:
  static constexpr std::size_t kInline = 4 * sizeof(std::string);

  Component() = default;

  template <class F>
    requires(!std::is_same_v<std::remove_cvref_t<F>, Component> &&
             std::is_invocable_r_v<Error, const std::remove_cvref_t<F>&, const context::Context&, Writer&>)
  Component(F&& f) {  // NOLINT: implicit, so that a render function is a component
    using T = std::remove_cvref_t<F>;
    if constexpr (fitsInline<T>()) {
      ::new (static_cast<void*>(storage_)) T(std::forward<F>(f));
      ops_ = &inlineOps<T>;
    } else {
      *reinterpret_cast<T**>(storage_) = new T(std::forward<F>(f));
      ops_ = &heapOps<T>;
    }
  }

  Component(const Component& other) : ops_(other.ops_) {
    if (ops_) ops_->copy(other.storage_, storage_);
  }
  Component(Component&& other) noexcept : ops_(other.ops_) {
    if (ops_) ops_->move(other.storage_, storage_);
    other.ops_ = nullptr;
  }
  Component& operator=(const Component& other) {
    if (this != &other) {
      Component copy(other);
      *this = std::move(copy);
    }
    return *this;
  }
  Component& operator=(Component&& other) noexcept {
    if (this != &other) {
      reset();
      ops_ = other.ops_;
      if (ops_) ops_->move(other.storage_, storage_);
      other.ops_ = nullptr;
    }
    return *this;
  }
  ~Component() { reset(); }

  explicit operator bool() const { return ops_ != nullptr; }

  Error Render(const context::Context& ctx, Writer& w) const {
    return ops_ ? ops_->render(storage_, ctx, w) : Error();
  }

 private:
  struct Ops {
    Error (*render)(const unsigned char*, const context::Context&, Writer&);
    void (*copy)(const unsigned char* from, unsigned char* to);
    void (*move)(unsigned char* from, unsigned char* to);  // leaves `from` destroyed
    void (*destroy)(unsigned char*);
  };

  template <class T>
  static constexpr bool fitsInline() {
    return sizeof(T) <= kInline && alignof(T) <= alignof(std::max_align_t) &&
           std::is_nothrow_move_constructible_v<T>;
  }

  template <class T>
  static constexpr Ops inlineOps = {
      [](const unsigned char* s, const context::Context& ctx, Writer& w) -> Error {
        return (*std::launder(reinterpret_cast<const T*>(s)))(ctx, w);
      },
      [](const unsigned char* from, unsigned char* to) {
        ::new (static_cast<void*>(to)) T(*std::launder(reinterpret_cast<const T*>(from)));
      },
      [](unsigned char* from, unsigned char* to) {
        T* src = std::launder(reinterpret_cast<T*>(from));
        ::new (static_cast<void*>(to)) T(std::move(*src));
        src->~T();
      },
      [](unsigned char* s) { std::launder(reinterpret_cast<T*>(s))->~T(); },
  };

  template <class T>
  static constexpr Ops heapOps = {
      [](const unsigned char* s, const context::Context& ctx, Writer& w) -> Error {
        return (**reinterpret_cast<T* const*>(s))(ctx, w);
      },
      [](const unsigned char* from, unsigned char* to) {
        *reinterpret_cast<T**>(to) = new T(**reinterpret_cast<T* const*>(from));
      },
      [](unsigned char* from, unsigned char* to) {
        *reinterpret_cast<T**>(to) = *reinterpret_cast<T**>(from);
      },
      [](unsigned char* s) { delete *reinterpret_cast<T**>(s); },
  };

  void reset() {
    if (ops_) ops_->destroy(storage_);
    ops_ = nullptr;
  }

  alignas(std::max_align_t) unsigned char storage_[kInline];
  const Ops* ops_ = nullptr;
};

// The children slot of a render: at most one component, the child content of the next component
// that takes children. It lives in the request context; every context derived from the one that
// received it shares it.
class ChildrenSlot {
 public:
  void Put(Component child) { child_ = std::move(child); }
  Component Take() { return std::exchange(child_, Component()); }

 private:
  Component child_;
};

// Puts `child` into the children slot of `ctx` and returns the context to render with: `ctx`
// itself when it carries a slot, otherwise `ctx` extended by a fresh one.
context::Context WithChildren(const context::Context& ctx, Component child);
// Takes the child content out of the slot, leaving it empty; an empty component when there is
// none or `ctx` carries no slot.
Component TakeChildren(const context::Context& ctx);

// HTML escaping by five replacements: & ' < > " become &amp; &#39; &lt; &gt; &#34;.
std::string Escape(std::string_view text);
Error WriteEscaped(Writer& w, std::string_view text);

// The link URL test: a URL without ":", or with a "/" before its first ":", passes; otherwise
// its scheme must be http, https, mailto, tel, ftp or ftps (any case), else the whole URL is
// replaced by kUnsafeURL.
inline constexpr std::string_view kUnsafeURL = "about:invalid#UnsafeURL";
std::string_view SafeURL(std::string_view url);

// A component that writes `html` unchanged. Raw owns its text; RawRef refers to text that must
// outlive the render, so a page's body is not copied.
Component Raw(std::string html);
Component RawRef(std::string_view html);

// Runs `body` with the render buffer to write into. When `w` is a render buffer, that is `w`.
// Otherwise this is the outermost component: a pooled buffer goes in front of `w`, and at the
// end, whatever the outcome, it is flushed, `w` is asked to push to the client, and the buffer
// goes back to the pool. A flush error is the result only when `body` succeeded.
template <class Body>
Error Buffered(Writer& w, Body&& body) {
  if (RenderBuffer* buf = w.AsRenderBuffer()) return body(static_cast<Writer&>(*buf));
  BufferPool::Lease lease = BufferPool::Default().Get(w);
  Error err = body(static_cast<Writer&>(*lease));
  Error flushErr = lease->Flush();
  if (!flushErr) flushErr = w.Flush();
  return err ? err : flushErr;
}

// Text to escape, and a link address to test and escape, for Markup.
struct Escaped {
  std::string_view text;
};
struct Href {
  std::string_view url;
};
inline Escaped Esc(std::string_view text) { return {text}; }
inline Href URL(std::string_view url) { return {url}; }

// Writes markup pieces in order and stops at the first error, so that a template reads as the
// document it writes, one element per line:
//   m(R"(<a class="text-white" href=")", URL(href), R"(">)", Esc(text), "</a>");
class Markup {
 public:
  explicit Markup(Writer& w) : w_(w), buf_(w.AsRenderBuffer()) {}

  template <class... Parts>
  Markup& operator()(const Parts&... parts) {
    (put(parts), ...);
    return *this;
  }
  // Renders `child` into the same writer, unless an error came first.
  Markup& Child(const context::Context& ctx, const Component& child) {
    if (!err_) err_ = child.Render(ctx, w_);
    return *this;
  }
  const Error& Err() const { return err_; }

 private:
  void put(std::string_view fixed) {
    if (!err_) err_ = buf_ ? buf_->Put(fixed) : w_.Write(fixed);
  }
  void put(Escaped e) { putEscaped(e.text); }
  void put(Href h) { putEscaped(SafeURL(h.url)); }
  void putEscaped(std::string_view text) {
    if (!err_) err_ = buf_ ? buf_->PutEscaped(text) : WriteEscaped(w_, text);
  }

  Writer& w_;
  RenderBuffer* buf_;
  Error err_;
};

}  // namespace platform::html
