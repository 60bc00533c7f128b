#include "internal/server/routes.hpp"

#include <chrono>
#include <memory>
#include <string>

#include "internal/components/images/service.hpp"
#include "internal/components/page/resource.hpp"
#include "internal/components/translate/resource.hpp"
#include "internal/handlers/handlehome/resource.hpp"
#include "internal/server/server.hpp"
#include "internal/server/static.hpp"
#include "internal/settings/settings.hpp"
#include "internal/templer/middleware.hpp"
#include "platform/files/server.hpp"
#include "platform/log/log.hpp"
#include "platform/router/router.hpp"
#include "platform/webdav/client.hpp"
#include "web/resource.hpp"

namespace server {

platform::http::Handler Server::RegisterRoutes() {
  auto mux = std::make_shared<platform::router::Mux>();
  registerStatic(*mux);
  if (platform::Error err = mux->Handle("/", registerOther())) stop(err);
  return loggingMiddleware(templer::Middleware(mux->AsHandler()));
}

platform::http::Handler Server::loggingMiddleware(platform::http::Handler next) {
  return [next = std::move(next)](platform::http::ResponseWriter& w, platform::http::Request& r) {
    const auto start = std::chrono::steady_clock::now();
    next(w, r);
    const auto elapsed = std::chrono::steady_clock::now() - start;
    // Read the path after the inner handlers ran: the language wrapper rewrites it in place.
    platform::log::Info("request", "method", r.method, "path", r.url->path, "duration", elapsed);
  };
}

platform::http::Handler registerOther() {
  auto mux = std::make_shared<platform::router::Mux>();

  auto webdavClient = settings::NewContentClient();
  if (platform::Error err = webdavClient->Connect()) {
    platform::log::Error("could not connect webdavClient", "err", err);
  }

  images::LoadServiceBaseURL();
  auto pager = page::New(webdavClient);
  if (auto [handler, err] = handlehome::New(*mux, handlehome::AsPageService(pager)); err) stop(err);

  auto [tree, err] = web::GetStaticFS();
  if (err) stop(err);
  if (platform::Error refused = mux->Handle(
          "/", platform::files::FileServer(std::make_shared<const platform::files::Tree>(std::move(tree))))) {
    stop(refused);
  }

  std::shared_ptr<const translate::Service> translator = translate::New();
  platform::http::Handler language = translator->Middleware(mux->AsHandler());
  // The wrapper refers to the service; keep it alive as long as the handler.
  platform::http::Handler site = [translator, language = std::move(language)](
                                     platform::http::ResponseWriter& w, platform::http::Request& r) {
    language(w, r);
  };
  return cacheMiddleware(std::chrono::seconds(45))(std::move(site));
}

}  // namespace server
