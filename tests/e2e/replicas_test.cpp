// Two replicas of the real binary behind a real nginx (its upstream), Debian's Varnish in
// front with the packaged configuration, and a real Apache WebDAV server over TLS behind them:
// the replicas answer alike, and with EDGE_PURGE an edit reaches the edge within
// CONTENT_MAX_AGE and a second while the edge answers nearly every visit.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "tests/e2e/fixture.hpp"
#include "tests/support/client.hpp"
#include "tests/support/process.hpp"
#include "tests/webdav/fixture.hpp"

namespace {

using e2etest::kSite;
using std::chrono::milliseconds;
using std::chrono::seconds;
using std::chrono::steady_clock;
using testsupport::LinesWith;
using testsupport::Process;
using testsupport::Request;
using testsupport::Response;

const std::string kVarnishd = "/usr/sbin/varnishd";
const std::string kVarnishstat = "/usr/bin/varnishstat";
const std::string kNginx = "/usr/sbin/nginx";
const std::string kPassword = "replica-pw-7e21";
const std::string kPNG("\x89PNG\r\n\x1a\n", 8);
constexpr int kMaxAge = 2;

std::string TempDir(const char* name) {
  std::string tmpl = std::string("/tmp/site-") + name + "-XXXXXX";
  return ::mkdtemp(tmpl.data());
}

void RemoveDir(const std::string& dir) {
  std::error_code ec;
  if (!dir.empty()) std::filesystem::remove_all(dir, ec);
}

// Varnish names a hit by two transaction numbers on X-Varnish: this one and the one that
// fetched the object.
bool Hit(const Response& r) { return r.Header("X-Varnish").find(' ') != std::string::npos; }

// Polls `done` every 50 ms until it holds or `limit` passed.
bool Within(std::chrono::steady_clock::duration limit, const std::function<bool()>& done) {
  const auto until = steady_clock::now() + limit;
  while (!done()) {
    if (steady_clock::now() > until) return false;
    std::this_thread::sleep_for(milliseconds(50));
  }
  return true;
}

// The status of a PURGE of `path` sent to 127.0.0.1:port from the local address `from`; 0
// when there was no answer.
int PurgeFrom(const char* from, int port, const std::string& path) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return 0;
  sockaddr_in local{};
  local.sin_family = AF_INET;
  ::inet_pton(AF_INET, from, &local.sin_addr);
  sockaddr_in peer{};
  peer.sin_family = AF_INET;
  peer.sin_port = htons(static_cast<std::uint16_t>(port));
  ::inet_pton(AF_INET, "127.0.0.1", &peer.sin_addr);
  std::string answer;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local) == 0 &&
      ::connect(fd, reinterpret_cast<sockaddr*>(&peer), sizeof peer) == 0) {
    const std::string request = "PURGE " + path + " HTTP/1.1\r\nHost: www.example.org\r\nConnection: close\r\n\r\n";
    if (::send(fd, request.data(), request.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(request.size())) {
      char buf[512];
      for (ssize_t n; answer.find("\r\n") == std::string::npos && (n = ::recv(fd, buf, sizeof buf, 0)) > 0;) {
        answer.append(buf, static_cast<std::size_t>(n));
      }
    }
  }
  ::close(fd);
  std::smatch m;
  return std::regex_search(answer, m, std::regex(R"(^HTTP/1\.1 (\d{3}) )")) ? std::stoi(m[1]) : 0;
}

