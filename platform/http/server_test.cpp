#include "platform/http/server.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace platform::http {
namespace {

using namespace std::chrono_literals;

// A raw HTTP/1.1 client over a blocking loopback socket; every read gives up after 5 s so a
// broken server fails the test instead of hanging it.
struct Response {
  int status = 0;
  Headers header;
  std::string body;
};

class Client {
 public:
  explicit Client(int port, int receive_buffer = 0) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    if (receive_buffer > 0) {
      ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &receive_buffer, sizeof receive_buffer);
    }
    timeval tv{5, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(static_cast<uint16_t>(port));
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0;
  }
  ~Client() { Close(); }
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  bool connected() const { return connected_; }
  int fd() const { return fd_; }

  bool Send(std::string_view data) {
    while (!data.empty()) {
      ssize_t n = ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL);
      if (n <= 0) return false;
      data.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
  }

  // One response; `head` for an answer to HEAD, which never has a body.
  std::optional<Response> Read(bool head = false) {
    std::size_t end;
    while ((end = buf_.find("\r\n\r\n")) == std::string::npos) {
      if (!Fill()) return std::nullopt;
    }
    Response r;
    std::string_view block(buf_.data(), end + 2);
    std::size_t line_end = block.find("\r\n");
    std::string_view status_line = block.substr(0, line_end);
    if (!status_line.starts_with("HTTP/1.1 ")) return std::nullopt;
    r.status = std::stoi(std::string(status_line.substr(9, 3)));
    block.remove_prefix(line_end + 2);
    while (!block.empty()) {
      line_end = block.find("\r\n");
      std::string_view line = block.substr(0, line_end);
      auto colon = line.find(':');
      if (colon == std::string_view::npos) return std::nullopt;
      std::string_view value = line.substr(colon + 1);
      while (!value.empty() && value.front() == ' ') value.remove_prefix(1);
      r.header.Add(line.substr(0, colon), value);
      block.remove_prefix(line_end + 2);
    }
    raw_head_ = buf_.substr(0, end + 4);
    buf_.erase(0, end + 4);
    if (head || r.status < 200 || r.status == 204 || r.status == 304) return r;
    if (r.header.Get("Transfer-Encoding") == "chunked") {
      for (;;) {
        while ((end = buf_.find("\r\n")) == std::string::npos) {
          if (!Fill()) return std::nullopt;
        }
        std::size_t size = std::stoul(buf_.substr(0, end), nullptr, 16);
        buf_.erase(0, end + 2);
        if (!Need(size + 2)) return std::nullopt;
        r.body += buf_.substr(0, size);
        buf_.erase(0, size + 2);
        if (size == 0) return r;
      }
    }
    if (r.header.Has("Content-Length")) {
      std::size_t size = std::stoul(std::string(r.header.Get("Content-Length")));
      if (!Need(size)) return std::nullopt;
      r.body = buf_.substr(0, size);
      buf_.erase(0, size);
      return r;
    }
    while (Fill()) {
    }
    if (!eof_) return std::nullopt;  // a close-delimited body ends with the close only
    r.body = std::move(buf_);
    buf_.clear();
    return r;
  }

  // Reads until `text` has arrived; false on close or timeout.
  bool WaitFor(std::string_view text) {
    while (buf_.find(text) == std::string::npos) {
      if (!Fill()) return false;
    }
    return true;
  }

  // True when the server closed the connection (rather than the read timing out), with no
  // further bytes.
  bool ClosedByServer() {
    while (Fill()) {
    }
    return eof_ && buf_.empty();
  }

  const std::string& raw_head() const { return raw_head_; }

  void Close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  bool Need(std::size_t n) {
    while (buf_.size() < n) {
      if (!Fill()) return false;
    }
    return true;
  }
  bool Fill() {
    char tmp[65536];
    ssize_t n = ::recv(fd_, tmp, sizeof tmp, 0);
    if (n > 0) {
      buf_.append(tmp, static_cast<std::size_t>(n));
      return true;
    }
    if (n == 0 || errno == ECONNRESET) eof_ = true;
    return false;
  }

  int fd_ = -1;
  bool connected_ = false;
  bool eof_ = false;
  std::string buf_;
  std::string raw_head_;
};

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
    ASSERT_TRUE(r);
    EXPECT_EQ(r->header.Get("Content-Length"), c.length);
    EXPECT_EQ(r->header.Get("Transfer-Encoding") == "chunked", c.chunked);
    EXPECT_EQ(r->body.size(), c.body_size);
    // RFC 9110 5.6.7 IMF-fixdate, e.g. "Sun, 06 Nov 1994 08:49:37 GMT".
    const std::string date(r->header.Get("Date"));
    EXPECT_EQ(date.size(), 29u) << date;
    EXPECT_TRUE(date.ends_with(" GMT")) << date;
    if (c.closes) {
      EXPECT_EQ(r->header.Get("Connection"), "close");
      EXPECT_TRUE(client.ClosedByServer());
    } else {
      // The framing was exact: the connection reads the next answer cleanly.
      ASSERT_TRUE(client.Send(Get("/small")));
      auto next = client.Read();
      ASSERT_TRUE(next);
      EXPECT_EQ(next->body, "hello");
    }
  }
}

