#pragma once

#include <utility>

#include "platform/error/error.hpp"
#include "platform/files/tree.hpp"

namespace web {

// The site's static files, fixed at build time: one top folder "static" holding css/, fonts/,
// js/, favicon.png and robots.txt. Built on first use and shared, read-only, by every thread.
const platform::files::Tree& Static();

// The tree rooted at "static", so that paths read "css/output.css", "favicon.png" and so on.
std::pair<platform::files::Tree, platform::Error> GetStaticFS();

}  // namespace web
