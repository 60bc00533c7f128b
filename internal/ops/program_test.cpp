#include "internal/ops/program.hpp"

#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <string>

namespace ops {
namespace {

namespace http = platform::http;

TEST(Assemble, TheCoreAndTheOpsListenerAsTheSettingsSay) {
  const struct {
    const char* threads;  // SERVER_THREADS
    const char* ops_addr;
    http::ServerCore want_core;
    int want_threads;
  } cases[] = {
      {"", "", http::ServerCore::kEventLoop, 0},
      {"4", "127.0.0.1:9090", http::ServerCore::kEventLoop, 4},
      {"per-connection", "", http::ServerCore::kThreadPerConnection, 0},
      {"per-connection", ":9091", http::ServerCore::kThreadPerConnection, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.threads) + " / " + c.ops_addr);
    const std::map<std::string, std::string> env = {{"SERVER_THREADS", c.threads}, {"OPS_ADDR", c.ops_addr}};
    const settings::Settings s = settings::Load([&](const char* name) -> std::optional<std::string> {
      const auto it = env.find(name);
      return it == env.end() ? std::nullopt : std::optional<std::string>(it->second);
    });
    const http::Listeners l = Assemble(s, {.port = 8123,
                                           .handler = [](http::ResponseWriter&, http::Request&) {},
                                           .route_classes = {"one"},
                                           .classify = [](const http::Request&, int) { return std::size_t{0}; }});
    ASSERT_NE(l.main, nullptr);
    EXPECT_EQ(l.main->Options().addr, ":8123");
    EXPECT_EQ(l.main->Options().core, c.want_core);
    EXPECT_EQ(l.main->Options().threads, c.want_threads);
    ASSERT_EQ(l.ops != nullptr, *c.ops_addr != 0);
    if (l.ops) {
      EXPECT_EQ(l.ops->Options().addr, c.ops_addr);
      EXPECT_EQ(l.ops->Options().core, http::ServerCore::kThreadPerConnection);
    }
  }
}

}  // namespace
}  // namespace ops
