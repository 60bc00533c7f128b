#include "platform/frontmatter/frontmatter.hpp"

#include <yaml-cpp/eventhandler.h>
#include <yaml-cpp/yaml.h>

#include <algorithm>
#include <map>
#include <sstream>
#include <string>

namespace platform::frontmatter {

const Error ErrMalformed = NewError("malformed front matter");

namespace {

constexpr std::string_view kFence = "---";

// The line starting at `at` without its line end, and where the next line starts; npos when
// the line has no line end.
std::pair<std::string_view, std::size_t> line(std::string_view text, std::size_t at) {
  const std::size_t lf = text.find('\n', at);
  if (lf == std::string_view::npos) return {text.substr(at), std::string_view::npos};
  std::string_view l = text.substr(at, lf - at);
  if (l.ends_with('\r')) l.remove_suffix(1);
  return {l, lf + 1};
}

}  // namespace

Parts Cut(std::string_view text) {
  Parts parts;
  parts.body = text;
  auto [first, next] = line(text, 0);
  if (first != kFence || next == std::string_view::npos) return parts;
  const std::size_t yamlStart = next;
  for (std::size_t at = next; at < text.size();) {
    auto [l, after] = line(text, at);
    if (l == kFence) {
      const std::size_t end = after == std::string_view::npos ? text.size() : after;
      parts.found = true;
      parts.block = text.substr(0, end);
      parts.yaml = text.substr(yamlStart, at - yamlStart);
      parts.body = text.substr(end);
      return parts;
    }
    if (after == std::string_view::npos) break;
    at = after;
  }
  return parts;
}

namespace {

// The top level of one document as the parser reports it, without building its tree: a
// document's nodes cost memory in proportion to the whole block, its events only to its depth.
class TopLevel final : public YAML::EventHandler {
 public:
  explicit TopLevel(const std::vector<std::string_view>& keys) : keys(keys) {}
  Fields fields;
  bool mapping = false;  // the document is a mapping (or empty)

  void OnDocumentStart(const YAML::Mark&) override {}
  void OnDocumentEnd() override {}
  void OnNull(const YAML::Mark&, YAML::anchor_t anchor) override { value(anchor, std::string()); }
  void OnAlias(const YAML::Mark&, YAML::anchor_t anchor) override {
    const auto it = anchored.find(anchor);
    value(0, it == anchored.end() ? std::optional<std::string>() : it->second);
  }
  void OnScalar(const YAML::Mark&, const std::string&, YAML::anchor_t anchor, const std::string& text) override {
    value(anchor, text);
  }
  void OnSequenceStart(const YAML::Mark&, const std::string&, YAML::anchor_t, YAML::EmitterStyle::value) override {
    open(false);
  }
  void OnSequenceEnd() override { close(); }
  void OnMapStart(const YAML::Mark&, const std::string&, YAML::anchor_t, YAML::EmitterStyle::value) override {
    open(true);
  }
  void OnMapEnd() override { close(); }

 private:
  // A node at the top level: a key, or the value of the key before it.
  void value(YAML::anchor_t anchor, std::optional<std::string> text) {
    if (depth == 0) {  // a scalar or null document
      empty = !text || text->empty();
      return;
    }
    if (depth != 1 || !mapping) return;
    if (anchor != 0 && text) anchored.emplace(anchor, *text);
    if (!key) {
      key = text.value_or(std::string());
      keyIsScalar = text.has_value();
      return;
    }
    if (keyIsScalar && (keys.empty() || std::find(keys.begin(), keys.end(), *key) != keys.end())) {
      fields.insert_or_assign(std::move(*key), std::move(text));
    }
    key.reset();
  }
  void open(bool isMap) {
    if (depth == 0) {
      mapping = isMap;
      empty = false;
    }
    if (depth == 1) value(0, std::nullopt);  // a list or mapping as a value (or as a key) counts as no text
    ++depth;
  }
  void close() { --depth; }

 public:
  bool empty = true;  // no node at all, or a null one: an empty mapping

 private:
  const std::vector<std::string_view>& keys;
  int depth = 0;
  std::optional<std::string> key;
  bool keyIsScalar = false;
  std::map<YAML::anchor_t, std::string> anchored;  // anchored scalars of the top level
};

}  // namespace

std::pair<Fields, Error> Parse(std::string_view yaml, const std::vector<std::string_view>& keys) {
  if (yaml.size() > kMaxBlock) {
    return {{}, Wrap(ErrMalformed, "longer than " + std::to_string(kMaxBlock >> 10) + " KiB")};
  }
  TopLevel top(keys);
  // The library reports every failure by throwing; none leaves this function.
  try {
    std::istringstream in{std::string(yaml)};
    YAML::Parser parser(in);
    parser.HandleNextDocument(top);
  } catch (const YAML::Exception& e) {
    return {{}, Wrap(ErrMalformed, "line " + std::to_string(e.mark.line + 1) + ": " + e.msg)};
  } catch (const std::exception& e) {
    return {{}, Wrap(ErrMalformed, e.what())};
  }
  if (!top.mapping && !top.empty) return {{}, Wrap(ErrMalformed, "not a mapping of keys to values")};
  return {std::move(top.fields), Error()};
}

}  // namespace platform::frontmatter