TEST(Server, HeadGetsTheHeadersOfGetWithoutBody) {
  TestServer srv(Framing);
  Client client(srv.port());
  ASSERT_TRUE(client.Send(Get("/small", "HTTP/1.1", "HEAD") + Get("/big", "HTTP/1.1", "HEAD") +
                          Get("/small")));
  auto small = client.Read(true);
  ASSERT_TRUE(small);
  EXPECT_EQ(small->header.Get("Content-Length"), "5");
  EXPECT_EQ(small->header.Get("Content-Type"), "text/plain; charset=utf-8");
  auto big = client.Read(true);
  ASSERT_TRUE(big);
  EXPECT_EQ(big->header.Get("Transfer-Encoding"), "chunked");
  // Had any body byte leaked, this answer would not parse.
  auto get = client.Read();
  ASSERT_TRUE(get);
  EXPECT_EQ(get->status, 200);
  EXPECT_EQ(get->body, "hello");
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
    ASSERT_TRUE(r) << i;
    EXPECT_EQ(r->body, "hello");
    EXPECT_NE(r->header.Get("Connection"), "close");
  }
  auto echo = client.Read();
  ASSERT_TRUE(echo);
  EXPECT_EQ(echo->body, "/echo|a=1|1.1|GET");

  // HTTP/1.0 asking to stay.
  ASSERT_TRUE(client.Send("GET /small HTTP/1.0\r\nConnection: keep-alive\r\n\r\n"));
  auto kept = client.Read();
  ASSERT_TRUE(kept);
  EXPECT_EQ(kept->header.Get("Connection"), "keep-alive");
  ASSERT_TRUE(client.Send(Get("/small")));
  ASSERT_TRUE(client.Read());

  // A body too large to drop ends the connection after the answer.
  ASSERT_TRUE(client.Send("POST /small HTTP/1.1\r\nHost: t\r\nContent-Length: 1000000\r\n\r\n"));
  auto big = client.Read();
  ASSERT_TRUE(big);
  EXPECT_EQ(big->body, "hello");
  EXPECT_EQ(big->header.Get("Connection"), "close");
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
    Client client(srv.port(), 4096);
    ASSERT_TRUE(client.Send(Get(c.path)));
    std::this_thread::sleep_for(200ms);  // the server fills the buffers and has to wait
    auto r = client.Read();
    ASSERT_TRUE(r);
    EXPECT_TRUE(r->header.Has(c.framing));
    EXPECT_EQ(r->body.size(), pattern.size());
    EXPECT_TRUE(r->body == pattern);
    ASSERT_TRUE(client.Send(Get("/small")));
    auto next = client.Read();
    ASSERT_TRUE(next);
    EXPECT_EQ(next->body, "hello");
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
  ASSERT_TRUE(r);
  EXPECT_TRUE(released);
  EXPECT_EQ(r->header.Get("Transfer-Encoding"), "chunked");
  EXPECT_EQ(r->header.Get("Content-Type"), "text/plain; charset=utf-8");
  EXPECT_EQ(r->body, "firstsecond");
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
    ASSERT_TRUE(r);
    EXPECT_EQ(r->header.Get("Content-Type"), cases[i].want);
    EXPECT_EQ(r->body, cases[i].body);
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
  ASSERT_TRUE(r);
  EXPECT_EQ(r->header.Get("Content-Type"), "text/html; charset=utf-8");
  EXPECT_EQ(r->header.Get("Transfer-Encoding"), "chunked");
  EXPECT_EQ(r->body, " \n" + large + "tail");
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
  ASSERT_TRUE(r);
  EXPECT_EQ(r->header.Get("X-Test"), "a  Injected: yes");
  EXPECT_EQ(r->header.Get("X-Ctl"), "a b\tc d");
  EXPECT_FALSE(r->header.Has("Injected"));
  EXPECT_EQ(client.raw_head().find("Bad"), std::string::npos);
  EXPECT_EQ(r->body, "ok");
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
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 431);
  EXPECT_EQ(r->body, "431 Request Header Fields Too Large");

  Client next(srv.port());
  ASSERT_TRUE(next.Send(Get("/small")));
  auto ok = next.Read();
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->body, "hello");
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
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, c.status);
    EXPECT_EQ(r->body, c.body);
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
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, "hello");
  EXPECT_TRUE(cut);
  EXPECT_LT(sent, 60);
  EXPECT_TRUE(slow.ClosedByServer());  // closed without an answer
}

TEST(Server, IdleConnectionIsClosed) {
  TestServer srv(Framing, [](ServerOptions& o) { o.idle_timeout = 300ms; });
  Client client(srv.port());
  ASSERT_TRUE(client.Send(Get("/small")));
  ASSERT_TRUE(client.Read());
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
  Client client(srv.port(), 4096);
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
        if (r && r->body == "/echo|" + q + "|1.1|GET") ++ok;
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
