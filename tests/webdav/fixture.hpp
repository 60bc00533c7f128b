#pragma once

#include <string>
#include <string_view>
#include <vector>

// A handle on one private Apache httpd WebDAV server started by apache-fixture.sh: TLS on a
// loopback port of its own, a self-signed CA, the collection
// /remote.php/dav/files/test/website/ for the user "test". Stopped by its PID when the handle
// goes away.
namespace webdavtest {

struct ApacheOptions {
  std::string auth = "basic";  // or "digest"
  std::string password = "secret";
  int keepalive_timeout = 0;  // seconds an idle connection is kept; 0 keeps the script's default
  bool http2 = false;         // offer HTTP/2 beside HTTP/1.1
  // "apache", or one of the other servers of webdav-servers.sh: "nginx", "lighttpd", "rclone".
  // They serve the same collection to the same user, read-only; the access log and the
  // keep-alive time are Apache's alone.
  std::string server = "apache";
};

class Apache {
 public:
  // Whether the server binary is there at all; tests skip without it.
  static bool Installed();
  // Whether the given server of webdav-servers.sh can run here: its binary and its modules.
  static bool Installed(std::string_view server);

  explicit Apache(ApacheOptions options = {});
  ~Apache();
  Apache(const Apache&) = delete;
  Apache& operator=(const Apache&) = delete;

  // Stops the server, and starts it again on the same port with the same keys and content.
  bool Stop();
  bool Start();

  // False when the server did not come up; Failure() tells why.
  bool Started() const { return pid_ > 0; }
  const std::string& Failure() const { return failure_; }

  const ApacheOptions& Options() const { return options_; }
  int Port() const { return port_; }
  int Pid() const { return pid_; }
  const std::string& Origin() const { return origin_; }  // https://127.0.0.1:N
  const std::string& CAFile() const { return ca_file_; }
  const std::string& Root() const { return root_; }  // the served folder on disk
  // The collection's URL, without a trailing "/".
  std::string BaseURL() const;

  // Content of the served folder, by path relative to it; parents are made as needed.
  void WriteFile(std::string_view relative, std::string_view content) const;
  void MakeDir(std::string_view relative) const;
  // Removes everything from the served folder.
  void Clear() const;

  // The access log, one "METHOD PATH STATUS SCHEME N PROTOCOL PORT" line per request: SCHEME is
  // "-" without credentials, N the number of requests an HTTP/1.1 connection carried before (0:
  // a new connection), PORT the client's port, one per connection.
  // A line is written just after its answer went out, so a client may see the answer first.
  std::vector<std::string> AccessLog() const;
  // Waits up to 20 seconds (a loaded machine writes late) until the log holds at least `lines`
  // lines; false if it does not.
  bool WaitForLog(std::size_t lines) const;
  // How many logged requests were answered with `status`.
  int CountStatus(int status) const;
  // How many connections the logged requests since line `from` came on, and with which
  // protocols ("HTTP/1.1", "HTTP/2.0").
  int CountConnections(std::size_t from = 0) const;
  std::vector<std::string> Protocols(std::size_t from = 0) const;
  // The distinct requests ("METHOD /path") since line `from`, sorted: a request that met a
  // connection the server had ended is sent once more and appears twice in the log.
  std::vector<std::string> DistinctRequests(std::size_t from = 0) const;
  // Waits up to 20 seconds until the log since line `from` holds at least `n` distinct
  // requests, so that a request sent once more does not stand in for one not yet written.
  bool WaitForDistinct(std::size_t from, std::size_t n) const;

 private:
  std::string StopCommand() const;

  ApacheOptions options_;
  std::string dir_;
  std::string failure_;
  int port_ = 0;
  int pid_ = 0;
  std::string origin_, ca_file_, root_;
};

}  // namespace webdavtest
