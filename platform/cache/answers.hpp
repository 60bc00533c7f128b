#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/cache/store.hpp"
#include "platform/http/http.hpp"

namespace platform::cache {

struct KeepOptions {
  // The Vary fields of the answers that are kept (empty for none); an answer that varies
  // otherwise passes unkept.
  std::vector<std::string> vary;
  // The request's choices on the fields that `vary` names, as the handler makes them.
  std::function<std::string(const http::Request&)> variant;
};

// Keeps the finished answers of the handler behind it beside the content of `store` that they
// were made from, so that a request for an unchanged page is answered without running the
// handler. Kept: a GET without a query, answered 200 with the Vary of `options`, made from
// content the store read (nothing that failed on the way), and not marked "private" or
// "no-store". Such answers carry a strong ETag of that content and the variant, and a request
// whose If-None-Match names it gets 304. Everything else passes through as it is.
http::Middleware KeepAnswers(std::shared_ptr<Store> store, KeepOptions options);

// Whether `r`, answered on this thread, was answered from what KeepAnswers kept: for a meter
// that counts such answers apart, right after the handler returned. Every request that is not
// a static file passes a KeepAnswers, which tells it anew.
bool AnsweredFromKept(const http::Request& r);

}  // namespace platform::cache
