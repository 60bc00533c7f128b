#include "internal/server/routes.hpp"

#include <chrono>
#include <memory>

#include "internal/components/page/resource.hpp"
#include "internal/components/translate/resource.hpp"
#include "internal/handlers/handlehome/resource.hpp"
#include "internal/server/server.hpp"
#include "internal/server/static.hpp"
#include "internal/settings/settings.hpp"
#include "internal/templer/middleware.hpp"
#include "platform/files/server.hpp"
#include "platform/http/requestlog.hpp"
#include "platform/log/log.hpp"
#include "platform/router/router.hpp"
#include "platform/webdav/client.hpp"
#include "web/resource.hpp"

namespace server {

platform::http::Handler Server::RegisterRoutes() {
  auto mux = std::make_shared<platform::router::Mux>();
  registerStatic(*mux);
  if (platform::Error err = mux->Handle("/", registerOther(config))) platform::log::Fatal(err);
  return loggingMiddleware(templer::Middleware(mux->AsHandler()));
}

platform::http::Handler Server::loggingMiddleware(platform::http::Handler next) {
  return platform::http::LogRequests(std::move(next));
}

platform::http::Handler registerOther(const settings::Settings& s) {
  auto mux = std::make_shared<platform::router::Mux>();

  auto webdavClient = settings::NewContentClient(s);
  if (platform::Error err = webdavClient->Connect()) {
    platform::log::Error("could not connect webdavClient", "err", err);
  }

  auto pager = page::New(webdavClient, s.image_service_base_url, s.content_concurrency, s.page_content);
  if (auto [handler, err] = handlehome::New(*mux, pager, s.image_service_base_url, s.page_content); err) {
    platform::log::Fatal(err);
  }

  auto [tree, err] = web::GetStaticFS();
  if (err) platform::log::Fatal(err);
  if (platform::Error refused = mux->Handle(
          "/", platform::files::FileServer(std::make_shared<const platform::files::Tree>(std::move(tree))))) {
    platform::log::Fatal(refused);
  }

  return cacheMiddleware(std::chrono::seconds(45))(translate::New()->Middleware(mux->AsHandler()));
}

}  // namespace server