// nginx's upstream over the replicas, on its own port, prefix and configuration.
class Nginx {
 public:
  Nginx(int port, const std::vector<int>& replicas) : port_(port), dir_(TempDir("nginx")) {
    std::string servers;
    for (const int p : replicas) servers += "server 127.0.0.1:" + std::to_string(p) + "; ";
    ::mkdir((dir_ + "/tmp").c_str(), 0700);
    std::ofstream(dir_ + "/nginx.conf")
        << "daemon off;\nmaster_process off;\nworker_processes 1;\npid " << dir_ << "/nginx.pid;\n"
        << "error_log " << dir_ << "/error.log warn;\nevents { worker_connections 1024; }\nhttp {\n"
        << "  access_log off;\n  client_body_temp_path " << dir_ << "/tmp; proxy_temp_path " << dir_ << "/tmp;\n"
        << "  fastcgi_temp_path " << dir_ << "/tmp; uwsgi_temp_path " << dir_ << "/tmp; scgi_temp_path " << dir_
        << "/tmp;\n"
        << "  upstream quillmere { " << servers << "keepalive 32; }\n"
        << "  server {\n    listen 127.0.0.1:" << port_ << ";\n    location / {\n"
        << "      proxy_pass http://quillmere;\n      proxy_http_version 1.1;\n"
        << "      proxy_set_header Connection \"\";\n      proxy_next_upstream error timeout;\n    }\n  }\n}\n";
    proc_ = std::make_unique<Process>(
        kNginx, std::map<std::string, std::string>{},
        std::vector<std::string>{"-p", dir_ + "/", "-e", dir_ + "/error.log", "-c", dir_ + "/nginx.conf"});
  }
  ~Nginx() {
    proc_.reset();
    RemoveDir(dir_);
  }
  int port() const { return port_; }

 private:
  int port_;
  std::string dir_;
  std::unique_ptr<Process> proc_;
};

// Varnish with the packaged configuration, its backend set to `backend`.
class Varnish {
 public:
  Varnish(int port, int backend) : port_(port), dir_(TempDir("varnish")) {
    std::string vcl = e2etest::ReadSourceFile("packaging/quillmere-ch.vcl");
    const std::string at = ".port = \"8090\";";
    const std::size_t i = vcl.find(at);
    if (i != std::string::npos) vcl.replace(i, at.size(), ".port = \"" + std::to_string(backend) + "\";");
    std::ofstream(dir_ + "/site.vcl") << vcl;
    ::mkdir((dir_ + "/work").c_str(), 0755);
    Launch();
  }
  ~Varnish() {
    proc_.reset();
    RemoveDir(dir_);
  }
  // Waits until it answers through the backend. Its port is fixed (the replicas' EDGE_PURGE),
  // and a connection of another program on this machine may hold it as its own end for a
  // moment: a Varnish that could not listen is started again.
  bool Serving() {
    for (int attempt = 0; attempt < 20; ++attempt) {
      if (Within(seconds(20), [&] {
            return Request(port_, "GET", "/robots.txt").status == 200 || proc_->Wait(milliseconds(30)) != -1;
          }) &&
          proc_->Wait(milliseconds(30)) == -1) {
        return true;
      }
      if (proc_->Stderr().find("Address already in use") == std::string::npos) return false;
      std::this_thread::sleep_for(milliseconds(200));
      Launch();
    }
    return false;
  }
  std::string Stderr() const { return proc_->Stderr(); }
  // In the foreground, without the switch to an unprivileged user that a system service makes.
  void Launch() {
    proc_ = std::make_unique<Process>(
        kVarnishd, std::map<std::string, std::string>{},
        std::vector<std::string>{"-F", "-j", "none", "-n", dir_ + "/work", "-a", "127.0.0.1:" + std::to_string(port_),
                                 "-f", dir_ + "/site.vcl", "-s", "malloc,32m", "-p", "http_gzip_support=off",
                                 // Each job's counts go to the shared counters as it ends, not
                                 // after up to ten jobs when their lock was busy.
                                 "-p", "thread_stats_rate=0"});
  }
  // One counter of varnishstat; -1 when it cannot be read.
  long Counter(const std::string& name) const {
    int status = 0;
    const std::string out = testsupport::RunCommand(
        kVarnishstat + " -n " + testsupport::ShellQuote(dir_ + "/work") + " -1 -f " + name, status);
    std::smatch m;
    if (status != 0 || !std::regex_search(out, m, std::regex(name + R"(\s+(\d+))"))) return -1;
    return std::stol(m[1]);
  }
  // The counter once the answers given so far are in it: a worker adds its counts just after
  // it answered, so it is read until two reads 100 ms apart agree.
  long SettledCounter(const std::string& name) const {
    long last = Counter(name);
    for (int i = 0; i < 50; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      const long now = Counter(name);
      if (now == last) return now;
      last = now;
    }
    return last;
  }

