#pragma once

#include <curl/curl.h>
#include <openssl/x509.h>

#include <array>
#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/error/error.hpp"
#include "platform/metrics/metrics.hpp"
#include "platform/webdav/client.hpp"
#include "platform/webdav/multistatus.hpp"

// The client's insides, private to platform/webdav: the transport (trust store, shared DNS
// cache, the pool of handles that keep connections open) in transport.cpp, one request with its
// retry rules and the single path in request.cpp, the batched path in batch.cpp.
namespace platform::webdav {

enum class Method { Options, Propfind, Get };

// What one attempt of a request saw.
struct Transfer {
  CURL* easy = nullptr;
  long success_lo = 0, success_hi = 0;  // the statuses whose body is wanted
  MultistatusParser* parser = nullptr;
  std::string body;
  std::size_t header_bytes = 0;
  std::string reason;
  std::string content_type;  // of the latest answer
  std::string etag;          // of the latest answer
  unsigned long challenges = 0;  // schemes offered in WWW-Authenticate headers

  // libcurl's header and body callbacks; `ud` is the Transfer.
  static std::size_t OnHeader(char* data, std::size_t size, std::size_t n, void* ud);
  static std::size_t OnBody(char* data, std::size_t size, std::size_t n, void* ud);
};

struct Client::Impl {
  std::string base;
  std::string user;
  std::string password;
  ClientOptions options;
  Error refused;          // set when the client was made: every request fails with it
  // The trusted certificates: the system's and the CA file's. With libcurl on OpenSSL they are
  // read once into one store that every connection shares; parsing the bundle anew for each
  // connection costs more than the handshake itself. Other TLS libraries get the bundle as
  // one block of memory; empty means libcurl's default.
  X509_STORE* store = nullptr;
  std::string ca_bundle;
  CURLSH* share = nullptr;
  std::array<std::mutex, CURL_LOCK_DATA_LAST> locks;
  curl_slist* propfind_headers = nullptr;
  curl_slist* options_headers = nullptr;

  // The scheme learnt from the first challenge; 0 until then. Shared by all request threads.
  std::atomic<unsigned long> scheme{0};
  // Set once the server answered anything: its challenge, if it has one, is known from then on.
  std::atomic<bool> answered{false};

  // Set once a server broke the HTTP/2 rules: every later request offers only HTTP/1.1.
  std::atomic<bool> http1_only{false};

  // Requests by outcome, then the steady time of the last answer, in nanoseconds.
  metrics::Counters counts{kOutcomes + 1};
  metrics::Histogram latency;

  std::mutex pool_mu;
  std::vector<CURL*> idle;  // last in, first out: the newest has the liveliest connection

  // A multi handle with its connections and its transfer handles, lent to one batch at a time.
  struct Slot {
    CURLM* multi = nullptr;
    std::vector<CURL*> idle;
    ~Slot();
  };
  std::vector<std::unique_ptr<Slot>> idle_slots;  // guarded by pool_mu

  ~Impl();

  // The transport (transport.cpp).
  // Sets `refused` when the CA file cannot be read.
  void LoadTrust();
  void Setup();
  CURL* NewHandle();
  CURL* Acquire();
  void Release(CURL* h);
  std::unique_ptr<Slot> AcquireSlot();
  void ReleaseSlot(std::unique_ptr<Slot> slot);
  // libcurl's callbacks for the shared DNS cache's locks and each TLS context; `ud` is the Impl.
  static void Lock(CURL*, curl_lock_data data, curl_lock_access, void* ud);
  static void Unlock(CURL*, curl_lock_data data, void* ud);
  static CURLcode OnSslContext(CURL*, void* ssl_ctx, void* ud);

  // One request (request.cpp).
  struct Result {
    Error err;
    std::vector<FileInfo> entries;
    std::string body;
    std::string content_type;
    std::string etag;
    bool not_modified = false;
  };

  struct FreeList {
    void operator()(curl_slist* list) const { curl_slist_free_all(list); }
  };

  // One request and what its current attempt has seen.
  struct Request {
    Method method;
    const char* op;
    std::string path;     // as failures show it
    std::string address;  // the whole URL
    long lo, hi;          // the statuses that succeed
    int attempt = 0;
    bool offered_http2 = false;  // the current attempt's
    bool fell_back = false;      // sent once more over HTTP/1.1 after a breach of HTTP/2
    std::optional<MultistatusParser> parser;
    Transfer t;
    char error[CURL_ERROR_SIZE] = {};
    // "If-None-Match" of a conditional GET, for which 304 succeeds too.
    std::unique_ptr<curl_slist, FreeList> conditional;
  };

  std::unique_ptr<Request> NewRequest(Method method, const char* op, std::string path, long lo, long hi,
                                      std::string_view if_none_match = {}) const;
  Error Failure(const Request& r, CURLcode rc) const;
  // Readies `h` for the next attempt of `r`.
  void Prepare(CURL* h, Request& r);
  // Nothing of a request may outlive it in the handle.
  static void Detach(CURL* h);
  // Judges a finished attempt: false when it is to be made once more, else fills `out`.
  bool Conclude(CURL* h, Request& r, CURLcode rc, Result& out);
  void Learn(const Transfer& t);
  // Before a request with a body, while the server never answered: the probe, which has none.
  void LearnFirst(Method method);
  // Counts a request that ended, with its last attempt's time.
  void Count(CURL* h, long status, const Error& err);
  // The single path: one request on a pooled handle, on the calling thread.
  Result Perform(Method method, const char* op, std::string path, long lo, long hi,
                 std::string_view if_none_match = {});
};

}  // namespace platform::webdav
