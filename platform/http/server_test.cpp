#include "platform/http/server.hpp"

#include <sys/socket.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/client.hpp"

namespace platform::http {
namespace {

using namespace std::chrono_literals;

using testsupport::Client;

// A server on a loopback port of its own, serving on a thread until the test ends.
class TestServer {
 public:
  explicit TestServer(Handler handler, std::function<void(ServerOptions&)> tune = nullptr) {
    ServerOptions options;
    options.addr = "127.0.0.1:0";
    options.handler = std::move(handler);
    if (tune) tune(options);
    server_ = std::make_unique<Server>(std::move(options));
    listen_err_ = server_->Listen();
    if (!listen_err_) thread_ = std::thread([this] { serve_err_ = server_->Serve(); });
  }
  ~TestServer() {
    server_->Close();
    if (thread_.joinable()) thread_.join();
    EXPECT_TRUE(listen_err_ || Is(serve_err_, ErrServerClosed)) << serve_err_.Text();
  }
  int port() const { return server_->Port(); }
  Error listen_err() const { return listen_err_; }

 private:
  std::unique_ptr<Server> server_;
  std::thread thread_;
  Error listen_err_;
  Error serve_err_;
};

std::string Get(std::string_view path, std::string_view proto = "HTTP/1.1",
                std::string_view method = "GET", std::string_view extra = "") {
  return std::string(method) + " " + std::string(path) + " " + std::string(proto) +
         "\r\nHost: test\r\n" + std::string(extra) + "\r\n";
}

// Answers by path; the bodies straddle the buffering limit.
void Framing(ResponseWriter& w, Request& r) {
  const std::string& p = r.url->path;
  if (p == "/small") {
    w.Write("hello");
  } else if (p == "/limit") {
    w.Write(std::string(2048, 'a'));
  } else if (p == "/big") {
    for (int i = 0; i < 3; ++i) w.Write(std::string(1000, 'b'));
  } else if (p == "/declared") {
    w.Header().Set("Content-Length", "3");
    w.Write("abc");
  } else if (p == "/nocontent") {
    w.WriteHeader(204);
  } else if (p.starts_with("/echo")) {
    w.Write(r.url->path + "|" + r.url->raw_query + "|" + std::to_string(r.proto_major) + "." +
            std::to_string(r.proto_minor) + "|" + r.method);
  } else if (p == "/throw") {
    throw std::runtime_error("boom");
  }
  // anything else: no body at all
}

TEST(Server, FramingTable) {
  TestServer srv(Framing);
  ASSERT_FALSE(srv.listen_err()) << srv.listen_err().Text();
  const struct {
    const char* path;
    const char* proto;
    const char* extra;  // more request header lines
    const char* length;  // "" for none
    bool chunked;
    std::size_t body_size;
    bool closes;
  } cases[] = {
      {"/small", "HTTP/1.1", "", "5", false, 5, false},
      {"/limit", "HTTP/1.1", "", "2048", false, 2048, false},
      {"/big", "HTTP/1.1", "", "", true, 3000, false},
      {"/declared", "HTTP/1.1", "", "3", false, 3, false},
      {"/empty", "HTTP/1.1", "", "0", false, 0, false},
      {"/nocontent", "HTTP/1.1", "", "", false, 0, false},
      {"/small", "HTTP/1.1", "Connection: close\r\n", "5", false, 5, true},
      {"/small", "HTTP/1.0", "", "5", false, 5, true},
      {"/big", "HTTP/1.0", "", "", false, 3000, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.proto) + " " + c.path + " " + c.extra);
    Client client(srv.port());
    ASSERT_TRUE(client.connected());
    ASSERT_TRUE(client.Send(Get(c.path, c.proto, "GET", c.extra)));
    auto r = client.Read();
    ASSERT_EQ(r.error, "");
    EXPECT_EQ(r.Header("Content-Length"), c.length);
    EXPECT_EQ(r.Header("Transfer-Encoding") == "chunked", c.chunked);
    EXPECT_EQ(r.body.size(), c.body_size);
    // RFC 9110 5.6.7 IMF-fixdate, e.g. "Sun, 06 Nov 1994 08:49:37 GMT".
    const std::string date(r.Header("Date"));
    EXPECT_EQ(date.size(), 29u) << date;
    EXPECT_TRUE(date.ends_with(" GMT")) << date;
    if (c.closes) {
      EXPECT_EQ(r.Header("Connection"), "close");
      EXPECT_TRUE(client.ClosedByServer());
    } else {
      // The framing was exact: the connection reads the next answer cleanly.
      ASSERT_TRUE(client.Send(Get("/small")));
      auto next = client.Read();
      ASSERT_EQ(next.error, "");
      EXPECT_EQ(next.body, "hello");
    }
  }
}

TEST(Server, HeadGetsTheHeadersOfGetWithoutBody) {
  TestServer srv(Framing);
  Client client(srv.port());
  ASSERT_TRUE(client.Send(Get("/small", "HTTP/1.1", "HEAD") + Get("/big", "HTTP/1.1", "HEAD") +
                          Get("/small")));
  auto small = client.Read(true);
  ASSERT_EQ(small.error, "");
  EXPECT_EQ(small.Header("Content-Length"), "5");
  EXPECT_EQ(small.Header("Content-Type"), "text/plain; charset=utf-8");
  auto big = client.Read(true);
  ASSERT_EQ(big.error, "");
  EXPECT_EQ(big.Header("Transfer-Encoding"), "chunked");
  // Had any body byte leaked, this answer would not parse.
  auto get = client.Read();
  ASSERT_EQ(get.error, "");
  EXPECT_EQ(get.status, 200);
  EXPECT_EQ(get.body, "hello");
}

TEST(Server, KeepAlivePipeliningAndRequestBodies) {
  TestServer srv(Framing);
  Client client(srv.port());
  const std::string post = "POST /small HTTP/1.1\r\nHost: t\r\nContent-Length: 10\r\n\r\n0123456789";
  const std::string chunked_post =
      "POST /small HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked\r\n\r\n4\r\nabcd\r\n0\r\n\r\n";
  ASSERT_TRUE(client.Send(Get("/small") + post + chunked_post + Get("/echo?a=1")));
  for (int i = 0; i < 3; ++i) {
    auto r = client.Read();
    ASSERT_EQ(r.error, "") << i;
    EXPECT_EQ(r.body, "hello");
    EXPECT_NE(r.Header("Connection"), "close");
  }
  auto echo = client.Read();
  ASSERT_EQ(echo.error, "");
  EXPECT_EQ(echo.body, "/echo|a=1|1.1|GET");

  // HTTP/1.0 asking to stay.
  ASSERT_TRUE(client.Send("GET /small HTTP/1.0\r\nConnection: keep-alive\r\n\r\n"));
  auto kept = client.Read();
  ASSERT_EQ(kept.error, "");
  EXPECT_EQ(kept.Header("Connection"), "keep-alive");
  ASSERT_TRUE(client.Send(Get("/small")));
  ASSERT_EQ(client.Read().error, "");

  // A body too large to drop ends the connection after the answer.
  ASSERT_TRUE(client.Send("POST /small HTTP/1.1\r\nHost: t\r\nContent-Length: 1000000\r\n\r\n"));
  auto big = client.Read();
  ASSERT_EQ(big.error, "");
  EXPECT_EQ(big.body, "hello");
  EXPECT_EQ(big.Header("Connection"), "close");
  EXPECT_TRUE(client.ClosedByServer());
}

// Answers that outgrow the socket buffers of a client that is slow to read go out in parts;
// every byte must arrive once and in order, and the connection must stay usable.
TEST(Server, LargeAnswersToASlowReaderArriveIntact) {
  std::string pattern;
  for (int i = 0; pattern.size() < (3 << 20) + 12345; ++i) pattern += std::to_string(i) + ",";
  TestServer srv([&](ResponseWriter& w, Request& r) {
    if (r.url->path == "/small") {
      w.Write("hello");
      return;
    }
    if (r.url->path == "/declared") w.Header().Set("Content-Length", std::to_string(pattern.size()));
    // Uneven pieces, so the parts and chunk boundaries fall at odd places.
    for (std::size_t at = 0; at < pattern.size();) {
      const std::size_t n = std::min<std::size_t>(pattern.size() - at, 300000 + at % 7777);
      if (w.Write(std::string_view(pattern).substr(at, n))) return;
      at += n;
    }
  });
  const struct {
    const char* path;
    const char* framing;
  } cases[] = {{"/chunked", "Transfer-Encoding"}, {"/declared", "Content-Length"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    Client client(srv.port(), {.receive_buffer = 4096});
    ASSERT_TRUE(client.Send(Get(c.path)));
    std::this_thread::sleep_for(200ms);  // the server fills the buffers and has to wait
    auto r = client.Read();
    ASSERT_EQ(r.error, "");
    EXPECT_TRUE(r.HasHeader(c.framing));
    EXPECT_EQ(r.body.size(), pattern.size());
    EXPECT_TRUE(r.body == pattern);
    ASSERT_TRUE(client.Send(Get("/small")));
    auto next = client.Read();
    ASSERT_EQ(next.error, "");
    EXPECT_EQ(next.body, "hello");
  }
}

TEST(Server, FlushedOutputReachesTheClientBeforeTheHandlerReturns) {
  std::promise<void> client_has_first;
  std::atomic<bool> released{false};
  TestServer srv([&](ResponseWriter& w, Request&) {
    w.Write("first");
    w.Flush();
    released = client_has_first.get_future().wait_for(5s) == std::future_status::ready;
    w.Write("second");
  });
  Client client(srv.port());
  ASSERT_TRUE(client.Send(Get("/")));
  ASSERT_TRUE(client.WaitFor("5\r\nfirst\r\n"));
  client_has_first.set_value();
  auto r = client.Read();
  ASSERT_EQ(r.error, "");
  EXPECT_TRUE(released);
  EXPECT_EQ(r.Header("Transfer-Encoding"), "chunked");
  EXPECT_EQ(r.Header("Content-Type"), "text/plain; charset=utf-8");
  EXPECT_EQ(r.body, "firstsecond");
}

TEST(Server, ContentTypeDetection) {
  const struct { const char* body; const char* preset; const char* want; } cases[] = {
      {"<!DOCTYPE html><html>", nullptr, "text/html; charset=utf-8"},
      {" \r\n\t<HTML>x", nullptr, "text/html; charset=utf-8"},
      {"<p>hi</p>", nullptr, "text/html; charset=utf-8"},
      {"<!--c-->", nullptr, "text/html; charset=utf-8"},
      {"<a href=x>", nullptr, "text/html; charset=utf-8"},
      {"<pre>x</pre>", nullptr, "text/plain; charset=utf-8"},
      {"<html", nullptr, "text/plain; charset=utf-8"},
      {"Grüße\n", nullptr, "text/plain; charset=utf-8"},
      {"bin\x01ary", nullptr, "application/octet-stream"},
      {"caf\xe9", nullptr, "application/octet-stream"},
      {"\xef\xbf", nullptr, "application/octet-stream"},
      {"<html>", "application/json", "application/json"},
      {"", nullptr, ""},
  };
  TestServer srv([&](ResponseWriter& w, Request& r) {
    const auto& c = cases[std::stoi(r.url->raw_query)];
    if (c.preset) w.Header().Set("Content-Type", c.preset);
    w.Write(c.body);
  });
  Client client(srv.port());
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(cases[i].body);
    ASSERT_TRUE(client.Send(Get("/?" + std::to_string(i))));
    auto r = client.Read();
    ASSERT_EQ(r.error, "");
    EXPECT_EQ(r.Header("Content-Type"), cases[i].want);
    EXPECT_EQ(r.body, cases[i].body);
  }
}

// A large write goes out straight from the handler's bytes: the type is still told from the
// buffered start and the large write together, and the body arrives whole and in order.
TEST(Server, ContentTypeDetectionAcrossABufferedAndALargeWrite) {
  const std::string large = "<p>" + std::string(3000, 'x') + "</p>";
  TestServer srv([&](ResponseWriter& w, Request&) {
    w.Write(" \n");
    w.Write(large);
    w.Write("tail");
  });
  Client client(srv.port());
  ASSERT_TRUE(client.Send(Get("/")));
  auto r = client.Read();
  ASSERT_EQ(r.error, "");
  EXPECT_EQ(r.Header("Content-Type"), "text/html; charset=utf-8");
  EXPECT_EQ(r.Header("Transfer-Encoding"), "chunked");
  EXPECT_EQ(r.body, " \n" + large + "tail");
}

TEST(Server, HeaderValuesCannotSplitTheResponse) {
  TestServer srv([](ResponseWriter& w, Request&) {
    w.Header().Set("X-Test", "a\r\nInjected: yes");
    w.Header().Set("X-Ctl", std::string("a\x01" "b\tc\0d", 7));
    w.Header().Set("Bad Name", "v");
    w.Header().Set("Bad\r\nName2", "v");
    w.Write("ok");
  });
  Client client(srv.port());
  ASSERT_TRUE(client.Send(Get("/")));
  auto r = client.Read();
  ASSERT_EQ(r.error, "");
  EXPECT_EQ(r.Header("X-Test"), "a  Injected: yes");
  EXPECT_EQ(r.Header("X-Ctl"), "a b\tc d");
  EXPECT_FALSE(r.HasHeader("Injected"));
  EXPECT_EQ(client.raw_head().find("Bad"), std::string::npos);
  EXPECT_EQ(r.body, "ok");
}

TEST(Server, OversizedHeaderGets431AndServingGoesOn) {
  TestServer srv(Framing);
  Client client(srv.port());
  std::thread sender([&] {
    client.Send("GET /small HTTP/1.1\r\nHost: t\r\nX-Big: " + std::string(2 << 20, 'a') +
                "\r\n\r\n");
  });
  auto r = client.Read();
  sender.join();
  ASSERT_EQ(r.error, "");
  EXPECT_EQ(r.status, 431);
  EXPECT_EQ(r.body, "431 Request Header Fields Too Large");

  Client next(srv.port());
  ASSERT_TRUE(next.Send(Get("/small")));
  auto ok = next.Read();
  ASSERT_EQ(ok.error, "");
  EXPECT_EQ(ok.body, "hello");
}

TEST(Server, RequestTargetsAndMalformedRequests) {
  TestServer srv(Framing);
  const struct { const char* request; int status; const char* body; } cases[] = {
      {"GET /echo%2F%C3%BC?x=%zz&y HTTP/1.1\r\nHost: t\r\n\r\n", 200, "/echo/ü|x=%zz&y|1.1|GET"},
      {"GET http://t/ech%6F?q HTTP/1.1\r\nHost: t\r\n\r\n", 200, "/echo|q|1.1|GET"},
      {"GET /a%zz HTTP/1.1\r\nHost: t\r\n\r\n", 400, "400 Bad Request"},
      {"GET /a%4 HTTP/1.1\r\nHost: t\r\n\r\n", 400, "400 Bad Request"},
      {"GET / HTTP/1.1\r\nHost: t\r\nNo colon\r\n\r\n", 400, "400 Bad Request"},
      {"G(T / HTTP/1.1\r\nHost: t\r\n\r\n", 400, "400 Bad Request"},
      {"GET relative HTTP/1.1\r\nHost: t\r\n\r\n", 400, "400 Bad Request"},
      {"GET / HTTP/1.1\r\n\r\n", 400, "400 Bad Request: missing required Host header"},
      {"GET / HTTP/2.0\r\nHost: t\r\n\r\n", 400, "400 Bad Request"},
      {"GET /throw HTTP/1.1\r\nHost: t\r\n\r\n", 500, "500 Internal Server Error"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.request);
    Client client(srv.port());
    ASSERT_TRUE(client.Send(c.request));
    auto r = client.Read();
    ASSERT_EQ(r.error, "");
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.body, c.body);
    if (c.status != 200) {
      EXPECT_TRUE(client.ClosedByServer());
    }
  }
}

