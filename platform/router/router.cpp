#include "platform/router/router.hpp"

#include <algorithm>
#include <optional>
#include <set>
#include <string>
#include <utility>

#include "platform/text/text.hpp"

namespace platform::router {

const Error ErrInvalidPattern = NewError("invalid pattern");
const Error ErrPatternConflict = NewError("pattern conflict");

namespace {

// How the request sets of two patterns relate: kMoreSpecific means the first matches a strict
// subset of what the second matches.
enum class Rel { kEquivalent, kMoreSpecific, kMoreGeneral, kOverlaps, kDisjoint };

Rel Inverse(Rel r) {
  switch (r) {
    case Rel::kMoreSpecific:
      return Rel::kMoreGeneral;
    case Rel::kMoreGeneral:
      return Rel::kMoreSpecific;
    default:
      return r;
  }
}

// The relation of two patterns from the relations of their parts (method, each path segment).
Rel Combine(Rel r1, Rel r2) {
  switch (r1) {
    case Rel::kEquivalent:
      return r2;
    case Rel::kDisjoint:
      return Rel::kDisjoint;
    case Rel::kOverlaps:
      return r2 == Rel::kDisjoint ? Rel::kDisjoint : Rel::kOverlaps;
    case Rel::kMoreSpecific:
    case Rel::kMoreGeneral:
      if (r2 == Rel::kEquivalent) return r1;
      if (r2 == Inverse(r1)) return Rel::kOverlaps;
      return r2;
  }
  return Rel::kDisjoint;
}

bool IsIdentifier(std::string_view s) {
  if (s.empty() || (s[0] >= '0' && s[0] <= '9')) return false;
  return std::all_of(s.begin(), s.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
  });
}

// Rooted, no empty segment but the one after a final "/", no "." or ".." segment. Checked
// without building the cleaned path, which is made only for the redirect.
bool IsCleanPath(std::string_view path) {
  if (path.empty() || path[0] != '/') return false;
  size_t pos = 1;
  while (true) {
    size_t end = path.find('/', pos);
    const bool last = end == std::string_view::npos;
    if (last) end = path.size();
    const std::string_view seg = path.substr(pos, end - pos);
    if (seg == "." || seg == "..") return false;
    if (last) return true;
    if (seg.empty()) return false;
    pos = end + 1;
  }
}

Error Invalid(std::string_view pattern, std::string_view why) {
  return Wrap(ErrInvalidPattern, "\"" + std::string(pattern) + "\": " + std::string(why));
}

}  // namespace

bool Mux::MethodMatches(const Route& route, std::string_view method) {
  return route.method.empty() || route.method == method || (route.method == "GET" && method == "HEAD");
}

bool Mux::MatchPath(const Route& route, std::string_view path, bool* exact) {
  size_t pos = 1;    // start of the next path segment
  bool more = true;  // whether there is a next segment (the empty one after a final "/" counts)
  for (const Segment& s : route.segments) {
    if (s.kind == Kind::kMulti) {
      if (!more) return false;
      *exact = pos == path.size();
      return true;
    }
    if (s.kind == Kind::kEnd) {
      *exact = true;
      return more && pos == path.size();
    }
    if (!more) return false;
    size_t end = path.find('/', pos);
    if (end == std::string_view::npos) end = path.size();
    const std::string_view seg = path.substr(pos, end - pos);
    if (seg.empty() || (s.kind == Kind::kLiteral && seg != s.text)) return false;
    if (end == path.size()) {
      more = false;
    } else {
      pos = end + 1;
    }
  }
  *exact = true;
  return !more;
}

void Mux::SetValues(const Route& route, std::string_view path, http::Request& r) {
  size_t pos = 1;
  for (const Segment& s : route.segments) {
    if (s.kind == Kind::kMulti) {
      if (!s.text.empty()) r.SetPathValue(s.text, path.substr(std::min(pos, path.size())));
      return;
    }
    if (s.kind == Kind::kEnd) return;
    size_t end = path.find('/', pos);
    if (end == std::string_view::npos) end = path.size();
    if (s.kind == Kind::kWild) r.SetPathValue(s.text, path.substr(pos, end - pos));
    pos = end + 1;
  }
}

Mux::Match Mux::Find(std::string_view method, std::string_view path) const {
  for (const Route& route : routes_) {
    bool exact = false;
    if (MethodMatches(route, method) && MatchPath(route, path, &exact)) return {&route, exact};
  }
  return {};
}

namespace {

Rel CompareMethods(std::string_view m1, std::string_view m2) {
  if (m1 == m2) return Rel::kEquivalent;
  if (m1.empty()) return Rel::kMoreGeneral;
  if (m2.empty()) return Rel::kMoreSpecific;
  // GET also takes HEAD.
  if (m1 == "GET" && m2 == "HEAD") return Rel::kMoreGeneral;
  if (m1 == "HEAD" && m2 == "GET") return Rel::kMoreSpecific;
  return Rel::kDisjoint;
}

}  // namespace

