#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/error/error.hpp"
#include "platform/http/http.hpp"

// A request router keyed by patterns "[METHOD ]PATH". Built on one thread at start-up, then only
// read, by any number of request threads at once.
namespace platform::router {

// Returned (wrapped) by Handle for a pattern it cannot parse.
extern const Error ErrInvalidPattern;
// Returned (wrapped) by Handle when a pattern matches the same requests as one registered before,
// or overlaps one with neither being more specific.
extern const Error ErrPatternConflict;

class Mux : public std::enable_shared_from_this<Mux> {
 public:
  // PATH segments: a literal, "{name}" (one non-empty segment, readable as r.PathValue("name")),
  // "{name...}" as the last segment (the rest of the path, possibly empty), "{$}" as the last
  // segment (the end of the path after a "/"). A PATH ending in "/" matches every path below it.
  // A GET pattern also matches HEAD. The most specific matching pattern wins, whatever the order
  // of registration.
  Error Handle(std::string_view pattern, http::Handler handler);

  // A path with an empty, "." or ".." segment is answered 307 to its cleaned form; a path that
  // only a subtree pattern "/x/" would match exactly without its final "/" is answered 301 to
  // the path with "/"; no match gives 404, a match by path only 405 with "Allow".
  void ServeHTTP(http::ResponseWriter& w, http::Request& r) const;

  // A handler that keeps this Mux alive when a std::shared_ptr owns it (made with
  // std::make_shared); otherwise the caller must keep the Mux alive as long as the handler.
  http::Handler AsHandler();

 private:
  enum class Kind { kLiteral, kWild, kMulti, kEnd };
  struct Segment {
    Kind kind;
    std::string text;  // the decoded literal, or the wildcard's name (empty for a bare "/" tail)
  };
  struct Route {
    std::string pattern;
    std::string method;  // empty: every method
    std::vector<Segment> segments;
    http::Handler handler;
  };
  struct Match {
    const Route* route = nullptr;
    bool exact = false;  // no path left over for a multi-segment tail
  };

  static bool MatchPath(const Route& route, std::string_view path, bool* exact);
  static bool MethodMatches(const Route& route, std::string_view method);
  Match Find(std::string_view method, std::string_view path) const;
  static void SetValues(const Route& route, std::string_view path, http::Request& r);

  // Most specific first, so the first route that matches a request is the best one.
  std::vector<Route> routes_;
  // Whether a pattern below the root ends in "/", "{name...}" or "{$}": only then can the 301 apply.
  bool has_subtrees_ = false;
};

}  // namespace platform::router