TEST(Server, ReadDeadlineCutsATricklingClientWhileOthersAreServed) {
  TestServer srv(Framing, [](ServerOptions& o) { o.read_timeout = 500ms; });
  Client slow(srv.port());
  ASSERT_TRUE(slow.Send("GET /small HTTP/1.1\r\nHost: t\r\nX-Slow: "));
  std::atomic<int> sent{0};
  std::atomic<bool> cut{false};
  std::thread trickle([&] {
    // 60 bytes at 100 ms each would take 6 s; the absolute deadline ends it long before.
    for (int i = 0; i < 60 && !cut; ++i) {
      std::this_thread::sleep_for(100ms);
      char c;
      ssize_t n = ::recv(slow.fd(), &c, 1, MSG_DONTWAIT | MSG_PEEK);
      if (n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) ||
          ::send(slow.fd(), "x", 1, MSG_NOSIGNAL) != 1) {
        cut = true;
        break;
      }
      ++sent;
    }
  });
  Client other(srv.port());
  ASSERT_TRUE(other.Send(Get("/small")));
  auto r = other.Read();
  trickle.join();
  ASSERT_EQ(r.error, "");
  EXPECT_EQ(r.body, "hello");
  EXPECT_TRUE(cut);
  EXPECT_LT(sent, 60);
  EXPECT_TRUE(slow.ClosedByServer());  // closed without an answer
}