namespace {

struct SegmentView {
  bool multi;
  bool wild;
  std::string_view literal;  // "/" stands for the end of the path after a "/"
};

Rel CompareSegments(const SegmentView& s1, const SegmentView& s2) {
  if (s1.multi && s2.multi) return Rel::kEquivalent;
  if (s1.multi) return Rel::kMoreGeneral;
  if (s2.multi) return Rel::kMoreSpecific;
  if (s1.wild && s2.wild) return Rel::kEquivalent;
  // A one-segment wildcard never matches the empty end after a "/".
  if (s1.wild) return s2.literal == "/" ? Rel::kDisjoint : Rel::kMoreGeneral;
  if (s2.wild) return s1.literal == "/" ? Rel::kDisjoint : Rel::kMoreSpecific;
  return s1.literal == s2.literal ? Rel::kEquivalent : Rel::kDisjoint;
}

Rel ComparePaths(const std::vector<SegmentView>& p1, const std::vector<SegmentView>& p2) {
  const bool multi1 = p1.back().multi;
  const bool multi2 = p2.back().multi;
  if (p1.size() != p2.size() && !multi1 && !multi2) return Rel::kDisjoint;
  Rel rel = Rel::kEquivalent;
  const size_t n = std::min(p1.size(), p2.size());
  for (size_t i = 0; i < n; ++i) {
    rel = Combine(rel, CompareSegments(p1[i], p2[i]));
    if (rel == Rel::kDisjoint) return rel;
  }
  if (p1.size() == p2.size()) return rel;
  // Only a shorter pattern ending in a multi-segment tail can match what the longer one matches.
  if (p1.size() < p2.size() && multi1) return Combine(rel, Rel::kMoreGeneral);
  if (p2.size() < p1.size() && multi2) return Combine(rel, Rel::kMoreSpecific);
  return Rel::kDisjoint;
}

}  // namespace

Error Mux::Handle(std::string_view pattern, http::Handler handler) {
  if (!handler) return Invalid(pattern, "no handler");

  Route route;
  route.pattern = std::string(pattern);
  std::string_view rest = pattern;
  if (size_t sp = rest.find_first_of(" \t"); sp != std::string_view::npos) {
    route.method = std::string(rest.substr(0, sp));
    rest = rest.substr(sp + 1);
    rest.remove_prefix(std::min(rest.find_first_not_of(" \t"), rest.size()));
    if (!text::IsToken(route.method)) {
      return Invalid(pattern, "bad method");
    }
  }
  if (rest.empty() || rest[0] != '/') return Invalid(pattern, "path must begin with \"/\"");

  std::set<std::string_view> names;
  while (!rest.empty()) {
    rest.remove_prefix(1);  // the "/"
    if (rest.empty()) {
      route.segments.push_back({Kind::kMulti, ""});
      break;
    }
    size_t end = rest.find('/');
    if (end == std::string_view::npos) end = rest.size();
    const std::string_view seg = rest.substr(0, end);
    rest = rest.substr(end);
    if (seg.find('{') == std::string_view::npos && seg.find('}') == std::string_view::npos) {
      std::optional<std::string> decoded = text::PercentDecode(seg);
      if (!decoded) return Invalid(pattern, "bad escape in a literal segment");
      std::string literal = std::move(*decoded);
      // A request path is cleaned before matching, so such a segment could never match.
      if (literal.empty() || literal == "." || literal == ".." || literal.find('/') != std::string::npos) {
        return Invalid(pattern, "unclean path");
      }
      route.segments.push_back({Kind::kLiteral, std::move(literal)});
      continue;
    }
    if (seg.size() < 2 || seg.front() != '{' || seg.back() != '}') {
      return Invalid(pattern, "a wildcard must be a whole segment");
    }
    std::string_view name = seg.substr(1, seg.size() - 2);
    if (name == "$") {
      if (!rest.empty()) return Invalid(pattern, "{$} not at the end");
      route.segments.push_back({Kind::kEnd, ""});
      break;
    }
    const bool multi = name.size() >= 3 && name.substr(name.size() - 3) == "...";
    if (multi) name.remove_suffix(3);
    if (multi && !rest.empty()) return Invalid(pattern, "{...} wildcard not at the end");
    if (!IsIdentifier(name)) return Invalid(pattern, "bad wildcard name");
    if (!names.insert(name).second) return Invalid(pattern, "duplicate wildcard name");
    route.segments.push_back({multi ? Kind::kMulti : Kind::kWild, std::string(name)});
  }
  if (route.segments.empty()) route.segments.push_back({Kind::kMulti, ""});
  route.handler = std::move(handler);

  const auto views = [](const Route& r) {
    std::vector<SegmentView> v;
    for (const Segment& s : r.segments) {
      v.push_back({s.kind == Kind::kMulti, s.kind == Kind::kWild || s.kind == Kind::kMulti,
                   s.kind == Kind::kEnd ? std::string_view("/") : std::string_view(s.text)});
    }
    return v;
  };
  const auto compare = [&](const Route& a, const Route& b) {
    const Rel m = CompareMethods(a.method, b.method);
    if (m == Rel::kDisjoint) return Rel::kDisjoint;
    return Combine(m, ComparePaths(views(a), views(b)));
  };

  for (const Route& other : routes_) {
    const Rel rel = compare(route, other);
    if (rel == Rel::kEquivalent) {
      return Wrap(ErrPatternConflict,
                  "\"" + route.pattern + "\" matches the same requests as \"" + other.pattern + "\"");
    }
    if (rel == Rel::kOverlaps) {
      return Wrap(ErrPatternConflict, "\"" + route.pattern + "\" and \"" + other.pattern +
                                          "\" both match some paths, and neither is more specific");
    }
  }

  // Order the routes so that each comes before every route more general than it; among routes
  // that are free to go next, the smaller pattern text goes first, so the order (and with it
  // every answer) does not depend on the order of registration.
  std::vector<Route> pending = std::move(routes_);
  pending.push_back(std::move(route));
  routes_.clear();
  while (!pending.empty()) {
    size_t pick = pending.size();
    for (size_t i = 0; i < pending.size(); ++i) {
      const bool blocked = std::any_of(pending.begin(), pending.end(), [&](const Route& o) {
        return &o != &pending[i] && compare(o, pending[i]) == Rel::kMoreSpecific;
      });
      if (!blocked && (pick == pending.size() || pending[i].pattern < pending[pick].pattern)) pick = i;
    }
    routes_.push_back(std::move(pending[pick]));
    pending.erase(pending.begin() + static_cast<std::ptrdiff_t>(pick));
  }

  has_subtrees_ = std::any_of(routes_.begin(), routes_.end(), [](const Route& r) {
    const Kind last = r.segments.back().kind;
    return r.segments.size() >= 2 && (last == Kind::kEnd || last == Kind::kMulti);
  });
  return Error();
}

