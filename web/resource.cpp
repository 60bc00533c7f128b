#include "web/resource.hpp"

#include <vector>

namespace web {
namespace embedded {
// The files in the build's generated table, each path beginning with "static/".
std::vector<platform::files::Tree::File> Files();
}  // namespace embedded

const platform::files::Tree& Static() {
  static const platform::files::Tree tree(embedded::Files());
  return tree;
}

std::pair<platform::files::Tree, platform::Error> GetStaticFS() { return Static().Sub("static"); }

}  // namespace web
