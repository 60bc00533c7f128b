#pragma once

#include <memory>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/components/page/page.hpp"
#include "platform/context/context.hpp"
#include "platform/error/error.hpp"
#include "platform/http/http.hpp"
#include "platform/router/router.hpp"

namespace handlehome {

// What the page handlers need of the page service.
class pageService {
 public:
  virtual ~pageService() = default;
  virtual std::pair<page::Page, platform::Error> GetPage(const platform::context::Context& ctx,
                                                         std::string_view uid) const = 0;
  virtual std::pair<std::vector<page::PageHeader>, platform::Error> GetPages(
      const platform::context::Context& ctx) const = 0;
};

// A pageService over any type with those two member functions, so that the page service itself
// need not know this interface.
template <class S>
class serviceAdapter final : public pageService {
 public:
  explicit serviceAdapter(std::shared_ptr<S> s) : s_(std::move(s)) {}
  std::pair<page::Page, platform::Error> GetPage(const platform::context::Context& ctx,
                                                 std::string_view uid) const override {
    return s_->GetPage(ctx, uid);
  }
  std::pair<std::vector<page::PageHeader>, platform::Error> GetPages(
      const platform::context::Context& ctx) const override {
    return s_->GetPages(ctx);
  }

 private:
  std::shared_ptr<S> s_;
};

template <class S>
std::shared_ptr<pageService> AsPageService(std::shared_ptr<S> s) {
  return std::make_shared<serviceAdapter<S>>(std::move(s));
}

// The two page handlers over one page source, set at construction and only read afterwards.
class Handler {
 public:
  explicit Handler(std::shared_ptr<pageService> src) : src(std::move(src)) {}

  // The root of a language: one tile per page.
  void home(platform::http::ResponseWriter& w, platform::http::Request& r) const;
  // One page, named by the path value "uid".
  void page(platform::http::ResponseWriter& w, platform::http::Request& r) const;

  std::shared_ptr<pageService> src;
};

// Makes the Handler over `srv` and registers "GET /{$}" (home) and "GET /{uid}" (page) on
// `mux`, in that order. The error is the first that registering gives; the Handler is null then.
std::pair<std::shared_ptr<Handler>, platform::Error> New(platform::router::Mux& mux,
                                                         std::shared_ptr<pageService> srv);

}  // namespace handlehome