 private:
  int port_;
  std::string dir_;
  std::unique_ptr<Process> proc_;
};

void WritePage(const webdavtest::Apache& dav, const std::string& uid, const std::string& title) {
  dav.WriteFile(uid + "/index.md", "# " + title + "\n\nText.\n");
  dav.WriteFile(uid + "/index.en.md", "# " + title + " (en)\n\nText.\n");
  dav.WriteFile(uid + "/cover.png", kPNG);
}

class Replicas : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!webdavtest::Apache::Installed()) GTEST_SKIP() << "apache2 is not installed";
    for (const std::string& bin : {kVarnishd, kVarnishstat, kNginx}) {
      if (::access(bin.c_str(), X_OK) != 0) GTEST_SKIP() << bin << " is not installed";
    }
    dav_ = std::make_unique<webdavtest::Apache>(webdavtest::ApacheOptions{"basic", kPassword, 0});
    ASSERT_TRUE(dav_->Started()) << dav_->Failure();
    WritePage(*dav_, "alpha", "Alpha");
    WritePage(*dav_, "beta", "Beta");
    WritePage(*dav_, "gamma", "Gamma");
    edge_port_ = testsupport::FreePort();

    // The second replica starts once the first has refreshed its content five times, each at
    // least CONTENT_MAX_AGE after the one before: 10 s apart or more, the two kept and checked
    // what they read at different moments.
    StartReplica();
    const auto root = "PROPFIND /remote.php/dav/files/test/website/ ";
    ASSERT_TRUE(Within(seconds(60), [&] {
      const auto log = dav_->AccessLog();
      return std::count_if(log.begin(), log.end(), [&](const std::string& l) { return l.rfind(root, 0) == 0; }) >= 6;
    })) << "the first replica did not refresh its content";
    StartReplica();

    nginx_ = std::make_unique<Nginx>(testsupport::FreePort(), std::vector<int>{ports_[0], ports_[1]});
    varnish_ = std::make_unique<Varnish>(edge_port_, nginx_->port());
    ASSERT_TRUE(varnish_->Serving()) << varnish_->Stderr();
  }

  void StartReplica() {
    const int port = testsupport::FreePort();
    replicas_.push_back(std::make_unique<Process>(
        kSite, std::map<std::string, std::string>{{"PORT", std::to_string(port)},
                                                  {"CONTENT_ORIGIN", dav_->Origin()},
                                                  {"CONTENT_CA_FILE", dav_->CAFile()},
                                                  {"TEST_PW", kPassword},
                                                  {"PAGE_CONTENT", "markdown"},
                                                  {"SITE_URL", "http://www.example.org"},
                                                  {"CONTENT_MAX_AGE", std::to_string(kMaxAge)},
                                                  {"CONTENT_CONCURRENCY", "4"},
                                                  {"EDGE_PURGE", "http://127.0.0.1:" + std::to_string(edge_port_)}}));
    ports_.push_back(port);
    ASSERT_TRUE(testsupport::WaitServing(*replicas_.back(), port)) << replicas_.back()->Stderr();
  }

  Response Edge(const std::string& target, const std::vector<std::string>& headers = {}) {
    return Request(edge_port_, "GET", target, headers);
  }

  std::unique_ptr<webdavtest::Apache> dav_;
  std::vector<std::unique_ptr<Process>> replicas_;
  std::vector<int> ports_;
  int edge_port_ = 0;
  std::unique_ptr<Nginx> nginx_;
  std::unique_ptr<Varnish> varnish_;
};