TEST(Server, IdleConnectionIsClosed) {
  TestServer srv(Framing, [](ServerOptions& o) { o.idle_timeout = 300ms; });
  Client client(srv.port());
  ASSERT_TRUE(client.Send(Get("/small")));
  ASSERT_EQ(client.Read().error, "");
  EXPECT_TRUE(client.ClosedByServer());
}

TEST(Server, WriteDeadlineCutsAClientThatDoesNotRead) {
  std::promise<Error> result;
  TestServer srv(
      [&](ResponseWriter& w, Request&) {
        const std::string block(64 * 1024, 'z');
        Error err;
        for (int i = 0; i < 4096 && !err; ++i) err = w.Write(block);  // up to 256 MiB
        result.set_value(err);
      },
      [](ServerOptions& o) { o.write_timeout = 500ms; });
  Client client(srv.port(), {.receive_buffer = 4096});
  ASSERT_TRUE(client.Send(Get("/")));
  auto done = result.get_future();
  ASSERT_EQ(done.wait_for(20s), std::future_status::ready);
  Error err = done.get();
  EXPECT_TRUE(err);
}

TEST(Server, ContextIsCanceledWhenTheClientGoesAway) {
  std::promise<void> started;
  std::promise<std::pair<bool, bool>> seen;  // null at start, canceled later
  TestServer srv([&](ResponseWriter&, Request& r) {
    const bool clear_at_start = !r.ctx.Err();
    started.set_value();
    bool canceled = false;
    for (int i = 0; i < 500 && !canceled; ++i) {
      canceled = Is(r.ctx.Err(), context::ErrCanceled);
      if (!canceled) std::this_thread::sleep_for(10ms);
    }
    seen.set_value({clear_at_start, canceled});
  });
  Client client(srv.port());
  ASSERT_TRUE(client.Send(Get("/")));
  auto start = started.get_future();
  ASSERT_EQ(start.wait_for(5s), std::future_status::ready);
  client.Close();
  auto got = seen.get_future();
  ASSERT_EQ(got.wait_for(10s), std::future_status::ready);
  auto [clear_at_start, canceled] = got.get();
  EXPECT_TRUE(clear_at_start);
  EXPECT_TRUE(canceled);
}

TEST(Server, ManyClientsAtOnce) {
  TestServer srv(Framing);
  std::vector<std::thread> threads;
  std::atomic<int> ok{0};
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      Client client(srv.port());
      for (int i = 0; i < 20; ++i) {
        const std::string q = std::to_string(t) + "-" + std::to_string(i);
        if (!client.Send(Get("/echo?" + q))) return;
        auto r = client.Read();
        if (r.error.empty() && r.body == "/echo|" + q + "|1.1|GET") ++ok;
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(ok, 160);
}

TEST(Server, ListenFailures) {
  TestServer busy(Framing);
  ASSERT_FALSE(busy.listen_err());
  const std::string addrs[] = {
      "127.0.0.1:" + std::to_string(busy.port()),
      "127.0.0.1:70000",
      ":-1",
      "no-port",
  };
  for (const auto& addr : addrs) {
    SCOPED_TRACE(addr);
    ServerOptions o;
    o.addr = addr;
    o.handler = Framing;
    Server s(o);
    Error err = s.Listen();
    EXPECT_TRUE(err);
    EXPECT_NE(err.Text().find("listen tcp"), std::string::npos) << err.Text();
  }
}

}  // namespace
}  // namespace platform::http
