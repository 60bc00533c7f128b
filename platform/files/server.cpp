#include "platform/files/server.hpp"

#include <cstdint>
#include <limits>
#include <random>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/http/encoding.hpp"
#include "platform/mime/mime.hpp"
#include "platform/text/text.hpp"

namespace platform::files {
namespace {

constexpr std::string_view kIndexPage = "/index.html";
// More ranges than this in one request are not worth a multipart answer: the whole file is sent.
constexpr size_t kMaxRanges = 100;

// Error answers must not look cacheable or validated: a wrapper in front may have set these.
void ServeError(http::ResponseWriter& w, std::string_view text, int status) {
  http::Headers& h = w.Header();
  h.Del("Cache-Control");
  h.Del("Content-Encoding");
  h.Del("ETag");
  h.Del("Last-Modified");
  http::WriteError(w, text, status);
}

void ServeLookupError(http::ResponseWriter& w, const Error& err) {
  if (Is(err, ErrNotExist)) {
    ServeError(w, "404 page not found", 404);
  } else if (Is(err, ErrPermission)) {
    ServeError(w, "403 Forbidden", 403);
  } else {
    ServeError(w, "500 Internal Server Error", 500);
  }
}

// A relative Location, so that the answer stays right below any prefix the path was served under.
void LocalRedirect(http::ResponseWriter& w, const http::Request& r, std::string target) {
  if (!r.url->raw_query.empty()) target += "?" + r.url->raw_query;
  w.Header().Set("Location", target);
  w.WriteHeader(301);
}

// The last element of a slash-separated path, trailing slashes ignored; "/" when none is left.
std::string_view Base(std::string_view path) {
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  if (const size_t slash = path.rfind('/'); slash != std::string_view::npos && path.size() > 1) {
    path.remove_prefix(slash + 1);
  }
  return path.empty() ? std::string_view("/") : path;
}

// A relative reference to one name: percent-encoded, and with "./" in front when a ":" would
// make its first segment read as a scheme (RFC 3986 4.2).
std::string RelativeRef(std::string_view name, bool keep_slash) {
  std::string ref = keep_slash ? http::EscapePath(name) : http::EscapePathSegment(name);
  const std::string_view first = std::string_view(ref).substr(0, ref.find('/'));
  if (first.find(':') != std::string_view::npos) ref.insert(0, "./");
  return ref;
}

void ListDir(http::ResponseWriter& w, const std::vector<Entry>& entries) {
  std::string body = "<!doctype html>\n<meta name=\"viewport\" content=\"width=device-width\">\n<pre>\n";
  for (const Entry& e : entries) {
    const std::string name = e.dir ? e.name + "/" : e.name;
    body += "<a href=\"";
    text::AppendEscapedHTML(body, RelativeRef(name, true));
    body += "\">";
    text::AppendEscapedHTML(body, name);
    body += "</a>\n";
  }
  body += "</pre>\n";
  w.Header().Set("Content-Type", "text/html; charset=utf-8");
  w.Write(body);
}

struct ByteRange {
  uint64_t start;
  uint64_t length;
  std::string ContentRange(uint64_t size) const {
    return "bytes " + std::to_string(start) + "-" + std::to_string(start + length - 1) + "/" + std::to_string(size);
  }
};

enum class RangeOutcome { kWhole, kRanges, kUnsatisfiable, kInvalid };

// 1*DIGIT; a value too large for 64 bits saturates, which still means "past the end".
bool ParseDigits(std::string_view s, uint64_t& out) {
  if (s.empty()) return false;
  out = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
    const uint64_t d = static_cast<uint64_t>(c - '0');
    out = out > (std::numeric_limits<uint64_t>::max() - d) / 10 ? std::numeric_limits<uint64_t>::max() : out * 10 + d;
  }
  return true;
}

// RFC 9110 14.1.1: range-unit "=" then a list of ranges, each first-pos "-" [ last-pos ] or
// "-" suffix-length.
RangeOutcome ParseRange(std::string_view header, uint64_t size, std::vector<ByteRange>& out) {
  header = text::TrimOWS(header);
  const size_t eq = header.find('=');
  if (eq == std::string_view::npos) return RangeOutcome::kInvalid;
  // RFC 9110 14.2: "An origin server MUST ignore a Range header field that contains a range
  // unit it does not understand."
  if (!text::EqualFold(text::TrimOWS(header.substr(0, eq)), "bytes")) return RangeOutcome::kWhole;

  std::string_view set = header.substr(eq + 1);
  bool unsatisfiable = false;
  size_t items = 0;
  while (true) {
    const size_t comma = set.find(',');
    const std::string_view item = text::TrimOWS(set.substr(0, comma));
    if (!item.empty()) {
      if (++items > kMaxRanges) return RangeOutcome::kWhole;
      const size_t dash = item.find('-');
      if (dash == std::string_view::npos) return RangeOutcome::kInvalid;
      const std::string_view first = text::TrimOWS(item.substr(0, dash));
      const std::string_view last = text::TrimOWS(item.substr(dash + 1));
      uint64_t a = 0;
      uint64_t b = 0;
      if (first.empty()) {
        if (!ParseDigits(last, b)) return RangeOutcome::kInvalid;
        // RFC 9110 14.1.3: a suffix-length of 0 selects nothing.
        if (b == 0) {
          unsatisfiable = true;
        } else {
          const uint64_t n = b < size ? b : size;
          out.push_back({size - n, n});
        }
      } else {
        if (!ParseDigits(first, a)) return RangeOutcome::kInvalid;
        if (!last.empty() && (!ParseDigits(last, b) || b < a)) return RangeOutcome::kInvalid;
        if (a >= size) {
          unsatisfiable = true;
        } else {
          const uint64_t end = last.empty() || b >= size ? size - 1 : b;
          out.push_back({a, end - a + 1});
        }
      }
    }
    if (comma == std::string_view::npos) break;
    set.remove_prefix(comma + 1);
  }
  if (!out.empty()) return RangeOutcome::kRanges;
  return unsatisfiable ? RangeOutcome::kUnsatisfiable : RangeOutcome::kInvalid;
}

std::string Boundary() {
  static constexpr char kHex[] = "0123456789abcdef";
  thread_local std::mt19937_64 rng{std::random_device{}()};
  std::string b;
  for (int i = 0; i < 4; ++i) {
    uint64_t v = rng();
    for (int j = 0; j < 15; ++j, v >>= 4) b += kHex[v & 15];
  }
  return b;  // 60 hex digits
}

void ServeContent(http::ResponseWriter& w, const http::Request& r, const Entry& entry) {
  http::Headers& h = w.Header();
  std::string_view data = entry.data;
  std::string type(h.Get("Content-Type"));
  if (type.empty()) {
    // Empty when the extension is unknown: the HTTP server then detects the type from the bytes.
    type = mime::TypeByExtension(entry.name);
    if (!type.empty()) h.Set("Content-Type", type);
  }

  // A wrapper that encodes the body on the fly changes its length.
  const bool encoded_behind = !h.Get("Content-Encoding").empty();
  const std::string_view range = r.header->Get("Range");
  if (!entry.encodings.empty() && !encoded_behind) {
    // Every answer of a file that has encodings depends on Accept-Encoding, the plain ones too.
    h.Add("Vary", "Accept-Encoding");
    // Ranges count in the bytes of the file itself.
    if (range.empty()) {
      std::string_view offered[4];
      std::size_t n = 0;
      for (const Encoding& e : entry.encodings) {
        if (n < std::size(offered)) offered[n++] = e.coding;
      }
      const std::string_view coding = http::ChooseEncoding(*r.header, std::span(offered, n));
      for (const Encoding& e : entry.encodings) {
        if (e.coding == coding) {
          h.Set("Content-Encoding", coding);
          data = e.data;
        }
      }
    }
  }
  const uint64_t size = data.size();

  std::vector<ByteRange> ranges;
  // RFC 9110 13.1.5: with no validator to compare, an If-Range condition never holds, so the
  // whole representation is sent. An empty file has no range to select: send it whole as well.
  if (!range.empty() && !r.header->Has("If-Range") && size > 0) {
    switch (ParseRange(range, size, ranges)) {
      case RangeOutcome::kWhole:
        ranges.clear();
        break;
      case RangeOutcome::kRanges:
        break;
      case RangeOutcome::kUnsatisfiable:
        // RFC 9110 15.5.17: 416 with "bytes */" and the current length.
        h.Set("Content-Range", "bytes */" + std::to_string(size));
        ServeError(w, "invalid range: failed to overlap", 416);
        return;
      case RangeOutcome::kInvalid:
        h.Set("Content-Range", "bytes */" + std::to_string(size));
        ServeError(w, "invalid range", 416);
        return;
    }
  }
  uint64_t total = 0;
  for (const ByteRange& br : ranges) total += br.length;
  // More bytes asked for than the file holds: overlapping ranges meant to amplify the answer.
  if (total > size) ranges.clear();

  const bool body = r.method != "HEAD";
  const auto finish = [&](int status, uint64_t length) {
    h.Set("Accept-Ranges", "bytes");
    if (!encoded_behind) h.Set("Content-Length", std::to_string(length));
    w.WriteHeader(status);
  };

  if (ranges.empty()) {
    finish(200, size);
    if (body) w.WriteImmutable(data, reinterpret_cast<std::uintptr_t>(data.data()));
    return;
  }
  if (ranges.size() == 1) {
    const ByteRange& br = ranges.front();
    h.Set("Content-Range", br.ContentRange(size));
    finish(206, br.length);
    if (body) w.Write(data.substr(br.start, br.length));
    return;
  }

  // RFC 9110 14.6: multipart/byteranges, each part with its own Content-Type and Content-Range.
  const std::string boundary = Boundary();
  const std::string part_type = type.empty() ? "application/octet-stream" : type;
  std::vector<std::string> heads;
  uint64_t length = 0;
  for (size_t i = 0; i < ranges.size(); ++i) {
    std::string head = i == 0 ? "--" : "\r\n--";
    head += boundary;
    head += "\r\nContent-Type: " + part_type;
    head += "\r\nContent-Range: " + ranges[i].ContentRange(size) + "\r\n\r\n";
    length += head.size() + ranges[i].length;
    heads.push_back(std::move(head));
  }
  const std::string tail = "\r\n--" + boundary + "--\r\n";
  length += tail.size();
  h.Set("Content-Type", "multipart/byteranges; boundary=" + boundary);
  finish(206, length);
  if (!body) return;
  for (size_t i = 0; i < ranges.size(); ++i) {
    if (w.Write(heads[i]) || w.Write(data.substr(ranges[i].start, ranges[i].length))) return;
  }
  w.Write(tail);
}

void Serve(const Tree& tree, http::ResponseWriter& w, http::Request& r) {
  std::string upath = r.url->path;
  if (upath.empty() || upath[0] != '/') upath.insert(0, "/");

  // Relative, not through the cleaning redirect: an absolute one would leave a prefix behind.
  if (std::string_view(upath).ends_with(kIndexPage)) {
    LocalRedirect(w, r, "./");
    return;
  }

  const std::string cleaned = http::CleanPath(upath);
  const std::string_view name = cleaned == "/" ? std::string_view(".") : std::string_view(cleaned).substr(1);
  auto [entry, err] = tree.Stat(name);
  if (err) {
    ServeLookupError(w, err);
    return;
  }

  if (!entry->dir) {
    if (upath.back() == '/') {
      // A file named like a folder: back to the name without "/".
      std::string_view base = Base(upath);
      LocalRedirect(w, r, "../" + (base == "/" || base == "." ? std::string() : RelativeRef(base, false)));
      return;
    }
    ServeContent(w, r, *entry);
    return;
  }

  if (upath.back() != '/') {
    LocalRedirect(w, r, RelativeRef(Base(upath), false) + "/");
    return;
  }
  const std::string index = name == "." ? std::string("index.html") : std::string(name) + std::string(kIndexPage);
  if (auto [page, index_err] = tree.Stat(index); !index_err && !page->dir) {
    ServeContent(w, r, *page);
    return;
  }
  auto [entries, list_err] = tree.ReadDir(name);
  if (list_err) {
    ServeLookupError(w, list_err);
    return;
  }
  ListDir(w, entries);
}

}  // namespace

http::Handler FileServer(std::shared_ptr<const Tree> tree) {
  return [tree = std::move(tree)](http::ResponseWriter& w, http::Request& r) { Serve(*tree, w, r); };
}

}  // namespace platform::files