// Every page, feed and sitemap: the same status, bytes and tag from either replica, and 304 to
// the other's tag.
TEST_F(Replicas, AnswerAlike) {
  const struct {
    const char* target;
    std::vector<std::string> headers;
  } cases[] = {
      {"/de/", {}},
      {"/en/", {"Accept-Encoding: br"}},
      {"/de/", {"HX-Request: true", "Accept-Encoding: gzip"}},
      {"/de/alpha", {}},
      {"/en/alpha", {"Accept-Encoding: gzip, br"}},
      {"/de/beta", {"HX-Request: true"}},
      {"/en/gamma", {"Accept-Encoding: gzip"}},
      {"/de/nirgends", {}},
      {"/de/feed.xml", {}},
      {"/en/feed.xml", {}},
      {"/sitemap.xml", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target + std::string(" ") + ::testing::PrintToString(c.headers));
    const Response a = Request(ports_[0], "GET", c.target, c.headers);
    const Response b = Request(ports_[1], "GET", c.target, c.headers);
    EXPECT_EQ(a.status, b.status);
    EXPECT_EQ(a.body, b.body);
    EXPECT_FALSE(a.body.empty());
    EXPECT_EQ(a.Header("ETag"), b.Header("ETag"));
    EXPECT_EQ(a.Header("Cache-Control"), b.Header("Cache-Control"));
    if (a.status != 200) continue;
    ASSERT_TRUE(a.HasHeader("ETag")) << "the feeds and the sitemap are kept and tagged like the pages";
    for (int from = 0; from < 2; ++from) {
      auto conditional = c.headers;
      conditional.push_back("If-None-Match: " + (from == 0 ? a : b).Header("ETag"));
      const Response other = Request(ports_[1 - from], "GET", c.target, conditional);
      EXPECT_EQ(other.status, 304) << "replica " << 1 - from << " to the tag of replica " << from;
    }
  }
  const Response page = Request(ports_[0], "GET", "/de/alpha");
  EXPECT_EQ(page.Header("Cache-Control"),
            "public, max-age=45, s-maxage=86400, stale-while-revalidate=60, stale-if-error=86400");
}

// Each edit shows through Varnish within CONTENT_MAX_AGE and a second; between edits the edge
// answers nearly every visit itself.
TEST_F(Replicas, EditsReachTheEdgeWithinSeconds) {
  const auto shows = [](const char* text) {
    return [text](const Response& r) { return r.status == 200 && r.body.find(text) != std::string::npos; };
  };
  std::string before;
  const struct {
    const char* name;
    std::function<void()> change;
    std::string target;
    std::function<bool(const Response&)> shown;
  } cases[] = {
      {"a page's text", [&] { dav_->WriteFile("alpha/index.md", "# Alpha zwei\n\nText.\n"); }, "/de/alpha",
       shows("Alpha zwei")},
      {"a page added", [&] { WritePage(*dav_, "delta", "Delta"); }, "/de/delta", shows("Delta")},
      {"the home page of the added page", [&] { WritePage(*dav_, "epsilon", "Epsilon"); }, "/en/",
       shows(">Epsilon (en)<")},
      {"a page removed", [&] { std::filesystem::remove_all(dav_->Root() + "/gamma"); }, "/de/",
       [](const Response& r) { return r.status == 200 && r.body.find(">Gamma<") == std::string::npos; }},
      {"a cover changed",
       [&] {
         std::filesystem::remove(dav_->Root() + "/beta/cover.png");
         dav_->WriteFile("beta/titelbild.png", kPNG);
       },
       "/de/beta", [&](const Response& r) { return r.status == 200 && r.body != before; }},
  };
  const std::vector<std::string> visited = {"/de/", "/en/", "/de/alpha", "/en/alpha", "/de/beta", "/sitemap.xml"};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The edge holds the target before the change.
    ASSERT_TRUE(Within(seconds(10), [&] { return Hit(Edge(c.target)); })) << "never an edge hit";
    before = Edge(c.target).body;
    ASSERT_FALSE(c.shown(Edge(c.target)));

    c.change();
    const auto changed = steady_clock::now();
    ASSERT_TRUE(Within(seconds(kMaxAge + 10), [&] { return c.shown(Edge(c.target)); }));
    EXPECT_LE(steady_clock::now() - changed, seconds(kMaxAge + 1));
    // Both replicas have it: what the edge shows stays.
    for (const int port : ports_) {
      ASSERT_TRUE(Within(seconds(kMaxAge + 10), [&] { return c.shown(Request(port, "GET", c.target)); }));
    }
    EXPECT_TRUE(c.shown(Edge(c.target)));

    // Between edits. Bound, not count: the slower replica's purges of this change may still
    // arrive and cost each address one miss.
    for (const std::string& target : visited) Edge(target);
    const long hits = varnish_->SettledCounter("MAIN.cache_hit");
    constexpr int kRounds = 10;
    int seen_hits = 0;
    for (int round = 0; round < kRounds; ++round) {
      for (const std::string& target : visited) seen_hits += Hit(Edge(target)) ? 1 : 0;
    }
    const long visits = kRounds * static_cast<long>(visited.size());
    EXPECT_GE(seen_hits, visits - static_cast<long>(visited.size()));
    // Awaited at what the answers showed, for the same reason.
    long counted = varnish_->Counter("MAIN.cache_hit") - hits;
    for (const auto until = steady_clock::now() + seconds(10); counted < seen_hits && steady_clock::now() < until;) {
      std::this_thread::sleep_for(milliseconds(20));
      counted = varnish_->Counter("MAIN.cache_hit") - hits;
    }
    EXPECT_GE(counted, seen_hits) << "Varnish's own count";
    EXPECT_LE(counted, visits);
  }
  EXPECT_EQ(Edge("/de/gamma").status, 404);
  for (const auto& r : replicas_) EXPECT_TRUE(LinesWith(r->Stderr(), "edge cache not taking purges").empty());
}

