#include "platform/webdav/client.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <openssl/ssl.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <atomic>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <sstream>
#include <thread>

#include "tests/support/client.hpp"
#include "tests/support/process.hpp"
#include "tests/webdav/double.hpp"
#include "tests/webdav/fixture.hpp"

namespace platform::webdav {
namespace {

constexpr char kPassword[] = "hunter2-not-in-texts";

using webdavtest::Double;

std::string Response(const std::string& status, const std::string& body, bool keep_alive = false,
                     long long length = -1) {
  return "HTTP/1.1 " + status + "\r\nContent-Type: application/xml; charset=utf-8\r\nContent-Length: " +
         std::to_string(length < 0 ? static_cast<long long>(body.size()) : length) + "\r\n" +
         (keep_alive ? "" : "Connection: close\r\n") + "\r\n" + body;
}

std::string Entry(const std::string& href, bool collection) {
  return "<d:response><d:href>" + href + "</d:href><d:propstat><d:prop><d:resourcetype>" +
         (collection ? "<d:collection/>" : "") +
         "</d:resourcetype><d:getcontenttype>text/markdown</d:getcontenttype></d:prop>"
         "<d:status>HTTP/1.1 200 OK</d:status></d:propstat></d:response>";
}

const std::string kOpen = "<?xml version=\"1.0\"?><d:multistatus xmlns:d=\"DAV:\">";
const std::string kTravel = kOpen + Entry("/dav/travel/", true) + Entry("/dav/travel/index.md", false) +
                            Entry("/dav/travel/notes.md", false) + "</d:multistatus>";

std::shared_ptr<Client> DoubleClient(const Double& d, std::chrono::seconds stall = std::chrono::seconds(60)) {
  ClientOptions o;
  o.allow_insecure_for_tests = true;
  o.stall_timeout = stall;
  return Client::New(d.BaseURL(), "test", kPassword, o);
}

TEST(ClientFaults, BrokenListingsAndFailedAnswers) {
  enum class Op { List, Read, Probe };
  const struct {
    const char* name;
    Double::Reply reply;
    Op op;
    const char* path;
    std::vector<std::string> want_names;
    const char* want_err;  // null: no error
    int want_code;
  } cases[] = {
      {"body cut off",
       {Response("207 Multi-Status", kOpen + Entry("/dav/travel/", true) + Entry("/dav/travel/a.md", false) +
                                         "<d:response><d:href>/dav/tr", false, 4000)},
       Op::List, "/travel/", {"a.md"}, nullptr, 0},
      {"not well-formed",
       {Response("207 Multi-Status", kOpen + Entry("/dav/travel/", true) + Entry("/dav/travel/a.md", false) +
                                         "<d:response><d:href>x</d:hre></d:response></d:multistatus>")},
       Op::List, "/travel/", {"a.md"}, nullptr, 0},
      {"first response not a collection",
       {Response("207 Multi-Status", kOpen + Entry("/dav/travel", false) + Entry("/dav/travel/a.md", false) +
                                         "</d:multistatus>")},
       Op::List, "/travel/", {}, "propfind /travel/: 405 Method Not Allowed", 405},
      {"listing answered 500", {Response("500 Internal Server Error", "")}, Op::List, "/sp ace/", {},
       "propfind /sp ace/: 500 Internal Server Error", 500},
      {"listing answered 200", {Response("200 OK", kTravel)}, Op::List, "/travel/", {},
       "propfind /travel/: 200 OK", 200},
      {"read answered 403", {Response("403 Forbidden", "no")}, Op::Read, "/travel/index.md", {},
       "get /travel/index.md: 403 Forbidden", 403},
      {"probe answered with a redirect", {Response("301 Moved Permanently", "")}, Op::Probe, "/", {},
       "options /: 301 Moved Permanently", 301},
      {"server stalls", {"", true, true}, Op::List, "/travel/", {}, "propfind /travel/: Timeout was reached", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Double server([&](int, int, const std::string&) { return c.reply; });
    auto client = DoubleClient(server, std::chrono::seconds(1));
    Error err;
    std::vector<std::string> names;
    switch (c.op) {
      case Op::List: {
        auto [entries, e] = client->ReadDir(c.path);
        err = e;
        for (const auto& entry : entries) names.push_back(entry.name);
        break;
      }
      case Op::Read: err = client->Read(c.path).second; break;
      case Op::Probe: err = client->Connect(); break;
    }
    EXPECT_EQ(names, c.want_names);
    if (c.want_err == nullptr) {
      EXPECT_FALSE(err) << err.Text();
    } else {
      EXPECT_EQ(err.Text(), c.want_err);
      EXPECT_EQ(err.Code(), c.want_code);
      EXPECT_EQ(err.Text().find(kPassword), std::string::npos);
    }
    // A failed answer is not sent again; only a silent dead connection is.
    EXPECT_EQ(server.Requests().size(), 1u);
  }
}

TEST(ClientFaults, RequestsOnTheWire) {
  Double server([](int, int, const std::string&) { return Double::Reply{Response("500 Internal Server Error", "")}; });
  auto client = DoubleClient(server);
  client->ReadDir("caf\xC3\xA9 au lait");
  client->Connect();
  client->Read("/a b/index.de.md");
  const auto requests = server.Requests();
  ASSERT_EQ(requests.size(), 3u);

  const std::string& propfind = requests[0];
  EXPECT_EQ(propfind.rfind("PROPFIND /dav/caf%C3%A9%20au%20lait/ HTTP/1.1\r\n", 0), 0u) << propfind;
  for (const char* h : {"\r\nDepth: 1\r\n", "\r\nContent-Type: application/xml;charset=UTF-8\r\n",
                        "\r\nAccept: application/xml,text/xml\r\n", "\r\nAccept-Charset: utf-8\r\n"}) {
    EXPECT_NE(propfind.find(h), std::string::npos) << h;
  }
  std::size_t at = propfind.find("\r\n\r\n");
  ASSERT_NE(at, std::string::npos);
  for (const char* prop : {"displayname", "resourcetype", "getcontentlength", "getcontenttype", "getetag",
                           "getlastmodified"}) {
    const std::size_t next = propfind.find(std::string(":") + prop + "/>", at);
    ASSERT_NE(next, std::string::npos) << prop;
    at = next;
  }
  EXPECT_NE(propfind.find("=\"DAV:\""), std::string::npos);

  EXPECT_EQ(requests[1].rfind("OPTIONS /dav/ HTTP/1.1\r\n", 0), 0u) << requests[1];
  EXPECT_NE(requests[1].find("\r\nDepth: 0\r\n"), std::string::npos);
  EXPECT_EQ(requests[2].rfind("GET /dav/a%20b/index.de.md HTTP/1.1\r\n", 0), 0u) << requests[2];
  for (const auto& r : requests) EXPECT_EQ(r.find(kPassword), std::string::npos);
}

TEST(ClientFaults, DeadKeptAliveConnectionIsRetriedOnce) {
  // The first connection answers once and keeps alive, then dies on the next request without
  // an answer, as a server does when it closes an idle connection just as a request arrives.
  Double server([](int connection, int index, const std::string&) {
    if (connection == 0 && index == 1) return Double::Reply{"", true};
    return Double::Reply{Response("207 Multi-Status", kTravel, true), false};
  });
  auto client = DoubleClient(server);
  for (int i = 0; i < 2; ++i) {
    SCOPED_TRACE(i);
    auto [entries, err] = client->ReadDir("/travel/");
    EXPECT_FALSE(err) << err.Text();
    EXPECT_EQ(entries.size(), 2u);
  }
  EXPECT_EQ(server.Requests().size(), 3u);
  EXPECT_EQ(server.Connections(), 2);
}

TEST(ClientFaults, RefusedAndUnreachableServers) {
  Double server([](int, int, const std::string&) { return Double::Reply{Response("207 Multi-Status", kTravel)}; });
  // Without TLS the password would travel in clear: the client sends nothing at all.
  auto plain = Client::New(server.BaseURL(), "test", kPassword);
  const Error probe = plain->Connect();
  EXPECT_EQ(probe.Text(), "content origin must use https");
  EXPECT_EQ(plain->ReadDir("/").second.Text(), "content origin must use https");
  EXPECT_EQ(plain->Read("/a.md").second.Text(), "content origin must use https");
  EXPECT_EQ(server.Connections(), 0);

  // A port nobody listens on.
  ClientOptions o;
  o.allow_insecure_for_tests = true;
  auto gone = Client::New("http://127.0.0.1:" + std::to_string(testsupport::FreePort()) + "/dav", "test", kPassword, o);
  const Error err = gone->ReadDir("travel").second;
  EXPECT_EQ(err.Text(), "propfind /travel/: Couldn't connect to server");
  EXPECT_EQ(err.Code(), 0);

  o.ca_file = "/nonexistent/ca.pem";
  auto no_ca = Client::New("https://127.0.0.1:1/dav", "test", kPassword, o);
  EXPECT_NE(no_ca->Connect().Text().find("/nonexistent/ca.pem"), std::string::npos);
}

// --- A TLS double that offers HTTP/2 and breaks it, and answers over HTTP/1.1. ---

// One self-signed certificate for 127.0.0.1, trusted by the clients of these tests.
struct SelfSigned {
  std::string dir, cert, key;
  SelfSigned() {
    char tmpl[] = "/tmp/webdav-h2-XXXXXX";
    if (mkdtemp(tmpl) == nullptr) return;
    dir = tmpl;
    cert = dir + "/cert.pem";
    key = dir + "/key.pem";
    const std::string cmd = "openssl req -x509 -newkey rsa:2048 -nodes -days 1 -subj /CN=127.0.0.1 "
                            "-addext subjectAltName=IP:127.0.0.1 -keyout " + key + " -out " + cert +
                            " >/dev/null 2>&1";
    if (std::system(cmd.c_str()) != 0) cert.clear();
  }
  ~SelfSigned() {
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }
};

class H2Double {
 public:
  // What the server does with each HTTP/2 request.
  enum class Breach { ResetProtocolError, ForbiddenHeader, ResetCancel };

  H2Double(const SelfSigned& keys, Breach breach) : breach_(breach) {
    ctx_ = SSL_CTX_new(TLS_server_method());
    SSL_CTX_use_certificate_chain_file(ctx_, keys.cert.c_str());
    SSL_CTX_use_PrivateKey_file(ctx_, keys.key.c_str(), SSL_FILETYPE_PEM);
    SSL_CTX_set_alpn_select_cb(ctx_, &H2Double::SelectProtocol, nullptr);
    listener_ = testsupport::ListenLoopback(port_);
    accepter_ = std::thread([this] {
      for (;;) {
        const int fd = accept(listener_, nullptr, nullptr);
        if (fd < 0 || stopping_) {
          if (fd >= 0) close(fd);
          return;
        }
        workers_.emplace_back([this, fd] { Serve(fd); });
      }
    });
  }
  ~H2Double() {
    stopping_ = true;
    shutdown(listener_, SHUT_RDWR);
    close(testsupport::Connect(port_));
    accepter_.join();
    for (auto& t : workers_) t.join();
    close(listener_);
    SSL_CTX_free(ctx_);
  }

  std::string BaseURL() const { return "https://127.0.0.1:" + std::to_string(port_) + "/dav"; }
  int H2Requests() const { return h2_requests_; }
  int Http1Requests() const { return http1_requests_; }

 private:
  static int SelectProtocol(SSL*, const unsigned char** out, unsigned char* outlen, const unsigned char* in,
                            unsigned int inlen, void*) {
    static const unsigned char kPreferred[] = "\x02h2\x08http/1.1";
    unsigned char* chosen = nullptr;
    if (SSL_select_next_proto(&chosen, outlen, kPreferred, sizeof kPreferred - 1, in, inlen) !=
        OPENSSL_NPN_NEGOTIATED) {
      return SSL_TLSEXT_ERR_NOACK;
    }
    *out = chosen;
    return SSL_TLSEXT_ERR_OK;
  }

  static bool ReadExactly(SSL* ssl, std::string& buffer, std::size_t n) {
    char chunk[4096];
    while (buffer.size() < n) {
      const int got = SSL_read(ssl, chunk, sizeof chunk);
      if (got <= 0) return false;
      buffer.append(chunk, static_cast<std::size_t>(got));
    }
    return true;
  }

  static std::string Frame(int type, int flags, std::uint32_t stream, const std::string& payload) {
    std::string f;
    const std::size_t n = payload.size();
    f += static_cast<char>((n >> 16) & 0xff);
    f += static_cast<char>((n >> 8) & 0xff);
    f += static_cast<char>(n & 0xff);
    f += static_cast<char>(type);
    f += static_cast<char>(flags);
    for (int shift = 24; shift >= 0; shift -= 8) f += static_cast<char>((stream >> shift) & 0xff);
    return f + payload;
  }

  void ServeH2(SSL* ssl) {
    std::string in;
    if (!ReadExactly(ssl, in, 24)) return;  // RFC 9113 3.4: the client's connection preface
    in.erase(0, 24);
    const std::string settings = Frame(4, 0, 0, "");
    SSL_write(ssl, settings.data(), static_cast<int>(settings.size()));
    for (;;) {
      if (!ReadExactly(ssl, in, 9)) return;
      const std::size_t length = (static_cast<unsigned char>(in[0]) << 16) | (static_cast<unsigned char>(in[1]) << 8) |
                                 static_cast<unsigned char>(in[2]);
      const int type = static_cast<unsigned char>(in[3]);
      const int flags = static_cast<unsigned char>(in[4]);
      const std::uint32_t stream = ((static_cast<unsigned char>(in[5]) & 0x7f) << 24) |
                                   (static_cast<unsigned char>(in[6]) << 16) |
                                   (static_cast<unsigned char>(in[7]) << 8) | static_cast<unsigned char>(in[8]);
      if (!ReadExactly(ssl, in, 9 + length)) return;
      in.erase(0, 9 + length);
      std::string reply;
      if (type == 4 && (flags & 1) == 0) reply = Frame(4, 1, 0, "");  // acknowledge SETTINGS
      if (type == 1) {
        ++h2_requests_;
        switch (breach_) {
          // RFC 9113 6.4: RST_STREAM with PROTOCOL_ERROR (1) or CANCEL (8).
          case Breach::ResetProtocolError: reply = Frame(3, 0, stream, std::string("\0\0\0\1", 4)); break;
          case Breach::ResetCancel: reply = Frame(3, 0, stream, std::string("\0\0\0\x08", 4)); break;
          // An answer with a header that no HTTP/2 client may accept (RFC 9113 8.2.2): ":status"
          // 200 from the static table, then "connection: close" as a literal (RFC 7541 6.2.2).
          case Breach::ForbiddenHeader:
            reply = Frame(1, 4, stream, std::string("\x88\x00\x0a" "connection" "\x05" "close", 19));
            break;
        }
      }
      if (!reply.empty()) SSL_write(ssl, reply.data(), static_cast<int>(reply.size()));
    }
  }

  void ServeHttp1(SSL* ssl) {
    std::string in;
    char chunk[4096];
    for (;;) {
      std::size_t end;
      while ((end = in.find("\r\n\r\n")) == std::string::npos) {
        const int got = SSL_read(ssl, chunk, sizeof chunk);
        if (got <= 0) return;
        in.append(chunk, static_cast<std::size_t>(got));
      }
      std::size_t length = 0;
      std::string lower = in.substr(0, end);
      std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
      if (auto p = lower.find("\r\ncontent-length:"); p != std::string::npos) length = std::stoul(lower.substr(p + 17));
      if (!ReadExactly(ssl, in, end + 4 + length)) return;
      in.erase(0, end + 4 + length);
      ++http1_requests_;
      const std::string reply = Response("207 Multi-Status", kTravel, true);
      SSL_write(ssl, reply.data(), static_cast<int>(reply.size()));
    }
  }

  void Serve(int fd) {
    SSL* ssl = SSL_new(ctx_);
    SSL_set_fd(ssl, fd);
    if (SSL_accept(ssl) == 1) {
      const unsigned char* proto = nullptr;
      unsigned int len = 0;
      SSL_get0_alpn_selected(ssl, &proto, &len);
      if (std::string_view(reinterpret_cast<const char*>(proto), len) == "h2") {
        ServeH2(ssl);
      } else {
        ServeHttp1(ssl);
      }
    }
    SSL_free(ssl);
    close(fd);
  }

  const Breach breach_;
  SSL_CTX* ctx_ = nullptr;
  int listener_ = -1;
  int port_ = 0;
  std::atomic<bool> stopping_{false};
  std::thread accepter_;
  std::vector<std::thread> workers_;  // touched by the accepter only, joined after it
  std::atomic<int> h2_requests_{0};
  std::atomic<int> http1_requests_{0};
};

TEST(ClientFaults, BrokenHttp2IsAskedAgainOverHttp1FromThenOn) {
  const SelfSigned keys;
  ASSERT_FALSE(keys.cert.empty()) << "openssl could not make a certificate";
  const struct {
    const char* name;
    H2Double::Breach breach;
    bool batch;
    const char* want_err;  // null: both listings succeed over HTTP/1.1
    // The probe (OPTIONS) goes first, as the client was never answered: it meets the breach,
    // and is sent again over HTTP/1.1 before the two listings.
    int want_h2_requests, want_http1_requests;
  } cases[] = {
      {"stream reset as a protocol error", H2Double::Breach::ResetProtocolError, false, nullptr, 1, 3},
      {"stream reset as a protocol error, in a batch", H2Double::Breach::ResetProtocolError, true, nullptr, 1, 3},
      {"forbidden header", H2Double::Breach::ForbiddenHeader, false, nullptr, 1, 3},
      {"forbidden header, in a batch", H2Double::Breach::ForbiddenHeader, true, nullptr, 1, 3},
      // A stream the server cancels is no breach: sent once more, over HTTP/2 again, then failed;
      // the probe before each listing too, as the server never answered.
      {"stream cancelled", H2Double::Breach::ResetCancel, false, "propfind /travel/: Stream error in the HTTP/2 framing layer", 8, 0},
      {"stream cancelled, in a batch", H2Double::Breach::ResetCancel, true, "propfind /travel/: Stream error in the HTTP/2 framing layer", 8, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    H2Double server(keys, c.breach);
    ClientOptions o;
    o.ca_file = keys.cert;
    auto client = Client::New(server.BaseURL(), "test", kPassword, o);
    for (int i = 0; i < 2; ++i) {
      SCOPED_TRACE(i);
      std::vector<FileInfo> entries;
      Error err;
      if (c.batch) {
        Batch batch(*client, 4);
        batch.ReadDir("/travel/", [&](std::vector<FileInfo> e, Error r) {
          entries = std::move(e);
          err = std::move(r);
        });
        batch.Run();
      } else {
        std::tie(entries, err) = client->ReadDir("/travel/");
      }
      if (c.want_err == nullptr) {
        EXPECT_FALSE(err) << err.Text();
        EXPECT_EQ(entries.size(), 2u);
      } else {
        EXPECT_EQ(err.Text(), c.want_err);
      }
    }
    EXPECT_EQ(server.H2Requests(), c.want_h2_requests);
    EXPECT_EQ(server.Http1Requests(), c.want_http1_requests);
  }
}

// --- Against a real Apache httpd. ---

#define REQUIRE_APACHE()                                                     \
  do {                                                                       \
    if (!webdavtest::Apache::Installed()) GTEST_SKIP() << "/usr/sbin/apache2 is not installed"; \
  } while (0)

std::shared_ptr<Client> NewApacheClient(const webdavtest::Apache& server, std::string password = "") {
  ClientOptions o;
  o.ca_file = server.CAFile();
  return Client::New(server.BaseURL(), "test", password.empty() ? server.Options().password : password, o);
}

std::map<std::string, FileInfo> ByName(const std::vector<FileInfo>& entries) {
  std::map<std::string, FileInfo> m;
  for (const auto& e : entries) m[e.name] = e;
  return m;
}

class ApacheClient : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (!webdavtest::Apache::Installed()) return;
    server_ = new webdavtest::Apache();
    server_->WriteFile("travel/index.md", "# Travel\n");
    server_->WriteFile("travel/cover.png", std::string("\x89PNG\r\n\x1a\n", 8));
    server_->WriteFile("a b/caf\xC3\xA9.md", "# Caf\xC3\xA9\n");
    server_->WriteFile("top.md", "# Top\n");
  }
  static void TearDownTestSuite() {
    delete server_;
    server_ = nullptr;
  }
  void SetUp() override {
    REQUIRE_APACHE();
    ASSERT_TRUE(server_->Started()) << server_->Failure();
  }
  static webdavtest::Apache* server_;
};
webdavtest::Apache* ApacheClient::server_ = nullptr;

TEST_F(ApacheClient, ListsFoldersAndReadsFiles) {
  auto client = NewApacheClient(*server_);
  ASSERT_FALSE(client->Connect()) << client->Connect().Text();

  auto [root, err] = client->ReadDir("/");
  ASSERT_FALSE(err) << err.Text();
  auto top = ByName(root);
  ASSERT_EQ(top.size(), 3u);
  EXPECT_EQ(top["travel"].String(), "Dir : '/travel/' - 'travel'");
  EXPECT_EQ(top["a b"].path, "/a b/");
  EXPECT_TRUE(top["a b"].dir);
  EXPECT_FALSE(top["top.md"].dir);
  EXPECT_EQ(top["top.md"].path, "/top.md");
  EXPECT_EQ(top["top.md"].content_type, "text/markdown");
  EXPECT_EQ(top["top.md"].size, 6);

  auto [travel, err2] = client->ReadDir("travel");
  ASSERT_FALSE(err2) << err2.Text();
  auto files = ByName(travel);
  ASSERT_EQ(files.size(), 2u);
  EXPECT_EQ(files["cover.png"].content_type, "image/png");
  EXPECT_EQ(files["cover.png"].path, "/travel/cover.png");
  const FileInfo& md = files["index.md"];
  EXPECT_FALSE(md.etag.empty());
  EXPECT_FALSE(md.modified.empty());
  EXPECT_EQ(md.String(), "File: '/travel/index.md' SIZE: 9 MODIFIED: " + md.modified + " ETAG: " + md.etag +
                             " CTYPE: text/markdown");

  auto [cafe, err3] = client->ReadDir(top["a b"].path);
  ASSERT_FALSE(err3) << err3.Text();
  ASSERT_EQ(cafe.size(), 1u);
  EXPECT_EQ(cafe[0].name, "caf\xC3\xA9.md");
  EXPECT_EQ(cafe[0].path, "/a b/caf\xC3\xA9.md");
  auto [text, err4] = client->Read(cafe[0].path);
  ASSERT_FALSE(err4) << err4.Text();
  EXPECT_EQ(text, "# Caf\xC3\xA9\n");
  EXPECT_EQ(client->Read(files["cover.png"].path).first, std::string("\x89PNG\r\n\x1a\n", 8));
}

TEST(ApacheConditional, ConditionalReadAnswers304UntilTheFileChanges) {
  REQUIRE_APACHE();
  webdavtest::Apache server;
  ASSERT_TRUE(server.Started()) << server.Failure();
  auto client = NewApacheClient(server);
  server.WriteFile("cond/photo.jpg", "first");
  auto [plain, err] = client->ReadIfNoneMatch("/cond/photo.jpg", "");
  ASSERT_FALSE(err) << err.Text();
  EXPECT_FALSE(plain.not_modified);
  EXPECT_EQ(plain.file.content, "first");
  EXPECT_EQ(plain.file.content_type, "image/jpeg");
  ASSERT_NE(plain.etag.find('"'), std::string::npos) << plain.etag;

  const struct {
    const char* name;
    std::string tag;
    bool not_modified;
  } cases[] = {
      {"its own tag", plain.etag, true},
      {"another tag", "\"other\"", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto [res, cerr] = client->ReadIfNoneMatch("/cond/photo.jpg", c.tag);
    ASSERT_FALSE(cerr) << cerr.Text();
    EXPECT_EQ(res.not_modified, c.not_modified);
    EXPECT_EQ(res.file.content, c.not_modified ? "" : "first");
  }

  // A new length changes Apache's tag even within the same second.
  server.WriteFile("cond/photo.jpg", "second, longer");
  auto [changed, err2] = client->ReadIfNoneMatch("/cond/photo.jpg", plain.etag);
  ASSERT_FALSE(err2) << err2.Text();
  EXPECT_FALSE(changed.not_modified);
  EXPECT_EQ(changed.file.content, "second, longer");
  EXPECT_NE(changed.etag, plain.etag);

  auto [missing, err3] = client->ReadIfNoneMatch("/cond/none.jpg", plain.etag);
  EXPECT_EQ(err3.Code(), 404) << err3.Text();
  EXPECT_FALSE(missing.not_modified);
}

TEST_F(ApacheClient, FailuresCarryOperationPathAndStatus) {
  auto client = NewApacheClient(*server_);
  auto wrong = NewApacheClient(*server_, "wrong-password");
  ClientOptions no_ca;
  auto untrusted = Client::New(server_->BaseURL(), "test", server_->Options().password, no_ca);
  ClientOptions by_name;
  by_name.ca_file = server_->CAFile();
  auto localhost = Client::New("https://localhost:" + std::to_string(server_->Port()) +
                                   "/remote.php/dav/files/test/website",
                               "test", server_->Options().password, by_name);

  const struct {
    const char* name;
    std::function<Error()> call;
    std::string want;
    int code;
  } cases[] = {
      {"missing folder", [&] { return client->ReadDir("/missing/").second; }, "propfind /missing/: 404 Not Found", 404},
      {"file listed as folder", [&] { return client->ReadDir("/top.md").second; },
       "propfind /top.md/: 404 Not Found", 404},
      {"missing file", [&] { return client->Read("/travel/missing.md").second; },
       "get /travel/missing.md: 404 Not Found", 404},
      {"wrong password probe", [&] { return wrong->Connect(); }, "options /: 401 Unauthorized", 401},
      {"wrong password listing", [&] { return wrong->ReadDir("/").second; }, "propfind /: 401 Unauthorized", 401},
      {"untrusted certificate", [&] { return untrusted->Connect(); },
       "options /: SSL peer certificate or SSH remote key was not OK", 0},
      {"host name in certificate", [&] { return localhost->Connect(); }, "", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Error err = c.call();
    EXPECT_EQ(err.Text(), c.want);
    EXPECT_EQ(err.Code(), c.code);
    EXPECT_EQ(err.Text().find(server_->Options().password), std::string::npos);
  }
}

// Counts of the access log lines of requests made after `from`.
struct LogCounts {
  int challenged = 0;  // answered 401
  int with_scheme = 0;
  int other = 0;
  int new_connections = 0;
};
LogCounts CountSince(const webdavtest::Apache& server, std::size_t from, const std::string& scheme) {
  LogCounts c;
  const auto lines = server.AccessLog();
  for (std::size_t i = from; i < lines.size(); ++i) {
    std::istringstream in(lines[i]);
    std::string method, path, status, sent, count;
    in >> method >> path >> status >> sent >> count;
    if (status == "401") {
      ++c.challenged;
    } else if (sent == scheme) {
      ++c.with_scheme;
    } else {
      ++c.other;
    }
    if (count == "0") ++c.new_connections;
  }
  return c;
}

TEST(ApacheAuth, SchemeIsLearntFromTheFirstChallenge) {
  REQUIRE_APACHE();
  for (const char* auth : {"basic", "digest"}) {
    SCOPED_TRACE(auth);
    webdavtest::ApacheOptions opts;
    opts.auth = auth;
    opts.password = "pa ss:w\xC3\xB6rd";
    webdavtest::Apache server(opts);
    ASSERT_TRUE(server.Started()) << server.Failure();
    server.WriteFile("p/index.md", "# P\n");
    const std::string scheme = std::string(auth) == "basic" ? "Basic" : "Digest";

    auto client = NewApacheClient(server);
    ASSERT_FALSE(client->Connect());
    // One thread, one after another: one connection, challenged once.
    for (int i = 0; i < 10; ++i) {
      ASSERT_FALSE(client->ReadDir("/p/").second);
      ASSERT_EQ(client->Read("/p/index.md").first, "# P\n");
    }
    ASSERT_TRUE(server.WaitForLog(22));
    LogCounts seq = CountSince(server, 0, scheme);
    EXPECT_EQ(seq.challenged, 1);
    EXPECT_EQ(seq.with_scheme, 21);
    EXPECT_EQ(seq.other, 0);
    EXPECT_EQ(seq.new_connections, 1);

    // Many threads at once need more connections; with Basic none of them is challenged, with
    // Digest each new connection needs its own nonce.
    const std::size_t before = 22;
    std::vector<std::thread> threads;
    std::atomic<int> failures{0};
    for (int t = 0; t < 8; ++t) {
      threads.emplace_back([&] {
        for (int i = 0; i < 5; ++i) {
          if (client->ReadDir("/p/").second) ++failures;
        }
      });
    }
    for (auto& t : threads) t.join();
    EXPECT_EQ(failures.load(), 0);
    // Every answered request is logged; wait for the last successful ones.
    for (int i = 0; i < 500 && CountSince(server, before, scheme).with_scheme < 40; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    LogCounts par = CountSince(server, before, scheme);
    EXPECT_EQ(par.with_scheme, 40);
    EXPECT_EQ(par.other, 0);
    if (scheme == "Basic") {
      EXPECT_EQ(par.challenged, 0);
    } else {
      EXPECT_LE(par.challenged, 8);
    }
  }
}

TEST(ApacheConcurrency, ManyHomePagesAtOnceWhileTheServerDropsIdleConnections) {
  REQUIRE_APACHE();
  webdavtest::ApacheOptions opts;
  opts.keepalive_timeout = 1;
  webdavtest::Apache server(opts);
  ASSERT_TRUE(server.Started()) << server.Failure();
  for (const char* uid : {"one", "two", "three"}) {
    server.WriteFile(std::string(uid) + "/index.md", "# " + std::string(uid) + "\n");
    server.WriteFile(std::string(uid) + "/cover.jpg", "jpg");
  }
  auto client = NewApacheClient(server);
  ASSERT_FALSE(client->Connect());

  constexpr int kThreads = 200;
  std::atomic<int> pages{0};
  std::mutex mu;
  std::set<std::string> errors;
  // Two rounds with a pause longer than the server's keep-alive time between them, so that
  // the second round meets connections the server has closed.
  for (int round = 0; round < 2; ++round) {
    if (round > 0) std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    std::atomic<int> ready{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&] {
        ++ready;
        while (ready.load() < kThreads) std::this_thread::yield();
        auto [root, err] = client->ReadDir("/");
        if (err) {
          std::lock_guard<std::mutex> lock(mu);
          errors.insert(err.Text());
          return;
        }
        for (const auto& folder : root) {
          auto [entries, e] = client->ReadDir(folder.path);
          std::string title;
          Error re;
          for (const auto& f : entries) {
            if (f.name == "index.md") std::tie(title, re) = client->Read(f.path);
          }
          if (e || re || title != "# " + folder.name + "\n") {
            std::lock_guard<std::mutex> lock(mu);
            errors.insert(e ? e.Text() : re ? re.Text() : "wrong title " + title);
          } else {
            ++pages;
          }
        }
      });
    }
    for (auto& t : threads) t.join();
  }
  EXPECT_TRUE(errors.empty()) << *errors.begin();
  EXPECT_EQ(pages.load(), 2 * kThreads * 3);
}

}  // namespace
}  // namespace platform::webdav

namespace platform::webdav {
namespace {

// A batch gives the same answers as the calls one after another; over HTTP/2 its requests share
// one connection, over HTTP/1.1 they take at most `parallel` connections.
TEST(ApacheBatch, SameAnswersOnFewConnections) {
  REQUIRE_APACHE();
  for (const bool http2 : {true, false}) {
    SCOPED_TRACE(http2 ? "HTTP/2" : "HTTP/1.1");
    webdavtest::ApacheOptions opts;
    opts.http2 = http2;
    webdavtest::Apache server(opts);
    ASSERT_TRUE(server.Started()) << server.Failure();
    constexpr int kFolders = 24;
    for (int i = 0; i < kFolders; ++i) {
      server.WriteFile("f" + std::to_string(i) + "/index.md", "# " + std::to_string(i) + "\n");
    }
    auto client = NewApacheClient(server);
    constexpr int kParallel = 4;
    for (int round = 0; round < 2; ++round) {
      SCOPED_TRACE(round);
      Batch batch(*client, kParallel);
      std::map<std::string, std::string> got;  // folder path: content of its file
      std::vector<std::string> errors;
      batch.ReadDir("/", [&](std::vector<FileInfo> root, Error err) {
        if (err) errors.push_back(err.Text());
        for (const auto& folder : root) {
          batch.ReadDir(folder.path, [&, path = folder.path](std::vector<FileInfo> entries, Error e) {
            if (e || entries.size() != 1) return errors.push_back(path + ": " + e.Text());
            batch.Read(entries[0].path, [&, path](std::string text, Error re) {
              if (re) errors.push_back(re.Text());
              got[path] = text;
            });
          });
        }
        batch.ReadDir("/missing/", [&](std::vector<FileInfo>, Error e) { got["/missing/"] = e.Text(); });
      });
      batch.Run();
      EXPECT_TRUE(errors.empty()) << errors.front();
      ASSERT_EQ(got.size(), kFolders + 1u);
      EXPECT_EQ(got["/missing/"], "propfind /missing/: 404 Not Found");
      for (int i = 0; i < kFolders; ++i) {
        EXPECT_EQ(got["/f" + std::to_string(i) + "/"], client->Read("/f" + std::to_string(i) + "/index.md").first);
      }
    }
    // Apache may write an HTTP/2 stream's line only as its connection ends: the client's end
    // closes them.
    client.reset();
    // Both rounds of one batch size, and the reads one after another on a connection of their own.
    ASSERT_TRUE(server.WaitForLog(2 * (2 + 2 * kFolders) + kFolders));
    EXPECT_EQ(server.Protocols(), (std::vector<std::string>{http2 ? "HTTP/2.0" : "HTTP/1.1"}));
    if (http2) {
      // One more if the server ended a connection, as a busy one may at any moment.
      EXPECT_GE(server.CountConnections(), 2);
      EXPECT_LE(server.CountConnections(), 3);
    } else {
      EXPECT_LE(server.CountConnections(), kParallel + 1);
      EXPECT_GE(server.CountConnections(), 2);
    }
  }
}

}  // namespace
}  // namespace platform::webdav
