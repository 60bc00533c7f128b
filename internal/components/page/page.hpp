#pragma once

#include <string>

namespace page {

// One page folder as the home page lists it.
struct PageHeader {
  std::string UID;            // the folder's name, also the page's URL segment
  std::string Title;          // from the folder's content file
  std::string CoverImageUID;  // the image identifier of the folder's cover image
};

struct Page {
  std::string UID;
  std::string Title;
  std::string CoverImageUID;
  std::string Content;  // an HTML fragment
};

}  // namespace page