// Varnish stopped: the replicas keep serving and say so once; back: purges resume.
TEST_F(Replicas, EdgeDownThenBack) {
  varnish_.reset();
  dav_->WriteFile("alpha/index.md", "# Alpha drei\n\nText.\n");
  for (std::size_t i = 0; i < replicas_.size(); ++i) {
    SCOPED_TRACE("replica " + std::to_string(i));
    ASSERT_TRUE(Within(seconds(kMaxAge + 10), [&] {
      return Request(ports_[i], "GET", "/de/alpha").body.find("Alpha drei") != std::string::npos;
    }));
    ASSERT_TRUE(replicas_[i]->WaitForStderr("WARN edge cache not taking purges")) << replicas_[i]->Stderr();
  }

  varnish_ = std::make_unique<Varnish>(edge_port_, nginx_->port());
  ASSERT_TRUE(varnish_->Serving()) << varnish_->Stderr();
  ASSERT_TRUE(Within(seconds(10), [&] { return Hit(Edge("/de/alpha")); }));
  ASSERT_NE(Edge("/de/alpha").body.find("Alpha drei"), std::string::npos);
  dav_->WriteFile("alpha/index.md", "# Alpha vier\n\nText.\n");
  const auto changed = steady_clock::now();
  ASSERT_TRUE(Within(seconds(kMaxAge + 10), [&] {
    return Edge("/de/alpha").body.find("Alpha vier") != std::string::npos;
  }));
  EXPECT_LE(steady_clock::now() - changed, seconds(kMaxAge + 1));
  for (const auto& r : replicas_) {
    EXPECT_TRUE(r->WaitForStderr("INFO edge cache takes purges again")) << r->Stderr();
    // Down for seconds: the first failure's line, and at most one a minute after it.
    EXPECT_EQ(LinesWith(r->Stderr(), "WARN edge cache not taking purges").size(), 1u) << r->Stderr();
  }
}

// Varnish takes a PURGE from the replicas' addresses alone: from another one it is refused and
// the object stays; from a listed one every variant of the path goes.
TEST_F(Replicas, OnlyTheReplicasPurge) {
  const std::vector<std::vector<std::string>> variants = {{}, {"Accept-Encoding: gzip"}, {"HX-Request: true"}};
  const auto all_hits = [&] {
    return std::all_of(variants.begin(), variants.end(), [&](const auto& h) { return Hit(Edge("/de/alpha", h)); });
  };
  ASSERT_TRUE(Within(seconds(10), all_hits));
  EXPECT_EQ(PurgeFrom("127.0.0.2", edge_port_, "/de/alpha"), 405);
  EXPECT_TRUE(all_hits()) << "kept after a refused purge";
  EXPECT_EQ(PurgeFrom("127.0.0.1", edge_port_, "/de/alpha"), 200);
  for (const auto& h : variants) EXPECT_FALSE(Hit(Edge("/de/alpha", h))) << ::testing::PrintToString(h);
}

}  // namespace
