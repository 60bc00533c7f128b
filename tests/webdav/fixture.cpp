#include "tests/webdav/fixture.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>

#include "tests/support/process.hpp"

namespace webdavtest {

using testsupport::RunCommand;
using testsupport::ShellQuote;

namespace {

constexpr char kApache[] = "/usr/sbin/apache2";

std::string Field(const std::string& line, const std::string& key) {
  const std::string k = key + "=";
  std::size_t pos = 0;
  while ((pos = line.find(k, pos)) != std::string::npos) {
    if (pos == 0 || line[pos - 1] == ' ') {
      const std::size_t start = pos + k.size();
      const std::size_t end = line.find_first_of(" \n", start);
      return line.substr(start, end == std::string::npos ? std::string::npos : end - start);
    }
    pos += k.size();
  }
  return "";
}

}  // namespace

bool Apache::Installed() { return access(kApache, X_OK) == 0; }

bool Apache::Installed(std::string_view server) {
  if (server == "apache") return Installed();
  const struct {
    std::string_view server;
    std::vector<const char*> files;
  } needs[] = {
      {"nginx", {"/usr/sbin/nginx", "/usr/lib/nginx/modules/ngx_http_dav_ext_module.so"}},
      {"lighttpd", {"/usr/sbin/lighttpd", "/usr/lib/lighttpd/mod_webdav.so", "/usr/lib/lighttpd/mod_openssl.so"}},
      {"rclone", {"/usr/bin/rclone"}},
  };
  for (const auto& n : needs) {
    if (n.server != server) continue;
    for (const char* f : n.files) {
      if (access(f, R_OK) != 0) return false;
    }
    return true;
  }
  return false;
}

Apache::Apache(ApacheOptions options) : options_(std::move(options)) {
  char tmpl[] = "/tmp/webdav-fixture-XXXXXX";
  if (mkdtemp(tmpl) == nullptr) {
    failure_ = "mkdtemp failed";
    return;
  }
  dir_ = tmpl;
  chmod(dir_.c_str(), 0755);  // the server's workers must reach the content

  Start();
}

bool Apache::Start() {
  failure_.clear();
  std::string cmd;
  if (options_.keepalive_timeout > 0) cmd += "FIXTURE_KEEPALIVE_TIMEOUT=" + std::to_string(options_.keepalive_timeout) + " ";
  if (options_.server == "apache") {
    cmd += ShellQuote(WEBDAV_FIXTURE_SCRIPT) + " start ";
  } else {
    cmd += ShellQuote(WEBDAV_SERVERS_SCRIPT) + " start " + ShellQuote(options_.server) + " ";
  }
  cmd += ShellQuote(dir_ + "/server") + " --auth " + ShellQuote(options_.auth) + " --password " + ShellQuote(options_.password);
  if (port_ > 0) cmd += " --port " + std::to_string(port_);
  if (options_.http2) cmd += " --http2";
  int status = 0;
  const std::string out = RunCommand(cmd, status);
  if (status != 0) {
    failure_ = "apache-fixture.sh start failed (status " + std::to_string(status) + "): " + out;
    pid_ = 0;
    return false;
  }
  port_ = std::atoi(Field(out, "port").c_str());
  origin_ = Field(out, "origin");
  ca_file_ = Field(out, "ca");
  root_ = Field(out, "root");
  pid_ = std::atoi(Field(out, "pid").c_str());
  if (pid_ <= 0 || port_ <= 0) {
    failure_ = "unexpected output of apache-fixture.sh: " + out;
    pid_ = 0;
    return false;
  }
  return true;
}

std::string Apache::StopCommand() const {
  return ShellQuote(options_.server == "apache" ? WEBDAV_FIXTURE_SCRIPT : WEBDAV_SERVERS_SCRIPT) + " stop " +
         ShellQuote(dir_ + "/server");
}

bool Apache::Stop() {
  if (pid_ <= 0) return true;
  int status = 0;
  RunCommand(StopCommand(), status);
  if (status == 0) pid_ = 0;
  return status == 0;
}

Apache::~Apache() {
  if (dir_.empty()) return;
  if (pid_ > 0) {
    int status = 0;
    RunCommand(StopCommand(), status);
  }
  std::error_code ec;
  std::filesystem::remove_all(dir_, ec);
}

std::string Apache::BaseURL() const { return origin_ + "/remote.php/dav/files/test/website"; }

void Apache::WriteFile(std::string_view relative, std::string_view content) const {
  const std::filesystem::path p = std::filesystem::path(root_) / std::filesystem::path(std::string(relative));
  std::filesystem::create_directories(p.parent_path());
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out.write(content.data(), static_cast<std::streamsize>(content.size()));
}

void Apache::MakeDir(std::string_view relative) const {
  std::filesystem::create_directories(std::filesystem::path(root_) / std::filesystem::path(std::string(relative)));
}

void Apache::Clear() const {
  for (const auto& e : std::filesystem::directory_iterator(root_)) std::filesystem::remove_all(e.path());
}

std::vector<std::string> Apache::AccessLog() const {
  std::vector<std::string> lines;
  std::ifstream in(dir_ + "/server/logs/access.log");
  std::string line;
  while (std::getline(in, line)) lines.push_back(line);
  return lines;
}

bool Apache::WaitForLog(std::size_t lines) const {
  for (int i = 0; i < 2000; ++i) {
    if (AccessLog().size() >= lines) return true;
    usleep(10 * 1000);
  }
  return false;
}

int Apache::CountStatus(int status) const {
  const std::string needle = " " + std::to_string(status) + " ";
  int n = 0;
  for (const auto& line : AccessLog()) {
    if (line.find(needle) != std::string::npos) ++n;
  }
  return n;
}

}  // namespace webdavtest

namespace webdavtest {

namespace {

// The fields of a log line, split at blanks.
std::vector<std::string> Fields(const std::string& line) {
  std::istringstream in(line);
  std::vector<std::string> out;
  for (std::string f; in >> f;) out.push_back(f);
  return out;
}

}  // namespace

int Apache::CountConnections(std::size_t from) const {
  std::set<std::string> ports;
  const auto lines = AccessLog();
  for (std::size_t i = from; i < lines.size(); ++i) {
    const auto f = Fields(lines[i]);
    if (f.size() >= 7) ports.insert(f[6]);
  }
  return static_cast<int>(ports.size());
}

std::vector<std::string> Apache::DistinctRequests(std::size_t from) const {
  std::set<std::string> seen;
  const auto lines = AccessLog();
  for (std::size_t i = from; i < lines.size(); ++i) {
    const auto f = Fields(lines[i]);
    if (f.size() >= 2) seen.insert(f[0] + " " + f[1]);
  }
  return {seen.begin(), seen.end()};
}

bool Apache::WaitForDistinct(std::size_t from, std::size_t n) const {
  for (int i = 0; i < 2000; ++i) {
    if (DistinctRequests(from).size() >= n) return true;
    usleep(10 * 1000);
  }
  return false;
}

std::vector<std::string> Apache::Protocols(std::size_t from) const {
  std::set<std::string> seen;
  const auto lines = AccessLog();
  for (std::size_t i = from; i < lines.size(); ++i) {
    const auto f = Fields(lines[i]);
    if (f.size() >= 6) seen.insert(f[5]);
  }
  return {seen.begin(), seen.end()};
}

}  // namespace webdavtest
