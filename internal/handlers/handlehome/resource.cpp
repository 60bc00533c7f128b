#include "internal/handlers/handlehome/resource.hpp"

namespace handlehome {

std::pair<std::shared_ptr<Handler>, platform::Error> New(platform::router::Mux& mux,
                                                         std::shared_ptr<const page::Source> srv,
                                                         std::string imageBaseURL, components::Presentation look,
                                                         std::string siteURL, std::string previewKey,
                                                         std::string defaultLanguage) {
  auto h = std::make_shared<Handler>(std::move(srv), std::move(imageBaseURL), look, std::move(siteURL),
                                     std::move(previewKey), std::move(defaultLanguage));
  if (platform::Error err = mux.Handle("GET /{$}", [h](auto& w, auto& r) { h->home(w, r); })) return {nullptr, err};
  if (platform::Error err = mux.Handle("GET /{uid}", [h](auto& w, auto& r) { h->page(w, r); })) return {nullptr, err};
  if (look.feeds) {
    if (platform::Error err = mux.Handle("GET /feed.xml", [h](auto& w, auto& r) { h->feed(w, r); })) {
      return {nullptr, err};
    }
  }
  return {h, platform::Error()};
}

}  // namespace handlehome
