#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/error/error.hpp"
#include "platform/metrics/metrics.hpp"
#include "platform/webdav/fileinfo.hpp"
#include "platform/webdav/origin.hpp"
#include "platform/webdav/store.hpp"

namespace platform::webdav {

struct ClientOptions {
  // A PEM file of extra certificate authorities, trusted beside the system's own.
  std::string ca_file;
  // A transfer that receives nothing for this long is given up.
  std::chrono::seconds stall_timeout{60};
  // Lets tests talk plain HTTP to a local double; the site never sets it.
  bool allow_insecure_for_tests = false;
};

// A client of one WebDAV collection (RFC 4918). Safe for concurrent use from any number of
// threads: connections and TLS sessions are pooled and reused, and the authentication scheme
// (Basic or Digest) is learnt from the server's first challenge and used from then on.
// Requests have no overall time limit; only a stalled transfer is given up.
//
// Failures carry the operation, the path and the HTTP status as their Code ("propfind
// /travel/: 404 Not Found"); transport failures carry no status.
class Client final : public Origin {
 public:
  // Sends nothing. A base URL that is not https is refused: the client is still returned, and
  // every request through it fails with "content origin must use https".
  static std::shared_ptr<Client> New(std::string base_url, std::string user, std::string password,
                                     ClientOptions options = {});
  ~Client() override;
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // The connection probe: OPTIONS with "Depth: 0" on the collection; any 2xx answer succeeds.
  Error Connect();
  // The entries of a folder ("/" for the collection, "/uid/" for a folder in it), without the
  // folder itself, in the server's order.
  std::pair<std::vector<FileInfo>, Error> ReadDir(std::string_view path) override;
  // A file's whole content.
  std::pair<std::string, Error> Read(std::string_view path) override;
  // A Batch over this client.
  std::unique_ptr<Reads> Together(int parallel) override;

  using File = webdav::File;
  using Conditional = webdav::Conditional;
  // As Read, together with the media type the server gave the file.
  std::pair<File, Error> ReadWithType(std::string_view path);
  std::pair<Conditional, Error> ReadIfNoneMatch(std::string_view path, std::string_view etag) override;

  // What the client's requests came to, counted per thread as they end (a request sent once
  // more counts once, with its last attempt's time).
  enum Outcome { kOK, kHTTPError, kTransportError, kOutcomes };
  static constexpr const char* kOutcomeNames[kOutcomes] = {"ok", "http_error", "transport_error"};
  struct Stats {
    std::int64_t requests[kOutcomes] = {};
    metrics::Histogram::Snapshot latency;
    // When the server last gave an answer below 500 (a 404 too); the epoch when it never did.
    std::chrono::steady_clock::time_point last_answer;
  };
  Stats GetStats() const;

 private:
  friend class Batch;
  struct Impl;
  explicit Client(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// Requests that are in flight at the same time, all driven by the one thread that calls Run:
// no thread per request. Over HTTP/2 they share one connection as streams; over HTTP/1.1 each
// takes a connection of its own, at most `parallel` of them, kept for the next batch. Requests,
// failures and retries are those of the Client's own calls. Not for use by two threads at once.
class Batch final : public Reads {
 public:
  Batch(Client& client, int parallel);
  ~Batch() override;
  Batch(const Batch&) = delete;
  Batch& operator=(const Batch&) = delete;

  // As Client::ReadDir and Client::Read; `done` runs inside Run, on Run's thread, and may add
  // further requests.
  void ReadDir(std::string_view path, ListDone done) override;
  void Read(std::string_view path, ReadDone done) override;
  // Returns once every request, those added on the way included, is done.
  void Run() override;

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace platform::webdav