void Mux::ServeHTTP(http::ResponseWriter& w, http::Request& r) const {
  const std::string& path = r.url->path;
  const auto with_query = [&](std::string location) {
    if (!r.url->raw_query.empty()) location += "?" + r.url->raw_query;
    return location;
  };

  // Cleaning looks at the encoded path: a "%2E%2E" segment is a plain name until a wrapper
  // decodes it into the path.
  if (const std::string escaped = http::EscapedPath(*r.url); !IsCleanPath(escaped)) {
    std::string rooted = escaped.empty() || escaped[0] != '/' ? "/" + escaped : escaped;
    std::string cleaned = http::CleanPath(rooted);
    if (rooted.back() == '/' && cleaned != "/") cleaned += "/";
    http::Redirect(w, r, with_query(std::move(cleaned)), 307);
    return;
  }

  const Match match = Find(r.method, path);
  if (!match.exact && has_subtrees_ && path.back() != '/') {
    // "/x" where only "/x/" is registered: send the client to the folder form.
    const std::string folder = path + "/";
    if (const Match m = Find(r.method, folder); m.route != nullptr && m.exact) {
      http::Redirect(w, r, with_query(http::EscapePath(folder)), 301);
      return;
    }
  }
  if (match.route != nullptr) {
    SetValues(*match.route, path, r);
    match.route->handler(w, r);
    return;
  }

  std::set<std::string_view> allowed;
  for (const Route& route : routes_) {
    bool exact = false;
    if (MatchPath(route, path, &exact)) {
      allowed.insert(route.method);
      if (route.method == "GET") allowed.insert("HEAD");
    }
  }
  if (allowed.empty()) {
    http::WriteError(w, "404 page not found", 404);
    return;
  }
  std::string allow;
  for (std::string_view m : allowed) {
    if (!allow.empty()) allow += ", ";
    allow += m;
  }
  w.Header().Set("Allow", allow);
  http::WriteError(w, "Method Not Allowed", 405);
}

http::Handler Mux::AsHandler() {
  std::shared_ptr<const Mux> self = weak_from_this().lock();
  if (self == nullptr) {
    // Not owned by a shared_ptr: the caller keeps the Mux alive.
    return [this](http::ResponseWriter& w, http::Request& r) { ServeHTTP(w, r); };
  }
  return [self = std::move(self)](http::ResponseWriter& w, http::Request& r) { self->ServeHTTP(w, r); };
}

}  // namespace platform::router
