#include "platform/http/server.hpp"

#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <future>
#include <mutex>
#include <random>
#include <set>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "platform/blocking/blocking.hpp"
#include "platform/http/server/regions.hpp"
#include "platform/log/log.hpp"
#include "tests/support/client.hpp"

namespace platform::http {
namespace {

using namespace std::chrono_literals;

using testsupport::Client;

// The core every server of the running test uses; each test runs on both.
ServerCore g_core = ServerCore::kThreadPerConnection;

class Server : public ::testing::TestWithParam<ServerCore> {
 protected:
  void SetUp() override { g_core = GetParam(); }
};

// A server on a loopback port of its own, serving on a thread until the test ends.
class TestServer {
 public:
  explicit TestServer(Handler handler, std::function<void(ServerOptions&)> tune = nullptr) {
    ServerOptions options;
    options.addr = "127.0.0.1:0";
    options.core = g_core;
    options.threads = 2;
    options.handler = std::move(handler);
    if (tune) tune(options);
    server_ = std::make_unique<http::Server>(std::move(options));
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
  std::unique_ptr<http::Server> server_;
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

TEST_P(Server, FramingTable) {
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

TEST_P(Server, HeadGetsTheHeadersOfGetWithoutBody) {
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

TEST_P(Server, KeepAlivePipeliningAndRequestBodies) {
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

// An answer to a pipelined request may wait for the answers after it, to go out with them in
// one send, but never for bytes that have not come: whatever follows it here waits for the
// rest from the client, and the first answer must arrive before that is sent.
TEST_P(Server, PipelinedAnswersDoNotWaitForBytesStillToCome) {
  const struct { const char* name; std::string first; std::string rest; int answers; } cases[] = {
      {"the next header cut off", Get("/small") + "GET /small HTTP/1.1\r\nHo", "st: t\r\n\r\n", 2},
      {"empty lines that look like a header's end", Get("/small") + "\r\n\r\n", Get("/small"), 2},
      {"the next chunked body, read before its answer, cut off",
       Get("/small") + "POST /small HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked\r\n\r\n4\r\nab",
       "cd\r\n0\r\n\r\n" + Get("/small"), 3},
      {"the next body, dropped after its answer, cut off",
       Get("/small") + "POST /small HTTP/1.1\r\nHost: t\r\nContent-Length: 10\r\n\r\n01234", "56789" + Get("/small"),
       3},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TestServer srv(Framing);
    Client client(srv.port());
    ASSERT_TRUE(client.Send(c.first));
    auto first = client.Read();
    ASSERT_EQ(first.error, "");
    EXPECT_EQ(first.body, "hello");
    ASSERT_TRUE(client.Send(c.rest));
    for (int i = 1; i < c.answers; ++i) {
      auto r = client.Read();
      ASSERT_EQ(r.error, "") << i;
      EXPECT_EQ(r.body, "hello") << i;
    }
  }
}

// Answers that outgrow the socket buffers of a client that is slow to read go out in parts;
// every byte must arrive once and in order, and the connection must stay usable.
TEST_P(Server, LargeAnswersToASlowReaderArriveIntact) {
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

TEST_P(Server, FlushedOutputReachesTheClientBeforeTheHandlerReturns) {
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

TEST_P(Server, ContentTypeDetection) {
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
TEST_P(Server, ContentTypeDetectionAcrossABufferedAndALargeWrite) {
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

// Fields changed after the status went out do not reach the client, and the handler still
// reads the ones it set.
TEST_P(Server, FieldsAfterTheStatus) {
  std::string seen;
  TestServer srv([&](ResponseWriter& w, Request&) {
    w.Header().Set("X-Before", "1");
    w.WriteHeader(203);
    seen = std::string(w.Header().Get("X-Before"));
    w.Header().Set("X-After", "2");
    w.Header().Del("X-Before");
    w.Write("body");
  });
  Client client(srv.port());
  ASSERT_TRUE(client.Send(Get("/")));
  auto r = client.Read();
  ASSERT_EQ(r.error, "");
  EXPECT_EQ(r.status, 203);
  EXPECT_EQ(seen, "1");
  EXPECT_EQ(r.Header("X-Before"), "1");
  EXPECT_EQ(r.Header("X-After"), "");
  EXPECT_EQ(r.body, "body");
}

TEST_P(Server, HeaderValuesCannotSplitTheResponse) {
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

TEST_P(Server, OversizedHeaderGets431AndServingGoesOn) {
  std::string many_fields;
  for (int i = 0; i < 2047; ++i) many_fields += "X-Big: " + std::string(1000, 'b') + "\r\n";
  // One field too large for the field store, and many fields too large together.
  for (const std::string& fields : {"X-Big: " + std::string(2 << 20, 'a') + "\r\n", many_fields}) {
    TestServer srv(Framing);
    Client client(srv.port());
    std::thread sender([&] { client.Send("GET /small HTTP/1.1\r\nHost: t\r\n" + fields + "\r\n"); });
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
}

TEST_P(Server, RequestTargetsAndMalformedRequests) {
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
      {"GET / HTTP/2.0\r\nHost: t\r\n\r\n", 505, "505 HTTP Version Not Supported"},
      {"GET /throw HTTP/1.1\r\nHost: t\r\n\r\n", 500, "500 Internal Server Error"},
      // A refused request line is answered before the rest of its header comes.
      {"G(T / HTTP/1.1\r\nHost: t\r\n", 400, "400 Bad Request"},
      {"GET / HTTP/2.0\r\nHost: t\r\n", 505, "505 HTTP Version Not Supported"},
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

// RFC 9112 request framing, tried as an attacker would. Every row's bytes are followed by a
// pipelined "GET /echo?next" that asks to close. A refused framing is answered once, says
// "Connection: close" and closes: neither the follow-up nor a request hidden in a body is
// served. An accepted framing answers the row and then the follow-up on the same connection.
TEST_P(Server, RequestFramingTable) {
  TestServer srv(Framing, [](ServerOptions& o) { o.max_header_bytes = 8192; });
  ASSERT_FALSE(srv.listen_err()) << srv.listen_err().Text();
  const std::string hidden = "GET /echo?hidden HTTP/1.1\r\nHost: t\r\n\r\n";
  const std::string chunks = "4\r\nabcd\r\n0\r\n\r\n";
  auto post = [](std::string_view fields, std::string_view body, std::string_view proto = "HTTP/1.1") {
    return "POST /small " + std::string(proto) + "\r\n" + std::string(fields) + "\r\n" + std::string(body);
  };
  std::string large_chunked;
  for (int i = 0; i < 25; ++i) large_chunked += "1000\r\n" + std::string(4096, 'x') + "\r\n";
  large_chunked += "0\r\n\r\n";
  std::string huge_chunked;
  for (int i = 0; i < 80; ++i) huge_chunked += "10000\r\n" + std::string(65536, 'y') + "\r\n";  // 5 MiB
  huge_chunked += "0\r\n\r\n";
  const struct {
    const char* rule;
    std::string bytes;
    int status;
    bool closes;
    const char* body;  // nullptr: not checked
  } cases[] = {
      // RFC 9112 6.1: "chunked" only, last and once; another coding is not implemented.
      {"unknown coding", post("Host: t\r\nTransfer-Encoding: xchunked\r\n", hidden), 501, true, nullptr},
      {"coding before chunked", post("Host: t\r\nTransfer-Encoding: gzip, chunked\r\n", chunks), 501, true, nullptr},
      {"coding in a second field", post("Host: t\r\nTransfer-Encoding: gzip\r\nTransfer-Encoding: chunked\r\n", chunks), 501, true, nullptr},
      {"chunked with a parameter", post("Host: t\r\nTransfer-Encoding: chunked;q=1\r\n", chunks), 501, true, nullptr},
      {"chunked not last", post("Host: t\r\nTransfer-Encoding: chunked, gzip\r\n", chunks), 400, true, nullptr},
      {"chunked twice in a list", post("Host: t\r\nTransfer-Encoding: chunked, chunked\r\n", chunks + hidden), 400, true, nullptr},
      {"chunked twice in two fields", post("Host: t\r\nTransfer-Encoding: chunked\r\nTransfer-Encoding: chunked\r\n", chunks), 400, true, nullptr},
      {"empty coding list", post("Host: t\r\nTransfer-Encoding: ,\r\n", hidden), 400, true, nullptr},
      {"chunked in capitals", post("Host: t\r\nTransfer-Encoding: Chunked\r\n", chunks), 200, false, "hello"},
      {"empty list elements", post("Host: t\r\nTransfer-Encoding: , chunked\r\n", chunks), 200, false, "hello"},
      // RFC 9112 6.1: an HTTP/1.0 request cannot be chunked.
      {"HTTP/1.0 chunked", post("Transfer-Encoding: chunked\r\n", chunks + hidden, "HTTP/1.0"), 400, true, nullptr},
      {"HTTP/1.0 unknown coding", post("Host: t\r\nTransfer-Encoding: xchunked\r\n", hidden, "HTTP/1.0"), 400, true, nullptr},
      // RFC 9112 6.3: Transfer-Encoding beside Content-Length is refused, in either order.
      {"chunked then length", post("Host: t\r\nTransfer-Encoding: chunked\r\nContent-Length: 3\r\n", chunks), 400, true, nullptr},
      {"length then chunked", post("Host: t\r\nContent-Length: 3\r\nTransfer-Encoding: chunked\r\n", chunks), 400, true, nullptr},
      {"unknown coding and length", post("Host: t\r\nTransfer-Encoding: xchunked\r\nContent-Length: 0\r\n", hidden), 400, true, nullptr},
      // RFC 9112 6.3: differing lengths are refused; identical repeated values count as one.
      {"two lengths", post("Host: t\r\nContent-Length: 1\r\nContent-Length: 2\r\n", "ab"), 400, true, nullptr},
      {"two lengths in a list", post("Host: t\r\nContent-Length: 1, 2\r\n", "ab"), 400, true, nullptr},
      {"signed length", post("Host: t\r\nContent-Length: +5\r\n", "hello"), 400, true, nullptr},
      {"hexadecimal length", post("Host: t\r\nContent-Length: 0x5\r\n", "hello"), 400, true, nullptr},
      {"same length twice", post("Host: t\r\nContent-Length: 5\r\nContent-Length: 5\r\n", "hello"), 200, false, "hello"},
      {"same length twice in a list", post("Host: t\r\nContent-Length: 5, 5\r\n", "hello"), 200, false, "hello"},
      // RFC 9112 3.2: one Host with a valid host[:port].
      {"two Host fields", "GET /small HTTP/1.1\r\nHost: t\r\nHost: u\r\n\r\n", 400, true, nullptr},
      {"two Host fields in HTTP/1.0", "GET /small HTTP/1.0\r\nHost: t\r\nHost: t\r\n\r\n", 400, true, nullptr},
      {"space in Host", "GET /small HTTP/1.1\r\nHost: a b\r\n\r\n", 400, true, nullptr},
      {"user info in Host", "GET /small HTTP/1.1\r\nHost: user@t\r\n\r\n", 400, true, nullptr},
      {"path in Host", "GET /small HTTP/1.1\r\nHost: t/x\r\n\r\n", 400, true, nullptr},
      {"letters in the port", "GET /small HTTP/1.1\r\nHost: t:80x\r\n\r\n", 400, true, nullptr},
      {"unclosed IP literal", "GET /small HTTP/1.1\r\nHost: [::1\r\n\r\n", 400, true, nullptr},
      {"IPv6 literal and port", "GET /small HTTP/1.1\r\nHost: [::1]:8080\r\n\r\n", 200, false, "hello"},
      {"name and port", "GET /small HTTP/1.1\r\nHost: www.example.org:443\r\n\r\n", 200, false, "hello"},
      {"empty Host", "GET /small HTTP/1.1\r\nHost:\r\n\r\n", 200, false, "hello"},
      // RFC 9112 2.2 and RFC 9110 2.5: empty lines first, unknown minor versions as 1.1.
      {"empty lines first", "\r\n\r\nGET /small HTTP/1.1\r\nHost: t\r\n\r\n", 200, false, "hello"},
      {"HTTP/1.2", "GET /echo HTTP/1.2\r\nHost: t\r\n\r\n", 200, false, "/echo||1.1|GET"},
      {"HTTP/1.9", "GET /echo HTTP/1.9\r\nHost: t\r\n\r\n", 200, false, "/echo||1.1|GET"},
      {"HTTP/2.0", "GET /small HTTP/2.0\r\nHost: t\r\n\r\n", 505, true, "505 HTTP Version Not Supported"},
      {"HTTP/3.1", "GET /small HTTP/3.1\r\nHost: t\r\n\r\n", 505, true, nullptr},
      {"HTTP/0.9", "GET /small HTTP/0.9\r\nHost: t\r\n\r\n", 400, true, nullptr},
      // RFC 9112 7.1: a malformed chunk is refused before any answer.
      {"chunk size not hex", post("Host: t\r\nTransfer-Encoding: chunked\r\n", "zz\r\n" + hidden), 400, true, nullptr},
      {"chunk size overflows", post("Host: t\r\nTransfer-Encoding: chunked\r\n", "1ffffffffffffffff\r\nx\r\n0\r\n\r\n"), 400, true, nullptr},
      {"extension without name", post("Host: t\r\nTransfer-Encoding: chunked\r\n", "4;=x\r\nabcd\r\n0\r\n\r\n"), 400, true, nullptr},
      {"control byte in extension", post("Host: t\r\nTransfer-Encoding: chunked\r\n", "4;a\x01\r\nabcd\r\n0\r\n\r\n"), 400, true, nullptr},
      {"bare LF after chunk size", post("Host: t\r\nTransfer-Encoding: chunked\r\n", "4\nabcd\r\n0\r\n\r\n"), 400, true, nullptr},
      {"chunk data overruns", post("Host: t\r\nTransfer-Encoding: chunked\r\n", "4\r\nabcdX0\r\n\r\n"), 400, true, nullptr},
      {"chunk extension", post("Host: t\r\nTransfer-Encoding: chunked\r\n", "4;name=\"v\"\r\nabcd\r\n0\r\n\r\n"), 200, false, "hello"},
      {"trailer field", post("Host: t\r\nTransfer-Encoding: chunked\r\n", "4\r\nabcd\r\n0\r\nX-T: 1\r\n\r\n"), 200, false, "hello"},
      // Answers after which the server closes say so.
      {"large chunked body read to its end", post("Host: t\r\nTransfer-Encoding: chunked\r\n", large_chunked), 200, false, "hello"},
      {"chunked body beyond the read-ahead", post("Host: t\r\nTransfer-Encoding: chunked\r\n", huge_chunked), 200, true, "hello"},
      {"length too large to drop", post("Host: t\r\nContent-Length: 100000\r\n", std::string(100000, 'x')), 200, true, "hello"},
      {"100-continue, answered without it", post("Host: t\r\nContent-Length: 5\r\nExpect: 100-continue\r\n", ""), 200, true, "hello"},
      {"100-continue with a chunked body", post("Host: t\r\nTransfer-Encoding: chunked\r\nExpect: 100-continue\r\n", chunks), 200, true, "hello"},
      {"header too large", Get("/small", "HTTP/1.1", "GET", "X-Big: " + std::string(9000, 'b') + "\r\n"), 431, true, nullptr},
      {"handler failed", Get("/throw"), 500, true, nullptr},
  };
  const std::string next = "GET /echo?next HTTP/1.1\r\nHost: t\r\nConnection: close\r\n\r\n";
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.rule) + ": " + c.bytes.substr(0, 160));
    Client client(srv.port());
    ASSERT_TRUE(client.connected());
    ASSERT_TRUE(client.Send(c.bytes + next));
    std::vector<testsupport::Response> answers;
    for (;;) {
      testsupport::Response r = client.Read();
      if (!r.error.empty()) {
        EXPECT_EQ(r.error, "no answer");  // the next read meets the close, not a cut answer
        break;
      }
      answers.push_back(std::move(r));
    }
    EXPECT_TRUE(client.ClosedByServer());
    if (answers.empty()) {
      ADD_FAILURE() << "no answer";
      continue;
    }
    EXPECT_EQ(answers[0].status, c.status);
    if (c.body) {
      EXPECT_EQ(answers[0].body, c.body);
    }
    for (const testsupport::Response& a : answers) {
      EXPECT_EQ(a.Header("Date").size(), 29u);
      // A refusal's body ends with the close: no answer may hide in it.
      EXPECT_EQ(a.body.find("HTTP/1."), std::string::npos) << a.body;
      EXPECT_EQ(a.body.find("hidden"), std::string::npos) << a.body;
    }
    if (c.closes) {
      EXPECT_EQ(answers.size(), 1u);
      EXPECT_EQ(answers[0].Header("Connection"), "close");
    } else {
      EXPECT_NE(answers[0].Header("Connection"), "close");
      EXPECT_EQ(answers.size(), 2u) << "the follow-up on the same connection";
      EXPECT_EQ(answers.back().body, "/echo|next|1.1|GET");
    }
  }
}

TEST_P(Server, ReadDeadlineCutsATricklingClientWhileOthersAreServed) {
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

TEST_P(Server, IdleConnectionIsClosed) {
  TestServer srv(Framing, [](ServerOptions& o) { o.idle_timeout = 300ms; });
  Client client(srv.port());
  ASSERT_TRUE(client.Send(Get("/small")));
  ASSERT_EQ(client.Read().error, "");
  EXPECT_TRUE(client.ClosedByServer());
}

TEST_P(Server, WriteDeadlineCutsAClientThatDoesNotRead) {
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

TEST_P(Server, ContextIsCanceledWhenTheClientGoesAway) {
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

TEST_P(Server, ManyClientsAtOnce) {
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

TEST_P(Server, ListenFailures) {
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
    http::Server s(o);
    Error err = s.Listen();
    EXPECT_TRUE(err);
    EXPECT_NE(err.Text().find("listen tcp"), std::string::npos) << err.Text();
  }
}

// The threads of this process.
int ThreadCount() {
  int n = 0;
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/task")) ++n;
  return n;
}

// Options for a server on `loops` event loops, whichever core the parameterised tests run on;
// a read limit other than the default when one is given.
std::function<void(ServerOptions&)> OnLoops(int loops, std::chrono::milliseconds read_timeout = {}) {
  return [=](ServerOptions& o) {
    o.core = ServerCore::kEventLoop;
    o.threads = loops;
    if (read_timeout.count() > 0) o.read_timeout = read_timeout;
  };
}

// Handlers that announce a wait, then hold their thread until the test lets them go.
struct Gate {
  std::mutex mu;
  std::condition_variable cv;
  int entered = 0;
  bool open = false;

  Handler handler() {
    return [this](ResponseWriter& w, Request& r) {
      if (r.url->path == "/blocked") {
        platform::WillBlock();
        std::unique_lock lock(mu);
        ++entered;
        cv.notify_all();
        cv.wait_for(lock, 20s, [&] { return open; });
      }
      w.Write("done " + r.url->path);
    };
  }
  bool WaitEntered(int n) {
    std::unique_lock lock(mu);
    return cv.wait_for(lock, 20s, [&] { return entered >= n; });
  }
  void Open() {
    std::lock_guard lock(mu);
    open = true;
    cv.notify_all();
  }
};

TEST(EventLoop, BlockedHandlersHoldUpNoOtherConnection) {
  constexpr int kLoops = 2;
  for (const int blocked : {4 * kLoops, 64}) {
    SCOPED_TRACE(blocked);
    Gate gate;
    TestServer srv(gate.handler(), OnLoops(kLoops));
    std::vector<std::unique_ptr<Client>> slow;
    for (int i = 0; i < blocked; ++i) {
      slow.push_back(std::make_unique<Client>(srv.port()));
      ASSERT_TRUE(slow.back()->Send(Get("/blocked")));
    }
    ASSERT_TRUE(gate.WaitEntered(blocked));
    // Every handler still waits, yet the loops serve a static request on a new connection.
    auto quick = testsupport::Exchange(srv.port(), Get("/static"));
    EXPECT_EQ(quick.status, 200) << quick.error;
    EXPECT_EQ(quick.body, "done /static");
    {
      std::lock_guard lock(gate.mu);
      EXPECT_FALSE(gate.open);
    }
    gate.Open();
    // The threads that waited gave their connections back to a loop: a second request on
    // each is served.
    for (auto& c : slow) {
      EXPECT_EQ(c->Read().body, "done /blocked");
      ASSERT_TRUE(c->Send(Get("/again")));
      EXPECT_EQ(c->Read().body, "done /again");
    }
  }
}

// A few connections that each keep a loop working: whichever loop took them first, they end up
// on more than one loop, and every request on them is answered across the move.
TEST(EventLoop, HeavyConnectionsSpreadOverTheLoops) {
  constexpr int kLoops = 4;
  constexpr int kHeavy = 4;
  TestServer srv(
      [](ResponseWriter& w, Request&) {
        // Work on the loop's own thread, as a page rendered without a wait is.
        const auto until = std::chrono::steady_clock::now() + 3ms;
        while (std::chrono::steady_clock::now() < until) {
        }
        std::ostringstream id;
        id << std::this_thread::get_id();
        w.Write(id.str());
      },
      OnLoops(kLoops));
  std::vector<std::unique_ptr<Client>> heavy;
  for (int i = 0; i < kHeavy; ++i) heavy.push_back(std::make_unique<Client>(srv.port()));
  std::set<std::string> threads;
  // Every round asks once on every connection; the loops measure their work in windows of a
  // few rounds, so the first move comes after a handful of them.
  for (int round = 0; round < 2000 && threads.size() < 2; ++round) {
    threads.clear();
    for (auto& c : heavy) ASSERT_TRUE(c->Send(Get("/heavy")));
    for (auto& c : heavy) {
      const auto answer = c->Read();
      ASSERT_EQ(answer.status, 200) << round;
      threads.insert(answer.body);
    }
  }
  EXPECT_GE(threads.size(), 2u);
}

// Connections that reached the listening socket while no loop could take them, each with its
// request sent, when the server drains: the close of the socket would reset them, so they are
// taken first and answered, with "Connection: close". The one loop is held by a handler that
// does not hand it on, so the queue holds them until the drain.
TEST(EventLoop, ADrainAnswersTheConnectionsLeftInTheListeningQueue) {
  constexpr int kQueued = 8;
  std::mutex mu;
  std::condition_variable cv;
  bool held = false;
  bool released = false;
  ServerOptions options;
  options.addr = "127.0.0.1:0";
  options.core = ServerCore::kEventLoop;
  options.threads = 1;
  options.handler = [&](ResponseWriter& w, Request& r) {
    if (r.url->path == "/hold") {
      std::unique_lock lock(mu);
      held = true;
      cv.notify_all();
      cv.wait_for(lock, 20s, [&] { return released; });
    }
    w.Write("done " + r.url->path);
  };
  http::Server server(std::move(options));
  ASSERT_FALSE(server.Listen());
  Error serve_err;
  std::thread serving([&] { serve_err = server.Serve(); });
  Client holder(server.Port());
  ASSERT_TRUE(holder.Send(Get("/hold")));
  {
    std::unique_lock lock(mu);
    ASSERT_TRUE(cv.wait_for(lock, 20s, [&] { return held; }));
  }
  std::vector<std::unique_ptr<Client>> queued;
  for (int i = 0; i < kQueued; ++i) {
    queued.push_back(std::make_unique<Client>(server.Port()));
    ASSERT_TRUE(queued.back()->Send(Get("/queued", "HTTP/1.1", "POST", "Content-Length: 5\r\n") + "hello"));
  }
  server.Drain();
  serving.join();  // Serve returns once the listening socket is closed
  EXPECT_TRUE(Is(serve_err, ErrServerClosed)) << serve_err.Text();
  {
    std::lock_guard lock(mu);
    released = true;
    cv.notify_all();
  }
  const auto held_answer = holder.Read();
  EXPECT_EQ(held_answer.body, "done /hold") << held_answer.error;
  EXPECT_EQ(held_answer.Header("Connection"), "close");
  for (int i = 0; i < kQueued; ++i) {
    SCOPED_TRACE(i);
    const auto answer = queued[static_cast<std::size_t>(i)]->Read();
    EXPECT_EQ(answer.status, 200) << answer.error;
    EXPECT_EQ(answer.body, "done /queued");
    EXPECT_EQ(answer.Header("Connection"), "close");
    queued[static_cast<std::size_t>(i)]->Close();
  }
  holder.Close();
  EXPECT_TRUE(server.WaitIdle(std::chrono::steady_clock::now() + 20s));
}

TEST(EventLoop, SlowlorisIsCutAtTheReadLimitWithoutAThreadEach) {
  constexpr int kLoops = 2;
  constexpr int kTricklers = 2000;
  const int before = ThreadCount();
  TestServer srv(Framing, OnLoops(kLoops, 1500ms));
  std::vector<int> fds;
  for (int i = 0; i < kTricklers; ++i) {
    const int fd = testsupport::Connect(srv.port());
    ASSERT_GE(fd, 0) << i;
    fds.push_back(fd);
  }
  const std::string head = Get("/small");
  int most_threads = 0;
  // One header byte per connection every 100 ms: never a whole header within the limit.
  for (std::size_t at = 0; at < 10; ++at) {
    for (int fd : fds) ::send(fd, head.data() + at, 1, MSG_NOSIGNAL | MSG_DONTWAIT);
    auto normal = testsupport::Exchange(srv.port(), head);
    EXPECT_EQ(normal.body, "hello") << normal.error;
    most_threads = std::max(most_threads, ThreadCount());
    std::this_thread::sleep_for(100ms);
  }
  // The loops, the debug watchdog and the test's serving thread; not one thread a trickler.
  EXPECT_LE(most_threads - before, kLoops + 2);
  // Every trickler is cut at the read limit, without an answer.
  int cut = 0;
  const auto give_up = std::chrono::steady_clock::now() + 20s;
  for (int fd : fds) {
    for (;;) {
      char c;
      const ssize_t n = ::recv(fd, &c, 1, MSG_DONTWAIT);
      if (n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK)) {
        ++cut;
        break;
      }
      EXPECT_LT(n, 1) << "an answer to a trickler";
      if (n > 0 || std::chrono::steady_clock::now() > give_up) break;
      std::this_thread::sleep_for(20ms);
    }
    ::close(fd);
  }
  EXPECT_EQ(cut, kTricklers);
}

// An answer after which the connection closes leaves its input to drain for a while (so the
// close does not reset it before the client read the answer); the loop drains, no thread waits.
TEST(EventLoop, LingeringClosesHoldNoThread) {
  constexpr int kLoops = 2;
  constexpr int kClients = 200;
  const int before = ThreadCount();
  TestServer srv(Framing, OnLoops(kLoops));
  // A body too large to drop: answered, then the connection closes; the client sends on.
  const std::string big = "POST /small HTTP/1.1\r\nHost: x\r\nContent-Length: 1000000\r\n\r\n" + std::string(1000, 'b');
  std::vector<std::unique_ptr<Client>> clients;
  for (int i = 0; i < kClients; ++i) {
    clients.push_back(std::make_unique<Client>(srv.port()));
    ASSERT_TRUE(clients.back()->Send(big));
  }
  int most_threads = 0;
  for (auto& c : clients) {
    auto res = c->Read();
    EXPECT_EQ(res.body, "hello") << res.error;
    EXPECT_EQ(res.Header("Connection"), "close");
    ASSERT_TRUE(c->Send(std::string(1000, 'b')));  // more body, while the server drains
    most_threads = std::max(most_threads, ThreadCount());
  }
  EXPECT_EQ(testsupport::Exchange(srv.port(), Get("/small")).body, "hello");
  EXPECT_LE(most_threads - before, kLoops + 2);
  // The linger time passed: the server closed every one of them.
  for (auto& c : clients) EXPECT_TRUE(c->ClosedByServer());
}

// Many connections at once, each a pipeline of fast, blocking and closing requests, some cut
// short by the client; every answer owed arrives in order. Meant for ThreadSanitizer.
// Immutable bodies go out from the loop thread's regions by sendfile: byte for byte what the
// gathered send would have sent, whatever the socket takes at a time, beside held pipelined
// answers, for HEAD, closing answers and HTTP/1.0.
TEST(EventLoop, ImmutableBodiesGoOutIntactFromTheRegions) {
  std::signal(SIGPIPE, SIG_IGN);  // as both programs run; sendfile cannot be told not to raise it
  static const std::string stylesheet = [] {
    std::string s;
    for (int i = 0; s.size() < 21826; ++i) s += ".c" + std::to_string(i) + "{color:red}";
    return s;
  }();
  static const std::string large = [] {
    std::string s;
    for (int i = 0; s.size() < 3 * 1024 * 1024 + 77; ++i) s += std::to_string(i) + ";";
    return s;
  }();
  std::atomic<std::size_t> held{0};
  TestServer srv(
      [&](ResponseWriter& w, Request& r) {
        if (r.url->path == "/small") {
          w.Write("hello");
          return;
        }
        const std::string& body = r.url->path == "/large" ? large : stylesheet;
        w.Header().Set("Content-Type", "text/css; charset=utf-8");
        w.Header().Set("Content-Length", std::to_string(body.size()));
        if (w.WriteImmutable(body, reinterpret_cast<std::uintptr_t>(body.data()))) return;
        if (const Regions* regions = Regions::ForThread()) {
          const std::size_t now = regions->HeldBytes();
          for (std::size_t was = held.load(); now > was && !held.compare_exchange_weak(was, now);) {
          }
        }
      },
      OnLoops(1));
  std::string sixteen;
  for (int i = 0; i < 16; ++i) sixteen += Get("/css") + (i % 4 == 0 ? Get("/small") : "");
  const struct {
    const char* name;
    std::string requests;
    int receive_buffer;
    bool head;
    bool closes;
  } cases[] = {
      {"a kept-alive GET", Get("/css"), 0, false, false},
      {"HEAD", Get("/css", "HTTP/1.1", "HEAD"), 0, true, false},
      {"sixteen pipelined beside held small answers", sixteen, 0, false, false},
      {"Connection: close", Get("/css", "HTTP/1.1", "GET", "Connection: close\r\n"), 0, false, true},
      {"HTTP/1.0", Get("/css", "HTTP/1.0"), 0, false, true},
      {"a large body to a slow reader", Get("/large"), 4096, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Client client(srv.port(), {.receive_buffer = c.receive_buffer});
    ASSERT_TRUE(client.Send(c.requests));
    if (c.receive_buffer > 0) std::this_thread::sleep_for(100ms);  // the server meets a full socket
    std::vector<std::string> asked;  // the paths of the request lines, in order
    for (std::size_t at = 0; at < c.requests.size();) {
      const std::size_t end = c.requests.find("\r\n", at);
      const std::string line = c.requests.substr(at, end - at);
      if (const std::size_t sp = line.find(' '); line.starts_with("GET /") || line.starts_with("HEAD /")) {
        asked.push_back(line.substr(sp + 1, line.find(' ', sp + 1) - sp - 1));
      }
      at = end + 2;
    }
    for (const std::string& path : asked) {
      auto r = client.Read(c.head);
      ASSERT_EQ(r.error, "") << path;
      EXPECT_EQ(r.status, 200);
      const std::string& want = path == "/small" ? std::string("hello") : path == "/large" ? large : stylesheet;
      EXPECT_EQ(r.Header("Content-Length"), std::to_string(want.size()));
      EXPECT_FALSE(r.Header("Date").empty());
      EXPECT_TRUE(c.head ? r.body.empty() : r.body == want) << path << ": " << r.body.size() << " bytes";
      EXPECT_EQ(r.Header("Connection"), c.closes ? "close" : "");
    }
    if (c.closes) {
      EXPECT_TRUE(client.ClosedByServer());
    }
  }
  // The answers did come from the regions: the loop thread holds both bodies.
  EXPECT_GE(held.load(), large.size() + stylesheet.size());
}

TEST(EventLoop, PipelinesOfBlockingAndFastHandlersWithClosesFromEitherSide) {
  TestServer srv(
      [](ResponseWriter& w, Request& r) {
        if (r.url->path == "/block") {
          platform::WillBlock();
          std::this_thread::sleep_for(2ms);
        } else if (r.url->path == "/close") {
          w.Header().Set("Connection", "close");
        }
        w.Write("answer " + r.url->path);
      },
      OnLoops(2));
  std::atomic<int> failures{0};
  std::atomic<int> answers{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 12; ++t) {
    threads.emplace_back([&, t] {
      std::mt19937 rng(static_cast<unsigned>(t));
      const char* paths[] = {"/fast", "/block", "/close"};
      for (int round = 0; round < 25; ++round) {
        Client client(srv.port());
        std::vector<std::string> sent;
        std::string bytes;
        const int n = 1 + static_cast<int>(rng() % 5);
        for (int i = 0; i < n; ++i) {
          sent.push_back(paths[rng() % (i + 1 == n ? 3 : 2)]);
          bytes += Get(sent.back());
        }
        if (!client.Send(bytes)) ++failures;
        if (rng() % 4 == 0) continue;  // the client goes away before its answers
        for (const auto& path : sent) {
          auto res = client.Read();
          if (res.body != "answer " + path) ++failures;
          ++answers;
        }
        if (sent.back() == "/close" && !client.ClosedByServer()) ++failures;
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(failures.load(), 0);
  EXPECT_GT(answers.load(), 0);
}

#ifndef NDEBUG
TEST(EventLoop, AHandlerThatBlocksUnmarkedIsReported) {
  std::mutex mu;
  std::vector<std::string> lines;
  log::SetSink([&](std::string_view line) {
    std::lock_guard lock(mu);
    lines.emplace_back(line);
  });
  {
    TestServer srv(
        [](ResponseWriter& w, Request&) {
          std::this_thread::sleep_for(400ms);  // the fault: a wait without WillBlock
          w.Write("late");
        },
        OnLoops(1));
    EXPECT_EQ(testsupport::Exchange(srv.port(), Get("/unmarked")).body, "late");
  }
  log::SetSink(nullptr);
  std::lock_guard lock(mu);
  int reports = 0;
  for (const auto& line : lines) {
    if (line.find("event loop held up") != std::string::npos && line.find("GET /unmarked") != std::string::npos) {
      ++reports;
    }
  }
  EXPECT_EQ(reports, 1);
}
#endif

INSTANTIATE_TEST_SUITE_P(Cores, Server,
                         ::testing::Values(ServerCore::kThreadPerConnection, ServerCore::kEventLoop),
                         [](const auto& info) {
                           return info.param == ServerCore::kEventLoop ? "EventLoop" : "ThreadPerConnection";
                         });

}  // namespace
}  // namespace platform::http
