#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>
#include <utility>

#include "platform/error/error.hpp"

// Markdown text as an HTML fragment that is safe to show: CommonMark with tables,
// strikethrough, autolinks and task lists. The author's raw HTML is escaped and shown as text,
// every link and image address passes the link URL test, every image loads lazily, and
// headings carry anchors made from their text.
namespace platform::markdown {

// Turns an image address, as the rendered document would ask for it (percent-encoded, entities
// decoded), into the address to show the image from. The result still passes the URL test.
using ImageAddress = std::function<std::string(std::string_view src)>;

// The srcset candidates of an image shown from `shown` (the address ImageAddress gave); empty
// for none. The image then takes the full viewport width (sizes="100vw").
using ImageSrcSet = std::function<std::string(std::string_view shown)>;

// At most this many characters (not bytes) of plain text make a description.
inline constexpr std::size_t kDescriptionChars = 160;

struct Document {
  std::string html;
  // The start of the first paragraph that holds text, as plain text on one line: at most
  // kDescriptionChars characters, cut after a whole word, with "…" when cut.
  std::string description;
};

// Renders `text`. `image` may be empty: image addresses then stay as written; so may `srcset`.
// Fails only for a text of 4 GiB or more, or when the renderer runs out of memory.
std::pair<Document, Error> Render(std::string_view text, const ImageAddress& image = {},
                                  const ImageSrcSet& srcset = {});

// The anchor of a heading whose text is `heading`: ASCII letters in lower case, digits and bytes
// beyond ASCII, every other run of bytes one "-", none at either end; "section" when nothing is
// left.
std::string Slug(std::string_view heading);

}  // namespace platform::markdown
