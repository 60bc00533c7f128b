// The real binary behind a real nginx as reverse proxy that keeps its upstream connections
// alive, once buffering request bodies and once streaming them on: a large chunked POST and
// then a second POST on the same client connection both get the site's answer. A server that
// closes after an answer without saying so loses the second POST to a 502.
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/client.hpp"
#include "tests/support/process.hpp"

namespace {

using testsupport::Process;

const std::string kBinary = std::string(SITE_BINARY_DIR) + "/quillmere-ch";
const std::string kNginx = "/usr/sbin/nginx";

// A private nginx on its own loopback port, prefix, configuration and pid file.
class Nginx {
 public:
  Nginx(int upstream_port, bool request_buffering) : port_(testsupport::FreePort()) {
    char tmpl[] = "/tmp/site-nginx-XXXXXX";
    dir_ = ::mkdtemp(tmpl);
    ::mkdir((dir_ + "/tmp").c_str(), 0700);
    std::ofstream(dir_ + "/nginx.conf")
        << "daemon off;\n"
        << "master_process off;\n"
        << "worker_processes 1;\n"
        << "pid " << dir_ << "/nginx.pid;\n"
        << "error_log " << dir_ << "/error.log warn;\n"
        << "events { worker_connections 64; }\n"
        << "http {\n"
        << "  access_log off;\n"
        << "  client_body_temp_path " << dir_ << "/tmp; proxy_temp_path " << dir_ << "/tmp;\n"
        << "  fastcgi_temp_path " << dir_ << "/tmp; uwsgi_temp_path " << dir_ << "/tmp; scgi_temp_path "
        << dir_ << "/tmp;\n"
        << "  client_max_body_size 0;\n"
        << "  upstream site { server 127.0.0.1:" << upstream_port << "; keepalive 4; }\n"
        << "  server {\n"
        << "    listen 127.0.0.1:" << port_ << ";\n"
        << "    location / {\n"
        << "      proxy_pass http://site;\n"
        << "      proxy_http_version 1.1;\n"
        << "      proxy_set_header Connection \"\";\n"
        << "      proxy_request_buffering " << (request_buffering ? "on" : "off") << ";\n"
        << "    }\n"
        << "  }\n"
        << "}\n";
    proc_ = std::make_unique<Process>(kNginx, std::map<std::string, std::string>{},
                                      std::vector<std::string>{"-p", dir_ + "/", "-e", dir_ + "/error.log",
                                                               "-c", dir_ + "/nginx.conf"});
  }
  ~Nginx() {
    proc_.reset();
    std::string cmd = "rm -rf '" + dir_ + "'";
    if (std::system(cmd.c_str()) != 0) {}
  }

  // Waits until the listener takes connections.
  bool Ready() const {
    for (int i = 0; i < 250; ++i) {
      const int fd = testsupport::Connect(port_);
      if (fd >= 0) {
        ::close(fd);
        return true;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
  }
  int port() const { return port_; }
  std::string ErrorLog() const {
    return testsupport::ReadFile(dir_ + "/error.log");
  }

 private:
  int port_;
  std::string dir_;
  std::unique_ptr<Process> proc_;
};

TEST(BehindNginx, LargeChunkedPostThenASecondPostOnTheSameConnection) {
  const int site_port = testsupport::FreePort();
  Process site(kBinary, {{"PORT", std::to_string(site_port)},
                         {"CONTENT_ORIGIN", "https://127.0.0.1:" + std::to_string(testsupport::FreePort())},
                         {"TEST_PW", testsupport::kUnset}});
  ASSERT_TRUE(testsupport::WaitServing(site, site_port)) << site.Stderr();
  const testsupport::Response direct = testsupport::Request(site_port, "GET", "/robots.txt");
  ASSERT_EQ(direct.status, 200);

  // 1 MiB in 16 KiB chunks, streamed on by the proxy without buffering.
  std::string large = "POST /robots.txt HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n";
  for (int i = 0; i < 64; ++i) large += "4000\r\n" + std::string(16384, 'p') + "\r\n";
  large += "0\r\n\r\n";
  const std::string second = "POST /robots.txt HTTP/1.1\r\nHost: x\r\nContent-Length: 5\r\n\r\nhello";

  for (const bool buffering : {true, false}) {
    SCOPED_TRACE(buffering ? "proxy_request_buffering on" : "proxy_request_buffering off");
    Nginx nginx(site_port, buffering);
    ASSERT_TRUE(nginx.Ready()) << nginx.ErrorLog();
    // Several rounds: the upstream connection the proxy keeps is reused from the second on.
    for (int round = 0; round < 5; ++round) {
      SCOPED_TRACE("round " + std::to_string(round));
      testsupport::Client client(nginx.port());
      ASSERT_TRUE(client.connected());
      ASSERT_TRUE(client.Send(large));
      const auto first = client.Read();
      ASSERT_TRUE(client.Send(second));
      const auto next = client.Read();
      EXPECT_EQ(first.status, 200) << first.error << first.body.substr(0, 200) << nginx.ErrorLog();
      EXPECT_EQ(first.body, direct.body);
      EXPECT_EQ(next.status, 200) << next.error << next.body.substr(0, 200) << nginx.ErrorLog();
      EXPECT_EQ(next.body, direct.body);
    }
  }
}

}  // namespace
