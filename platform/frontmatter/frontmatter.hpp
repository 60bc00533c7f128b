#pragma once

#include <cstddef>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/error/error.hpp"

// The front matter of a text file: a block of YAML between a first line "---" and the next line
// "---", before the text itself. Lines may end in LF or CR LF.
namespace platform::frontmatter {

// A text cut at its front matter. Without a block (no first line "---", or no line "---" to
// close it) `found` is false, `yaml` is empty and `body` is the whole text.
struct Parts {
  bool found = false;
  std::string_view block;  // the block as written, both "---" lines included
  std::string_view yaml;   // the lines between them
  std::string_view body;   // everything after the closing line
};

Parts Cut(std::string_view text);

// The top-level entries of a YAML mapping by key, each the text of its scalar value, quotes and
// escapes resolved ("" for a null value), or nullopt for a list or a mapping.
using Fields = std::map<std::string, std::optional<std::string>, std::less<>>;

// An empty block is an empty mapping. Fails with ErrMalformed for YAML that does not parse or
// is not a mapping (the error's text names the line), and for a block longer than kMaxBlock,
// which is not parsed at all. Memory goes with the block's nesting, not its length.
// `keys`: the keys to keep, so that a block of many others costs no memory for them; empty
// keeps every key.
inline constexpr std::size_t kMaxBlock = 64 << 10;
std::pair<Fields, Error> Parse(std::string_view yaml, const std::vector<std::string_view>& keys = {});

extern const Error ErrMalformed;  // "malformed front matter"

}  // namespace platform::frontmatter
